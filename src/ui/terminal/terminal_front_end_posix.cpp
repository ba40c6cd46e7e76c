#include "ui/terminal/terminal_front_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "platform/proxy_discovery.h"
#include "ui/run_record.h"
#include "ui/terminal/terminal_text.h"

namespace loader {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char16_t connectingText[] =
    u"Подождите, пытаюсь подключиться к серверу обновлений...";
constexpr char16_t cancellingText[] = u"Отмена операции...";
constexpr char16_t settingsCaption[] = u"Настройка сервера обновлений";
constexpr auto showDelay = 1000ms;
constexpr auto cancelWait = 5000ms;
constexpr auto tick = 100ms;

// Everything written to the terminal, by any thread, goes out under this lock, so a message
// or a prompt never lands in the middle of a progress line.
std::mutex terminalLock;

// The terminal settings to put back when a prompt without echo was left behind, for example
// when the run was cancelled while the password was being asked for.
std::mutex echoLock;
std::optional<termios> echoRestore;

void restoreEcho() {
  std::lock_guard<std::mutex> hold(echoLock);
  if (echoRestore) tcsetattr(STDIN_FILENO, TCSANOW, &*echoRestore);
  echoRestore.reset();
}

void writeErr(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void writeErr(TextView text) { writeErr(toUtf8(text)); }

size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

// One line from standard input without its line end; nothing at its end, on an error, or
// once `abandon` is set (Ctrl+C while a prompt of the run waits for an answer).
std::optional<Text> readInputLine(const std::atomic<bool>* abandon = nullptr) {
  Bytes line;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 100);
    if (abandon && abandon->load()) return std::nullopt;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char ch = 0;
    const ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (ch == '\n') break;
    line += ch;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return fromUtf8(line);
}

std::optional<Text> readSecretLine(const std::atomic<bool>& abandon) {
  termios original{};
  const bool terminal = tcgetattr(STDIN_FILENO, &original) == 0;
  if (terminal) {
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    {
      std::lock_guard<std::mutex> hold(echoLock);
      echoRestore = original;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  std::optional<Text> line = readInputLine(&abandon);
  if (terminal) {
    restoreEcho();
    writeErr(u"\n");
  }
  return line;
}

bool inputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// Asks for one text: Enter keeps `current`, a lone "-" empties it. Nothing at end of input.
// `abandon` is the run's stop flag.
std::optional<Text> askText(TextView label, const Text& current, bool secret,
                            const std::atomic<bool>& abandon) {
  Text prompt = Text(label) + u" ";
  if (secret) {
    prompt += current.empty() ? u"[]: " : u"[******]: ";
  } else {
    prompt += u"[" + withVisibleControls(current) + u"]: ";
  }
  writeErr(prompt);
  std::optional<Text> answer =
      secret ? readSecretLine(abandon) : readInputLine(&abandon);
  if (!answer) return std::nullopt;
  if (answer->empty()) return current;
  if (*answer == u"-") return Text();
  return answer;
}

std::optional<bool> askYesNo(TextView question, bool current, const std::atomic<bool>& abandon) {
  for (;;) {
    writeErr(Text(question) + (current ? u" (да/нет) [да]: " : u" (да/нет) [нет]: "));
    std::optional<Text> answer = readInputLine(&abandon);
    if (!answer) return std::nullopt;
    if (std::optional<bool> yes = readYesNo(*answer, current)) return yes;
  }
}

Text kindLabel(MessageKind kind) {
  switch (kind) {
    case MessageKind::error: return u"Ошибка";
    case MessageKind::warning:
    case MessageKind::question: return u"Предупреждение";
  }
  return Text();
}

// Caller holds terminalLock.
bool showMessage(TextView text, MessageKind kind) {
  writeErr(Text(u"\n") + messageCaption + u" — " + kindLabel(kind) + u"\n" + Text(text) + u"\n");
  if (kind != MessageKind::question) return false;
  // Without a terminal to ask on, the question takes its default button.
  if (!inputIsTerminal()) {
    writeErr(u"(да)\n");
    return true;
  }
  for (;;) {
    writeErr(u"(да/нет) [да]: ");
    std::optional<Text> answer = readInputLine();
    if (!answer) return true;
    if (std::optional<bool> yes = readYesNo(*answer, true)) return *yes;
  }
}

}  // namespace

class TerminalProgressView final : public UpdateRunView, public ProgressBar, public StatusLabel {
 public:
  TerminalProgressView(bool redrawLine, const std::atomic<bool>& stopRequested)
      : redrawLine_(redrawLine),
        stopRequested_(stopRequested),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Readable once a close was requested, so the main thread handles it at once.
  int wakeFd() const { return wake_.get(); }

  // UpdateRunView, on the worker thread.
  bool isVisible() override { return shown_ && !hidden_ && !closed_; }
  bool exists() override { return !closed_; }
  void hide() override {
    std::lock_guard<std::mutex> hold(terminalLock);
    hidden_ = true;
    clearLineLocked();
  }
  void close() override {
    std::lock_guard<std::mutex> hold(stateLock_);
    closeRequested_ = true;
    changed_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
  }
  int runSettingsDialog(SettingsDialogValues& values) override {
    if (closed_) return settingsNotShown;
    // No terminal to ask on: as if the user had cancelled.
    if (!inputIsTerminal()) return settingsCancel;
    std::lock_guard<std::mutex> hold(terminalLock);
    clearLineLocked();
    const int result = promptSettings(values);
    return result;
  }
  void showWarning(TextView text) override {
    std::lock_guard<std::mutex> hold(terminalLock);
    clearLineLocked();
    showMessage(text, MessageKind::warning);
  }

  // ProgressBar, on download threads.
  void setMarquee(bool on) override { marquee_ = on; }
  void setRange(int32_t high) override { range_ = high; }
  void advance(int32_t delta) override { position_.fetch_add(delta); }

  // StatusLabel, on any thread; the text comes with its controls escaped, so no escape
  // sequence from outside reaches the terminal.
  void showText(TextView visibleText) override {
    Text shown(visibleText);
    std::lock_guard<std::mutex> hold(stateLock_);
    status_ = std::move(shown);
  }

  // The main thread's side.
  bool waitForClose(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(stateLock_);
    return changed_.wait_for(hold, timeout, [this] { return closeRequested_; });
  }
  bool closeRequested() {
    std::lock_guard<std::mutex> hold(stateLock_);
    return closeRequested_;
  }
  void markWorkerEnded() {
    std::lock_guard<std::mutex> hold(stateLock_);
    workerEnded_ = true;
    changed_.notify_all();
  }
  bool waitForWorker(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(stateLock_);
    return changed_.wait_for(hold, timeout, [this] { return workerEnded_; });
  }
  bool workerEnded() {
    std::lock_guard<std::mutex> hold(stateLock_);
    return workerEnded_;
  }
  void show() { shown_ = true; }
  void markClosed() {
    closed_ = true;
    std::lock_guard<std::mutex> hold(terminalLock);
    clearLineLocked();
  }

  // Draws the progress line when the view is shown and the terminal is not taken by a prompt.
  void draw() {
    std::unique_lock<std::mutex> terminal(terminalLock, std::try_to_lock);
    if (!terminal.owns_lock() || !shown_ || hidden_ || closed_) return;
    ProgressLineState state;
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      state.status = status_;
    }
    state.marquee = marquee_;
    state.spinnerStep = spinner_++;
    state.position = position_;
    state.range = range_;
    if (redrawLine_) {
      writeErr(u"\r" + progressLine(state, terminalWidth()) + u"\x1b[K");
      lineDrawn_ = true;
      return;
    }
    // Not a terminal: a plain line whenever the text changes or another tenth has arrived.
    const int tenth = state.marquee ? -1 : progressPercent(state.position, state.range) / 10;
    if (state.status == lastPlainStatus_ && tenth == lastPlainTenth_) return;
    lastPlainStatus_ = state.status;
    lastPlainTenth_ = tenth;
    Text line = state.status;
    if (!state.marquee) {
      line += u" " + asciiText(std::to_string(progressPercent(state.position, state.range))) +
              u"%";
    }
    writeErr(line + u"\n");
  }

 private:
  // Caller holds terminalLock.
  void clearLineLocked() {
    if (redrawLine_ && lineDrawn_) writeErr(u"\r\x1b[K");
    lineDrawn_ = false;
  }

  // Caller holds terminalLock.
  int promptSettings(SettingsDialogValues& values) {
    SettingsDialogValues edited = values;
    // The dialog proposes the system's proxy when it has none of its own.
    if (edited.proxyText.empty()) edited.proxyText = platform::discoverProxy();
    // The reason may be a server's error text; shown like the status, on one line.
    writeErr(Text(u"\n") + settingsCaption + u"\n" +
             withVisibleControls(withoutClosingLineBreaks(edited.infoText)) +
             u"\n(Enter — оставить значение, «-» — очистить)\n");
    std::optional<Text> address = askText(u"Адрес:", edited.addressText, false, stopRequested_);
    if (!address) return settingsCancel;
    edited.addressText = *address;
    std::optional<bool> useProxy = askYesNo(u"Использовать прокси-сервер", edited.useProxy, stopRequested_);
    if (!useProxy) return settingsCancel;
    edited.useProxy = *useProxy;
    // The proxy fields are only editable with the proxy switched on, as in the dialog.
    if (edited.useProxy) {
      std::optional<Text> proxy = askText(u"HTTP-прокси:", edited.proxyText, false, stopRequested_);
      if (!proxy) return settingsCancel;
      edited.proxyText = *proxy;
      writeErr(u"Авторизация\n");
      std::optional<Text> user = askText(u"Пользователь:", edited.userText, false, stopRequested_);
      if (!user) return settingsCancel;
      edited.userText = *user;
      std::optional<Text> password = askText(u"Пароль:", edited.passwordText, true, stopRequested_);
      if (!password) return settingsCancel;
      edited.passwordText = *password;
    }
    for (;;) {
      writeErr(u"OK или Отмена? [OK]: ");
      std::optional<Text> answer = readInputLine(&stopRequested_);
      if (!answer) return settingsCancel;
      if (std::optional<bool> ok = readOkCancel(*answer)) {
        if (!*ok) return settingsCancel;
        values = edited;
        return settingsOk;
      }
    }
  }

  const bool redrawLine_;
  const std::atomic<bool>& stopRequested_;
  platform::UniqueFd wake_;
  std::atomic<bool> shown_{false};
  std::atomic<bool> hidden_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> marquee_{true};
  std::atomic<int32_t> range_{100};
  std::atomic<int64_t> position_{0};

  std::mutex stateLock_;
  std::condition_variable changed_;
  Text status_;
  bool closeRequested_ = false;
  bool workerEnded_ = false;

  // Used by the drawing thread only, under terminalLock.
  unsigned spinner_ = 0;
  bool lineDrawn_ = false;
  Text lastPlainStatus_;
  int lastPlainTenth_ = -2;
};

TerminalFrontEnd::TerminalFrontEnd() = default;

TerminalFrontEnd::~TerminalFrontEnd() {
  if (worker_.joinable()) worker_.detach();
}

int32_t TerminalFrontEnd::runProgress(const UpdateWorker& worker, UpdateRun& run,
                                      bool& workerEnded) {
  view_ = std::make_shared<TerminalProgressView>(isatty(STDERR_FILENO) == 1,
                                                 run.progressReporter.stopRequested);
  TerminalProgressView& view = *view_;
  run.progressReporter.progressBar = &view;
  run.statusLabel = &view;
  view.setMarquee(true);
  view.setText(connectingText);

  // Ctrl+C is the Cancel button. The worker and every download thread inherit the blocked
  // signal, so it reaches only this thread, which picks it up between two redraws.
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  platform::UniqueFd interrupts(signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK));

  try {
    worker_ = std::thread([shared = view_, worker] {
      try {
        worker(*shared);
      } catch (...) {
        // The update run reports its own failures; nothing may escape the thread.
      }
      shared->markWorkerEnded();
      // A worker that ended without closing the view must not leave it open for ever.
      shared->close();
    });
  } catch (...) {
    view.markWorkerEnded();
    view.close();
  }

  const auto started = Clock::now();
  bool cancelled = false;
  bool abandoned = false;
  while (!view.closeRequested()) {
    pollfd events[2] = {{interrupts.get(), POLLIN, 0}, {view.wakeFd(), POLLIN, 0}};
    poll(events, 2, static_cast<int>(tick.count()));
    signalfd_siginfo received{};
    const bool interrupted =
        read(interrupts.get(), &received, sizeof received) == sizeof received;
    if (interrupted && !cancelled) {
      cancelled = true;
      view.setText(cancellingText);
      view.draw();
      run.progressReporter.stopRequested.exchange(true);
      // The worker leaves its loop at its next turn; give it at most five seconds.
      if (!view.waitForWorker(cancelWait)) {
        abandoned = true;
        view.close();
      }
      continue;
    }
    if (Clock::now() - started >= showDelay) view.show();
    view.draw();
  }
  const int32_t quitCode = run.pendingDownloads.load();
  view.markClosed();

  // A worker that closed the view itself is about to end; only one abandoned on the cancel
  // time-out may go on running.
  workerEnded = !abandoned || view.workerEnded();
  if (workerEnded && worker_.joinable()) worker_.join();
  if (!workerEnded && worker_.joinable()) worker_.detach();
  restoreEcho();
  // SIGINTs that arrived after the cancel are dropped with the run; later ones act normally.
  signalfd_siginfo dropped{};
  while (read(interrupts.get(), &dropped, sizeof dropped) == sizeof dropped) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return quitCode;
}

bool TerminalFrontEnd::messageBox(TextView text, MessageKind kind) {
  std::lock_guard<std::mutex> hold(terminalLock);
  return showMessage(text, kind);
}

}  // namespace loader

#pragma once
// The application module of our small window kit: the program's instance, its main thread
// and the registry of per-thread message loops, and the loop itself with its message
// filters and idle handlers.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace loader::ui::win32 {

// Sees a message before it is translated and dispatched; true when it took the message.
class MessageFilter {
 public:
  virtual bool preTranslateMessage(MSG& message) = 0;

 protected:
  ~MessageFilter() = default;
};

// Runs each time the loop's thread has run out of messages.
class IdleHandler {
 public:
  virtual void onIdle() = 0;

 protected:
  ~IdleHandler() = default;
};

// The message loop of one thread. Filters and idle handlers are added and removed on the
// loop's own thread only (by the dialogs it runs).
class MessageLoop {
 public:
  void addMessageFilter(MessageFilter* filter);
  void removeMessageFilter(MessageFilter* filter);
  void addIdleHandler(IdleHandler* handler);
  void removeIdleHandler(IdleHandler* handler);

  // Runs until WM_QUIT and returns its code. When the queue is empty the idle handlers run
  // once each, in the order they were added, before the loop waits; the filters see each
  // message, the last added first, and a message none takes is translated and dispatched.
  int run();

  // Messages after which idle processing is offered again: all but paint, mouse moves and
  // the caret's system timer, which arrive constantly and change nothing worth updating.
  static bool isIdleMessage(const MSG& message);

 private:
  bool filter(MSG& message);
  void idle();

  std::vector<MessageFilter*> filters_;
  std::vector<IdleHandler*> idleHandlers_;
};

class AppModule {
 public:
  // Records the module instance and the main thread and creates the empty registry.
  void init(HINSTANCE instance);
  // Frees the registry; loops still registered are forgotten, not destroyed.
  void term();

  HINSTANCE instance() const { return instance_; }
  DWORD mainThreadId() const { return mainThreadId_; }

  // Registers `loop` under the calling thread's identifier; false when that thread has one.
  bool addMessageLoop(MessageLoop* loop);
  // Removes the calling thread's loop from the registry.
  bool removeMessageLoop();
  // The loop registered for the calling thread, or null.
  MessageLoop* messageLoop() const;

 private:
  HINSTANCE instance_ = nullptr;
  DWORD mainThreadId_ = 0;
  mutable std::mutex lock_;
  std::unique_ptr<std::map<DWORD, MessageLoop*>> loops_;
};

// The process's module; its instance is the running executable until init() is called.
AppModule& appModule();

// Registers a message loop for the calling thread for as long as it lives.
class ScopedMessageLoop {
 public:
  ScopedMessageLoop() : registered_(appModule().addMessageLoop(&loop_)) {}
  ~ScopedMessageLoop() {
    if (registered_) appModule().removeMessageLoop();
  }
  ScopedMessageLoop(const ScopedMessageLoop&) = delete;
  ScopedMessageLoop& operator=(const ScopedMessageLoop&) = delete;

  MessageLoop& loop() { return loop_; }
  bool registered() const { return registered_; }

 private:
  MessageLoop loop_;
  bool registered_;
};

}  // namespace loader::ui::win32

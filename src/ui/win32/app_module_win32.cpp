#include "ui/win32/app_module.h"

#include <algorithm>

namespace loader::ui::win32 {

void MessageLoop::addMessageFilter(MessageFilter* filter) { filters_.push_back(filter); }

void MessageLoop::removeMessageFilter(MessageFilter* filter) {
  std::erase(filters_, filter);
}

void MessageLoop::addIdleHandler(IdleHandler* handler) { idleHandlers_.push_back(handler); }

void MessageLoop::removeIdleHandler(IdleHandler* handler) { std::erase(idleHandlers_, handler); }

bool MessageLoop::isIdleMessage(const MSG& message) {
  constexpr UINT systemCaretTimer = 0x0118;
  switch (message.message) {
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE:
    case WM_PAINT:
    case systemCaretTimer:
      return false;
    default:
      return true;
  }
}

bool MessageLoop::filter(MSG& message) {
  // A filter may remove itself while it handles a message (a dialog closed by Enter), so
  // the walk goes over a copy.
  const std::vector<MessageFilter*> filters = filters_;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    if ((*it)->preTranslateMessage(message)) return true;
  }
  return false;
}

void MessageLoop::idle() {
  const std::vector<IdleHandler*> handlers = idleHandlers_;
  for (IdleHandler* handler : handlers) handler->onIdle();
}

int MessageLoop::run() {
  bool doIdle = true;
  MSG message{};
  for (;;) {
    if (doIdle && !PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
      idle();
      doIdle = false;
    }
    const BOOL result = GetMessageW(&message, nullptr, 0, 0);
    if (result == -1) continue;
    if (result == 0) break;
    if (!filter(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (isIdleMessage(message)) doIdle = true;
  }
  return static_cast<int>(message.wParam);
}

void AppModule::init(HINSTANCE instance) {
  std::lock_guard<std::mutex> guard(lock_);
  instance_ = instance;
  mainThreadId_ = GetCurrentThreadId();
  loops_ = std::make_unique<std::map<DWORD, MessageLoop*>>();
}

void AppModule::term() {
  std::lock_guard<std::mutex> guard(lock_);
  loops_.reset();
}

bool AppModule::addMessageLoop(MessageLoop* loop) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loops_) loops_ = std::make_unique<std::map<DWORD, MessageLoop*>>();
  return loops_->emplace(GetCurrentThreadId(), loop).second;
}

bool AppModule::removeMessageLoop() {
  std::lock_guard<std::mutex> guard(lock_);
  return loops_ && loops_->erase(GetCurrentThreadId()) == 1;
}

MessageLoop* AppModule::messageLoop() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loops_) return nullptr;
  const auto found = loops_->find(GetCurrentThreadId());
  return found == loops_->end() ? nullptr : found->second;
}

AppModule& appModule() {
  static AppModule module;
  static const bool started = [] {
    // Until the entry point initialises it, the module is the running executable, which is
    // also where the resources live.
    module.init(GetModuleHandleW(nullptr));
    return true;
  }();
  (void)started;
  return module;
}

}  // namespace loader::ui::win32

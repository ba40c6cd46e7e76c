// Our window kit: centring, and the message loop's rules for filters and idle handlers.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ui/win32/app_module.h"
#include "ui/win32/dialog.h"

namespace loader::ui::win32 {
namespace {

TEST(CentredPosition, CentresOnTheReferenceOrWorkAreaAndStaysInside) {
  const RECT work{0, 0, 1000, 740};  // the task bar is outside the work area
  struct Case {
    const char* label;
    SIZE window;
    bool hasReference;
    RECT reference;
    POINT expected;
  };
  const Case cases[] = {
      {"no owner: middle of the work area", {200, 100}, false, {}, {400, 320}},
      {"odd sizes round toward zero", {201, 101}, false, {}, {400, 320}},
      {"owner in the middle", {200, 100}, true, {300, 200, 700, 500}, {400, 300}},
      {"owner near the right and bottom edges", {300, 200}, true, {800, 600, 1000, 740}, {700, 540}},
      {"owner near the left and top edges", {300, 200}, true, {-50, -40, 50, 60}, {0, 0}},
      {"wider than the work area: the left edge wins", {1200, 100}, true, {0, 0, 400, 400}, {0, 150}},
      {"owner partly off the screen to the left", {100, 100}, true, {-300, 100, -100, 300}, {0, 150}},
  };
  for (const Case& c : cases) {
    const POINT at = centredPosition(c.window, c.hasReference ? &c.reference : nullptr, work);
    EXPECT_EQ(at.x, c.expected.x) << c.label;
    EXPECT_EQ(at.y, c.expected.y) << c.label;
  }
  // A work area that does not start at the origin (a second monitor, a task bar on top).
  const RECT second{1000, 40, 2000, 800};
  const POINT at = centredPosition(SIZE{100, 60}, nullptr, second);
  EXPECT_EQ(at.x, 1450);
  EXPECT_EQ(at.y, 390);
}

TEST(MessageLoop, IdleMessagesAreAllButPaintMouseMovesAndTheCaretTimer) {
  for (UINT message : {UINT{WM_PAINT}, UINT{WM_MOUSEMOVE}, UINT{WM_NCMOUSEMOVE}, UINT{0x0118}}) {
    EXPECT_FALSE(MessageLoop::isIdleMessage(MSG{nullptr, message, 0, 0, 0, {}})) << message;
  }
  for (UINT message : {UINT{WM_KEYDOWN}, UINT{WM_TIMER}, UINT{WM_COMMAND}, UINT{WM_USER + 5}}) {
    EXPECT_TRUE(MessageLoop::isIdleMessage(MSG{nullptr, message, 0, 0, 0, {}})) << message;
  }
}

// Records what the loop did, in order.
struct Journal {
  std::vector<std::string> entries;
};

class RecordingFilter final : public MessageFilter {
 public:
  RecordingFilter(Journal& journal, std::string name, UINT takes)
      : journal_(journal), name_(std::move(name)), takes_(takes) {}
  bool preTranslateMessage(MSG& message) override {
    if (message.message < WM_USER) return false;
    journal_.entries.push_back(name_ + " saw " + std::to_string(message.message - WM_USER));
    return message.message == takes_;
  }

 private:
  Journal& journal_;
  std::string name_;
  UINT takes_;
};

class RecordingIdle final : public IdleHandler {
 public:
  RecordingIdle(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void onIdle() override { journal_.entries.push_back(name_ + " idle"); }

 private:
  Journal& journal_;
  std::string name_;
};

TEST(MessageLoop, FiltersLastAddedFirstIdleHandlersInOrderOncePerEmptyQueue) {
  Journal journal;
  MessageLoop loop;
  RecordingFilter first(journal, "first", WM_USER + 1);
  RecordingFilter second(journal, "second", WM_USER + 2);
  RecordingIdle idleA(journal, "A");
  RecordingIdle idleB(journal, "B");
  loop.addMessageFilter(&first);
  loop.addMessageFilter(&second);
  loop.addIdleHandler(&idleA);
  loop.addIdleHandler(&idleB);

  // Two thread messages already queued: no idle time until both are handled.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
  // The quit message arrives only once the loop has been idle.
  class Quitter final : public IdleHandler {
   public:
    void onIdle() override {
      if (++calls == 1) PostQuitMessage(7);
    }
    int calls = 0;
  } quitter;
  loop.addIdleHandler(&quitter);

  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"second saw 1", "first saw 1",
                                                       "second saw 2", "A idle", "B idle"}));
  EXPECT_EQ(quitter.calls, 1);

  // Removed handlers are no longer called, and a queue that never runs empty gives no idle
  // time at all.
  journal.entries.clear();
  loop.removeMessageFilter(&second);
  loop.removeIdleHandler(&idleA);
  loop.removeIdleHandler(&quitter);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
  PostQuitMessage(3);
  EXPECT_EQ(loop.run(), 3);
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"first saw 2"}));
}

TEST(AppModule, OneLoopPerThreadFoundOnlyFromItsThread) {
  ASSERT_EQ(appModule().messageLoop(), nullptr);
  {
    ScopedMessageLoop mine;
    ASSERT_TRUE(mine.registered());
    EXPECT_EQ(appModule().messageLoop(), &mine.loop());
    MessageLoop second;
    EXPECT_FALSE(appModule().addMessageLoop(&second)) << "a thread has one loop";

    MessageLoop* seenElsewhere = &second;
    std::thread([&] { seenElsewhere = appModule().messageLoop(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);
  }
  EXPECT_EQ(appModule().messageLoop(), nullptr);
}

}  // namespace
}  // namespace loader::ui::win32

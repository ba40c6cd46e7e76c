#include <gtest/gtest.h>

#include "ui/terminal/terminal_text.h"

namespace loader {
namespace {

TEST(ShortenMiddle, KeepsBothEndsOfLongTexts) {
  struct Case {
    const char16_t* text;
    size_t width;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"setup.dll", 20, u"setup.dll"},
      {u"setup.dll", 9, u"setup.dll"},
      {u"very_long_library_name.dll", 11, u"very....dll"},
      {u"abcdefghij", 8, u"abc...ij"},
      {u"abcdef", 3, u"abc"},
      {u"abcdef", 0, u""},
  };
  for (const auto& c : cases) {
    const Text shown = shortenMiddle(c.text, c.width);
    EXPECT_EQ(shown, c.expected) << toUtf8(c.text) << " in " << c.width;
    EXPECT_LE(shown.size(), c.width);
  }
}

TEST(ProgressLine, SpinsWhileConnectingAndShowsABarOnceBytesArrive) {
  ProgressLineState state;
  state.status = u"Подождите";
  state.spinnerStep = 1;
  EXPECT_EQ(progressLine(state, 80), u"Подождите /");
  state.spinnerStep = 6;
  EXPECT_EQ(progressLine(state, 80), u"Подождите -");

  state.status = u"tarvik.exe";
  state.marquee = false;
  state.range = 200;
  state.position = 50;
  EXPECT_EQ(progressLine(state, 80), u"tarvik.exe [#####---------------]  25%");
  state.position = 500;  // more than the range: the bar stays full
  EXPECT_EQ(progressLine(state, 80), u"tarvik.exe [####################] 100%");
  EXPECT_EQ(progressLine(state, 33), u"t...e [####################] 100%");
  EXPECT_LE(progressLine(state, 10).size(), 10u);
}

TEST(ProgressPercent, StaysWithinTheRange) {
  EXPECT_EQ(progressPercent(0, 100), 0);
  EXPECT_EQ(progressPercent(-5, 100), 0);
  EXPECT_EQ(progressPercent(99, 100), 99);
  EXPECT_EQ(progressPercent(2147483647, 2147483647), 100);
  EXPECT_EQ(progressPercent(10, 0), 0);
}

TEST(Answers, AreReadInEitherLanguageAndCase) {
  struct Case {
    const char16_t* answer;
    std::optional<bool> yesNo;  // default Yes
    std::optional<bool> okCancel;
  };
  const Case cases[] = {
      {u"", true, true},          {u"  да ", true, true},      {u"Д", true, true},
      {u"YES", true, true},       {u"нет", false, false},      {u"N", false, false},
      {u"Отмена", std::nullopt, false}, {u"ok", std::nullopt, true},
      {u"ОК", std::nullopt, true},      {u"может", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readYesNo(c.answer, true), c.yesNo) << toUtf8(c.answer);
    EXPECT_EQ(readOkCancel(c.answer), c.okCancel) << toUtf8(c.answer);
  }
  EXPECT_EQ(readYesNo(u"", false), false);
}

}  // namespace
}  // namespace loader

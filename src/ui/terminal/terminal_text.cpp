#include "ui/terminal/terminal_text.h"

#include <algorithm>

namespace loader {

namespace {

Text trimmedLower(TextView text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
  while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t' ||
                         text[end - 1] == u'\r')) {
    --end;
  }
  Text result(text.substr(begin, end - begin));
  for (char16_t& ch : result) {
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
    if (ch >= u'А' && ch <= u'Я') ch = static_cast<char16_t>(ch - u'А' + u'а');
  }
  return result;
}

bool isOneOf(const Text& answer, std::initializer_list<TextView> choices) {
  return std::ranges::find(choices, TextView(answer)) != choices.end();
}

}  // namespace

Text shortenMiddle(TextView text, size_t width) {
  if (text.size() <= width) return Text(text);
  if (width <= 3) return Text(text.substr(0, width));
  const size_t keep = width - 3;
  const size_t head = (keep + 1) / 2;
  const size_t tail = keep - head;
  return Text(text.substr(0, head)) + u"..." + Text(text.substr(text.size() - tail));
}

int progressPercent(int64_t position, int32_t range) {
  if (range <= 0) return 0;
  const int64_t clamped = std::clamp<int64_t>(position, 0, range);
  return static_cast<int>(clamped * 100 / range);
}

Text progressLine(const ProgressLineState& state, size_t width) {
  if (state.marquee) {
    static constexpr char16_t spinner[] = u"|/-\\";
    const Text mark = Text(u" ") + spinner[state.spinnerStep % 4];
    const size_t room = width > mark.size() ? width - mark.size() : 0;
    return shortenMiddle(state.status, room) + mark;
  }
  const int percent = progressPercent(state.position, state.range);
  constexpr size_t barWidth = 20;
  const size_t filled = static_cast<size_t>(percent) * barWidth / 100;
  Text bar = u" [" + Text(filled, u'#') + Text(barWidth - filled, u'-') + u"] ";
  const Text number = asciiText(std::to_string(percent)) + u"%";
  bar += Text(4 - number.size(), u' ') + number;
  if (width <= bar.size()) return shortenMiddle(state.status, width);
  return shortenMiddle(state.status, width - bar.size()) + bar;
}

std::optional<bool> readYesNo(TextView answer, bool defaultAnswer) {
  const Text a = trimmedLower(answer);
  if (a.empty()) return defaultAnswer;
  if (isOneOf(a, {u"д", u"да", u"y", u"yes"})) return true;
  if (isOneOf(a, {u"н", u"нет", u"n", u"no"})) return false;
  return std::nullopt;
}

std::optional<bool> readOkCancel(TextView answer) {
  const Text a = trimmedLower(answer);
  if (a.empty() || isOneOf(a, {u"ok", u"ок", u"д", u"да", u"y", u"yes"})) return true;
  if (isOneOf(a, {u"отмена", u"о", u"cancel", u"c", u"н", u"нет", u"n", u"no"})) return false;
  return std::nullopt;
}

}  // namespace loader

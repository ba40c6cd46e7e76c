#include "http/proxy_challenge.h"

namespace loader {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The characters of a token (a scheme or parameter name).
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The characters of a token68 before its closing "=" padding.
bool isToken68Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

class Cursor {
 public:
  explicit Cursor(BytesView text) : text_(text) {}

  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  size_t position() const { return at_; }
  void moveTo(size_t at) { at_ = at; }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[at_])) ++at_;
  }
  // Blanks and the commas of empty list elements.
  void skipSeparators() {
    while (!atEnd() && (isBlank(text_[at_]) || text_[at_] == ',')) ++at_;
  }
  BytesView take(bool (*accept)(char)) {
    const size_t start = at_;
    while (!atEnd() && accept(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // A quoted string from its opening quote; false when it never closes.
  bool takeQuoted(Bytes& value) {
    ++at_;
    while (!atEnd()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) return false;
        value.push_back(text_[at_++]);
      } else {
        value.push_back(c);
      }
    }
    return false;
  }
  // Skips what is left of a broken element, up to the next comma.
  void skipElement() {
    while (!atEnd() && text_[at_] != ',') ++at_;
  }

 private:
  BytesView text_;
  size_t at_ = 0;
};

// After a scheme: a token68 when what follows is one and nothing else up to a comma or the
// end. The token is measured before it is copied, so a huge one costs nothing.
bool takeToken68(Cursor& cursor, BytesView line, ProxyChallenge& challenge) {
  const size_t start = cursor.position();
  cursor.take(isToken68Char);
  while (cursor.peek() == '=') cursor.moveTo(cursor.position() + 1);
  const size_t end = cursor.position();
  cursor.skipBlanks();
  if (end == start || !(cursor.atEnd() || cursor.peek() == ',')) {
    cursor.moveTo(start);
    return false;
  }
  if (end - start > challengeTokenLimit) {
    challenge.malformed = true;
  } else {
    challenge.token.assign(line.substr(start, end - start));
  }
  return true;
}

// The auth-params after a scheme, up to the token that starts the next challenge.
void takeParameters(Cursor& cursor, ProxyChallenge& challenge) {
  for (bool first = true;; first = false) {
    cursor.skipSeparators();
    if (cursor.atEnd()) return;
    const size_t start = cursor.position();
    const BytesView name = cursor.take(isTokenChar);
    cursor.skipBlanks();
    if (name.empty()) {
      challenge.malformed = true;
      cursor.skipElement();
      continue;
    }
    if (cursor.peek() != '=') {
      if (first) {
        // Words after a scheme that are neither a token nor parameters.
        challenge.malformed = true;
        cursor.skipElement();
        continue;
      }
      // A token without "=" after a comma: the next challenge's scheme.
      cursor.moveTo(start);
      return;
    }
    cursor.moveTo(cursor.position() + 1);
    cursor.skipBlanks();
    Bytes value;
    if (cursor.peek() == '"') {
      if (!cursor.takeQuoted(value)) {
        challenge.malformed = true;
        return;
      }
    } else {
      value.assign(cursor.take(isTokenChar));
    }
    if (value.size() > challengeTokenLimit) {
      challenge.malformed = true;
      value.clear();
    }
    challenge.parameters.emplace_back(Bytes(name), std::move(value));
    cursor.skipBlanks();
    if (!cursor.atEnd() && cursor.peek() != ',') {
      challenge.malformed = true;
      cursor.skipElement();
    }
  }
}

void parseChallengeLine(BytesView line, std::vector<ProxyChallenge>& challenges) {
  Cursor cursor(line);
  for (;;) {
    cursor.skipSeparators();
    if (cursor.atEnd()) return;
    ProxyChallenge challenge;
    const BytesView scheme = cursor.take(isTokenChar);
    if (scheme.empty()) {
      // Nothing that names a scheme: the element is dropped, the rest may still be read.
      cursor.skipElement();
      continue;
    }
    challenge.scheme.assign(scheme);
    const size_t afterScheme = cursor.position();
    cursor.skipBlanks();
    if (!cursor.atEnd() && cursor.peek() != ',') {
      if (cursor.position() == afterScheme) {
        // The scheme runs straight into something that is not a token character.
        challenge.malformed = true;
        cursor.skipElement();
      } else if (!takeToken68(cursor, line, challenge)) {
        takeParameters(cursor, challenge);
      }
    }
    challenges.push_back(std::move(challenge));
  }
}

// Calls `visit(name, value)` for each header line of the head, after its status line.
template <typename Visit>
void forEachHeader(BytesView head, Visit visit) {
  size_t start = head.find("\r\n");
  if (start == BytesView::npos) return;
  start += 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == BytesView::npos) end = head.size();
    const BytesView line = untilNul(head.substr(start, end - start));
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon == BytesView::npos) continue;
    BytesView value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    visit(line.substr(0, colon), value);
  }
}

// Whether a comma-separated header value lists `option` (any case).
bool listsOption(BytesView value, BytesView option) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    BytesView item = value.substr(0, comma);
    value = comma == BytesView::npos ? BytesView() : value.substr(comma + 1);
    while (!item.empty() && isBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && isBlank(item.back())) item.remove_suffix(1);
    if (equalsIgnoreAsciiCase(item, option)) return true;
  }
  return false;
}

}  // namespace

Text signOnSchemeName(SignOnScheme scheme) {
  switch (scheme) {
    case SignOnScheme::negotiate: return u"Negotiate";
    case SignOnScheme::ntlm: return u"NTLM";
    case SignOnScheme::basic: return u"Basic";
  }
  return Text();
}

bool ProxyChallenge::isScheme(BytesView name) const { return equalsIgnoreAsciiCase(scheme, name); }

std::vector<ProxyChallenge> parseProxyChallenges(BytesView head) {
  std::vector<ProxyChallenge> challenges;
  forEachHeader(head, [&](BytesView name, BytesView value) {
    if (equalsIgnoreAsciiCase(name, BytesView("proxy-authenticate"))) {
      parseChallengeLine(value, challenges);
    }
  });
  return challenges;
}

const ProxyChallenge* findChallenge(const std::vector<ProxyChallenge>& challenges,
                                    SignOnScheme scheme) {
  const Bytes name = toUtf8(signOnSchemeName(scheme));
  for (const ProxyChallenge& challenge : challenges) {
    if (challenge.isScheme(name)) return &challenge;
  }
  return nullptr;
}

std::vector<SignOnScheme> usableSchemes(const std::vector<ProxyChallenge>& challenges,
                                        bool ntlmAvailable, bool haveCredentials) {
  std::vector<SignOnScheme> usable;
  if (findChallenge(challenges, SignOnScheme::negotiate) != nullptr) {
    usable.push_back(SignOnScheme::negotiate);
  }
  if (ntlmAvailable && findChallenge(challenges, SignOnScheme::ntlm) != nullptr) {
    usable.push_back(SignOnScheme::ntlm);
  }
  if (haveCredentials && !offersStrongerThanBasic(challenges) &&
      (challenges.empty() || findChallenge(challenges, SignOnScheme::basic) != nullptr)) {
    usable.push_back(SignOnScheme::basic);
  }
  return usable;
}

bool offersStrongerThanBasic(const std::vector<ProxyChallenge>& challenges) {
  return findChallenge(challenges, SignOnScheme::negotiate) != nullptr ||
         findChallenge(challenges, SignOnScheme::ntlm) != nullptr;
}

bool connectionMayStay(BytesView head) {
  bool close = false;
  bool keepAlive = false;
  forEachHeader(head, [&](BytesView name, BytesView value) {
    if (equalsIgnoreAsciiCase(name, BytesView("connection")) ||
        equalsIgnoreAsciiCase(name, BytesView("proxy-connection"))) {
      close = close || listsOption(value, "close");
      keepAlive = keepAlive || listsOption(value, "keep-alive");
    }
  });
  if (close) return false;
  const bool http10 = head.substr(0, 9) == BytesView("HTTP/1.0 ");
  return !http10 || keepAlive;
}

}  // namespace loader

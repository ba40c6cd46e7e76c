#include "base/base64.h"

#include <gtest/gtest.h>

namespace loader {
namespace {

TEST(Base64Bytes, EncodesTheStandardVectorsAndRoundTripsEveryByte) {
  const std::pair<Bytes, const char16_t*> vectors[] = {
      {"", u""},
      {"f", u"Zg=="},
      {"fo", u"Zm8="},
      {"foo", u"Zm9v"},
      {"foob", u"Zm9vYg=="},
      {"fooba", u"Zm9vYmE="},
      {"foobar", u"Zm9vYmFy"},
  };
  for (const auto& [bytes, encoded] : vectors) {
    EXPECT_EQ(base64EncodeBytes(bytes), encoded) << bytes;
    EXPECT_EQ(base64DecodeBytes(encoded), bytes) << bytes;
  }

  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t length : {all.size(), all.size() - 1, all.size() - 2}) {
    const Bytes part = all.substr(0, length);
    EXPECT_EQ(base64DecodeBytes(base64EncodeBytes(part)), part) << length;
  }
  // The binary form has no limit; the token form stops at 1023 decoded bytes.
  const Bytes large(5000, '\x5A');
  EXPECT_EQ(base64DecodeBytes(base64EncodeBytes(large)), large);
}

TEST(Base64Token, EncodesOneBytePerCharacterOrUtf8BeyondLatin1) {
  struct Case {
    const char* label;
    Text text;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"user and password", u"user:p@ss", u"dXNlcjpwQHNz"},
      {"only the colon", u":", u"Og=="},
      {"Latin-1 letter as its own byte", u"\u00e9", u"6Q=="},
      {"Cyrillic as UTF-8", u"\u043f", u"0L8="},
      {"mixed text wholly as UTF-8", u"\u00e9\u043f", u"w6nQvw=="},
      {"ends at a NUL", Text(u"a\0b", 3), u"YQ=="},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64EncodeText(c.text), c.expected) << c.label;
  }
}

TEST(Base64Token, LimitsInputTo765BytesAfterConversion) {
  const Text atLimit = Text(765, u'a');
  const Text encoded = base64EncodeText(atLimit);
  EXPECT_EQ(encoded.size(), 1020u);
  EXPECT_EQ(base64DecodeText(encoded), atLimit);
  EXPECT_EQ(base64EncodeText(Text(766, u'a')), u"");

  // Two UTF-8 bytes per Cyrillic letter: 382 letters and a colon fit, 383 do not.
  EXPECT_EQ(base64EncodeText(Text(382, u'\u0434') + u":").size(), 1020u);
  EXPECT_EQ(base64EncodeText(Text(383, u'\u0434')), u"");
}

TEST(Base64Token, DecodingSkipsJunkAndTakesShortFinalGroups) {
  struct Case {
    const char* label;
    const char16_t* encoded;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"plain", u"Zm9vYmFy", u"foobar"},
      {"spaces and line breaks", u" Zm9v\r\nYmFy\t", u"foobar"},
      {"padding in the middle", u"Zm=9vY==mFy=", u"foobar"},
      {"three final characters", u"Zm9vYmE", u"fooba"},
      {"two final characters", u"Zm9vYg", u"foob"},
      {"one final character", u"Zm9vY", u"foo"},
      {"other characters", u"Zm9v!Ym\u0444Fy*", u"foobar"},
      {"up to the first zero byte", u"YWIAY2Q=", u"ab"},
      {"nothing decodable", u"==== ", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64DecodeText(c.encoded), c.expected) << c.label;
  }
}

// The token is read back as it was made, whatever the ANSI code page (1251 under the Wine
// tests), and bytes made elsewhere keep their value through a decode and an encode.
TEST(Base64Token, DecodingInvertsTheEncodingOnEveryCodePage) {
  struct Case {
    const char* label;
    Bytes bytes;
    Text text;
  };
  const Case cases[] = {
      {"UTF-8 of Cyrillic", "\xd0\xb8\xd0\xb2:\xd0\xbf", u"\u0438\u0432:\u043f"},
      {"UTF-8 of Latin-1 and Cyrillic", "\xc3\xbc\xd0\xbf", u"\u00fc\u043f"},
      {"outside the BMP", "\xf0\x9f\x94\x91", u"\U0001f511"},
      {"Latin-1 letter as its own byte", "m\xfcller", u"m\u00fcller"},
      {"UTF-8 of Latin-1 letters only is a Latin-1 text", "\xc3\xbc", u"\u00c3\u00bc"},
      {"code page 1251 bytes are not UTF-8", "\xe8\xe2:\xef", u"\u00e8\u00e2:\u00ef"},
      {"cut UTF-8 sequence", "\xd0\xb8\xd0", u"\u00d0\u00b8\u00d0"},
      {"overlong form", "\xe0\x81\x81\xd0\xbf", u"\u00e0\u0081\u0081\u00d0\u00bf"},
  };
  for (const auto& c : cases) {
    const Text decoded = base64DecodeText(base64EncodeBytes(c.bytes));
    EXPECT_EQ(decoded, c.text) << c.label;
    EXPECT_EQ(base64EncodeText(decoded), base64EncodeBytes(c.bytes)) << c.label;
  }
}

TEST(Base64Token, DecodingLimitsTheResultTo1023Bytes) {
  const Bytes atLimit(1023, 'x');
  EXPECT_EQ(base64DecodeText(base64EncodeBytes(atLimit)), Text(1023, u'x'));
  EXPECT_EQ(base64DecodeText(base64EncodeBytes(atLimit + "x")), u"");
}

}  // namespace
}  // namespace loader

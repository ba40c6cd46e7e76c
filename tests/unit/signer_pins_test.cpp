#include "update/signer_pins.h"

#include <gtest/gtest.h>

#include <string>

namespace loader {
namespace {

const std::string a(64, 'a');
const std::string b = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

TEST(SignerPins, TakesEveryRunOfSixtyFourHexDigitsAndNothingElse) {
  struct Case {
    const char* label;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"empty: any signer", "", 0},
      {"one", a, 1},
      {"separated by a comma, as the build passes them", a + "," + b, 2},
      {"separated by a semicolon and blanks", a + " ; " + b + "\n", 2},
      {"too short", std::string(63, 'a'), 0},
      {"too long", std::string(65, 'a'), 0},
      {"a letter beyond f splits the run", std::string(32, 'a') + "g" + std::string(31, 'a'), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSignerPins(c.text).size(), c.count) << c.label;
  }
  const auto pins = parseSignerPins(a + "," + b);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0][0], 0xAA);
  EXPECT_EQ(pins[1][0], 0x01);
  EXPECT_EQ(pins[1][7], 0xEF);
  EXPECT_EQ(pins[1][8], 0x01);
}

TEST(SignerPins, AnEmptyListAcceptsAnySignerAndAListNoUnreadableOne) {
  EXPECT_TRUE(signerAccepted({}, "not a certificate"));
  const auto pins = parseSignerPins(a);
  EXPECT_FALSE(signerAccepted(pins, "not a certificate"));
  EXPECT_FALSE(signerAccepted(pins, ""));
}

}  // namespace
}  // namespace loader

// The IPv4 forms of a server address against the system resolver's own reading (the C
// library's inet_aton, which getaddrinfo uses for numeric hosts): an address the resolver
// reads is read to the same four bytes, and nothing the resolver refuses is taken as one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server_address.h"

namespace loader {
namespace {

// What the resolver makes of `host`: the four decimals, or empty when it reads no address.
std::string resolverReading(const std::string& host) {
  in_addr address{};
  if (inet_aton(host.c_str(), &address) == 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Our reading of `host` as the host of a URL: the four decimals of an IPv4 address, "name"
// for a host name, empty when refused.
std::string ourReading(const std::string& host) {
  const AddressReading reading = readServerAddress(asciiText("http://" + host + "/"));
  if (!reading.accepted()) return {};
  if (reading.address.host.kind != HostKind::ipv4) return "name";
  return toUtf8(reading.address.host.text);
}

void expectSameReading(const std::string& host) {
  const std::string resolver = resolverReading(host);
  const std::string ours = ourReading(host);
  if (!resolver.empty()) {
    EXPECT_EQ(ours, resolver) << "the resolver reads \"" << host << "\" as " << resolver;
  } else {
    EXPECT_TRUE(ours.empty() || ours == "name")
        << "the resolver refuses \"" << host << "\", read as " << ours;
  }
}

// Every text of up to six characters over digits of each radix, "x", a hexadecimal letter and
// the dot: prefixes, empty parts, stray "x" and final dots in every combination.
TEST(ServerAddressIpv4, ShortFormsReadAsTheResolverReadsThem) {
  const std::string alphabet = "0189ax.";
  std::vector<std::string> level{""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> next;
    next.reserve(level.size() * alphabet.size());
    for (const std::string& stem : level) {
      for (char c : alphabet) next.push_back(stem + c);
    }
    for (const std::string& host : next) expectSameReading(host);
    if (testing::Test::HasFailure()) return;
    level = std::move(next);
  }
}

// One to four parts, each at or past a limit of its room in every radix, with and without a
// final dot.
TEST(ServerAddressIpv4, PartsAtTheirLimitsReadAsTheResolverReadsThem) {
  const std::vector<std::string> parts = {
      "0",     "00",       "07",         "08",         "0x",          "0X1f",     "0xff",
      "0x100", "255",      "256",        "0377",       "0400",        "65535",    "65536",
      "16777215", "16777216", "4294967295", "4294967296", "0xffffffff", "0x100000000",
      "037777777777", "040000000000", "0x0000000000000000000001"};
  std::vector<std::string> level{""};
  for (int count = 1; count <= 4; ++count) {
    std::vector<std::string> next;
    for (const std::string& stem : level) {
      for (const std::string& part : parts) next.push_back(stem.empty() ? part : stem + "." + part);
    }
    for (const std::string& host : next) {
      expectSameReading(host);
      expectSameReading(host + ".");
    }
    if (testing::Test::HasFailure()) return;
    level = std::move(next);
  }
}

}  // namespace
}  // namespace loader

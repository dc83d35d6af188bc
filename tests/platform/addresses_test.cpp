// The addresses a block takes, on every platform.
#include "daemon/platform/addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qb::platform {
namespace {

using ::testing::ElementsAre;

TEST(BlockAddresses, OnlyAddressesSortedOnceAndLearnedOnesAsSingleHosts) {
  EXPECT_THAT(blockAddresses(
                  {"198.51.100.7", "192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "example.com",
                   "1.2.3.4/", "10.0.0.0/33"},
                  {"34.1.2.3", "0.0.0.0/0", "2001:db8::1", "::/0", "1.2.3.4 }", "::ffff:34.1.2.4"}),
              ElementsAre("192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "2001:db8::1",
                          "34.1.2.3", "34.1.2.4"));
}

TEST(InterfaceName, OnlyPlainNamesOfAtMostFifteenCharacters) {
  for (const char* ok : {"utun4", "tun0", "wg0", "ppp0", "en0", "tailscale0", "br-lan.10", "a_b"}) {
    EXPECT_TRUE(isInterfaceName(ok)) << ok;
  }
  // The explicit length 6 keeps the NUL and the "x" after it; without it the string would end at
  // "tun0", a valid name.
  for (const std::string& bad :
       {std::string(""), std::string("utun4 "), std::string("! lo0"), std::string("\"tun0\""),
        std::string("tun0}"), std::string("tun0\n"), std::string("tun0\0x", 6),
        std::string("sixteen_chars_xx"), std::string("tun/0")}) {
    EXPECT_FALSE(isInterfaceName(bad)) << bad;
  }
}

// Packets to a mapped address leave as IPv4, so the entry must be in the
// IPv4 set to block anything.
TEST(BlockAddresses, MappedIPv6EntriesBecomeIPv4) {
  // The mapped prefix takes 96 bits, so /120 becomes /24 (120 - 96). A /80 reaches beyond the
  // mapped range, has no IPv4 equivalent and stays IPv6.
  EXPECT_THAT(
      blockAddresses(
          {"::ffff:160.79.104.10", "::FFFF:192.0.2.0/120", "::ffff:0:0/80", "2001:db8::1"}, {}),
      ElementsAre("160.79.104.10", "192.0.2.0/24", "2001:db8::1", "::ffff:0:0/80"));
}

TEST(BlockAddresses, TextAroundAnAddressIsNoAddress) {
  // Length 15 carries the text past the NUL, where a C-string parser would stop and see a plain
  // 1.2.3.4.
  for (const std::string& bad :
       {std::string("1.2.3.4\0 } pass", 15), std::string("1.2.3.4 "), std::string("1.2.3.4/8/8"),
        std::string("1.2.3.4/+8"), std::string("::1/12 }"), std::string("1.2.3.4;drop")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isBlockableAddress(bad));
  }
  EXPECT_TRUE(isIPv6Entry("2001:db8::/32"));
  EXPECT_FALSE(isIPv6Entry("192.0.2.1"));
  // Colons alone do not make an entry IPv6.
  EXPECT_FALSE(isIPv6Entry("not:an:address"));
}

}  // namespace
}  // namespace qb::platform

/*
 * Feeds fixed text to the parsers that pull an IPv4 address, the default route's interface or a
 * VPN interface out of command output. Each call takes a string and returns a value, so no command
 * runs and the tests share no state beyond one constant sample. Where nothing qualifies the
 * parsers return an empty string, or false for the up check.
 */
#include "daemon/platform/macos/network.h"

#include <gtest/gtest.h>

#include "daemon/platform/ipv4.h"

namespace qb {
namespace {

TEST(IPv4Pattern, FirstMatchOnly) {
  const struct {
    const char* text;
    const char* ip;
  } cases[] = {
      {"ip=203.0.113.9", "203.0.113.9"},
      {"203.0.113.7\n", "203.0.113.7"},
      {"no digits here", ""},
      {"999.1.1.1", "999.1.1.1"},  // no range check
      {"a 1.2.3.4 then 5.6.7.8", "1.2.3.4"},
      {"1.2.3.4567", ""},  // the last run may not continue into a fourth digit
      {"x1.2.3.4", ""},    // a word character before the address
      {"🇳🇱 Amsterdam 185.10.20.30 ", "185.10.20.30"},
      {"2001:db8::1", ""},
      {"1.2.3", ""},
      {"v1.2.3.4.5", "2.3.4.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstIPv4(c.text), c.ip) << c.text;
}

// The key must come first on its line after any blanks, so "x interface: en0" is passed over and
// en1 on the next line wins. A trailing \r is not part of the name, and a blank value counts as no
// interface.
TEST(DefaultRoute, InterfaceLineDecides) {
  const std::string mac =
      "   route to: default\n"
      "destination: default\n"
      "       mask: default\n"
      "    gateway: 192.168.1.1\n"
      "  interface: en0\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRFCLONING>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0\n";
  const struct {
    std::string out;
    const char* iface;
  } cases[] = {
      {mac, "en0"},
      {"    interface: en0", "en0"},
      {"interface:utun4\r\n", "utun4"},
      {"   route to: default\ndestination: default\n", ""},
      {"  interface:   \n", ""},
      {"x interface: en0\ninterface: en1\n", "en1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDefaultRouteInterface(c.out), c.iface) << c.out;
}

// The second sample has the flags but only an inet6 line, which must not pass for inet. The third
// has the address but neither UP nor RUNNING.
TEST(InterfaceUp, NeedsUpRunningAndAnIPv4Address) {
  EXPECT_TRUE(
      parseInterfaceUp("utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
                       "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff\n"));
  EXPECT_FALSE(
      parseInterfaceUp("utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
                       "\tinet6 fe80::1%utun4 prefixlen 64 scopeid 0x11\n"));
  EXPECT_FALSE(parseInterfaceUp(
      "utun4: flags=8010<POINTOPOINT,MULTICAST> mtu 1380\n\tinet 10.8.0.2 --> 10.8.0.1\n"));
}

// Both interfaces are up, running and have an IPv4 address, yet neither is a VPN. Put in front of
// other samples, they show that the search goes on past them.
const char kIfconfigHead[] =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:12:34:56\n"
    "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n";

TEST(ActiveVPN, FirstQualifyingVPNInterface) {
  const std::string linkLocalOnly =
      "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
      "\tinet 169.254.10.2 --> 169.254.10.1 netmask 0xffff0000\n";
  const std::string utun5 =
      "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
      "\tinet 10.9.0.2 --> 10.9.0.1 netmask 0xffffffff\n";
  const struct {
    // Owns its text because some rows are built by concatenation; a view of those temporaries
    // would dangle once the table is initialized.
    std::string out;
    const char* iface;
  } cases[] = {
      {kIfconfigHead + linkLocalOnly + utun5, "utun5"},
      {kIfconfigHead +
           std::string("utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
                       "\tinet 169.254.10.2 --> 169.254.10.1 netmask 0xffff0000\n"
                       "\tinet 10.0.0.2 --> 10.0.0.1 netmask 0xffffffff\n") +
           utun5,
       "utun3"},
      {"tunnel0: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1380\n\tinet 10.1.1.1 --> 10.1.1.2\n",
       "tunnel0"},
      {"wg0: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1420\n\tinet 10.2.0.2 netmask 0xff\n", "wg0"},
      {"ppp0: flags=8051<UP,POINTOPOINT,RUNNING> mtu 1280\n\tinet 10.3.0.2 --> 10.3.0.1\n", "ppp0"},
      {kIfconfigHead, ""},  // en0 never qualifies whatever its flags
      {"bridge0: flags=8863<UP,RUNNING> mtu 1500\n\tinet 10.4.0.1 netmask 0xff\n"
       "awdl0: flags=8863<UP,RUNNING> mtu 1500\n\tinet 10.5.0.1 netmask 0xff\n",
       ""},
      {"utun2: flags=8011<UP,POINTOPOINT,MULTICAST> mtu 1380\n\tinet 10.6.0.2 --> 10.6.0.1\n",
       ""},  // no RUNNING on the header
      {"utun7: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
       "\tinet6 fe80::1%utun7 prefixlen 64\n",
       ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseActiveVPNInterface(c.out), c.iface) << c.out;
}

}  // namespace
}  // namespace qb

// rtnetlink parsing on byte-level fixtures: dumps of routes, links and
// addresses as the kernel writes them, then cut, mislabelled and garbage
// buffers, which are ignored without a crash.
#include "daemon/platform/linux/rtnetlink.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <random>

namespace qb::platform::rtnl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename T>
std::string bytesOf(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string pad(std::string s) {
  s.resize(NLMSG_ALIGN(s.size()), '\0');
  return s;
}

std::string attr(uint16_t type, const std::string& payload) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  a.rta_type = type;
  return pad(bytesOf(a) + payload);
}

std::string u32(uint32_t v) {
  return bytesOf(v);
}

std::string ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return bytesOf(a);
}

std::string ipv6(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return bytesOf(a);
}

// One netlink message: header, then `body` (family header and attributes).
std::string message(uint16_t type, const std::string& body, uint16_t flags = NLM_F_MULTI) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = 7;
  return pad(bytesOf(h) + body);
}

struct RouteSpec {
  uint8_t family = AF_INET;
  uint8_t dstLen = 0;
  uint8_t type = RTN_UNICAST;
  uint8_t table = RT_TABLE_MAIN;
  uint32_t oif = 0;
  std::optional<uint32_t> metric = std::nullopt;
  std::optional<uint32_t> tableAttr = std::nullopt;
};

std::string route(const RouteSpec& s, uint16_t type = RTM_NEWROUTE) {
  rtmsg m{};
  m.rtm_family = s.family;
  m.rtm_dst_len = s.dstLen;
  m.rtm_type = s.type;
  m.rtm_table = s.table;
  std::string body = pad(bytesOf(m));
  if (s.tableAttr) body += attr(RTA_TABLE, u32(*s.tableAttr));
  if (s.dstLen != 0) body += attr(RTA_DST, ipv4("10.0.0.0"));
  if (s.family == AF_INET) body += attr(RTA_GATEWAY, ipv4("192.0.2.1"));
  if (s.metric) body += attr(RTA_PRIORITY, u32(*s.metric));
  if (s.oif != 0) body += attr(RTA_OIF, u32(s.oif));
  return message(type, body);
}

std::string link(int index, const std::string& name, unsigned flags, uint16_t type = RTM_NEWLINK) {
  ifinfomsg m{};
  m.ifi_index = index;
  m.ifi_flags = flags;
  return message(type, pad(bytesOf(m)) + attr(IFLA_MTU, u32(1500)) +
                           attr(IFLA_IFNAME, name + std::string(1, '\0')));
}

std::string address(int index, uint8_t family, const std::string& local, const std::string& peer,
                    uint16_t type = RTM_NEWADDR) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_index = static_cast<uint32_t>(index);
  m.ifa_prefixlen = 24;
  std::string body = pad(bytesOf(m));
  if (!peer.empty()) body += attr(IFA_ADDRESS, peer);
  if (!local.empty()) body += attr(IFA_LOCAL, local);
  return message(type, body);
}

std::string done() {
  return message(NLMSG_DONE, u32(0));
}

// ------------------------------------------------------------ routes

TEST(RtnetlinkRoutes, TheMainTablesDefaultIPv4UnicastRouteWithTheLowestMetricDecides) {
  const std::string dump = route({.oif = 2, .metric = 100}) + route({.oif = 3, .metric = 50}) +
                           // Other tables, other destinations, other families, other types.
                           route({.table = RT_TABLE_LOCAL, .oif = 4, .metric = 0}) +
                           route({.dstLen = 24, .oif = 5, .metric = 0}) +
                           route({.family = AF_INET6, .oif = 6, .metric = 0}) +
                           route({.type = RTN_BLACKHOLE, .oif = 7, .metric = 0}) +
                           route({.oif = 0, .metric = 1}) + done();
  const Messages m = parse(dump);
  EXPECT_TRUE(m.done);
  ASSERT_EQ(m.routes.size(), 7u);
  EXPECT_EQ(defaultRouteInterface(m.routes), 3u);
}

TEST(RtnetlinkRoutes, TableAttributeAndMultipathNextHop) {
  // Tables above 255 travel only in RTA_TABLE; rtm_table then says COMPAT.
  EXPECT_EQ(
      defaultRouteInterface(
          parse(route({.table = RT_TABLE_COMPAT, .oif = 9, .tableAttr = RT_TABLE_MAIN})).routes),
      9u);
  EXPECT_EQ(defaultRouteInterface(
                parse(route({.table = RT_TABLE_MAIN, .oif = 9, .tableAttr = 1000})).routes),
            0u);
  // A multipath default route names its interfaces in its next hops.
  rtmsg m{};
  m.rtm_family = AF_INET;
  m.rtm_type = RTN_UNICAST;
  m.rtm_table = RT_TABLE_MAIN;
  rtnexthop hop{};
  hop.rtnh_len = sizeof hop;
  hop.rtnh_ifindex = 11;
  const Messages mp =
      parse(message(RTM_NEWROUTE, pad(bytesOf(m)) + attr(RTA_MULTIPATH, bytesOf(hop))));
  EXPECT_EQ(defaultRouteInterface(mp.routes), 11u);
  EXPECT_EQ(defaultRouteInterface({}), 0u);
}

// ------------------------------------------------------------ links, addresses

TEST(RtnetlinkLinks, NamesAndFlags) {
  const Messages m =
      parse(link(1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING) +
            link(2, "eth0", IFF_UP | IFF_RUNNING) + link(3, "tun0", IFF_UP) + done());
  ASSERT_EQ(m.links.size(), 3u);
  EXPECT_EQ(m.links[1].name, "eth0");
  EXPECT_EQ(m.links[1].index, 2u);
  EXPECT_EQ(m.links[1].flags & (IFF_UP | IFF_RUNNING), unsigned(IFF_UP | IFF_RUNNING));
  EXPECT_EQ(m.links[2].flags & IFF_RUNNING, 0u);
}

TEST(RtnetlinkLinks, ANameWithoutItsNulEndsAtTheAttribute) {
  ifinfomsg info{};
  info.ifi_index = 4;
  const Messages m =
      parse(message(RTM_NEWLINK, pad(bytesOf(info)) + attr(IFLA_IFNAME, "wg0")) + done());
  ASSERT_EQ(m.links.size(), 1u);
  EXPECT_EQ(m.links[0].name, "wg0");
}

TEST(RtnetlinkAddresses, LocalBeforePeerAndBothFamilies) {
  const Messages m = parse(address(2, AF_INET, ipv4("192.168.1.23"), ipv4("192.168.1.23")) +
                           // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL ours.
                           address(5, AF_INET, ipv4("10.8.0.2"), ipv4("10.8.0.1")) +
                           address(2, AF_INET6, "", ipv6("2001:db8::23")) +
                           // An IPv4 address too short for its family names nothing.
                           address(6, AF_INET, "", std::string("\x0a\x00", 2)) + done());
  ASSERT_EQ(m.addresses.size(), 3u);
  EXPECT_EQ(m.addresses[0].address, "192.168.1.23");
  EXPECT_EQ(m.addresses[1].address, "10.8.0.2");
  EXPECT_EQ(m.addresses[2].address, "2001:db8::23");
  EXPECT_EQ(m.addresses[2].family, AF_INET6);
}

// ------------------------------------------------------------ broken input

TEST(RtnetlinkBroken, CutOrMislabelledMessagesAreIgnored) {
  const std::string good = route({.oif = 2, .metric = 1});
  struct Case {
    const char* name;
    std::string bytes;
    size_t routes;
  } cases[] = {
      {"empty", "", 0},
      {"shorter than a header", good.substr(0, 10), 0},
      {"cut inside the body", good.substr(0, good.size() - 4), 0},
      {"length below the header",
       [&] {
         std::string b = good;
         const uint32_t len = 4;
         std::memcpy(b.data(), &len, sizeof len);
         return b + good;
       }(),
       0},
      {"length past the buffer",
       [&] {
         std::string b = good;
         const uint32_t len = 4096;
         std::memcpy(b.data(), &len, sizeof len);
         return b;
       }(),
       0},
      {"body shorter than rtmsg, then a good one", message(RTM_NEWROUTE, "abc") + good, 1},
      {"attribute longer than its message",
       [&] {
         rtmsg m{};
         m.rtm_family = AF_INET;
         rtattr a{};
         a.rta_len = 200;
         a.rta_type = RTA_OIF;
         return message(RTM_NEWROUTE, pad(bytesOf(m)) + bytesOf(a) + u32(2));
       }(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Messages m = parse(c.bytes);
    EXPECT_EQ(m.routes.size(), c.routes);
    EXPECT_FALSE(m.done);
  }
  // The overlong attribute gave no interface.
  EXPECT_EQ(defaultRouteInterface(parse(cases[6].bytes).routes), 0u);
}

TEST(RtnetlinkBroken, ErrorAnswersAreToldApart) {
  nlmsgerr refused{};
  refused.error = -1;
  nlmsgerr ack{};
  EXPECT_TRUE(parse(message(NLMSG_ERROR, bytesOf(refused), 0)).error);
  EXPECT_FALSE(parse(message(NLMSG_ERROR, bytesOf(ack), 0)).error);
  EXPECT_FALSE(parse(message(NLMSG_ERROR, "x", 0)).error);  // too short to say
}

TEST(RtnetlinkBroken, GarbageNeverCrashes) {
  std::mt19937 random(20240611);
  const std::string seed = route({.oif = 2, .metric = 3}) + link(2, "eth0", IFF_UP) +
                           address(2, AF_INET, ipv4("10.0.0.2"), "") + done();
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seed;
    // Flip a few bytes, then cut at a random length.
    for (int flips = 0; flips < 1 + round % 8; ++flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    bytes.resize(random() % (bytes.size() + 1));
    const Messages m = parse(bytes);
    EXPECT_LE(m.routes.size() + m.links.size() + m.addresses.size(), bytes.size() / NLMSG_HDRLEN);
    wakes(bytes);
  }
}

// ------------------------------------------------------------ notices

TEST(RtnetlinkNotices, ChangesOfRoutesLinksAndAddressesWake) {
  struct Case {
    const char* name;
    std::string datagram;
    bool wakes;
  } cases[] = {
      {"route added", route({.oif = 2}), true},
      {"route deleted", route({.oif = 2}, RTM_DELROUTE), true},
      {"link changed", link(2, "eth0", 0), true},
      {"link removed", link(2, "eth0", 0, RTM_DELLINK), true},
      {"address added", address(2, AF_INET, ipv4("10.0.0.2"), ""), true},
      {"address removed", address(2, AF_INET6, "", ipv6("2001:db8::1"), RTM_DELADDR), true},
      {"neighbour", message(RTM_NEWNEIGH, std::string(sizeof(ndmsg), '\0')), false},
      {"route lookup", message(RTM_GETROUTE, std::string(sizeof(rtmsg), '\0')), false},
      {"done", done(), false},
      {"route cut short", route({.oif = 2}).substr(0, NLMSG_HDRLEN + 4), false},
      {"route with a body too short", message(RTM_NEWROUTE, "ab"), false},
      {"empty", "", false},
      {"neighbour, then a route",
       message(RTM_NEWNEIGH, std::string(sizeof(ndmsg), '\0')) + route({.oif = 2}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wakes(c.datagram), c.wakes);
  }
}

TEST(RtnetlinkRequests, DumpRequestIsOneWholeMessage) {
  const std::string req = dumpRequest(RTM_GETROUTE, AF_INET, 42);
  ASSERT_EQ(req.size(), NLMSG_LENGTH(sizeof(rtgenmsg)));
  nlmsghdr h;
  std::memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, req.size());
  EXPECT_EQ(h.nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h.nlmsg_seq, 42u);
  EXPECT_EQ(static_cast<uint8_t>(req[NLMSG_HDRLEN]), AF_INET);
}

TEST(RtnetlinkNames, VPNInterfaces) {
  for (const char* vpn : {"utun4", "tun0", "wg0", "ppp0"}) EXPECT_TRUE(isVPNName(vpn)) << vpn;
  for (const char* other : {"eth0", "en0", "lo", "veth1", ""})
    EXPECT_FALSE(isVPNName(other)) << other;
}

}  // namespace
}  // namespace qb::platform::rtnl

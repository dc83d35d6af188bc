// Messages of Linux's routing netlink (rtnetlink): the requests the network
// backend sends, and pure parsers of the kernel's answers and notices.
// Bytes come from the kernel, but a parser never trusts a length: a
// message that is cut, overlong, or of a size its type cannot have is
// ignored, and parsing stops at the first one whose header does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform::rtnl {

// A dump request (NLM_F_REQUEST | NLM_F_DUMP) of `type` (RTM_GETROUTE,
// RTM_GETLINK, RTM_GETADDR) for address family `family`.
std::string dumpRequest(uint16_t type, uint8_t family, uint32_t seq);

struct Route {
  uint8_t family = 0;
  uint8_t dstLen = 0;   // prefix length of the destination: 0 for a default route
  uint8_t type = 0;     // RTN_UNICAST, RTN_BLACKHOLE, ...
  uint32_t table = 0;   // RTA_TABLE when given, else rtm_table
  uint32_t oif = 0;     // output interface; the first next hop's for a multipath route
  uint32_t metric = 0;  // RTA_PRIORITY; 0 when absent
};

struct Link {
  uint32_t index = 0;
  unsigned flags = 0;       // IFF_*
  unsigned short type = 0;  // ARPHRD_*: ARPHRD_NONE for tun and WireGuard
  std::string name;
};

struct Address {
  uint32_t index = 0;
  uint8_t family = 0;
  std::string address;  // text form (inet_ntop) of IFA_LOCAL, else IFA_ADDRESS
};

// What one answer or notice buffer holds.
struct Messages {
  std::vector<Route> routes;
  std::vector<Link> links;
  std::vector<Address> addresses;
  bool done = false;   // NLMSG_DONE seen
  bool error = false;  // an NLMSG_ERROR with a non-zero code seen
};

Messages parse(std::string_view bytes);

// The output interface of the default IPv4 route of the main table with the
// lowest metric, among unicast routes; 0 when there is none.
uint32_t defaultRouteInterface(const std::vector<Route>& routes);

// Whether a notice datagram tells of a change that can move the default
// route or change an interface: a route added or deleted, a link's state,
// an address added or removed. Only whole messages count.
bool wakes(std::string_view datagram);

// Interfaces named like a VPN's: utun, tun, wg, ppp.
bool isVPNName(std::string_view name);

}  // namespace qb::platform::rtnl

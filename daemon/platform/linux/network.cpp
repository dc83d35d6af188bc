/*
 * Answers questions about routes, links and IPv4 addresses by asking the kernel over rtnetlink,
 * and watches for changes to them. Each query takes fresh dumps and joins them by interface index,
 * because routes and addresses carry the index rather than the name. A failed dump gives the same
 * empty result as finding nothing. Watching takes a separate path: a subscribed socket is handed
 * to an object that owns it and judges each datagram it receives.
 */
#include "daemon/platform/linux/network.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <atomic>

#include "daemon/platform/linux/rtnetlink.h"

namespace qb::platform {
namespace {

// A dump that takes longer than this is treated as failed: supervision
// must never hang on it.
constexpr std::chrono::milliseconds kDumpLimit{2000};

// Atomic, so that dumps started on different threads still take different sequence numbers.
std::atomic<uint32_t> nextSeq{1};

std::optional<rtnl::Messages> dump(sys::Netlink& netlink, uint16_t type, uint8_t family) {
  const auto answer = netlink.request(rtnl::dumpRequest(type, family, nextSeq++), kDumpLimit);
  if (!answer) return std::nullopt;
  rtnl::Messages m = rtnl::parse(*answer);
  // A dump cut short or refused could miss the very entry asked about.
  if (!m.done || m.error) return std::nullopt;
  return m;
}

class NetlinkChanges : public NetworkChanges {
 public:
  explicit NetlinkChanges(std::unique_ptr<sys::RoutingSocket> socket)
      : socket_(std::move(socket)) {}

  // Unset when the socket gave no datagram; false when one came but does not count as a change
  // worth waking for.
  std::optional<bool> next(std::chrono::nanoseconds limit) override {
    const auto datagram = socket_->receive(limit);
    if (!datagram) return std::nullopt;
    return rtnl::wakes(*datagram);
  }

 private:
  std::unique_ptr<sys::RoutingSocket> socket_;
};

}  // namespace

uint32_t linuxChangeGroups() {
  return RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR |
         RTMGRP_IPV6_IFADDR;
}

std::string LinuxNetwork::defaultRouteInterface() {
  const auto routes = dump(netlink_, RTM_GETROUTE, AF_INET);
  if (!routes) return {};
  const uint32_t oif = rtnl::defaultRouteInterface(routes->routes);
  // The kernel numbers interfaces from 1, so 0 means that no default route was found.
  if (oif == 0) return {};
  const auto links = dump(netlink_, RTM_GETLINK, AF_UNSPEC);
  if (!links) return {};
  for (const auto& l : links->links)
    if (l.index == oif) return l.name;
  return {};
}

std::optional<InterfaceState> LinuxNetwork::interfaceState(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto links = dump(netlink_, RTM_GETLINK, AF_UNSPEC);
  if (!links) return std::nullopt;
  const rtnl::Link* link = nullptr;
  for (const auto& l : links->links)
    if (l.name == name) link = &l;
  if (!link) return std::nullopt;
  InterfaceState s;
  s.up = (link->flags & IFF_UP) != 0;
  s.running = (link->flags & IFF_RUNNING) != 0;
  // Loopback is ruled out first; a link of type ARPHRD_NONE then counts even without the
  // point-to-point flag.
  s.tunnel =
      (link->flags & IFF_LOOPBACK) == 0 && (link->type == ARPHRD_NONE || link->type == ARPHRD_PPP ||
                                            (link->flags & IFF_POINTOPOINT) != 0);
  const auto addrs = dump(netlink_, RTM_GETADDR, AF_INET);
  // The flags already read are dropped here, so a failed dump is not taken for an interface
  // without IPv4.
  if (!addrs) return std::nullopt;
  for (const auto& a : addrs->addresses) {
    if (a.index == link->index && a.family == AF_INET) {
      s.hasIPv4 = true;
      s.firstIPv4 = a.address;
      break;
    }
  }
  return s;
}

std::string LinuxNetwork::activeVPNInterface() {
  const auto links = dump(netlink_, RTM_GETLINK, AF_UNSPEC);
  if (!links) return {};
  const auto addrs = dump(netlink_, RTM_GETADDR, AF_INET);
  if (!addrs) return {};
  // In the kernel's order of the links, as ifconfig lists them.
  for (const auto& l : links->links) {
    if (!rtnl::isVPNName(l.name) || !(l.flags & IFF_UP) || !(l.flags & IFF_RUNNING)) continue;
    for (const auto& a : addrs->addresses) {
      if (a.index == l.index && a.family == AF_INET && a.address.rfind("169.254.", 0) != 0) {
        return l.name;
      }
    }
  }
  return {};
}

std::unique_ptr<NetworkChanges> LinuxNetwork::watchChanges(std::string& error) {
  std::unique_ptr<sys::RoutingSocket> socket = netlink_.subscribe(linuxChangeGroups(), error);
  if (!socket) return nullptr;
  return std::make_unique<NetlinkChanges>(std::move(socket));
}

}  // namespace qb::platform

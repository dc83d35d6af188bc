// The network on Linux: rtnetlink dumps for the default route, the links
// and their addresses, and a subscription to route, link and address
// notices. Linux only.
#pragma once

#include "daemon/platform/network.h"
#include "daemon/sys/system.h"

namespace qb::platform {

// The multicast groups whose notices wake supervision.
uint32_t linuxChangeGroups();

// Stateless (each query opens its own socket); safe from any thread.
class LinuxNetwork : public Network {
 public:
  explicit LinuxNetwork(sys::Netlink& netlink) : netlink_(netlink) {}

  std::string defaultRouteInterface() override;
  std::optional<InterfaceState> interfaceState(const std::string& name) override;
  std::string activeVPNInterface() override;
  std::unique_ptr<NetworkChanges> watchChanges(std::string& error) override;

 private:
  sys::Netlink& netlink_;
};

}  // namespace qb::platform

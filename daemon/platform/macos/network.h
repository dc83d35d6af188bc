// The network on macOS: the default route and the interfaces read from the
// output of "/sbin/route" and "/sbin/ifconfig", changes from the kernel's
// routing socket (routing_message.h).
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/network.h"
#include "daemon/sys/system.h"

namespace qb {

inline constexpr char kRouteTool[] = "/sbin/route";
inline constexpr char kIfconfigTool[] = "/sbin/ifconfig";

// The parsers, on the tools' standard output.
std::string parseDefaultRouteInterface(std::string_view routeOutput);
// True only when the text names the flags UP and RUNNING and an "inet "
// line: the interface is up, running and has an IPv4 address.
bool parseInterfaceUp(std::string_view ifconfigOutput);
platform::InterfaceState parseInterfaceState(std::string_view ifconfigOutput);
std::string parseActiveVPNInterface(std::string_view ifconfigOutput);

}  // namespace qb

namespace qb::platform {

// Stateless; safe from any thread.
class MacNetwork : public Network {
 public:
  explicit MacNetwork(sys::System& sys) : sys_(sys) {}

  std::string defaultRouteInterface() override;
  std::optional<InterfaceState> interfaceState(const std::string& name) override;
  std::string activeVPNInterface() override;
  // The routing socket of `sys` (PF_ROUTE; in the simulation the world's
  // datagram socket); a message wakes when rtmsg::wakesSupervision says.
  std::unique_ptr<NetworkChanges> watchChanges(std::string& error) override;

 private:
  sys::System& sys_;
};

}  // namespace qb::platform

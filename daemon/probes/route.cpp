#include "daemon/probes/route.h"

namespace qb {

std::string getDefaultGateway(Daemon& d) {
  return d.platform.network().defaultRouteInterface();
}

bool isInterfaceUp(Daemon& d, const std::string& name) {
  if (name.empty()) return false;
  const auto state = d.platform.network().interfaceState(name);
  return state && state->usable();
}

std::string findActiveVPNUtun(Daemon& d) {
  return d.platform.network().activeVPNInterface();
}

}  // namespace qb

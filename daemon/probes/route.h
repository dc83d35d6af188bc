// The network questions of supervision and discovery, asked of the
// platform's network (daemon/platform/network.h). Stateless; safe from any
// thread; the caller need not hold `mu`.
#pragma once

#include <string>

#include "common/text.h"
#include "daemon/model/daemon.h"

namespace qb {

// Interface name of the default route ("en0"); "" when there is none or the
// query fails. (Despite the name it is the interface, not the gateway.)
std::string getDefaultGateway(Daemon& d);
// True only when the interface is up, running and has an IPv4 address.
bool isInterfaceUp(Daemon& d, const std::string& name);
// First VPN-type interface (utun, tun, wg, ppp) that is up, running and has
// a non-link-local IPv4 address; "" when none qualifies.
std::string findActiveVPNUtun(Daemon& d);

}  // namespace qb

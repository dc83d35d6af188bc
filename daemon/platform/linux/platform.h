// The Linux backends. Linux only.
#pragma once

#include <memory>

#include "daemon/platform/platform.h"

namespace qb::platform {

// The Linux backends with the Linux paths. `host` is the real system (root
// ""): nft runs, /proc is read and signals are sent through it whatever
// root the service's files live under. `host` and `netlink` outlive the
// result.
std::unique_ptr<Platform> makeLinuxPlatform(sys::System& host, sys::Netlink& netlink);

}  // namespace qb::platform

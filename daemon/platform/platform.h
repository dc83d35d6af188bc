// The platform layer: one policy in the core, one backend per operating
// system for what differs between them (network queries, the packet
// filter, the process table, where files live).
//
//   macOS (platform/macos): route/ifconfig, pf anchor through pfctl, ps,
//     the routing socket; also the simulated Mac, whose fake tools answer
//     the same calls under a root directory.
//   Linux (platform/linux): rtnetlink, an nftables table through nft,
//     /proc.
//
// Every backend reaches the OS through the seam (daemon/sys/system.h), so
// the same code runs against the fake system in unit tests.
#pragma once

#include <memory>

#include "daemon/platform/firewall.h"
#include "daemon/platform/network.h"
#include "daemon/platform/paths.h"
#include "daemon/platform/processes.h"
#include "daemon/sys/system.h"

namespace qb::platform {

// Thread safety: each part's header says; the accessors themselves are
// safe from any thread.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual const Paths& paths() const = 0;
  virtual Network& network() = 0;
  virtual Firewall& firewall() = 0;
  virtual ProcessTable& processes() = 0;
};

// The macOS backends over `sys` (the real Mac, or the simulated one under
// a root directory). `sys` outlives the result.
std::unique_ptr<Platform> makeMacPlatform(sys::System& sys);

}  // namespace qb::platform

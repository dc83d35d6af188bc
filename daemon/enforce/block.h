// The packet-filter block of a cut-off, loaded and lifted through the
// platform's firewall (daemon/platform/firewall.h); the enforcement record
// is written before each step that puts something in force.
#pragma once

#include "daemon/core/daemon.h"

namespace qb {

// Loads the block when "use_pf" is on, enabling filtering first while the
// service holds no enable token. The caller holds `mu` exclusively.
void loadBlock(Daemon& d);
// Lifts the block and gives the enable token back. The caller holds `mu`
// exclusively.
void liftBlock(Daemon& d);

}  // namespace qb

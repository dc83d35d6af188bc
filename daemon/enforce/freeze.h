// Stopping and continuing the watched AI processes.
//
// Each stopped process is known by its id and its start time: a stopped
// process that exits stays recorded until the next thaw, and should the
// system hand its id to a new process meanwhile, the thaw leaves that
// process alone and later engagement passes judge it afresh.
#pragma once

#include <string>
#include <vector>

#include "daemon/model/daemon.h"

namespace qb {

// Lists the processes (the platform's process table) and picks the watched
// ones (matchTargets); empty when nothing is watched or the listing fails.
std::vector<int> findTargetPIDs(Daemon& d);
// Stops the watched processes when "freeze_processes" is on, recording
// them (see record.h) before the signals; gives the number stopped by this
// call. The caller holds `mu` exclusively.
int freezeTargets(Daemon& d);
// Continues every process in `frozenPIDs` that is still the process that
// was stopped, forgets them all; gives the number continued. The caller
// holds `mu` exclusively.
int unfreezeTargets(Daemon& d);

}  // namespace qb

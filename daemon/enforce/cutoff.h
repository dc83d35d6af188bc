// The cut-off state machine: engagement and release, automatic or manual.
// A manual cut-off is stronger: automatic operations neither change nor
// lift it.
#pragma once

#include <string>

#include "daemon/model/daemon.h"

namespace qb {

// Engages (or renews) the cut-off with `reason`: state, record, block and
// process stops, under `mu` held exclusively (the caller must not hold
// it). False when nothing was engaged: the user's cut-off stands against
// an automatic one, or the service has made its final release.
bool engageCutOff(Daemon& d, const std::string& reason, bool manual);
// engageCutOff, then the AI connections closed in the proxy core without
// the lock, within its own time bound (closeAIConnections). Callers that
// publish the state first use the two steps themselves.
void engageLock(Daemon& d, const std::string& reason, bool manual);
// Lifts the cut-off. Takes `mu` exclusively; the caller must not hold it.
void releaseLock(Daemon& d, bool manual);
// The last release of an exiting service: lifts whatever is in force (a
// cut-off of either kind, adopted leftovers) and makes every later
// engagement a no-op, so that a pass or command still under way cannot
// block or stop anything after it. Takes `mu` exclusively.
void releaseForExit(Daemon& d);
// While a cut-off is in force: puts the block back when another program
// removed it, or loads it again after a failed load. Takes `mu`
// exclusively.
void keepCutOffInForce(Daemon& d);
// After a release whose lift of the block failed: tries the lift again.
// Takes `mu` exclusively.
void retryFailedLift(Daemon& d);
// Lifts the leftovers of an earlier run (see adoptEnforcementRecord) when no
// cut-off has taken them over; adds an event saying so. Takes `mu`
// exclusively.
void liftLeftovers(Daemon& d);

}  // namespace qb

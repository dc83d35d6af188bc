#include "daemon/core/cutoff.h"

#include "daemon/enforce/block.h"
#include "daemon/enforce/freeze.h"
#include "daemon/enforce/record.h"
#include "daemon/mihomo/connections.h"

namespace qb {
namespace {

// Flushes the block, continues the processes and forgets the record; gives
// the number continued. The caller holds `mu` exclusively.
int liftEnforcement(Daemon& d) {
  liftBlock(d);
  const int continued = unfreezeTargets(d);
  d.leftovers = false;
  saveEnforcementRecord(d);  // nothing is in force: removes it
  return continued;
}

void releaseHeld(Daemon& d, bool manual) {
  d.state = kStateProtected;
  d.reason.clear();
  d.lockedAt.reset();
  d.stableSince.reset();
  d.probeFailCount = 0;
  const int continued = liftEnforcement(d);
  addEvent(d, std::string("Защита восстановлена ") +
                  (manual ? "вручную" : "автоматически (связь стабильна)") +
                  ". Разморожено: " + std::to_string(continued));
}

void liftLeftoversHeld(Daemon& d) {
  const int continued = liftEnforcement(d);
  addEvent(d, "Сняты остатки прошлого запуска службы (блокировка и заморозка). Разморожено: " +
                  std::to_string(continued));
}

}  // namespace

void engageLock(Daemon& d, const std::string& reason, bool manual) {
  std::unique_lock lock(d.mu);
  if (d.stopping) return;                              // the final release has been made
  if (d.state == kStateManualLock && !manual) return;  // the user's cut-off stands
  const bool inForce = d.state == kStateLocked || d.state == kStateManualLock;
  const std::string newState = manual ? kStateManualLock : kStateLocked;
  const bool changed = d.state != newState || d.reason != reason;
  d.state = newState;
  d.reason = reason;
  d.stableSince.reset();
  d.leftovers = false;  // what an earlier run left is this cut-off's now
  if (!inForce) {
    d.lockedAt = d.sys.clock().wallSeconds();
    addEvent(d, "РУБИЛЬНИК СРАБОТАЛ: " + reason);
  }
  if (changed) saveEnforcementRecord(d);  // a restart after a crash knows the cut-off
  // The enforcement is renewed on every engagement: new connections are
  // closed, the block reloaded with addresses learned since, new processes
  // stopped.
  killAIConnections(d);
  loadBlock(d);
  if (const int frozen = freezeTargets(d); frozen > 0) {
    addEvent(d, "Заморожено процессов: " + std::to_string(frozen));
  }
}

void releaseLock(Daemon& d, bool manual) {
  std::unique_lock lock(d.mu);
  if (d.state == kStateProtected) return;
  if (d.state == kStateManualLock && !manual) return;
  releaseHeld(d, manual);
}

void releaseForExit(Daemon& d) {
  std::unique_lock lock(d.mu);
  d.stopping = true;
  if (d.state != kStateProtected) {
    releaseHeld(d, /*manual=*/true);
  } else if (d.leftovers || enforcementInForce(d)) {
    liftLeftoversHeld(d);
  }
}

void liftLeftovers(Daemon& d) {
  std::unique_lock lock(d.mu);
  if (!d.leftovers || d.state != kStateProtected) return;
  liftLeftoversHeld(d);
}

}  // namespace qb

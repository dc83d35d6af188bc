#include "daemon/enforce/cutoff.h"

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

void addLeftoversLiftedEvent(Daemon& d, int continued) {
  addEvent(d, "Сняты остатки прошлого запуска службы (блокировка и заморозка). Разморожено: " +
                  std::to_string(continued));
}

void releaseHeld(Daemon& d, bool manual) {
  // The automatic release of a cut-off adopted from an earlier run says so.
  const bool adopted = d.leftovers && !manual;
  d.state = kStateProtected;
  d.reason.clear();
  d.lockedAt.reset();
  d.stableSince.reset();
  d.probeFailCount = 0;
  const int continued = liftEnforcement(d);
  if (adopted) {
    addLeftoversLiftedEvent(d, continued);
    return;
  }
  addEvent(d, std::string("Защита восстановлена ") +
                  (manual ? "вручную" : "автоматически (связь стабильна)") +
                  ". Разморожено: " + std::to_string(continued));
}

void liftLeftoversHeld(Daemon& d) {
  addLeftoversLiftedEvent(d, liftEnforcement(d));
}

}  // namespace

bool engageCutOff(Daemon& d, const std::string& reason, bool manual) {
  std::unique_lock lock(d.mu);
  if (d.stopping) return false;                              // the final release has been made
  if (d.state == kStateManualLock && !manual) return false;  // the user's cut-off stands
  const bool inForce = d.state == kStateLocked || d.state == kStateManualLock;
  const std::string newState = manual ? kStateManualLock : kStateLocked;
  const bool changed = d.state != newState || d.reason != reason;
  d.state = newState;
  d.reason = reason;
  d.stableSince.reset();
  // What an earlier run left is the user's cut-off now; an automatic
  // engagement renews the adopted cut-off, which stays the earlier run's.
  if (manual || !inForce) d.leftovers = false;
  if (!inForce) {
    d.lockedAt = d.sys.clock().wallSeconds();
    addEvent(d, "РУБИЛЬНИК СРАБОТАЛ: " + reason);
  }
  if (changed) saveEnforcementRecord(d);  // a restart after a crash knows the cut-off
  // The enforcement is renewed on every engagement: the block reloaded with
  // addresses learned since, new processes stopped. Both are local and
  // come first; the proxy connections are closed after, without the lock
  // (closeAIConnections).
  loadBlock(d);
  if (const int frozen = freezeTargets(d); frozen > 0) {
    addEvent(d, "Заморожено процессов: " + std::to_string(frozen));
  }
  return true;
}

void engageLock(Daemon& d, const std::string& reason, bool manual) {
  if (engageCutOff(d, reason, manual)) closeAIConnections(d);
}

void releaseLock(Daemon& d, bool manual) {
  std::unique_lock lock(d.mu);
  if (d.state == kStateProtected) return;
  if (d.state == kStateManualLock && !manual) return;
  releaseHeld(d, manual);
}

void releaseForExit(Daemon& d) {
  std::unique_lock lock(d.mu);
  d.stopping = true;  // no guard is due from here on: every lift is a whole one
  if (d.state != kStateProtected) {
    releaseHeld(d, /*manual=*/true);
  } else if (!d.leftovers && guardHeld(d) && d.frozenPIDs.empty()) {
    // Only this run's guard is in force.
    if (liftBlock(d)) {
      saveEnforcementRecord(d);
      addEvent(d, kGuardLiftedEvent);
    }
  } else if (d.leftovers || enforcementInForce(d)) {
    liftLeftoversHeld(d);
  }
}

void keepCutOffInForce(Daemon& d) {
  std::unique_lock lock(d.mu);
  if (d.stopping || d.state == kStateProtected) return;
  keepBlockInForce(d);
}

void retryFailedLift(Daemon& d) {
  std::unique_lock lock(d.mu);
  if (d.stopping || d.state != kStateProtected || d.leftovers || !d.blockLiftFailing) return;
  if (liftBlock(d)) saveEnforcementRecord(d);  // nothing left in force: removes it
}

void liftLeftovers(Daemon& d) {
  std::unique_lock lock(d.mu);
  if (!d.leftovers || d.state != kStateProtected) return;
  liftLeftoversHeld(d);
}

}  // namespace qb

#include "daemon/enforce/block.h"

#include "daemon/enforce/record.h"
#include "daemon/platform/addresses.h"

namespace qb {
namespace {

// A failure is told once, when it begins; the next success ends it.
void noteLoad(Daemon& d, bool loaded) {
  if (!loaded && !d.blockLoadFailing) addEvent(d, kBlockLoadFailedEvent);
  d.blockLoadFailing = !loaded;
}

std::set<std::string> guardedAddresses(const Daemon& d) {
  return platform::blockAddresses(Config::entries(d.cfg.StaticBlockCIDRs), d.dynamicIPs);
}

// Records the block as loaded (before the load: a crash after it still
// lifts) and takes an enable token while none is held.
void prepareLoad(Daemon& d) {
  platform::Firewall& fw = d.platform.firewall();
  if (!d.anchorLoaded) {
    d.anchorLoaded = true;
    saveEnforcementRecord(d);
  }
  if (d.pfToken.empty()) {
    d.pfToken = fw.enable();
    if (!d.pfToken.empty()) saveEnforcementRecord(d);
  }
}

// Filtering may have been switched off by another program, which voids the
// reference held: a new one is taken before the old one is handed back.
void renewToken(Daemon& d) {
  if (d.pfToken.empty()) return;
  platform::Firewall& fw = d.platform.firewall();
  if (std::string token = fw.enable(); !token.empty()) {
    fw.release(d.pfToken);
    d.pfToken = std::move(token);
    saveEnforcementRecord(d);
  }
}

// Loads the guard's rules in place of whatever the block held; events say
// when it comes into force on a new interface and when a load fails.
bool loadGuard(Daemon& d, const platform::BlockRules& guard) {
  platform::Firewall& fw = d.platform.firewall();
  prepareLoad(d);
  const bool wasOn = guardHeld(d) ? d.blockHeld->guardTunnel == guard.guardTunnel : false;
  if (!fw.load(fw.blockName(d.cfg.PFAnchor), guard)) {
    if (!d.guardLoadFailing) addEvent(d, kGuardLoadFailedEvent);
    d.guardLoadFailing = true;
    return false;
  }
  d.guardLoadFailing = false;
  d.blockHeld = guard;
  d.guardCheckedAt = d.now();
  if (!wasOn) addEvent(d, guardInForceEvent(guard.guardTunnel, guard.addresses.size()));
  return true;
}

// Lifts the whole block and gives the token back; false (the block kept
// as loaded) when the lift fails.
bool liftAll(Daemon& d) {
  platform::Firewall& fw = d.platform.firewall();
  if (!fw.lift(fw.blockName(d.cfg.PFAnchor))) return false;
  d.anchorLoaded = false;
  d.blockHeld.reset();
  d.guardCheckedAt.reset();
  d.guardLoadFailing = false;
  if (!d.pfToken.empty()) {
    fw.release(d.pfToken);
    d.pfToken.clear();
  }
  return true;
}

}  // namespace

std::string guardInForceEvent(const std::string& iface, size_t addresses) {
  return "Барьер туннеля: ИИ-адреса выходят только через " + iface +
         " (адресов: " + std::to_string(addresses) + ")";
}

bool loadBlock(Daemon& d) {
  if (!d.cfg.UsePF) {
    holdGuard(d);
    return true;
  }
  platform::Firewall& fw = d.platform.firewall();
  prepareLoad(d);
  const platform::BlockRules block{guardedAddresses(d), ""};
  const bool loaded = fw.load(fw.blockName(d.cfg.PFAnchor), block);
  if (loaded) d.blockHeld = block;
  noteLoad(d, loaded);
  return loaded;
}

void keepBlockInForce(Daemon& d) {
  if (!d.cfg.UsePF) {
    holdGuard(d);
    return;
  }
  platform::Firewall& fw = d.platform.firewall();
  const platform::BlockRules block{guardedAddresses(d), ""};
  if (d.anchorLoaded && !d.blockLoadFailing && fw.holds(fw.blockName(d.cfg.PFAnchor), block)) {
    return;
  }
  // Gone (another program flushed the rules or switched filtering off), or
  // its last load failed: load it again.
  if (d.anchorLoaded && !d.blockLoadFailing) addEvent(d, kBlockRestoredEvent);
  renewToken(d);
  loadBlock(d);
}

bool liftBlock(Daemon& d) {
  if (const auto guard = wantedGuard(d)) {
    // Back to the guard: its rules replace the cut-off's in one load, so
    // AI traffic never goes out through anything but the tunnel.
    if ((d.blockHeld == guard && !d.guardLoadFailing) || loadGuard(d, *guard)) {
      if (d.blockLiftFailing) addEvent(d, kBlockLiftedLateEvent);
      d.blockLiftFailing = false;
      d.blockLoadFailing = false;
      return true;
    }
    // The guard could not be loaded: the cut-off's block goes all the
    // same (the user was told the cut-off is over), and every pass tries
    // the guard again.
  }
  if (!liftAll(d)) {
    // Kept as loaded, so the record stays and the next pass or start lifts
    // it; the token stays with it.
    if (!d.blockLiftFailing) addEvent(d, kBlockLiftFailedEvent);
    d.blockLiftFailing = true;
    return false;
  }
  if (d.blockLiftFailing) addEvent(d, kBlockLiftedLateEvent);
  d.blockLiftFailing = false;
  d.blockLoadFailing = false;
  return true;
}

std::optional<platform::BlockRules> wantedGuard(const Daemon& d) {
  if (!d.cfg.TunnelGuard || d.stopping || !platform::isInterfaceName(d.tunnelIface)) {
    return std::nullopt;
  }
  platform::BlockRules guard{guardedAddresses(d), d.tunnelIface};
  if (guard.addresses.empty()) return std::nullopt;
  return guard;
}

bool guardHeld(const Daemon& d) {
  return d.blockHeld && !d.blockHeld->guardTunnel.empty();
}

void holdGuard(Daemon& d) {
  if (d.stopping || d.leftovers) return;
  // A cut-off's block is stricter than the guard and stands in its place.
  if (d.state != kStateProtected && d.cfg.UsePF) return;
  const auto guard = wantedGuard(d);
  if (!guard) {
    if (guardHeld(d) && liftAll(d)) {
      saveEnforcementRecord(d);
      addEvent(d, kGuardLiftedEvent);
    }
    return;
  }
  if (d.blockHeld == guard && !d.guardLoadFailing) {
    if (d.guardCheckedAt && secondsBetween(*d.guardCheckedAt, d.now()) < kGuardCheckSec) return;
    platform::Firewall& fw = d.platform.firewall();
    if (fw.holds(fw.blockName(d.cfg.PFAnchor), *guard)) {
      d.guardCheckedAt = d.now();
      return;
    }
    addEvent(d, kGuardRestoredEvent);
    renewToken(d);
  }
  loadGuard(d, *guard);
}

void followTunnel(Daemon& d, const std::string& iface) {
  std::unique_lock lock(d.mu);
  d.tunnelIface = iface;
  holdGuard(d);
}

}  // namespace qb

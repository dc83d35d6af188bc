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

}  // namespace

bool loadBlock(Daemon& d) {
  if (!d.cfg.UsePF) return true;
  platform::Firewall& fw = d.platform.firewall();
  if (!d.anchorLoaded) {
    d.anchorLoaded = true;
    saveEnforcementRecord(d);  // before the load: a crash after it still lifts
  }
  if (d.pfToken.empty()) {
    d.pfToken = fw.enable();
    if (!d.pfToken.empty()) saveEnforcementRecord(d);
  }
  const bool loaded =
      fw.load(fw.blockName(d.cfg.PFAnchor),
              platform::blockAddresses(Config::entries(d.cfg.StaticBlockCIDRs), d.dynamicIPs));
  noteLoad(d, loaded);
  return loaded;
}

void keepBlockInForce(Daemon& d) {
  if (!d.cfg.UsePF) return;
  platform::Firewall& fw = d.platform.firewall();
  if (d.anchorLoaded && !d.blockLoadFailing && fw.holds(fw.blockName(d.cfg.PFAnchor))) return;
  // Gone (another program flushed the rules or switched filtering off), or
  // its last load failed: load it again.
  if (d.anchorLoaded && !d.blockLoadFailing) addEvent(d, kBlockRestoredEvent);
  if (!d.pfToken.empty()) {
    // Filtering may have been switched off, which voids the reference held:
    // take a new one before handing the old one back.
    if (std::string token = fw.enable(); !token.empty()) {
      fw.release(d.pfToken);
      d.pfToken = std::move(token);
      saveEnforcementRecord(d);
    }
  }
  loadBlock(d);
}

bool liftBlock(Daemon& d) {
  platform::Firewall& fw = d.platform.firewall();
  if (!fw.lift(fw.blockName(d.cfg.PFAnchor))) {
    // Kept as loaded, so the record stays and the next pass or start lifts
    // it; the token stays with it.
    if (!d.blockLiftFailing) addEvent(d, kBlockLiftFailedEvent);
    d.blockLiftFailing = true;
    return false;
  }
  if (d.blockLiftFailing) addEvent(d, kBlockLiftedLateEvent);
  d.blockLiftFailing = false;
  d.blockLoadFailing = false;
  d.anchorLoaded = false;
  if (!d.pfToken.empty()) {
    fw.release(d.pfToken);
    d.pfToken.clear();
  }
  return true;
}

}  // namespace qb

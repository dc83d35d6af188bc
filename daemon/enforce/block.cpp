#include "daemon/enforce/block.h"

#include "daemon/enforce/record.h"
#include "daemon/platform/addresses.h"

namespace qb {

void loadBlock(Daemon& d) {
  if (!d.cfg.UsePF) return;
  platform::Firewall& fw = d.platform.firewall();
  if (!d.anchorLoaded) {
    d.anchorLoaded = true;
    saveEnforcementRecord(d);  // before the load: a crash after it still lifts
  }
  if (d.pfToken.empty()) {
    d.pfToken = fw.enable();
    if (!d.pfToken.empty()) saveEnforcementRecord(d);
  }
  fw.load(fw.blockName(d.cfg.PFAnchor),
          platform::blockAddresses(Config::entries(d.cfg.StaticBlockCIDRs), d.dynamicIPs));
}

void liftBlock(Daemon& d) {
  platform::Firewall& fw = d.platform.firewall();
  fw.lift(fw.blockName(d.cfg.PFAnchor));
  d.anchorLoaded = false;
  if (!d.pfToken.empty()) {
    fw.release(d.pfToken);
    d.pfToken.clear();
  }
}

}  // namespace qb

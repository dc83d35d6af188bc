/*
 * Joins the macOS path table and the network, firewall and process backends behind one Platform
 * object, with the three backends sharing the same `sys`.
 */
#include "daemon/platform/platform.h"

#include "daemon/platform/macos/network.h"
#include "daemon/platform/macos/pf.h"
#include "daemon/platform/macos/processes.h"

namespace qb::platform {
namespace {

class MacPlatform : public Platform {
 public:
  explicit MacPlatform(sys::System& sys)
      : paths_(macosPaths()), network_(sys), firewall_(sys), processes_(sys) {}

  // The accessors return references into this object, so none of them may be used after it is
  // destroyed.
  const Paths& paths() const override { return paths_; }
  Network& network() override { return network_; }
  Firewall& firewall() override { return firewall_; }
  ProcessTable& processes() override { return processes_; }

 private:
  const Paths paths_;
  MacNetwork network_;
  PfFirewall firewall_;
  PsProcessTable processes_;
};

}  // namespace

std::unique_ptr<Platform> makeMacPlatform(sys::System& sys) {
  return std::make_unique<MacPlatform>(sys);
}

}  // namespace qb::platform

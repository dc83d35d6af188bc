/*
 * Binds the Linux network, firewall and process-table backends into one Platform; the three keep
 * only references to the host and netlink they were built from.
 */
#include "daemon/platform/linux/platform.h"

#include "daemon/platform/linux/network.h"
#include "daemon/platform/linux/nftables.h"
#include "daemon/platform/linux/procfs.h"

namespace qb::platform {
namespace {

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform(sys::System& host, sys::Netlink& netlink)
      : paths_(linuxPaths()), network_(netlink), firewall_(host), processes_(host) {}

  const Paths& paths() const override { return paths_; }
  Network& network() override { return network_; }
  Firewall& firewall() override { return firewall_; }
  ProcessTable& processes() override { return processes_; }

 private:
  // The accessors hand out references into these members, so what they return is valid only while
  // the platform lives.
  const Paths paths_;
  LinuxNetwork network_;
  NftFirewall firewall_;
  ProcProcessTable processes_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(sys::System& host, sys::Netlink& netlink) {
  return std::make_unique<LinuxPlatform>(host, netlink);
}

}  // namespace qb::platform

// quellbrandd on Linux: the service on the Linux platform (rtnetlink,
// nftables, /proc). With --root every file it reads or writes lives under
// that directory; the kernel, netlink, nft and /proc stay the real ones.
#include <iostream>
#include <memory>
#include <string_view>

#include "daemon/platform/linux/platform.h"
#include "daemon/platform/linux/procfs.h"
#include "daemon/service/command_line.h"
#include "daemon/service/service.h"
#include "daemon/sys/posix_netlink.h"
#include "daemon/sys/posix_system.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quellbrandd [--root DIR] [--settings FILE] [CONFIG]\n"
    "       quellbrandd --check-config FILE | --version | --help\n"
    "  --root DIR       put every file the service reads or writes under DIR:\n"
    "                   configuration, DIR/run/quellbrand/ (status.json,\n"
    "                   control.sock, enforcement.json), DIR/var/log/\n"
    "                   quellbrand/quellbrandd.log, the proxy controllers'\n"
    "                   sockets\n"
    "                   (DIR/tmp/...). The kernel, netlink, nft and /proc stay\n"
    "                   the real ones.\n"
    "  --settings FILE  JSON object overriding build settings (a host path),\n"
    "                   the keys quellbrandd-sim takes: ip_echo_urls,\n"
    "                   trace_url, ipinfo_url, manifest_url, ca_file,\n"
    "                   signing_team, maker_site, update_first_delay_sec,\n"
    "                   update_period_sec, install_tool_limit_sec\n"
    "  CONFIG           configuration path, under DIR with --root\n"
    "                   (default: /etc/quellbrand/config.json)\n"
    "  --check-config FILE  read FILE as the service would (a host path),\n"
    "                   say what is wrong in it, start nothing; status 1 when\n"
    "                   the service would not start with it\n"
    "  --version        the service's version\n"
    "  --help           this text\n"
    "The log goes to standard output and /var/log/quellbrand/quellbrandd.log;\n"
    "SIGHUP reopens it (a move is noticed without it). The service\n"
    "does not update itself: the package manager does.\n";

// The service loads nftables rules and listens to rtnetlink: without
// CAP_NET_ADMIN it could neither cut off nor guard, and would run on
// with nothing to show. It says so and ends at once.
bool mayEnforce(qb::sys::System& host) {
  const qb::sys::ReadResult status = host.files().readFile("/proc/self/status");
  const auto caps =
      status.ok ? qb::platform::parseEffectiveCapabilities(status.data) : std::nullopt;
  if (!caps || (*caps >> qb::platform::kCapNetAdmin & 1) != 0) return true;
  std::cerr << "quellbrandd: нужны права root (нет CAP_NET_ADMIN для nftables и rtnetlink); "
               "службу запускает systemd: sudo systemctl start quellbrandd\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  return qb::runInvocation(argc, argv, "quellbrandd", kUsage, /*rootRequired=*/false,
                           [](const qb::Invocation& inv) {
                             // Files (and controller sockets) under the root; the rest of the
                             // machine real.
                             qb::sys::PosixSystem files(inv.root, inv.settings);
                             files.showHostPathsInMessages();
                             qb::sys::PosixSystem host("", inv.settings);
                             if (!mayEnforce(host)) return 1;
                             qb::sys::PosixNetlink netlink;
                             const std::unique_ptr<qb::platform::Platform> platform =
                                 qb::platform::makeLinuxPlatform(host, netlink);
                             return qb::runService(files, *platform, inv.serviceArgs);
                           });
}

// quellbrandd on Linux: the service on the Linux platform (rtnetlink,
// nftables, /proc). With --root every file it reads or writes lives under
// that directory; the kernel, netlink, nft and /proc stay the real ones.
#include <memory>
#include <string_view>

#include "daemon/platform/linux/platform.h"
#include "daemon/service/command_line.h"
#include "daemon/service/service.h"
#include "daemon/sys/posix_netlink.h"
#include "daemon/sys/posix_system.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quellbrandd [--root DIR] [--settings FILE] [CONFIG]\n"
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
    "  --help           this text\n"
    "The log goes to standard output and /var/log/quellbrand/quellbrandd.log;\n"
    "SIGHUP reopens it (a move is noticed without it). The service\n"
    "does not update itself: the package manager does.\n";

}  // namespace

int main(int argc, char** argv) {
  return qb::runInvocation(argc, argv, "quellbrandd", kUsage, /*rootRequired=*/false,
                           [](const qb::Invocation& inv) {
                             // Files (and controller sockets) under the root; the rest of the
                             // machine real.
                             qb::sys::PosixSystem files(inv.root, inv.settings);
                             qb::sys::PosixSystem host("", inv.settings);
                             qb::sys::PosixNetlink netlink;
                             const std::unique_ptr<qb::platform::Platform> platform =
                                 qb::platform::makeLinuxPlatform(host, netlink);
                             return qb::runService(files, *platform, inv.serviceArgs);
                           });
}

// quellbrandd-sim: the service of quellbrandd, unchanged, on a simulated Mac.
// Every absolute path the service touches (its tools, configuration, status
// file, log, sockets) is resolved under --root; the build settings (echo
// services, update server, ...) may be overridden from a JSON file.
#include <memory>
#include <string_view>

#include "daemon/platform/platform.h"
#include "daemon/service/command_line.h"
#include "daemon/service/service.h"
#include "daemon/sys/posix_system.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quellbrandd-sim --root DIR [--settings FILE] [CONFIG]\n"
    "       quellbrandd-sim --check-config FILE | --version | --help\n"
    "  --root DIR       the simulated Mac's file system; every system path is\n"
    "                   resolved under DIR (DIR/sbin/route, DIR/var/run/...)\n"
    "  --settings FILE  JSON object overriding build settings (a host path)\n"
    "  CONFIG           configuration path as the service sees it, resolved\n"
    "                   under DIR (default: /Library/Application Support/\n"
    "                   ai-quellbrand/config.json)\n";

}  // namespace

int main(int argc, char** argv) {
  return qb::runInvocation(
      argc, argv, "quellbrandd-sim", kUsage, /*rootRequired=*/true, [](const qb::Invocation& inv) {
        qb::sys::PosixSystem sys(inv.root, inv.settings);
        const std::unique_ptr<qb::platform::Platform> platform = qb::platform::makeMacPlatform(sys);
        return qb::runService(sys, *platform, inv.serviceArgs);
      });
}

// quellbrandd-sim: the service of quellbrandd, unchanged, on a simulated Mac.
// Every absolute path the service touches (its tools, configuration, status
// file, log, sockets) is resolved under --root; the build settings (echo
// services, update server, ...) may be overridden from a JSON file.
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/service.h"
#include "daemon/platform/platform.h"
#include "daemon/sys/posix_system.h"
#include "sim/command_line.h"

namespace {

constexpr int kUsageExit = 2;

constexpr std::string_view kUsage =
    "usage: quellbrandd-sim --root DIR [--settings FILE] [CONFIG]\n"
    "  --root DIR       the simulated Mac's file system; every system path is\n"
    "                   resolved under DIR (DIR/sbin/route, DIR/var/run/...)\n"
    "  --settings FILE  JSON object overriding build settings (a host path)\n"
    "  CONFIG           configuration path as the service sees it, resolved\n"
    "                   under DIR (default: /Library/Application Support/\n"
    "                   ai-quellbrand/config.json)\n";

int usageError(std::string_view message) {
  std::cerr << "quellbrandd-sim: " << message << "\n" << kUsage;
  return kUsageExit;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto inv = qb::sim::parseInvocation(std::vector<std::string>(argv + 1, argv + argc),
                                            /*rootRequired=*/true, error);
  if (!inv) return usageError(error);
  if (inv->help) {
    std::cout << kUsage;
    return 0;
  }
  qb::sys::PosixSystem sys(inv->root, inv->settings);
  const std::unique_ptr<qb::platform::Platform> platform = qb::platform::makeMacPlatform(sys);
  return qb::runService(sys, *platform, inv->serviceArgs);
}

// quellbrandd: the root service. On macOS the macOS platform over the real
// Mac; the Linux edition's entry is daemon/main_linux.cpp.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mac_paths.h"
#include "common/version.h"
#include "daemon/platform/platform.h"
#include "daemon/service/command_line.h"
#include "daemon/service/service.h"
#include "daemon/sys/posix_system.h"

namespace {

constexpr char kUsage[] =
    "usage: quellbrandd [CONFIG]\n"
    "       quellbrandd --check-config FILE | --version | --help\n"
    "  CONFIG               configuration path (default: /Library/Application Support/\n"
    "                       ai-quellbrand/config.json)\n"
    "  --check-config FILE  read FILE as the service would, say what is wrong in it,\n"
    "                       start nothing; status 1 when the service would not start\n"
    "  --version            the service's version\n"
    "launchd runs the service as root (the menu-bar app installs its job).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::cout << "quellbrandd " << qb::kReleaseVersion << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "--check-config") {
    return qb::checkConfigFile(args[1], std::cout, std::cerr);
  }
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') {
    std::cerr << "quellbrandd: unknown option " << args[0] << "\n"
              << std::string_view(kUsage).substr(0, std::string_view(kUsage).find('\n')) << "\n";
    return 2;
  }
  // The packet filter, signals to other users' programs and the files in
  // /var/run need root: without it the service would run on with no
  // socket and no status.
  if (::geteuid() != 0) {
    std::cerr << "quellbrandd: нужны права root; службу запускает launchd: sudo launchctl "
                 "kickstart system/"
              << qb::kLaunchdLabel << "\n";
    return 1;
  }
  qb::sys::PosixSystem system("", qb::sys::builtinSettings());
  const std::unique_ptr<qb::platform::Platform> platform = qb::platform::makeMacPlatform(system);
  return qb::runService(system, *platform, args);
}

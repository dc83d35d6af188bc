// quellbrandd: the root service. On macOS the macOS platform over the real
// Mac; on Linux see daemon/platform/linux/main.cpp.
#include <memory>
#include <string>
#include <vector>

#include "daemon/platform/platform.h"
#include "daemon/service/service.h"
#include "daemon/sys/posix_system.h"

int main(int argc, char** argv) {
  qb::sys::PosixSystem system("", qb::sys::builtinSettings());
  const std::unique_ptr<qb::platform::Platform> platform = qb::platform::makeMacPlatform(system);
  return qb::runService(system, *platform, std::vector<std::string>(argv + 1, argv + argc));
}

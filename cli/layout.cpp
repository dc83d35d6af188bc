#include "cli/layout.h"

#include <sys/stat.h>

#include "common/control_protocol.h"
#include "common/linux_paths.h"
#include "common/mac_paths.h"

namespace qb::cli {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceLayout linuxLayout(const std::string& root) {
  return {true, root + platform::kLinuxControlSocketPath,
          root + platform::kLinuxEnforcementRecordPath, root + platform::kLinuxLogPath};
}

ServiceLayout macLayout(const std::string& root) {
  return {false, root + control::kSocketPath, root + kEnforcementRecordPath, root + kLogPath};
}

}  // namespace

ServiceLayout serviceLayout(const std::string& root) {
#if defined(__linux__)
  if (!root.empty() && !isDirectory(root + platform::kLinuxRunDir) &&
      isDirectory(root + kStatusDir)) {
    return macLayout(root);
  }
  return linuxLayout(root);
#else
  (void)isDirectory;
  (void)linuxLayout;
  return macLayout(root);
#endif
}

}  // namespace qb::cli

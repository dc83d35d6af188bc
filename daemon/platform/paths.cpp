#include "daemon/platform/paths.h"

#include "common/control_protocol.h"
#include "common/linux_paths.h"
#include "daemon/platform/macos/paths.h"

namespace qb::platform {

Paths macosPaths() {
  return Paths{
      .config = kDefaultConfigPath,
      .statusDir = kStatusDir,
      .statusFile = kStatusPath,
      .controlSocket = control::kSocketPath,
      .enforcementRecord = kEnforcementRecordPath,
      .log = kLogPath,
      .logRotationRule = "/etc/newsyslog.d/ai-quellbrand.conf",
      .controllerSockets = {"/var/run/clash-verge-service/users/*/verge-mihomo.sock",
                            "/tmp/*mihomo*.sock"},
      .appBundle = kAppBundlePath,
      .serviceExecutable = kServiceExecutablePath,
  };
}

std::string newsyslogRule(std::string_view log) {
  return "# logfilename\t[owner:group]\tmode\tcount\tsize(KB)\twhen\tflags\n" + std::string(log) +
         "\troot:wheel\t644\t5\t5120\t*\tJN\n";
}

Paths linuxPaths() {
  return Paths{
      .config = kLinuxConfigPath,
      .statusDir = kLinuxRunDir,
      .statusFile = kLinuxStatusPath,
      .controlSocket = kLinuxControlSocketPath,
      .enforcementRecord = kLinuxEnforcementRecordPath,
      .log = kLinuxLogPath,
      .logRotationRule = "",  // the package's logrotate rule
      // Clash Verge's service mode, Clash Verge run as the user, and a
      // plain Mihomo started with a socket in /tmp.
      .controllerSockets = {"/tmp/verge/verge-mihomo.sock",
                            "/var/run/clash-verge-service/users/*/verge-mihomo.sock",
                            "/tmp/*mihomo*.sock"},
      .appBundle = "",          // no signed application: only root may unlock
      .serviceExecutable = "",  // the package manager updates the service
  };
}

}  // namespace qb::platform

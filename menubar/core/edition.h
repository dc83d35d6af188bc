// Which system the application serves: the Mac (launchd, the AppleScript
// installer, the login agent) or Linux (systemd, pkexec, an XDG autostart
// entry). The behaviour is the same; the places and the platform steps
// differ. Chosen at start by the shell.
#pragma once

#include <string>

namespace qb::menubar {

enum class Edition { Mac, Linux };

// The service's system paths in an edition (Environment::systemPath maps
// them to host paths).
struct ServicePaths {
  std::string status;
  std::string controlSocket;
  std::string serviceLog;
};
ServicePaths servicePaths(Edition edition);

}  // namespace qb::menubar

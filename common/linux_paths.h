// Where the Linux edition's service keeps its files: the service, its CLI
// and the tray app all read them here. Plain data, so that the values can
// be checked on any machine. (No namespace "linux": GNU
// dialects define that name as a macro.)
#pragma once

namespace qb::platform {

inline constexpr char kLinuxConfigPath[] = "/etc/quellbrand/config.json";
inline constexpr char kLinuxRunDir[] = "/run/quellbrand";
inline constexpr char kLinuxStatusPath[] = "/run/quellbrand/status.json";
inline constexpr char kLinuxControlSocketPath[] = "/run/quellbrand/control.sock";
inline constexpr char kLinuxEnforcementRecordPath[] = "/run/quellbrand/enforcement.json";
inline constexpr char kLinuxLogPath[] = "/var/log/quellbrand/quellbrandd.log";

}  // namespace qb::platform

// Where the service keeps its files on macOS (and on the simulated Mac,
// under its root directory): the service, its CLI and the app read them
// here. The control socket is control::kSocketPath
// (common/control_protocol.h).
#pragma once

namespace qb {

inline constexpr char kStatusDir[] = "/var/run/ai-quellbrand";
inline constexpr char kStatusPath[] = "/var/run/ai-quellbrand/status.json";
inline constexpr char kEnforcementRecordPath[] = "/var/run/ai-quellbrand/enforcement.json";
inline constexpr char kLogPath[] = "/var/log/ai-quellbrand.log";
// The service's launchd job.
inline constexpr char kLaunchdLabel[] = "com.vederidarovo.daemon";

}  // namespace qb

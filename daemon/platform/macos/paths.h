// Where the service keeps its files on macOS (and on the simulated Mac,
// under its root directory). The control socket is the clients' own
// constant, control::kSocketPath (common/control_protocol.h).
#pragma once

#include "common/mac_paths.h"

namespace qb {

inline constexpr char kDefaultConfigPath[] =
    "/Library/Application Support/ai-quellbrand/config.json";
inline constexpr char kAppBundlePath[] = "/Applications/ZARN QuellBrand.app";
inline constexpr char kServiceExecutablePath[] =
    "/Library/Application Support/ai-quellbrand/quellbrandd";

}  // namespace qb

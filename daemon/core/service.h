// The service's entry, shared by quellbrandd (macOS, Linux) and
// quellbrandd-sim (the simulated Mac): everything it touches comes from
// `sys` and `platform`.
#pragma once

#include <string>
#include <vector>

#include "daemon/platform/platform.h"
#include "daemon/sys/system.h"

namespace qb {

// The event that says, once at start, that the service does not update
// itself (Paths::selfUpdates is false: a package manager updates it).
inline constexpr char kSelfUpdateOffEvent[] =
    "Автообновление отключено: службу обновляет менеджер пакетов";

// Runs the service: log, configuration, discovery, control socket, update
// task, signal task, supervision loop. `args` are the command-line arguments
// after the program name (the first, when present, is the configuration
// path; otherwise Paths::config). Returns only on a fatal start-up error,
// with the exit status (1); every other end goes through
// `ProcessControl::exitProcess`.
int runService(sys::System& sys, platform::Platform& platform,
               const std::vector<std::string>& args);

}  // namespace qb

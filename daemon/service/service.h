// The service's entry, shared by quellbrandd (macOS, Linux) and
// quellbrandd-sim (the simulated Mac): everything it touches comes from
// `sys` and `platform`.
#pragma once

#include <string>
#include <vector>

#include "daemon/model/daemon.h"
#include "daemon/platform/platform.h"
#include "daemon/sys/system.h"

namespace qb {

// The event that says, once at start, that the service does not update
// itself (Paths::selfUpdates is false: a package manager updates it).
inline constexpr char kSelfUpdateOffEvent[] =
    "Автообновление отключено: службу обновляет менеджер пакетов";

// The reason of a cut-off an earlier run left, held while the
// configuration cannot be read; the configuration's path follows.
inline constexpr char kHeldWithoutConfigurationEvent[] =
    "Конфигурация не читается — блокировка прошлого запуска удерживается: ";

// Runs the service: log, configuration, discovery, control socket, update
// task, signal task, supervision loop. `args` are the command-line arguments
// after the program name (the first, when present, is the configuration
// path; otherwise Paths::config). Returns only on a fatal start-up error,
// with the exit status (1): a configuration that cannot be read. Even then,
// when an earlier run left a cut-off in force (its enforcement record), the
// service keeps that cut-off instead of exiting. Every other end goes
// through `ProcessControl::exitProcess`.
int runService(sys::System& sys, platform::Platform& platform,
               const std::vector<std::string>& args);

// Creates the record: configuration, then environment discovery with its
// announcement. Null after a fatal configuration error (already logged).
std::unique_ptr<Daemon> newDaemon(sys::System& sys, Logger& log, platform::Platform& platform,
                                  const std::string& cfgPath);

}  // namespace qb

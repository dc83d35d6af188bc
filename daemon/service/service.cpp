#include "daemon/service/service.h"

#include <thread>

#include "daemon/enforce/cutoff.h"
#include "daemon/enforce/record.h"
#include "daemon/mihomo/discovery.h"
#include "daemon/model/daemon.h"
#include "daemon/model/status.h"
#include "daemon/service/control.h"
#include "daemon/service/supervision.h"
#include "daemon/update/update.h"

namespace qb {
namespace {

std::string startEvent() {
  return std::string("Демон-рубильник (v") + kDaemonVersion + ") запущен";
}

// SIGTERM or SIGINT: lift any cut-off (block flushed, processes
// continued), then end. The status file keeps the last snapshot: holding
// the writers' lock to the end keeps the loop from publishing the release.
// SIGHUP (a rotation tool's signal) reopens the log file.
void startSignalTask(Daemon& d) {
  std::thread([&d] {
    while (d.sys.processes().waitServiceSignal() == sys::Signal::Hangup) d.log.reopen();
    std::lock_guard noMoreStatus(d.statusWriteMu);
    releaseForExit(d);
    d.sys.processes().exitProcess(0);
  }).detach();
}

// The configuration cannot be read and an earlier run left a cut-off in
// force: exiting would leave its block and stopped programs with nobody to
// manage them. The service keeps them, under the block's recorded name,
// stops nothing new (which programs to watch is in the unreadable file),
// checks every second that the block still holds, and says why in the log,
// the journal and the status. A termination signal, or "unlock" by root or
// the application, lifts them; a start with a readable configuration takes
// them over.
[[noreturn]] void holdWithoutConfiguration(sys::System& sys, Logger& log,
                                           platform::Platform& platform,
                                           const std::string& cfgPath) {
  auto held = std::make_unique<Daemon>(sys, log, platform);
  Daemon& d = *held;
  d.cfgPath = cfgPath;
  applyConfigDefaults(d.cfg);
  d.cfg.FreezeProcesses = false;
  const sys::ReadResult file = sys.files().readFile(platform.paths().enforcementRecord);
  if (const auto r = parseEnforcementRecord(file.ok ? file.data : "")) {
    if (!r->pfAnchor.empty()) d.cfg.PFAnchor = r->pfAnchor;
    d.cfg.UsePF = r->anchorLoaded || !r->pfToken.empty();
  }
  addEvent(d, startEvent());
  adoptEnforcementRecord(d);
  {
    std::unique_lock lock(d.mu);
    const std::string why = kHeldWithoutConfigurationEvent + sys.files().shownPath(cfgPath);
    addEvent(d, why);
    if (d.state == kStateProtected) d.state = kStateLocked;
    if (d.state == kStateLocked) {
      d.reason = why;
      if (!d.lockedAt) d.lockedAt = sys.clock().wallSeconds();
    }
    d.leftovers = true;
  }
  startControlServer(d);
  startSignalTask(d);
  for (;;) {
    keepCutOffInForce(d);
    writeStatusFile(d);
    sys.clock().sleepFor(std::chrono::seconds(1));
  }
}

}  // namespace

std::unique_ptr<Daemon> newDaemon(sys::System& sys, Logger& log, platform::Platform& platform,
                                  const std::string& cfgPath) {
  auto d = std::make_unique<Daemon>(sys, log, platform);
  d->cfgPath = cfgPath;
  if (!loadConfig(*d)) return nullptr;
  discoverEnvironment(*d, /*announce=*/true);
  return d;
}

int runService(sys::System& sys, platform::Platform& platform,
               const std::vector<std::string>& args) {
  // Termination signals are taken by the signal task alone: block them
  // before any thread exists, so every later thread inherits the mask.
  sys.processes().blockServiceSignals();

  const platform::Paths& paths = platform.paths();
  Logger log(sys);
  log.openFile(paths.log);
  if (!paths.logRotationRule.empty()) {
    const std::string rule = platform::newsyslogRule(paths.log);
    const sys::ReadResult kept = sys.files().readFile(paths.logRotationRule);
    if (!kept.ok || kept.data != rule) {
      sys.files().makeDirs(sys::parentDirectory(paths.logRotationRule), 0755);
      sys::writeFileAtomic(sys.files(), paths.logRotationRule, rule, 0644);
    }
  }

  const std::string cfgPath = args.empty() ? paths.config : args.front();
  std::unique_ptr<Daemon> daemon = newDaemon(sys, log, platform, cfgPath);
  if (!daemon) {
    if (!sys.files().exists(paths.enforcementRecord)) return 1;
    holdWithoutConfiguration(sys, log, platform, cfgPath);
  }
  Daemon& d = *daemon;
  addEvent(d, startEvent());
  for (const std::string& warning : d.configWarnings) addEvent(d, warning);
  if (!paths.selfUpdates()) addEvent(d, kSelfUpdateOffEvent);
  // What an earlier run left in force (it died mid-cut-off) is held, or
  // lifted when it was being released, as a running service would.
  adoptEnforcementRecord(d);
  startControlServer(d);
  startUpdateTask(d);
  startSignalTask(d);
  runSupervisionLoop(d);
}

}  // namespace qb

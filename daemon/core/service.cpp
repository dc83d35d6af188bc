#include "daemon/core/service.h"

#include <thread>

#include "daemon/core/control.h"
#include "daemon/core/cutoff.h"
#include "daemon/core/daemon.h"
#include "daemon/core/supervision.h"
#include "daemon/enforce/record.h"
#include "daemon/update/update.h"

namespace qb {

int runService(sys::System& sys, platform::Platform& platform,
               const std::vector<std::string>& args) {
  // Termination signals are taken by the signal task alone: block them
  // before any thread exists, so every later thread inherits the mask.
  sys.processes().blockTerminationSignals();

  const platform::Paths& paths = platform.paths();
  Logger log(sys);
  log.openFile(paths.log);

  const std::string cfgPath = args.empty() ? paths.config : args.front();
  std::unique_ptr<Daemon> daemon = newDaemon(sys, log, platform, cfgPath);
  if (!daemon) return 1;
  Daemon& d = *daemon;
  addEvent(d, std::string("Демон-рубильник (v") + kDaemonVersion + ") запущен");
  if (!paths.selfUpdates()) addEvent(d, kSelfUpdateOffEvent);
  // What an earlier run left in force (it died mid-cut-off) is lifted or
  // taken over by the first pass.
  adoptEnforcementRecord(d);
  startControlServer(d);
  startUpdateTask(d);

  std::thread([&d] {
    d.sys.processes().waitTerminationSignal();
    // Lift any cut-off (block flushed, processes continued), then end. The
    // status file keeps the last snapshot: holding the writers' lock to the
    // end keeps the loop from publishing the release.
    std::lock_guard noMoreStatus(d.statusWriteMu);
    releaseForExit(d);
    d.sys.processes().exitProcess(0);
  }).detach();

  runSupervisionLoop(d);
}

}  // namespace qb

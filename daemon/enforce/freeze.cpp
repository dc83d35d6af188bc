#include "daemon/enforce/freeze.h"

#include "daemon/enforce/record.h"
#include "daemon/platform/match.h"

namespace qb {

std::vector<int> findTargetPIDs(Daemon& d) {
  const auto& watched = Config::entries(d.cfg.WatchedProcesses);
  if (watched.empty()) return {};
  platform::ProcessTable& procs = d.platform.processes();
  const auto listed = procs.list();
  if (!listed) return {};
  return matchTargets(*listed, watched, procs.selfPid());
}

int freezeTargets(Daemon& d) {
  if (!d.cfg.FreezeProcesses) return 0;
  platform::ProcessTable& procs = d.platform.processes();
  std::vector<int> fresh;
  for (int pid : findTargetPIDs(d)) {
    std::string start = procs.startTime(pid);
    if (d.frozenPIDs.count(pid)) {
      // Already stopped by us: not signalled again, unless the id now
      // belongs to a new process.
      const std::string known = d.frozenPIDs.startOf(pid);
      if (known.empty() || known == start) continue;
    }
    fresh.push_back(pid);
    d.frozenPIDs.insert(pid, std::move(start));
  }
  if (fresh.empty()) return 0;
  saveEnforcementRecord(d);  // before the stops: a crash after them still continues them
  int stopped = 0;
  for (int pid : fresh) {
    if (procs.stop(pid)) {
      ++stopped;
    } else {
      d.frozenPIDs.erase(pid);
    }
  }
  if (stopped != static_cast<int>(fresh.size())) saveEnforcementRecord(d);
  return stopped;
}

int unfreezeTargets(Daemon& d) {
  platform::ProcessTable& procs = d.platform.processes();
  int continued = 0;
  for (int pid : d.frozenPIDs) {
    // Whose id now belongs to another process is not ours to continue.
    const std::string start = d.frozenPIDs.startOf(pid);
    if (!start.empty() && procs.startTime(pid) != start) continue;
    if (procs.resume(pid)) ++continued;
  }
  d.frozenPIDs.clear();  // a process that is gone is dropped uncounted
  saveEnforcementRecord(d);
  return continued;
}

}  // namespace qb

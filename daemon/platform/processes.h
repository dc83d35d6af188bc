// The process table: which processes run (to find the watched AI programs),
// stopping and continuing them, and the identity that tells a process from
// a later one that reuses its id.
//
// Thread safety: every method may be called from any thread at the same
// time. Failures are empty results, never exceptions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb::platform {

// One process as a listing shows it.
struct ProcessEntry {
  int pid = 0;
  // The executable: a full path, or as much of it as the system tells.
  std::string executable;
  // The command line, arguments joined by blanks, as ps shows it.
  std::string commandLine;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process that can be named; nothing when the listing fails.
  virtual std::optional<std::vector<ProcessEntry>> list() = 0;
  // SIGSTOP / SIGCONT: true when the signal was delivered.
  virtual bool stop(int pid) = 0;
  virtual bool resume(int pid) = 0;
  // When `pid` started, as an opaque text that two processes that held the
  // same id at different times never share; "" when there is no such
  // process or it cannot be read.
  virtual std::string startTime(int pid) = 0;
  virtual int selfPid() = 0;
  // The owners of the sockets that listen on loopback TCP `port` (one per
  // socket); empty when none does or the table cannot be read. A proxy
  // core's controller on that port is trusted only by who runs it.
  virtual std::vector<unsigned> loopbackListenerUids(int port) = 0;
};

}  // namespace qb::platform

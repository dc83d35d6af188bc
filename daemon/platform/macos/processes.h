// The process table on macOS: "/bin/ps" lists, signals through the seam.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/processes.h"
#include "daemon/sys/system.h"

namespace qb {

inline constexpr char kPsTool[] = "/bin/ps";
inline constexpr char kLsofTool[] = "/usr/sbin/lsof";

// The "u" lines of "lsof -F u": one owner uid per listed process.
std::vector<unsigned> parseLsofUids(std::string_view output);

// The lines of "ps -axo pid=,comm=,args=": the first blank-separated field
// is the id, the second the executable (comm), the rest the command line.
// Lines without both fields or with an id that is not a number are left
// out.
std::vector<platform::ProcessEntry> parsePsListing(std::string_view psOutput);

// Process ids of the listing's lines that match `watched` (matchTargets).
std::vector<int> parseTargetPIDs(std::string_view psOutput, const std::vector<std::string>& watched,
                                 int selfPid);

}  // namespace qb

namespace qb::platform {

// Stateless; safe from any thread.
class PsProcessTable : public ProcessTable {
 public:
  explicit PsProcessTable(sys::System& sys) : sys_(sys) {}

  std::optional<std::vector<ProcessEntry>> list() override;
  bool stop(int pid) override { return sys_.processes().sendSignal(pid, sys::Signal::Stop); }
  bool resume(int pid) override { return sys_.processes().sendSignal(pid, sys::Signal::Continue); }
  std::string startTime(int pid) override { return sys_.processes().startTime(pid); }
  int selfPid() override { return sys_.processes().selfPid(); }
  // "lsof -nP -iTCP:PORT -sTCP:LISTEN -F u": the owner of every process
  // that listens on the port.
  std::vector<unsigned> loopbackListenerUids(int port) override;

 private:
  sys::System& sys_;
};

}  // namespace qb::platform

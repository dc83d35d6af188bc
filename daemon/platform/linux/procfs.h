// The process table on Linux, read from /proc through the seam's file
// system; signals through the seam. Linux only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/processes.h"
#include "daemon/sys/system.h"

namespace qb::platform {

// Field 22 of /proc/PID/stat (starttime: clock ticks from boot to the
// start). The command name (field 2) may hold blanks and parentheses, so
// fields are counted after the last ')'. Nothing when the text has no ')'
// or too few fields, or the field is not a number.
std::optional<std::string> parseStatStartTime(std::string_view stat);

// /proc/PID/cmdline as ps shows it: the NUL-separated arguments joined by
// blanks (a final NUL dropped).
std::string commandLineText(std::string_view cmdline);

// /proc/PID/exe's target without the " (deleted)" the kernel adds once the
// file was removed or replaced.
std::string executableFromLink(std::string_view target);

// The effective capability set of /proc/self/status ("CapEff:\t<hex>").
// Nothing when the line is missing or not hexadecimal.
std::optional<uint64_t> parseEffectiveCapabilities(std::string_view status);

// Capability numbers of <linux/capability.h> the service needs.
inline constexpr int kCapKill = 5;
inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapSysPtrace = 19;

// Stateless; safe from any thread. `host` must see the real /proc (root "").
class ProcProcessTable : public ProcessTable {
 public:
  explicit ProcProcessTable(sys::System& host) : host_(host) {}

  // Processes whose executable or command line can be read; kernel
  // threads (neither) are left out.
  std::optional<std::vector<ProcessEntry>> list() override;
  bool stop(int pid) override { return host_.processes().sendSignal(pid, sys::Signal::Stop); }
  bool resume(int pid) override { return host_.processes().sendSignal(pid, sys::Signal::Continue); }
  std::string startTime(int pid) override;
  int selfPid() override { return host_.processes().selfPid(); }
  // From /proc/net/tcp and /proc/net/tcp6 (of the service's network
  // namespace).
  std::vector<unsigned> loopbackListenerUids(int port) override;

 private:
  sys::System& host_;
};

}  // namespace qb::platform

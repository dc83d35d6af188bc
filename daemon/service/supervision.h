// The supervision loop: judge the path, engage or count down and release,
// publish the state, pause until the poll interval has passed or the
// routing table or an interface changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/model/daemon.h"

namespace qb {

// Values fixed for the life of the loop before its first pass.
struct LoopTiming {
  double stabilitySec = 12;
  std::chrono::nanoseconds pause{500'000'000};
};

LoopTiming loopTimingFor(const Config& cfg);

// The top-level health decision. Runs its network and process work without
// holding `mu`; the caller must not hold it.
Verdict checkHealth(Daemon& d);

// One pass: verdict, engagement or countdown/release, status file.
void supervisionPass(Daemon& d, const LoopTiming& timing);

// How long the loop waits after a pass: the poll interval, or less while a
// countdown runs, so that the pass that releases comes just after the
// stability period ends. The caller must not hold `mu`.
std::chrono::nanoseconds pauseAfterPass(Daemon& d, const LoopTiming& timing);

// The pause between two passes: the poll interval, cut short by a routing
// message that can change the default route or an interface, so that a
// lost route is judged at once rather than at the next poll. What the
// message says is never trusted: it only starts an ordinary pass sooner.
class PassPause {
 public:
  // A burst (one change makes several messages) is read whole, up to this
  // long a silence and at most this long in all, and wakes one pass: a
  // flood of messages can neither hold the loop nor pile up.
  static constexpr std::chrono::milliseconds kBurstQuiet{2};
  static constexpr std::chrono::milliseconds kBurstLimit{10};

  // Subscribes to the network's change notices; without them every pause
  // is slept whole.
  PassPause(sys::Clock& clock, platform::Network& network);

  bool watchesRoutes() const { return changes_ != nullptr; }
  // Why there is no subscription; "" when there is one.
  const std::string& error() const { return error_; }

  // Returns once `pause` has passed, or as soon as a notice that wakes
  // (NetworkChanges::next) has arrived and its burst has been read; any
  // other notice is read and dropped. True when a notice ended it.
  bool wait(std::chrono::nanoseconds pause);

 private:
  void drainBurst();

  sys::Clock& clock_;
  std::unique_ptr<platform::NetworkChanges> changes_;
  std::string error_;
};

// Runs passes for ever, pausing between them (PassPause).
[[noreturn]] void runSupervisionLoop(Daemon& d);

}  // namespace qb

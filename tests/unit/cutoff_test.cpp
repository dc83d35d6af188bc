/*
 * Exercises engaging and releasing the cut-off on a daemon over a fake system, and checks the
 * state, reason, times, journal and stopped processes left behind. One test sets up each starting
 * state by hand and makes a single call, one follows the release of recorded processes, and one
 * mixes such calls with supervision passes and checks the rules that must hold after every step.
 * The tests hold d.mu while they touch the daemon's fields and let it go before they call the
 * cut-off or run a pass. Time is the fake clock's, so the countdown to recovery depends on
 * explicit advances.
 */
#include "daemon/enforce/cutoff.h"

#include <random>

#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

using CutoffTest = DaemonTest;

enum class Op { Engage, Release };

// Every (state, operation, manual) row of the cut-off's transition table.
TEST_F(CutoffTest, TransitionTable) {
  // The lockedAtKept column is read only where a cut-off is in force and the operation was not an
  // automatic one on a manual lock; in the other rows its value has no effect.
  const struct {
    const char* from;
    Op op;
    bool manual;
    const char* to;
    bool lockedAtKept;     // an engagement in force keeps its start time
    const char* newEvent;  // "" when the row adds no event
  } rows[] = {
      {"PROTECTED", Op::Engage, false, "LOCKED", false, "РУБИЛЬНИК СРАБОТАЛ: new"},
      {"PROTECTED", Op::Engage, true, "MANUAL_LOCK", false, "РУБИЛЬНИК СРАБОТАЛ: new"},
      {"LOCKED", Op::Engage, false, "LOCKED", true, ""},
      {"LOCKED", Op::Engage, true, "MANUAL_LOCK", true, ""},
      {"MANUAL_LOCK", Op::Engage, false, "MANUAL_LOCK", true, ""},
      {"MANUAL_LOCK", Op::Engage, true, "MANUAL_LOCK", true, ""},
      {"PROTECTED", Op::Release, false, "PROTECTED", true, ""},
      {"PROTECTED", Op::Release, true, "PROTECTED", true, ""},
      {"LOCKED", Op::Release, false, "PROTECTED", false,
       "Защита восстановлена автоматически (связь стабильна). Разморожено: 0"},
      {"LOCKED", Op::Release, true, "PROTECTED", false,
       "Защита восстановлена вручную. Разморожено: 0"},
      {"MANUAL_LOCK", Op::Release, false, "MANUAL_LOCK", true, ""},
      {"MANUAL_LOCK", Op::Release, true, "PROTECTED", false,
       "Защита восстановлена вручную. Разморожено: 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + (row.op == Op::Engage ? " engage" : " release") +
                 (row.manual ? " manual" : " auto"));
    {
      // The rows share one daemon, so each field that is checked later is set anew. The inner
      // scope frees the lock before the operation runs.
      std::unique_lock lock(d.mu);
      d.events.clear();
      d.state = row.from;
      const bool inForce = d.state != kStateProtected;
      // "old" and 100.0 differ from the reason passed in and from the fake wall clock, so a kept
      // value can be told from a fresh one.
      d.reason = inForce ? "old" : "";
      d.lockedAt = inForce ? std::optional<double>(100.0) : std::nullopt;
      d.stableSince = inForce ? std::optional<MonoTime>(d.now()) : std::nullopt;
      // Not zero, so that the reset made by a real release is visible; a release with nothing in
      // force must leave the 3.
      d.probeFailCount = 3;
    }
    if (row.op == Op::Engage) {
      engageLock(d, "new", row.manual);
    } else {
      releaseLock(d, row.manual);
    }
    std::shared_lock lock(d.mu);
    EXPECT_EQ(d.state, row.to);
    if (std::string(row.newEvent).empty()) {
      // The message is evaluated only on failure, when the journal is not empty, so front() is
      // valid there.
      EXPECT_TRUE(d.events.empty()) << d.events.front();
    } else {
      ASSERT_EQ(d.events.size(), 1u);
      // Skips the time stamp: "[05:20:00] " is 11 characters.
      EXPECT_EQ(d.events.front().substr(11), row.newEvent);
    }
    // True for automatic operations on a manual lock. An automatic engage on LOCKED also keeps its
    // state but does not count, because it replaces the reason and clears stableSince.
    const bool unchanged =
        std::string(row.from) == row.to && std::string(row.to) == "MANUAL_LOCK" && !row.manual;
    if (d.state == kStateProtected) {
      EXPECT_EQ(d.reason, "");
      EXPECT_FALSE(d.lockedAt);
      EXPECT_FALSE(d.stableSince);
      EXPECT_EQ(d.probeFailCount, std::string(row.from) == "PROTECTED" ? 3 : 0);
    } else if (unchanged) {
      EXPECT_EQ(d.reason, "old");  // automatic operations leave the user's cut-off alone
      EXPECT_TRUE(d.stableSince);
    } else {
      EXPECT_EQ(d.reason, "new");   // the latest reason is shown
      EXPECT_FALSE(d.stableSince);  // every engagement restarts the countdown
      ASSERT_TRUE(d.lockedAt);
      if (row.lockedAtKept) {
        EXPECT_EQ(*d.lockedAt, 100.0);
      } else {
        EXPECT_EQ(*d.lockedAt, sys.clock().wallSeconds());
      }
    }
  }
}

TEST_F(CutoffTest, ReleaseContinuesRecordedProcessesAndCountsOnlyDelivered) {
  sys.processes().setAlive(300, true);
  sys.processes().setAlive(100, true);
  engageLock(d, "x", false);
  {
    std::unique_lock lock(d.mu);
    // Only 100 and 300 are alive, so two continue signals are delivered and the event reports 2,
    // yet all three numbers must leave the record.
    d.frozenPIDs = {100, 200, 300};  // 200 has exited meanwhile
  }
  releaseLock(d, false);
  EXPECT_TRUE(hasEvent("Защита восстановлена автоматически (связь стабильна). Разморожено: 2"));
  std::shared_lock lock(d.mu);
  EXPECT_TRUE(d.frozenPIDs.empty());
}

// Random sequences of failing and healthy passes and the user's commands,
// with the block and freezing on: the user's cut-off is never lifted by the
// loop, the anchor is loaded exactly while a cut-off is in force, and no
// process stays stopped once protection is back.
TEST_F(CutoffTest, RandomSequencesKeepTheInvariants) {
  // Steps advance the clock by at least 0.5 s, so a few healthy passes in a row can bring
  // automatic recovery. With the default of 12 seconds random failures would nearly always restart
  // the countdown first.
  d.cfg.RecoveryStabilitySec = 2;
  d.cfg.PollIntervalSec = 0.5;
  d.cfg.UsePF = true;
  d.cfg.FreezeProcesses = true;
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  bool anchorLoaded = false;
  // Tracks the anchor from the flag in third place: -f loads rules and -F flushes them. The -E
  // call answers with a token on standard error, where pfctl prints it.
  sys.runner().on("/sbin/pfctl", [&anchorLoaded](const std::vector<std::string>& args,
                                                 const std::optional<std::string>&) {
    if (args.size() == 4 && args[2] == "-f") anchorLoaded = true;
    if (args.size() == 4 && args[2] == "-F") anchorLoaded = false;
    return sys::commandExited(0, "", args[0] == "-E" ? "Token : 7\n" : "");
  });
  int nextPid = 1000;
  std::string listing;
  // Captured by reference, so processes added to the listing later appear in the next call.
  sys.runner().on("/bin/ps",
                  [&listing](const std::vector<std::string>&, const std::optional<std::string>&) {
                    return sys::commandExited(0, listing);
                  });

  // The fixed seed and the plain remainder give the same sequence on every platform, so a failing
  // step number can be reproduced; the standard distributions do not promise that.
  std::mt19937 rng(12345);
  for (int step = 0; step < 600; ++step) {
    const int action = static_cast<int>(rng() % 7);
    const std::string before = state();
    switch (action) {
      case 0:
        setRoute("");
        pass();
        break;  // failing pass
      case 1:
      case 2:
        setRoute("en0");
        pass();
        break;  // healthy passes
      case 3:
        engageLock(d, "Ручная блокировка", true);
        break;
      case 4:
        releaseLock(d, true);
        break;
      case 5:
        advance(1.0);
        setRoute("en0");
        pass();
        break;
      case 6:  // an AI process starts
        // The process must be both alive, to take signals, and listed, to be found. The number is
        // raised only after both uses, so the processes started are always 1000 up to nextPid - 1.
        sys.processes().setAlive(nextPid, true);
        listing += std::to_string(nextPid++) + " /usr/local/bin/claude claude\n";
        break;
    }
    advance(0.5);
    // state() locks d.mu itself, so it is called before the shared lock below is taken.
    const std::string after = state();
    SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
    if (before == kStateManualLock && action != 4) {
      EXPECT_EQ(after, kStateManualLock);
    }
    std::shared_lock lock(d.mu);
    EXPECT_EQ(d.lockedAt.has_value(), d.state != kStateProtected);
    EXPECT_EQ(d.reason.empty(), d.state == kStateProtected);
    // A countdown may run only under an automatic cut-off. In LOCKED it may be set or not,
    // depending on the last pass, so nothing is asserted there.
    if (d.state != kStateLocked) {
      EXPECT_FALSE(d.stableSince);
    }
    EXPECT_EQ(anchorLoaded, d.state != kStateProtected);
    if (d.state == kStateProtected) {
      EXPECT_TRUE(d.frozenPIDs.empty());
      // Goes through every process started, not just the recorded ones: an empty frozenPIDs would
      // not reveal one that was stopped and then forgotten.
      for (int pid = 1000; pid < nextPid; ++pid)
        EXPECT_FALSE(sys.processes().isStopped(pid)) << pid;
    }
    EXPECT_LE(d.events.size(), kJournalSize);
  }
}

}  // namespace
}  // namespace qb::testing

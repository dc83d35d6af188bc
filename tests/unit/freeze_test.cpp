#include "daemon/enforce/freeze.h"

#include "daemon/enforce/cutoff.h"
#include "daemon/platform/macos/processes.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

// The macOS listing cuts the executable column to 16 characters when it is
// not the last column, so matching must work through the command text.
const char kListing[] =
    "    1 /sbin/launchd    /sbin/launchd\n"
    "  301 /Applications/Cl /Applications/Claude.app/Contents/MacOS/Claude\n"
    "  302 /Applications/Cl /Applications/Claude.app/Contents/Frameworks/Claude "
    "Helper.app/Contents/MacOS/Claude Helper --type=renderer\n"
    "  410 node             node /usr/local/bin/codex --model x\n"
    "  411 CODEX            CODEX\n"
    "  500 /Applications/Cl /Applications/Clash Verge.app/Contents/MacOS/clash-verge\n"
    "  501 /Library/Applica /Library/Application Support/ai-quellbrand/QUELLBRAND-helper claude\n"
    "  600 vim              vim claude notes.txt\n"
    "  601 vim              vim notes-about claude\n"
    "  700 /usr/bin/python3 /usr/bin/python3 -m http.server\n"
    "  4242 claude          claude\n"
    "  abc claude           claude\n"
    "    0 kernel_task      claude\n"
    "  800 Antigravity\n"
    "\n";

TEST(TargetPIDs, MatchingRules) {
  const struct {
    std::vector<std::string> watched;
    std::vector<int> pids;
  } cases[] = {
      // "/claude" matches bundle paths; " claude " matches a word in the
      // middle of a line; the product word, the proxy front end, process 0
      // and 1, the service itself and an unparsable id never match.
      {{"Claude"}, {301, 302, 600}},
      {{"codex"}, {410, 411}},
      {{"antigravity"}, {800}},
      {{"claude", "helper"}, {301, 302, 600}},  // a pid is listed once
      {{"python3"}, {700}},
      {{}, {}},
      {{"", "  "}, {}},  // blank entries name nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTargetPIDs(kListing, c.watched, 4242), c.pids)
        << ::testing::PrintToString(c.watched);
  }
}

using FreezeTest = DaemonTest;

TEST_F(FreezeTest, StopsEachMatchOnceAndContinuesOnRelease) {
  d.cfg.FreezeProcesses = true;
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  sys.runner().set("/bin/ps", sys::commandExited(0, kListing));
  for (int pid : {301, 600}) sys.processes().setAlive(pid, true);  // 302 is gone

  EXPECT_EQ(freezeTargets(d), 2);
  EXPECT_EQ(sys.runner().callsOf("/bin/ps").front().args,
            (std::vector<std::string>{"-axo", "pid=,comm=,args="}));
  EXPECT_EQ(d.frozenPIDs, (std::set<int>{301, 600}));
  EXPECT_TRUE(sys.processes().isStopped(301));
  EXPECT_EQ(freezeTargets(d), 0);  // already stopped ones are not signalled again
  // Only the vanished 302 was tried again.
  EXPECT_EQ(sys.processes().signals(), (std::vector<sys::SentSignal>{{301, sys::Signal::Stop},
                                                                     {302, sys::Signal::Stop},
                                                                     {600, sys::Signal::Stop},
                                                                     {302, sys::Signal::Stop}}));

  sys.processes().setAlive(600, false);  // exits while stopped
  EXPECT_EQ(unfreezeTargets(d), 1);
  EXPECT_TRUE(d.frozenPIDs.empty());
  EXPECT_FALSE(sys.processes().isStopped(301));
}

TEST_F(FreezeTest, NothingRunsWhenOffOrWhenTheListingFails) {
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  sys.runner().set("/bin/ps", sys::commandExited(1, kListing));
  EXPECT_EQ(freezeTargets(d), 0);  // freezing off: no listing at all
  EXPECT_TRUE(sys.runner().callsOf("/bin/ps").empty());

  d.cfg.FreezeProcesses = true;
  EXPECT_EQ(freezeTargets(d), 0);  // a failed listing counts for nothing
  EXPECT_TRUE(sys.processes().signals().empty());

  d.cfg.WatchedProcesses.reset();
  sys.runner().clearCalls();
  EXPECT_TRUE(findTargetPIDs(d).empty());
  EXPECT_TRUE(sys.runner().callsOf("/bin/ps").empty());

  // Freezing switched off still continues what is recorded.
  d.cfg.FreezeProcesses = false;
  sys.processes().setAlive(77, true);
  d.frozenPIDs = {77};
  EXPECT_EQ(unfreezeTargets(d), 1);
}

TEST_F(FreezeTest, EngagementCountsStoppedProcessesInItsEvent) {
  d.cfg.FreezeProcesses = true;
  d.cfg.WatchedProcesses = std::vector<std::string>{"codex"};
  sys.runner().set("/bin/ps", sys::commandExited(0, kListing));
  sys.processes().setAlive(410, true);
  sys.processes().setAlive(411, true);
  engageLock(d, "x", false);
  EXPECT_TRUE(hasEvent("Заморожено процессов: 2"));
  d.events.clear();
  engageLock(d, "y", false);
  EXPECT_TRUE(d.events.empty());  // nothing new stopped: no event
  releaseLock(d, true);
  EXPECT_TRUE(hasEvent("Защита восстановлена вручную. Разморожено: 2"));
}

}  // namespace
}  // namespace qb::testing

// The Linux process table: /proc parsing, the listing over the seam, and
// the same matching rules as the macOS listing.
#include "daemon/platform/linux/procfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/platform/macos/processes.h"
#include "daemon/platform/match.h"
#include "daemon/sys/fake_system.h"

namespace qb::platform {
namespace {

using ::testing::ElementsAre;

// Fields 3..21 of a stat line, then starttime (22) and a few more.
std::string statLine(const std::string& comm, const std::string& start) {
  return "4321 (" + comm + ") S 1 4321 4321 0 -1 4194560 1234 0 0 0 12 3 0 0 20 0 1 0 " + start +
         " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcStat, StartTimeIsField22CountedAfterTheLastParenthesis) {
  const struct {
    const char* name;
    std::string stat;
    std::optional<std::string> start;
  } cases[] = {
      {"plain", statLine("claude", "987654"), "987654"},
      {"blanks in the name", statLine("Claude Helper", "55"), "55"},
      {"parentheses in the name", statLine("a) S 1 2 3 (b", "77"), "77"},
      {"a name that forges fields", statLine(") R 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 1111", "42"),
       "42"},
      {"no parenthesis", "4321 claude S 1 2 3", std::nullopt},
      {"cut before field 22", "4321 (claude) S 1 4321 4321 0 -1 4194560 1234 0", std::nullopt},
      {"field 22 not a number", statLine("x", "12ab"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStatStartTime(c.stat), c.start);
  }
}

TEST(ProcCmdline, ArgumentsJoinedByBlanksAsPsShowsThem) {
  EXPECT_EQ(commandLineText(std::string("/usr/bin/node\0/opt/claude/cli.js\0--serve\0", 41)),
            "/usr/bin/node /opt/claude/cli.js --serve");
  EXPECT_EQ(commandLineText(std::string("a b\0c", 5)), "a b c");  // no final NUL
  EXPECT_EQ(commandLineText(""), "");
  EXPECT_EQ(executableFromLink("/opt/Claude/claude (deleted)"), "/opt/Claude/claude");
  EXPECT_EQ(executableFromLink("/usr/bin/node"), "/usr/bin/node");
}

class ProcTableTest : public ::testing::Test {
 protected:
  void process(int pid, const std::string& exe, const std::string& cmdline,
               const std::string& start = "100") {
    const std::string dir = "/proc/" + std::to_string(pid);
    sys.files().putFile(dir + "/cmdline", cmdline);
    sys.files().putFile(dir + "/stat", statLine("x", start));
    if (!exe.empty()) {
      sys.files().putFile(dir + "/exe", exe);
      sys.files().setOwner(dir + "/exe", 0, /*symlink=*/true);
    }
  }

  sys::FakeSystem sys;
  ProcProcessTable table{sys};
};

TEST_F(ProcTableTest, ListsProcessesWithExecutableAndCommandLine) {
  process(1, "/usr/lib/systemd/systemd", std::string("/sbin/init\0splash\0", 18));
  process(2, "", "");  // a kernel thread: neither
  process(301, "/opt/Claude/claude (deleted)", std::string("/opt/Claude/claude\0--x\0", 23));
  process(302, "", std::string("node\0/usr/lib/claude/cli.js\0", 28));  // exe unreadable
  sys.files().putFile("/proc/self/cmdline", "not a pid");
  sys.files().putFile("/proc/meminfo", "");

  const auto listed = table.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].pid, 1);
  EXPECT_EQ((*listed)[0].commandLine, "/sbin/init splash");
  EXPECT_EQ((*listed)[1].pid, 301);
  EXPECT_EQ((*listed)[1].executable, "/opt/Claude/claude");
  EXPECT_EQ((*listed)[2].executable, "node");
  EXPECT_EQ((*listed)[2].commandLine, "node /usr/lib/claude/cli.js");
}

TEST_F(ProcTableTest, NoProcIsAFailedListingNotAnEmptyOne) {
  EXPECT_FALSE(table.list());
}

TEST_F(ProcTableTest, StartTimeAndSignals) {
  process(301, "/opt/Claude/claude", "claude", "4242");
  EXPECT_EQ(table.startTime(301), "4242");
  EXPECT_EQ(table.startTime(999), "");
  EXPECT_EQ(table.startTime(0), "");
  sys.processes().setAlive(301, true);
  EXPECT_TRUE(table.stop(301));
  EXPECT_TRUE(table.resume(301));
  EXPECT_THAT(sys.processes().signals(), ElementsAre(sys::SentSignal{301, sys::Signal::Stop},
                                                     sys::SentSignal{301, sys::Signal::Continue}));
}

// A listing on Linux matches exactly where the same processes listed by ps
// on a Mac match.
TEST(ProcessMatching, TheSameRulesOnBothListings) {
  const std::vector<ProcessEntry> processes = {
      {1, "/sbin/init", "/sbin/init"},
      {100, "/opt/Claude/claude", "/opt/Claude/claude --type=renderer"},
      {101, "/usr/bin/node", "node /home/me/.npm/bin/claude --serve"},
      {102, "/usr/bin/python3", "python3 -m http.server"},
      {103, "/usr/bin/clash-verge", "clash-verge --claude"},
      {104, "/usr/bin/CODEX", "CODEX"},
      {105, "/usr/lib/quellbrand/quellbrandd", "quellbrandd --claude"},
      {4242, "/usr/bin/claude", "claude"},
      {106, "/usr/bin/bash", "bash -c sleep 1; claude "},
  };
  const std::vector<std::string> watched = {"claude", "codex", " "};
  std::string ps;
  for (const auto& p : processes)
    ps += "  " + std::to_string(p.pid) + " " + p.executable + " " + p.commandLine + "\n";
  const std::vector<int> onLinux = matchTargets(processes, watched, 4242);
  EXPECT_THAT(onLinux, ElementsAre(100, 101, 104));
  EXPECT_EQ(parseTargetPIDs(ps, watched, 4242), onLinux);
}

}  // namespace
}  // namespace qb::platform

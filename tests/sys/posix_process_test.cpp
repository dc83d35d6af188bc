// Child processes, signals and clocks of the real system.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/posix_system.h"
#include "tests/sys/temp_root.h"

// POSIX leaves this declaration to the program. spawnSleeper() passes it on so that the child gets
// our environment.
extern char** environ;

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempRoot;

// True when this process has no child left, reaped or not.
bool noChildrenLeft() {
  // waitpid() returns 0 while a child still runs and a pid if one had ended unreaped. Only -1 with
  // ECHILD means that there is none, and errno is cleared so that an old value cannot pass for it.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The state letter of a process ('S', 'T', 'Z', ...), or '\0' when gone.
char processState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  // The program name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is searched for. In "4242 (sleep) S 1" it is at 11, and the state follows two places on, at
  // 13.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// Polls `condition` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds deadline = 5s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return condition();
}

// getline() drops the line ends, so a final newline adds no empty entry: "0\n1\n" gives "0" and
// "1", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PosixRunnerTest : public ::testing::Test {
 protected:
  // Runs after each test of this fixture and of those derived from it. A test that spawns a
  // process itself must therefore reap it before it ends.
  void TearDown() override { EXPECT_TRUE(noChildrenLeft()) << "a child was left unreaped"; }

  // With an empty root, program paths are those of the real system, such as /bin/true.
  PosixSystem sys{"", builtinSettings()};
  CommandRunner& runner = sys.runner();
};

// ------------------------------------------------------- exit statuses

struct ExitCase {
  const char* name;
  std::string path;
  std::vector<std::string> args;
  // False when the program could not be executed at all. It is needed beside `exitStatus`, which
  // is -1 both then and after death by a signal.
  bool started;
  int exitStatus;
  bool succeeded;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixRunnerExitTest : public PosixRunnerTest,
                            public ::testing::WithParamInterface<ExitCase> {};

// The last three cases fail at the moment of execution: no such file, no execute permission, a
// directory. The runner has to report that as not started and not as a program that ended with
// some status.
TEST_P(PosixRunnerExitTest, ReportsHowTheProgramEnded) {
  const ExitCase& c = GetParam();
  const CommandResult r = runner.run(c.path, c.args, std::nullopt, 5s);
  EXPECT_EQ(r.started, c.started);
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(r.succeeded(), c.succeeded);
  EXPECT_FALSE(r.timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixRunnerExitTest,
    ::testing::Values(ExitCase{"Success", "/bin/true", {}, true, 0, true},
                      ExitCase{"Failure", "/bin/false", {}, true, 1, false},
                      ExitCase{"StatusThree", "/bin/sh", {"-c", "exit 3"}, true, 3, false},
                      ExitCase{"KilledBySignal", "/bin/sh", {"-c", "kill -9 $$"}, true, -1, false},
                      ExitCase{"Missing", "/nonexistent/tool", {}, false, -1, false},
                      ExitCase{"NotExecutable", "/etc/passwd", {}, false, -1, false},
                      ExitCase{"Directory", "/tmp", {}, false, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixRunnerTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // A shell would change each of these: expand the variable, split at the double space, replace
  // the star by file names and strip the quotes.
  const CommandResult r = runner.run("/bin/echo", {"$HOME", "a  b", "*", "'q'"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "$HOME a  b * 'q'\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PosixRunnerTest, StandardErrorIsKeptApart) {
  const CommandResult r = runner.run("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitStatus, 2);
}

// ------------------------------------------------------ standard input

struct InputCase {
  const char* name;
  // No value means that the caller gave no input, which differs from an empty string. In both
  // cases the tool must find the end of its input at once.
  std::optional<std::string> input;
  std::string expectedOut;
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixRunnerInputTest : public PosixRunnerTest,
                             public ::testing::WithParamInterface<InputCase> {};

TEST_P(PosixRunnerInputTest, CatEchoesItsInput) {
  const CommandResult r = runner.run("/bin/cat", {}, GetParam().input, 10s);
  // cat ends only at the end of its input, so success shows that the runner closed the pipe after
  // writing.
  EXPECT_TRUE(r.succeeded()) << "an input that is never closed would time out";
  EXPECT_EQ(r.out, GetParam().expectedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixRunnerInputTest,
                         ::testing::Values(InputCase{"NoInputIsEmpty", std::nullopt, ""},
                                           InputCase{"EmptyInput", std::string(), ""},
                                           InputCase{"Lines", "table <f>\nblock drop quick\n",
                                                     "table <f>\nblock drop quick\n"},
                                           // Far beyond a pipe's buffer: input and output must flow
                                           // at the same time.
                                           InputCase{"ThreeMegabytes", std::string(3 << 20, 'x'),
                                                     std::string(3 << 20, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixRunnerTest, AToolThatIgnoresItsInputDoesNotHurtUs) {
  // The tool is gone before its input is written: EPIPE, never SIGPIPE.
  const CommandResult r = runner.run("/bin/true", {}, std::string(1 << 20, 'x'));
  // 1 MiB does not fit into a pipe's buffer, so the input cannot all be delivered to a tool that
  // never reads. The runner has to drop the rest and still report the tool's own success.
  EXPECT_TRUE(r.succeeded());
}

TEST_F(PosixRunnerTest, LargeOutputOnBothStreamsIsReadInFull) {
  // Standard error fills first: a reader that drained standard output alone
  // would wait forever.
  const CommandResult r = runner.run(
      "/bin/sh",
      {"-c", "head -c 1500000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"},
      std::nullopt, 20s);
  ASSERT_TRUE(r.succeeded());
  // The two lengths and letters differ, so a mix-up of the streams would show as well as missing
  // bytes.
  EXPECT_EQ(r.out, std::string(2000000, 'o'));
  EXPECT_EQ(r.err, std::string(1500000, 'e'));
}

// --------------------------------------------------------- time limits

TEST_F(PosixRunnerTest, AHungToolIsKilledAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = runner.run("/bin/sleep", {"30"}, std::nullopt, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  // The tool died by a signal, so there is no exit status to report; `timedOut` gives the reason.
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_FALSE(r.succeeded());
  // Far above the limit of 300 ms and far below the 30 s that the tool would sleep.
  EXPECT_LT(took, 10s) << "the limit was not enforced";
}

TEST_F(PosixRunnerTest, ALimitAlsoEndsWhatTheToolStarted) {
  // The shell prints the pid of its background sleep and then waits, so it is still there when the
  // limit strikes. What it wrote before that must be in the result, or the pid could not be read.
  const CommandResult r =
      runner.run("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, std::nullopt, 500ms);
  ASSERT_TRUE(r.timedOut);
  const int grandchild = std::atoi(r.out.c_str());
  // atoi() gives 0 for text without a number, and 0 is no process to look up.
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(eventually([&] {
    const char state = processState(grandchild);
    // A zombie counts as ended. Once its shell is dead the sleep is no longer ours to reap, and
    // whoever inherits it may take a while.
    return state == '\0' || state == 'Z';
  })) << "sleep "
      << grandchild << " survived the limit";
}

TEST_F(PosixRunnerTest, AToolThatClosesItsOutputStillHasItsLimit) {
  // Closing both streams gives the runner an end of file on each although the tool still runs. The
  // end of the output must not lead into a wait without a limit.
  const CommandResult r =
      runner.run("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, std::nullopt, 300ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
}

TEST_F(PosixRunnerTest, ADescendantHoldingTheOutputDoesNotDelayTheResult) {
  // The shell exits at once, but its background sleep inherits the output pipe and keeps it open
  // for 30 s. A runner that read to the end of file would reach its limit of 20 s.
  const CommandResult r = runner.run("/bin/sh", {"-c", "sleep 30 & echo $!"}, std::nullopt, 20s);
  const int grandchild = std::atoi(r.out.c_str());
  // Done before the checks, so that no sleeper stays behind. The guard matters: kill() with 0
  // would signal our own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(r.timedOut) << "waited for the descendant instead of the tool";
  EXPECT_TRUE(r.succeeded());
}

// ---------------------------------------------- what the child inherits

TEST_F(PosixRunnerTest, ToolsRunConcurrentlyFromSeveralThreads) {
  // An input pipe leaked into a sibling child would keep that input open and
  // the first cat waiting to its limit.
  constexpr int kThreads = 4;
  // Sized in advance, so each thread writes to its own element and no lock is needed; the results
  // are read only after all threads have been joined.
  std::vector<CommandResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread sends a letter of its own, 'a' to 'd', so output that went to the wrong caller
      // would be noticed.
      results[i] = runner.run("/bin/cat", {}, std::string(300000, static_cast<char>('a' + i)), 20s);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].succeeded()) << i;
    EXPECT_EQ(results[i].out, std::string(300000, static_cast<char>('a' + i))) << i;
  }
}

TEST_F(PosixRunnerTest, AToolSeesOnlyItsThreeStandardStreams) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(stray, 0);
  const CommandResult r = runner.run("/bin/ls", {"/proc/self/fd"});
  ::close(stray);
  // In /proc/self the name "self" stands for the process that looks, so ls lists its own
  // descriptors and not those of the test.
  ASSERT_TRUE(r.succeeded()) << r.err;
  // 3 is the directory that ls itself opened to list.
  EXPECT_THAT(lines(r.out), ElementsAre("0", "1", "2", "3"));
}

TEST_F(PosixRunnerTest, AToolGetsAnEmptySignalMaskAndDefaultDispositions) {
  // The service blocks the termination signals in every thread and ignores
  // SIGPIPE; neither may carry over into the tools it runs.
  sigset_t block, old;
  // A child starts with the mask of the thread that creates it, so blocking here puts the runner
  // to the test. The old mask is restored right after the run, before a failing ASSERT could leave
  // the test.
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // grep reads its own status file, so the lines describe the tool just as the runner started it.
  const CommandResult r = runner.run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(r.succeeded()) << r.err;
  const auto status = lines(r.out);
  ASSERT_EQ(status.size(), 2u) << r.out;
  const auto mask = [](const std::string& line) {
    // The value follows a tab and is a hexadecimal bit mask in which signal n has bit n - 1. If
    // SIGTERM (15) and SIGINT (2) had been passed on, it would read 4002.
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  };
  EXPECT_EQ(mask(status[0]), 0u) << status[0];
  // Only the bit of SIGPIPE is checked, number 13 and so mask 0x1000; other signals may already be
  // ignored by whatever started the tests.
  EXPECT_EQ(mask(status[1]) & (1ull << (SIGPIPE - 1)), 0u) << status[1];
}

TEST(PosixRunnerRootTest, TheProgramPathIsResolvedUnderTheRoot) {
  TempRoot root;
  std::filesystem::create_directories(root.host("/sbin"));
  // Only the link lies under the root; it points at the real echo, which then shows the arguments
  // it was given.
  std::filesystem::create_symlink("/bin/echo", root.host("/sbin/route"));
  PosixSystem sys(root.path(), builtinSettings());

  const CommandResult r = sys.runner().run("/sbin/route", {"get", "/default"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "get /default\n") << "arguments are not resolved";
  // /bin/echo exists on the machine but not below the root, so a runner that fell back to the real
  // path would start it.
  EXPECT_FALSE(sys.runner().run("/bin/echo", {"x"}).started) << "not under the root";
}

// ------------------------------------------------------------- signals

pid_t spawnSleeper() {
  // Starts a child that outlasts the test unless it is signalled, and returns -1 if that fails.
  // The runner under test is not involved, so the caller has to end and reap the child itself.
  pid_t pid = -1;
  // posix_spawn() takes an argv of non-const pointers, hence arrays and not string literals.
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  if (::posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST_F(PosixRunnerTest, StopAndContinueReachAnotherProcess) {
  ProcessControl& processes = sys.processes();
  const pid_t pid = spawnSleeper();
  // This must stop the test on failure: passed to kill(), a pid of -1 would address every process
  // we may signal.
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(processes.sendSignal(pid, Signal::Stop));
  // Delivery is not instantaneous, so the state is polled. 'T' is stopped, and 'S' further down is
  // a sleeper that waits again.
  EXPECT_TRUE(eventually([&] { return processState(pid) == 'T'; }));
  EXPECT_TRUE(processes.sendSignal(pid, Signal::Continue));
  EXPECT_TRUE(eventually([&] { return processState(pid) == 'S'; }));

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct EndingCase {
  const char* name;
  Signal sig;
  int native;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixEndingSignalTest : public PosixRunnerTest,
                              public ::testing::WithParamInterface<EndingCase> {};

TEST_P(PosixEndingSignalTest, EndsTheProcessWithTheNativeSignal) {
  const pid_t pid = spawnSleeper();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(sys.processes().sendSignal(pid, GetParam().sig));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // sleep does not catch these signals, so the wait status names the one that arrived. Had none
  // been delivered, the child would exit normally after 30 s and fail here.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), GetParam().native);
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixEndingSignalTest,
                         ::testing::Values(EndingCase{"Terminate", Signal::Terminate, SIGTERM},
                                           EndingCase{"Kill", Signal::Kill, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixRunnerTest, SignalsToNoProcessAreNotDelivered) {
  ProcessControl& processes = sys.processes();
  // 0 and -1 would address our process group and every process we may
  // signal: they must be refused, not passed to kill().
  EXPECT_FALSE(processes.sendSignal(0, Signal::Continue));
  // Continue does nothing to a process that is already running, so even a call that wrongly got
  // through would not disturb the machine.
  EXPECT_FALSE(processes.sendSignal(-1, Signal::Continue));
  int pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  // The kernel hands out no pid above this maximum, so no process can have the number.
  EXPECT_FALSE(processes.sendSignal(pidMax + 1, Signal::Continue));
}

TEST_F(PosixRunnerTest, SelfPidIsThisProcess) {
  EXPECT_EQ(sys.processes().selfPid(), ::getpid());
}

class PosixTerminationTest : public ::testing::TestWithParam<int> {};

TEST_P(PosixTerminationTest, ABlockedTerminationSignalIsTakenBySigwait) {
  PosixSystem sys("", builtinSettings());
  // Tells the test that the mask is set. A signal sent earlier would take its default action and
  // end the whole test program; one sent between blocking and waiting stays pending and is not
  // lost.
  std::atomic<bool> blocked{false};
  // Written by the waiting thread and read only after join(), so it needs no lock.
  std::optional<Signal> got;
  std::thread waiter([&] {
    sys.processes().blockServiceSignals();
    blocked = true;
    got = sys.processes().waitServiceSignal();
  });
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  // Directed at the waiting thread: this thread does not block the signal.
  ::pthread_kill(waiter.native_handle(), GetParam());
  waiter.join();
  // SIGTERM and SIGINT are both reported as Terminate, so the service need not tell them apart.
  EXPECT_EQ(got, Signal::Terminate);
}

INSTANTIATE_TEST_SUITE_P(Signals, PosixTerminationTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST(PosixExitTest, ExitProcessFlushesBufferedOutputAndUsesTheStatus) {
  // In this style the child runs the test program afresh and does not merely continue from a fork,
  // so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With full buffering the short text stays in the 4096 bytes until something flushes it, so it
  // appears only if exitProcess() flushes stdio before it ends. The buffer is static because it
  // must still exist at that moment.
  EXPECT_EXIT(
      {
        PosixSystem sys("", builtinSettings());
        static char buffer[4096];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("last words before the exit", stderr);
        sys.processes().exitProcess(7);
      },
      ::testing::ExitedWithCode(7), "last words before the exit");
}

// -------------------------------------------------------------- clocks

TEST(PosixClockTest, WallClockIsUnixTimeWithFraction) {
  PosixSystem sys("", builtinSettings());
  // time() gives whole seconds, rounded down, so the finer clock read afterwards cannot be below
  // it.
  const double before = static_cast<double>(std::time(nullptr));
  const double wall = sys.clock().wallSeconds();
  EXPECT_GE(wall, before);
  // The rounding accounts for up to one second, and the other is room for a slow machine.
  EXPECT_LT(wall, before + 2);
}

TEST(PosixClockTest, SleepingAdvancesTheMonotonicClock) {
  PosixSystem sys("", builtinSettings());
  Clock& clock = sys.clock();
  const auto before = clock.monotonic();
  clock.sleepFor(20ms);
  // Only a lower bound is checked, as a busy machine may sleep for longer.
  EXPECT_GE(clock.monotonic() - before, 20ms);
}

TEST(PosixClockTest, LocalTimeUsesTheMachinesTimeZone) {
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv(), which may invalidate the pointer. No value means that TZ was unset and
  // has to be unset again at the end.
  const std::optional<std::string> saved = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no daylight saving
  {
    // Created only after TZ has changed, so the new zone applies whether it is read at
    // construction or at each call.
    PosixSystem sys("", builtinSettings());
    // 05:20 UTC becomes 08:20 here, and the fraction of 0.75 s is dropped and not rounded up. The
    // checks also show that the year is written in full and months count from 1, unlike in struct
    // tm.
    const LocalTime t = sys.clock().localTime(1765862400.75);  // 2025-12-16 05:20:00 UTC
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 16);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 20);
    EXPECT_EQ(t.second, 0);
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow, and
  // tzset() makes the C library take it over.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(PosixConsoleTest, ConsoleWritesReachTheStandardStreams) {
  PosixSystem sys("", builtinSettings());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The texts differ, so the checks below also show that neither ends up on the other stream and
  // that nothing is added to them.
  sys.console().out("2025/12/16 05:20:00 to stdout\n");
  sys.console().err("to stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2025/12/16 05:20:00 to stdout\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
}  // namespace qb::sys

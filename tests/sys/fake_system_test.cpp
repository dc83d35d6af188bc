// The in-memory system that the service's unit tests stand on: where it
// could itself be wrong (calendar, pattern matching, recording, scripting).
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/fake_system.h"

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// -------------------------------------------------------------- clock

struct CalendarCase {
  const char* name;
  double unixSeconds;
  LocalTime expected;
};

void PrintTo(const CalendarCase& c, std::ostream* os) {
  *os << c.name;
}

class FakeClockCalendarTest : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(FakeClockCalendarTest, DecomposesInUtc) {
  FakeClock clock;
  const LocalTime t = clock.localTime(GetParam().unixSeconds);
  const LocalTime& e = GetParam().expected;
  EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second),
            std::tie(e.year, e.month, e.day, e.hour, e.minute, e.second));
}

INSTANTIATE_TEST_SUITE_P(
    Dates, FakeClockCalendarTest,
    ::testing::Values(CalendarCase{"Epoch", 0, {1970, 1, 1, 0, 0, 0}},
                      CalendarCase{"StartOfTheFakeClock", 1765862400.75, {2025, 12, 16, 5, 20, 0}},
                      CalendarCase{"LeapDayOfACenturyLeapYear", 951782400, {2000, 2, 29, 0, 0, 0}},
                      CalendarCase{"DayAfterIt", 951868800, {2000, 3, 1, 0, 0, 0}},
                      CalendarCase{"LeapDay2024", 1709208000, {2024, 2, 29, 12, 0, 0}},
                      CalendarCase{"LastSecondOfAYear", 1735689599.999, {2024, 12, 31, 23, 59, 59}},
                      CalendarCase{"BeforeTheEpoch", -0.5, {1969, 12, 31, 23, 59, 59}},
                      CalendarCase{"CenturyWithoutLeapDay", 4107542400, {2100, 3, 1, 0, 0, 0}},
                      CalendarCase{"Year9999", 253402300799, {9999, 12, 31, 23, 59, 59}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeClockTest, StartsAtKnownReadingsAndMovesBothClocksTogether) {
  FakeClock clock;
  EXPECT_EQ(clock.wallSeconds(), 1765862400.0);
  EXPECT_EQ(clock.monotonic(), 1000s);

  clock.advance(1500ms);
  EXPECT_EQ(clock.wallSeconds(), 1765862401.5);
  EXPECT_EQ(clock.monotonic(), 1001500ms);

  std::vector<std::chrono::nanoseconds> hooked;
  clock.setSleepHook([&](std::chrono::nanoseconds d) {
    hooked.push_back(d);
    EXPECT_EQ(clock.monotonic(), 1002s) << "the hook sees the clock already moved";
  });
  clock.sleepFor(500ms);
  EXPECT_EQ(clock.wallSeconds(), 1765862402.0);
  EXPECT_THAT(hooked, ElementsAre(500ms));
  EXPECT_EQ(clock.slept(), 500ms);

  clock.setWallSeconds(1700000000.5);  // a step of the wall clock alone
  EXPECT_EQ(clock.wallSeconds(), 1700000000.5);
  EXPECT_EQ(clock.monotonic(), 1002s);

  // Nanoseconds / 1e9, like the real clock: a quarter second is not exact.
  FakeClock fresh;
  fresh.advance(250ms);
  EXPECT_EQ(fresh.wallSeconds(), 1765862400.2499998);
}

// -------------------------------------------------------------- files

struct GlobCase {
  const char* name;
  std::string pattern;
  std::vector<std::string> matches;
};

void PrintTo(const GlobCase& c, std::ostream* os) {
  *os << c.name;
}

class FakeGlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(FakeGlobTest, MatchesWithinOneComponent) {
  FakeFileSystem files;
  for (const char* path :
       {"/tmp/a-mihomo.sock", "/tmp/.b-mihomo.sock", "/tmp/mihomo.log", "/tmp/sub/c-mihomo.sock",
        "/var/run/clash-verge-service/users/501/verge-mihomo.sock",
        "/var/run/clash-verge-service/users/0/verge-mihomo.sock",
        "/var/run/clash-verge-service/users/501/extra/verge-mihomo.sock"}) {
    files.putFile(path, "");
  }
  EXPECT_EQ(files.glob(GetParam().pattern), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FakeGlobTest,
    ::testing::Values(
        GlobCase{
            "StarInTheMiddle", "/tmp/*mihomo*.sock", {"/tmp/.b-mihomo.sock", "/tmp/a-mihomo.sock"}},
        GlobCase{"StarAsAWholeComponent",
                 "/var/run/clash-verge-service/users/*/verge-mihomo.sock",
                 {"/var/run/clash-verge-service/users/0/verge-mihomo.sock",
                  "/var/run/clash-verge-service/users/501/verge-mihomo.sock"}},
        GlobCase{"StarMatchesEmpty", "/tmp/a-mihomo*.sock", {"/tmp/a-mihomo.sock"}},
        GlobCase{"BacktracksOverRepeats", "/tmp/*o*o.log", {"/tmp/mihomo.log"}},
        GlobCase{"QuestionMarkIsOneCharacter", "/tmp/?-mihomo.sock", {"/tmp/a-mihomo.sock"}},
        GlobCase{"DirectoriesMatchToo", "/tmp/s*", {"/tmp/sub"}},
        GlobCase{"LiteralPath", "/tmp/mihomo.log", {"/tmp/mihomo.log"}},
        GlobCase{"NoMatch", "/tmp/*.pid", {}}, GlobCase{"NeverAcrossASlash", "/tmp*sock", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeFileSystemTest, BehavesLikeADiskForTheServicesOwnOperations) {
  FakeFileSystem files;
  EXPECT_FALSE(files.writeFile("/var/run/ai-quellbrand/status.json", "{}", 0644))
      << "its directory does not exist yet";
  ASSERT_TRUE(files.makeDirs("/var/run/ai-quellbrand", 0755));
  EXPECT_EQ(files.mode("/var/run"), 0755u);
  ASSERT_TRUE(writeFileAtomic(files, "/var/run/ai-quellbrand/status.json", "{}", 0644));
  EXPECT_EQ(files.filePaths(), std::vector<std::string>{"/var/run/ai-quellbrand/status.json"});

  const ReadResult missing = files.readFile("/etc/none");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "no such file or directory");

  EXPECT_FALSE(files.remove("/var/run/ai-quellbrand")) << "not empty";
  EXPECT_TRUE(files.removeAll("/var/run"));
  EXPECT_FALSE(files.exists("/var/run/ai-quellbrand/status.json"));
  EXPECT_FALSE(files.exists("/var/run"));
  EXPECT_TRUE(files.exists("/var"));
}

TEST(FakeFileSystemTest, RecordsWhatWouldSurviveAPowerLoss) {
  FakeFileSystem files;
  files.putFile("/etc/qb/config.json", "old", 0600);
  ASSERT_TRUE(writeFileAtomic(files, "/etc/qb/config.json", "cached", 0644));
  EXPECT_FALSE(files.file("/etc/qb/config.json")->dataSynced);
  EXPECT_FALSE(files.file("/etc/qb/config.json")->nameSynced);

  ASSERT_TRUE(writeFileAtomic(files, "/etc/qb/config.json", "synced", 0644, Durability::Synced));
  EXPECT_TRUE(files.file("/etc/qb/config.json")->dataSynced);
  EXPECT_TRUE(files.file("/etc/qb/config.json")->nameSynced);

  // A plain rewrite in place is back in the cache; a rename needs a new
  // directory sync.
  ASSERT_TRUE(files.writeFile("/etc/qb/config.json", "again", 0644));
  EXPECT_FALSE(files.file("/etc/qb/config.json")->dataSynced);
  EXPECT_TRUE(files.file("/etc/qb/config.json")->nameSynced);
  ASSERT_TRUE(files.writeFileSynced("/etc/qb/other", "x", 0600));
  ASSERT_TRUE(files.rename("/etc/qb/other", "/etc/qb/moved"));
  EXPECT_TRUE(files.file("/etc/qb/moved")->dataSynced);
  EXPECT_FALSE(files.file("/etc/qb/moved")->nameSynced);
  EXPECT_FALSE(files.syncDirectory("/etc/none"));
}

TEST(FakeFileSystemTest, FailedRenamesLeaveTheTmpFileBeside) {
  FakeFileSystem files;
  files.putFile("/etc/qb/config.json", "old", 0600);
  files.failRenames(true);

  EXPECT_FALSE(writeFileAtomic(files, "/etc/qb/config.json", "new", 0644));

  EXPECT_EQ(files.file("/etc/qb/config.json")->data, "old");
  ASSERT_TRUE(files.file("/etc/qb/config.json.tmp"));
  EXPECT_EQ(files.file("/etc/qb/config.json.tmp")->data, "new");
}

TEST(FakeFileSystemTest, ADirectoryIsRenamedWithEverythingUnderIt) {
  FakeFileSystem files;
  files.putFile("/Applications/A.app.new/Contents/Info.plist", "new");
  files.putFile("/Applications/A.app/Contents/Info.plist", "old");
  // Not over a name in use, not into itself.
  EXPECT_FALSE(files.rename("/Applications/A.app.new", "/Applications/A.app"));
  EXPECT_FALSE(files.rename("/Applications/A.app", "/Applications/A.app/Contents/x"));

  ASSERT_TRUE(files.rename("/Applications/A.app", "/Applications/A.app.old"));
  ASSERT_TRUE(files.rename("/Applications/A.app.new", "/Applications/A.app"));
  EXPECT_EQ(files.file("/Applications/A.app/Contents/Info.plist")->data, "new");
  EXPECT_EQ(files.file("/Applications/A.app.old/Contents/Info.plist")->data, "old");
  EXPECT_TRUE(files.isDirectory("/Applications/A.app/Contents"));
  EXPECT_FALSE(files.exists("/Applications/A.app.new"));

  // Into a failing prefix, nothing moves.
  files.failWritesUnder("/Applications/B");
  EXPECT_FALSE(files.rename("/Applications/A.app", "/Applications/B.app"));
  EXPECT_TRUE(files.exists("/Applications/A.app/Contents/Info.plist"));
}

TEST(FakeFileSystemTest, ArchiveListingsFollowTheFilesContents) {
  FakeFileSystem files;
  files.putFile("/tmp/a.zip", "PK-a");
  files.putFile("/tmp/b.zip", "PK-b");
  files.scriptArchive("PK-a", std::vector<ArchiveEntry>{{"x/", ArchiveEntry::Type::Directory}});
  ASSERT_TRUE(files.listArchive("/tmp/a.zip"));
  EXPECT_EQ(files.listArchive("/tmp/a.zip")->at(0).name, "x/");
  EXPECT_FALSE(files.listArchive("/tmp/b.zip"));
  EXPECT_FALSE(files.listArchive("/tmp/none.zip"));
}

TEST(FakeFileSystemTest, FailingWritesReachEveryWayOfWriting) {
  FakeFileSystem files;
  ASSERT_TRUE(files.makeDirs("/var/log", 0755));
  auto log = files.openAppend("/var/log/ai-quellbrand.log", 0644);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->append("one\n"));

  files.failWritesUnder("/var/log");

  EXPECT_FALSE(log->append("two\n"));
  EXPECT_EQ(files.openAppend("/var/log/other.log", 0644), nullptr);
  EXPECT_FALSE(files.writeFile("/var/log/x", "x", 0644));
  EXPECT_FALSE(files.makeDirs("/var/log/sub", 0755));
  EXPECT_TRUE(files.writeFile("/var/x", "x", 0644)) << "outside the prefix";
  EXPECT_EQ(files.file("/var/log/ai-quellbrand.log")->data, "one\n");

  files.stopFailingWrites();
  EXPECT_TRUE(log->append("three\n"));
  EXPECT_EQ(files.file("/var/log/ai-quellbrand.log")->data, "one\nthree\n");
}

TEST(FakeFileSystemTest, TempDirsAreNewAndFollowFailingWrites) {
  FakeFileSystem files;
  const std::string first = files.makeTempDir("qb-upd-");
  const std::string second = files.makeTempDir("qb-upd-");
  EXPECT_THAT(first, ::testing::StartsWith("/tmp/qb-upd-"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(files.isDirectory(first));
  EXPECT_EQ(files.mode(first), 0700u);
  EXPECT_TRUE(files.writeFile(first + "/app.zip", "zip", 0644)) << "usable at once";

  files.failWritesUnder("/tmp");
  EXPECT_EQ(files.makeTempDir("qb-upd-"), "");
}

// ---------------------------------------------------- child processes

TEST(FakeCommandRunnerTest, RecordsEveryRunAndRefusesUnscriptedOnes) {
  FakeCommandRunner runner;
  runner.set("/sbin/route", commandExited(0, "gateway: 192.168.1.1\n"));
  std::vector<std::string> fedRules;
  runner.on("/sbin/pfctl", [&](const auto& args, const std::optional<std::string>& input) {
    if (input) fedRules.push_back(*input);
    return commandExited(args.size() == 1 && args[0] == "-E" ? 0 : 1, "", "Token : 12345\n");
  });

  EXPECT_EQ(runner.run("/sbin/route", {"-n", "get", "default"}).out, "gateway: 192.168.1.1\n");
  EXPECT_TRUE(runner.run("/sbin/pfctl", {"-E"}).succeeded());
  EXPECT_FALSE(runner.run("/sbin/pfctl", {"-a", "x", "-f", "-"}, "block all\n", 3s).succeeded());
  const CommandResult unknown = runner.run("/bin/ps", {"-axo", "pid,comm"});
  EXPECT_FALSE(unknown.started);

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].path, "/sbin/pfctl");
  EXPECT_THAT(calls[2].args, ElementsAre("-a", "x", "-f", "-"));
  EXPECT_EQ(calls[2].input, "block all\n");
  EXPECT_EQ(calls[2].limit, 3s);
  EXPECT_EQ(calls[0].input, std::nullopt);
  EXPECT_THAT(fedRules, ElementsAre("block all\n"));
  const auto unexpected = runner.unexpected();
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].path, "/bin/ps");
  EXPECT_EQ(runner.callsOf("/sbin/pfctl").size(), 2u);
}

// -------------------------------------------- signals and processes

TEST(FakeProcessControlTest, OnlyLiveProcessesTakeSignals) {
  FakeProcessControl processes;
  processes.setAlive(501, true);

  EXPECT_TRUE(processes.sendSignal(501, Signal::Stop));
  EXPECT_TRUE(processes.isStopped(501));
  EXPECT_FALSE(processes.sendSignal(502, Signal::Stop));
  EXPECT_TRUE(processes.sendSignal(501, Signal::Continue));
  EXPECT_FALSE(processes.isStopped(501));
  EXPECT_TRUE(processes.sendSignal(501, Signal::Kill));
  EXPECT_FALSE(processes.isAlive(501));
  EXPECT_FALSE(processes.sendSignal(501, Signal::Continue)) << "gone after a kill";

  EXPECT_THAT(processes.signals(),
              ElementsAre(SentSignal{501, Signal::Stop}, SentSignal{502, Signal::Stop},
                          SentSignal{501, Signal::Continue}, SentSignal{501, Signal::Kill},
                          SentSignal{501, Signal::Continue}));
}

TEST(FakeProcessControlTest, WaitingForTerminationBlocksUntilRaised) {
  FakeProcessControl processes;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(processes.waitServiceSignal(), Signal::Terminate);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  processes.raise(Signal::Terminate);
  waiter.join();
  EXPECT_TRUE(returned.load());

  processes.exitProcess(0);
  processes.exitProcess(1);
  EXPECT_EQ(processes.exited(), 0) << "the first exit ends the process";
}

// --------------------------------------------------------------- HTTP

HttpRequest request(std::string url, std::string saveTo = "") {
  HttpRequest req;
  req.url = std::move(url);
  req.saveTo = std::move(saveTo);
  return req;
}

TEST(FakeHttpClientTest, ExactScriptsBeatPrefixesAndTheLongestPrefixWins) {
  FakeFileSystem files;
  FakeHttpClient http(files);
  http.set("https://ai.test/cdn-cgi/trace", httpAnswer(200, "ip=203.0.113.7\n"));
  http.onPrefix("http://ipinfo.test/", [](const HttpRequest&) { return httpAnswer(500, "short"); });
  http.onPrefix("http://ipinfo.test/json/", [](const HttpRequest& req) {
    return httpAnswer(200, "{\"url\":\"" + req.url + "\"}");
  });

  EXPECT_EQ(http.send(request("https://ai.test/cdn-cgi/trace")).body, "ip=203.0.113.7\n");
  EXPECT_EQ(http.send(request("http://ipinfo.test/json/1.2.3.4?fields=isp,hosting")).body,
            "{\"url\":\"http://ipinfo.test/json/1.2.3.4?fields=isp,hosting\"}");
  EXPECT_EQ(http.send(request("http://ipinfo.test/other")).status, 500);
  const HttpResponse unknown = http.send(request("https://echo1.test/"));
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.error, "connection refused");
  EXPECT_FALSE(unknown.answered());

  EXPECT_THAT(http.urls(), ElementsAre("https://ai.test/cdn-cgi/trace",
                                       "http://ipinfo.test/json/1.2.3.4?fields=isp,hosting",
                                       "http://ipinfo.test/other", "https://echo1.test/"));
}

TEST(FakeHttpClientTest, SaveToPutsTheBodyIntoTheFakeFileSystem) {
  FakeSystem sys;
  sys.http().set("https://updates.test/app.zip?v=1.5.0", httpAnswer(200, "PK\x03\x04zip"));
  ASSERT_TRUE(sys.files().makeDirs("/tmp/qb-upd-1", 0700));

  const HttpResponse r =
      sys.http().send(request("https://updates.test/app.zip?v=1.5.0", "/tmp/qb-upd-1/app.zip"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(sys.files().file("/tmp/qb-upd-1/app.zip")->data, "PK\x03\x04zip");

  const HttpResponse noDir =
      sys.http().send(request("https://updates.test/app.zip?v=1.5.0", "/tmp/gone/app.zip"));
  EXPECT_EQ(noDir.status, 0);
  EXPECT_NE(noDir.error, "");
}

}  // namespace
}  // namespace qb::sys

// The quellbrand command-line tool against the real service in the
// simulated Mac.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/history.h"
#include "cli/summary.h"
#include "sim/world/service_process.h"
#include "sim/world/world.h"
#include "tests/control/client_run.h"

namespace qb::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built command-line program as a child process against a service in a simulated world
// and checks its exit status, standard output and standard error; later tests call the status and
// history formatters directly with made-up input. CliTest::start() must have brought the service
// up before a command that needs it. cli() then adds the world's root to the arguments and hands
// them here, while tests of the argument parsing come here directly. Runs in one world share two
// output files that each run truncates, so they must follow one another.
ClientRun runCli(const World& world, std::vector<std::string> args) {
  return runAs(0, world, QB_CLI_BINARY, std::move(args));
}

class CliTest : public ::testing::Test {
 protected:
  // `adjust` runs after the short poll interval is set, so it may change that, but before the
  // stability time, which stays 1 s whatever `adjust` wrote. A failed ASSERT leaves only this
  // function; the test body goes on.
  void start(const std::function<void(nlohmann::json&)>& adjust = {}) {
    auto config = world.defaultConfig();
    config["poll_interval_sec"] = 0.1;
    if (adjust) adjust(config);
    config["recovery_stability_sec"] = 1;
    ASSERT_TRUE(world.writeConfig(config));
    // Started only once the configuration is on disk, then waited for until its status holds a
    // state, so the first command of a test does not race the start-up.
    service.emplace(world);
    ASSERT_TRUE(
        service->waitForStatus([](const nlohmann::json& s) { return s.contains("state"); }));
  }
  ClientRun cli(std::vector<std::string> args) {
    // The root goes first, ahead of the command, so a "--" among the caller's arguments cannot
    // turn it into plain text. `args` is a copy; the caller's list is unchanged.
    args.insert(args.begin(), {"--root", world.root().string()});
    return runCli(world, args);
  }

  // Declared before `service`, which is built from it: members are destroyed in reverse order, so
  // the process object goes first.
  World world;
  // Empty until start() is called. A test that leaves it empty is testing the tool with no
  // service.
  std::optional<ServiceProcess> service;
};

TEST_F(CliTest, CommandsForPeopleAndScripts) {
  start();
  auto r = cli({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("State:        PROTECTED  protected"));
  EXPECT_THAT(r.out, HasSubstr("External IP:  198.51.100.7"));
  EXPECT_THAT(r.out, HasSubstr("Демон-рубильник (v1.4.0) запущен"));
  EXPECT_THAT(r.out, Not(HasSubstr("\033[")));  // no colour off a terminal

  // No shell is involved: execv passes the reason as one argument, spaces and Cyrillic included.
  r = cli({"lock", "Ухожу на встречу"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "State: MANUAL_LOCK\n");
  r = cli({"status", "--json"});
  ASSERT_EQ(r.status, 0);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["state"], "MANUAL_LOCK");
  EXPECT_EQ(doc["reason"], "Ухожу на встречу");

  r = cli({"unlock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "State: PROTECTED\n");
  EXPECT_EQ(cli({"pin"}).status, 0);
  r = cli({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("1.4.0"));

  r = cli({"watch", "--count", "2"});
  EXPECT_EQ(r.status, 0);
  size_t frames = 0;  // off a terminal each frame ends with a "--" line
  // The search resumes one character after the start of a match, not after its end, because two
  // separators may share a line feed: in "\n--\n--\n" the matches begin at 0 and 3.
  for (size_t at = r.out.find("\n--\n"); at != std::string::npos; at = r.out.find("\n--\n", at + 1))
    ++frames;
  EXPECT_EQ(frames, 2u);
}

// The tunnel guard is not in the status document; `status` asks the
// service for it and says where AI traffic may go.
TEST_F(CliTest, StatusSaysWhetherTheTunnelGuardIsInForce) {
  start([](nlohmann::json& config) { config["static_block_cidrs"] = {"160.79.104.0/23"}; });
  // The first status may come before the guard is up, so wait for its message anywhere in the
  // document. dump() leaves Cyrillic unescaped by default, which is why the plain text can be
  // searched for.
  ASSERT_TRUE(service->waitForStatus([](const nlohmann::json& s) {
    return s.dump().find("Барьер туннеля") != std::string::npos;
  }));
  auto r = cli({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr("Tunnel guard: in force: AI addresses leave through utun4 only (1 address)\n"));
  r = cli({"status", "--json"});
  EXPECT_THAT(r.out, Not(HasSubstr("Tunnel guard"))) << "the document stays as it was";
}

TEST_F(CliTest, AHostileLockReasonReachesNeitherTheTerminalNorTheLogAsControlCharacters) {
  start();
  // Any local client may lock with any reason: here one that would forge a
  // log line, clear the screen and set the terminal's title.
  const std::string reason = "x\r\n2025/12/16 05:20:01 forged\x1b[2J\x1b]0;pwned\x07\xC2\x9B";
  auto r = cli({"lock", reason});
  ASSERT_EQ(r.status, 0) << r.err;

  r = cli({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Reason:\n  x\\r\\n2025/12/16 05:20:01 "
                               "forged\\x1b[2J\\x1b]0;pwned\\x07\\u009b\n"));
  EXPECT_THAT(r.out, HasSubstr("РУБИЛЬНИК СРАБОТАЛ: x\\r\\n"));
  std::string controls;  // what would reach the terminal raw
  // Line feeds are the layout's own and are let through. Without the cast, a signed char would
  // make each Cyrillic byte negative, hence below 0x20, and count it as a control character.
  for (const char c : r.out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) controls += c;
  }
  EXPECT_EQ(controls, "");
  // The loop above cannot catch this one: both of its bytes lie above 0x7f.
  EXPECT_THAT(r.out, Not(HasSubstr("\xC2\x9B")));

  // Scripts get the document as the service wrote it.
  r = cli({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON carries control characters escaped, so parsing must give back exactly the bytes that were
  // locked with.
  EXPECT_EQ(nlohmann::json::parse(r.out)["reason"], reason);

  // One event, one log line.
  const std::string log = service->log();
  EXPECT_THAT(log, HasSubstr("РУБИЛЬНИК СРАБОТАЛ: x\\r\\n2025/12/16 05:20:01 forged\\x1b[2J"));
  // The forged text may appear in the log, but not at the beginning of a line, where it would pass
  // for an entry of its own.
  EXPECT_THAT(log, Not(HasSubstr("\n2025/12/16 05:20:01 forged")));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
}

TEST_F(CliTest, ClearFailures) {
  // No service: exit 3 and a message naming the socket.
  auto r = cli({"status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("the service is not running"));
  EXPECT_THAT(r.err, HasSubstr("control.sock"));

  // These go through runCli() so that nothing is added to them; with cli() the empty list would no
  // longer be empty. No service runs here, yet they give 2 and not 3: bad arguments are reported
  // before the missing service matters.
  const struct {
    std::vector<std::string> args;
    int status;
  } usage[] = {{{}, 2},
               {{"frobnicate"}, 2},
               {{"status", "--yaml"}, 2},
               {{"unlock", "now"}, 2},
               {{"watch", "--count", "0"}, 2},
               {{"--socket"}, 2}};
  for (const auto& u : usage) {
    r = runCli(world, u.args);
    EXPECT_EQ(r.status, u.status) << ::testing::PrintToString(u.args);
    EXPECT_THAT(r.err, HasSubstr("Usage: quellbrand")) << ::testing::PrintToString(u.args);
  }
  r = runCli(world, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Commands:"));
  // A usage error gets the short line, not the whole text.
  r = runCli(world, {"frobnicate"});
  EXPECT_THAT(r.err, HasSubstr("unknown command frobnicate"));
  EXPECT_THAT(r.err, Not(HasSubstr("Commands:")));
  r = runCli(world, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quellbrand 1.4.0\n");
  // A watch that never found the service says so in its status.
  r = cli({"watch", "--count", "1"});
  // Unlike `status`, which reports the missing service on standard error, `watch` puts it in the
  // frame on standard output and still returns 3 at the end.
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.out, HasSubstr("The service is not running"));
}

// Options stand before or after the command; "--" lets a reason begin
// with a dash.
TEST_F(CliTest, OptionsAfterTheCommand) {
  start();
  // cli() would put --root in front, so the arguments are spelled out here to place it after the
  // command.
  auto r = runCli(world, {"status", "--root", world.root().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("State:        PROTECTED"));
  r = runCli(world, {"lock", "--root", world.root().string(), "--", "--late"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Reading the reason back shows that "--" itself was dropped and "--late" was kept whole.
  r = cli({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["reason"], "--late");
}

// A service killed during a cut-off leaves it in force: the tool says so
// instead of only "not running".
TEST_F(CliTest, NotRunningWithACutOffLeftInForceSaysSoAndHowToLiftIt) {
  // With this set the cut-off includes the firewall block that the message below must report.
  start([](nlohmann::json& config) { config["use_pf"] = true; });
  ASSERT_EQ(cli({"lock", "test"}).status, 0);
  // The kill must come after the lock has reached the status; otherwise there might be nothing
  // left behind to report.
  ASSERT_TRUE(service->waitForStatus(
      [](const nlohmann::json& s) { return s.value("state", "") == "MANUAL_LOCK"; }));
  // SIGKILL cannot be caught, so the service has no chance to lift the cut-off on its way out. The
  // wait that follows makes sure it is gone before the tool looks for it.
  ASSERT_TRUE(service->signal(SIGKILL));
  ASSERT_TRUE(service->waitExit());
  const auto r = cli({"status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("the service is not running"));
  EXPECT_THAT(r.err, HasSubstr("a cut-off is still in force (since "));
  EXPECT_THAT(r.err, HasSubstr("the firewall block is loaded"));
  EXPECT_THAT(r.err, HasSubstr("starting the service lifts it or takes it over: sudo launchctl "
                               "kickstart system/com.vederidarovo.daemon"));
}

TEST_F(CliTest, HistoryListsTheCutOffsOfTheLog) {
  start([](nlohmann::json& config) { config["recovery_stability_sec"] = 1; });
  ASSERT_EQ(cli({"lock", "first"}).status, 0);
  ASSERT_EQ(cli({"unlock"}).status, 0);
  // Left locked on purpose, so the history has one finished entry and one still open.
  ASSERT_EQ(cli({"lock", "second"}).status, 0);
  auto r = cli({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The pattern must match the whole output: exactly two entries, oldest first. Times and
  // durations depend on the run, so only their shape is checked.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]  cut off "
                         "for [0-9]+ s, lifted by hand "
                         "\\(unlock, or the service's stop\\)\n    first\n"
                         "[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]  cut off "
                         "and not lifted in the log "
                         "\\([0-9]+ s ago\\)\n    second\n"));
  // A count keeps the latest entries, not the first ones of the log.
  r = cli({"history", "--count", "1"});
  EXPECT_THAT(r.out, Not(HasSubstr("first")));
  EXPECT_THAT(r.out, HasSubstr("second"));
}

TEST(CliSummary, ShowsWhatMatters) {
  // The false values matter as much as the texts: `ai_residential` must come out as "not
  // residential" and `alive` as "dead".
  const auto doc = nlohmann::json::parse(R"({
    "state": "LOCKED", "backend_mode": "mihomo", "reason": "Узел 'X' в группе 'AI' недоступен",
    "locked_at": 5, "recovery_remaining_sec": 7, "last_probe_ip": "203.0.113.5",
    "ai_ip": "198.51.100.20", "ai_isp": "Hetzner", "ai_residential": false,
    "ai_warning": "Резидентский прокси недоступен", "groups": {"AI": {"now": "X 1.2.3.4",
    "ip": "1.2.3.4", "pinned_ip": "5.6.7.8", "alive": false}}, "frozen_pids": [77, 812],
    "events": ["[1] a", "[2] b", "[3] c"], "updated_at": 9})");
  // The options are colour, then the number of events. Two events are taken from the front of the
  // list, so "[2] b" is shown and "[3] c" is cut.
  const std::string plain = cli::renderSummary(doc, {false, 2});
  EXPECT_THAT(plain, HasSubstr("State:        LOCKED  cut off (automatic)"));
  EXPECT_THAT(plain, HasSubstr("Reason:\n  Узел 'X' в группе 'AI' недоступен\n"));
  EXPECT_THAT(plain, HasSubstr("Warning:\n  Резидентский прокси недоступен\n"));
  EXPECT_THAT(plain, HasSubstr("Release in:   7 s"));
  EXPECT_THAT(plain, HasSubstr("AI exit:      198.51.100.20 (Hetzner), not residential"));
  EXPECT_THAT(plain, HasSubstr("  AI: X 1.2.3.4 [1.2.3.4] pinned 5.6.7.8 dead"));
  EXPECT_THAT(plain, HasSubstr("Stopped:      77, 812"));
  EXPECT_THAT(plain, HasSubstr("[2] b"));
  EXPECT_THAT(plain, Not(HasSubstr("[3] c")));
  // Colour wraps the state word alone: bold red before it, reset straight after.
  EXPECT_THAT(cli::renderSummary(doc, {true, 2}), HasSubstr("\033[1;31mLOCKED\033[0m"));
  EXPECT_EQ(cli::renderSummary(nlohmann::json(), {}), "The status document is empty.\n");
  // Wrong types are skipped, never trusted.
  EXPECT_THAT(
      cli::renderSummary(nlohmann::json::parse(R"({"state": 5, "groups": [1], "events": {}})"), {}),
      HasSubstr("State:        ?  unknown"));
}

TEST(CliSummary, SaysSinceWhenACutOffHasLasted) {
  const auto doc = nlohmann::json::parse(R"({"state": "LOCKED", "locked_at": 1000})");
  // The third option is the current time: 1134 - 1000 = 134 s, shown as 2 min 14 s. The date is
  // printed in local time, so only its form is matched, whatever the time zone.
  EXPECT_THAT(
      cli::renderSummary(doc, {false, 2, 1000 + 134}),
      ::testing::MatchesRegex("(.|\n)*Locked since: [0-9]{4}/[0-9][0-9]/[0-9][0-9] "
                              "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\(2 min 14 s ago\\)\n(.|\n)*"));
  // Without `locked_at` the line is left out altogether, not filled with a zero date.
  EXPECT_THAT(cli::renderSummary(nlohmann::json::parse(R"({"state": "PROTECTED"})"), {}),
              Not(HasSubstr("Locked since")));
}

// The log's lines as the service writes them: "date time message".
struct HistoryCase {
  // Also the suffix of the test's name, so it must be unique among the cases and made of letters
  // and digits.
  const char* name;
  std::string log;
  std::string rendered;  // at 2026/12/17 12:00:00 local time
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HistoryCase. It keeps failure messages to the case's name rather than the whole log.
void PrintTo(const HistoryCase& c, std::ostream* os) {
  *os << c.name;
}

class CliHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(CliHistory, TellsWhenWhyHowLongAndHowLifted) {
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  // Months count from 0, so 11 is December.
  noon.tm_mon = 11;
  noon.tm_mday = 17;
  noon.tm_hour = 12;
  // -1 lets mktime decide whether summer time applies; the 0 from the initialiser would claim
  // standard time and could shift the result by an hour.
  noon.tm_isdst = -1;
  const double now = static_cast<double>(std::mktime(&noon));
  // `now` affects only cut-offs without an end: one from 11:58:00 reads "2 min ago" at noon.
  // Finished ones are measured between their own log lines.
  EXPECT_EQ(cli::renderHistory(cli::readHistory(GetParam().log), now), GetParam().rendered);
}

// A start of the service. Before a cut-off it changes nothing; between a cut-off and its end it
// adds "the service restarted meanwhile".
const std::string kStart = "2026/12/17 09:00:00 Демон-рубильник (v1.4.0) запущен\n";

// Durations come from pairs of lines: 10:00:01 to 10:02:15 is 2 min 14 s. A repeated identical
// line opens no second entry. A new cut-off closes one still open, so in EndLost the first lasts
// from 10:00:00 to 10:00:30, 30 s. In the last case the \\n is a backslash and an "n", so the
// lifting text after it belongs to the reason and lifts nothing.
INSTANTIATE_TEST_SUITE_P(
    Log, CliHistory,
    ::testing::Values(
        HistoryCase{"Empty", "", "No cut-off in the log.\n"},
        HistoryCase{"Automatic",
                    kStart + "2026/12/17 10:00:01 РУБИЛЬНИК СРАБОТАЛ: Маршрут пропал\n"
                             "2026/12/17 10:00:02 Заморожено процессов: 2\n"
                             "2026/12/17 10:02:15 Защита восстановлена автоматически (связь "
                             "стабильна). Разморожено: 2\n",
                    "2026/12/17 10:00:01  cut off for 2 min 14 s, lifted automatically (the "
                    "network was stable)\n    Маршрут пропал\n"},
        // The Mac's launchd writes the service's output into the log too.
        HistoryCase{"EveryLineTwice",
                    "2026/12/17 10:00:01 РУБИЛЬНИК СРАБОТАЛ: r\n"
                    "2026/12/17 10:00:01 РУБИЛЬНИК СРАБОТАЛ: r\n"
                    "2026/12/17 11:00:01 Защита восстановлена вручную. Разморожено: 0\n"
                    "2026/12/17 11:00:01 Защита восстановлена вручную. Разморожено: 0\n",
                    "2026/12/17 10:00:01  cut off for 1 h, lifted by hand (unlock, or the "
                    "service's stop)\n    r\n"},
        HistoryCase{"CrashAndAdoption",
                    "2026/12/16 10:00:01 РУБИЛЬНИК СРАБОТАЛ: r\n" + kStart +
                        "2026/12/17 09:00:20 Сняты остатки прошлого запуска службы (блокировка "
                        "и заморозка). Разморожено: 1\n",
                    "2026/12/16 10:00:01  cut off for 23 h, lifted by the restarted "
                    "service; the service restarted meanwhile\n    r\n"},
        HistoryCase{"StillInForce", "2026/12/17 11:58:00 РУБИЛЬНИК СРАБОТАЛ: r\n",
                    "2026/12/17 11:58:00  cut off and not lifted in the log (2 min ago)\n    r\n"},
        HistoryCase{"EndLost",
                    "2026/12/17 10:00:00 РУБИЛЬНИК СРАБОТАЛ: a\n"
                    "2026/12/17 10:00:30 РУБИЛЬНИК СРАБОТАЛ: b\n"
                    "2026/12/17 10:01:30 Защита восстановлена вручную. Разморожено: 0\n",
                    "2026/12/17 10:00:00  cut off for 30 s, its end is not in the log\n    a\n"
                    "2026/12/17 10:00:30  cut off for 1 min, lifted by hand (unlock, or the "
                    "service's stop)\n    b\n"},
        // Only whole lines of the service count; a reason cannot forge one
        // (the service writes its control characters escaped).
        HistoryCase{"ForeignAndCutLines",
                    "garbage\n2026/12/17 РУБИЛЬНИК СРАБОТАЛ: x\n"
                    "2026/13/45 10:00:00 РУБИЛЬНИК СРАБОТАЛ: bad date\n"
                    "2026/12/17 10:00:00 РУБИЛЬНИК СРАБОТАЛ: x\\n2026/12/17 10:00:01 "
                    "Защита восстановлена вручную\n",
                    "2026/12/17 10:00:00  cut off and not lifted in the log (2 h ago)\n"
                    "    x\\n2026/12/17 10:00:01 Защита восстановлена вручную\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliHistoryDuration, ReadsAsAPersonWould) {
  EXPECT_EQ(cli::formatDuration(0), "0 s");
  // Brought up to 60 s before being split into units; otherwise this would read "59 s" or "60 s".
  EXPECT_EQ(cli::formatDuration(59.6), "1 min");
  // At most the two largest units are shown and a zero one is dropped: 1 h 0 min 59 s becomes "1
  // h", and the 5 s below vanish after days and hours.
  EXPECT_EQ(cli::formatDuration(3600 + 59), "1 h");
  EXPECT_EQ(cli::formatDuration(2 * 86400 + 4 * 3600 + 5), "2 d 4 h");
  // A negative span, as when the clock was set back, counts as zero.
  EXPECT_EQ(cli::formatDuration(-5), "0 s");
}

TEST(CliSummary, EscapesControlCharactersOfEveryText) {
  // Each text carries a control character, including the group's name, which is a JSON key. "2J"
  // is appended separately because a hex escape takes every hex digit after it: "\x9B2J" would
  // read as \x9B2.
  nlohmann::json doc = {{"state", "LOCKED\x1b[32m"},
                        {"reason", "a\nState:        PROTECTED"},
                        {"ai_ip", "1.2.3.4"},
                        {"ai_isp", "ISP\r"},
                        {"ai_warning", std::string("\xC2\x9B") + "2J"},
                        {"groups", {{"G\x1b]0;t\x07", {{"now", "N\t1"}, {"ip", "1.2.3.4"}}}}},
                        {"events", {"[1] e\x7f"}}};
  const std::string out = cli::renderSummary(doc, {false, 5});
  // The state is compared as received, so the added bytes make it "unknown" even though it begins
  // with LOCKED.
  EXPECT_THAT(out, HasSubstr("State:        LOCKED\\x1b[32m  unknown\n"));
  // Printed raw, this line feed would put a second, false "State:" line into the summary.
  EXPECT_THAT(out, HasSubstr("Reason:\n  a\\nState:        PROTECTED\n"));
  // `ai_residential` is absent here and reads as false; so does the group's missing `alive`, hence
  // "dead" below.
  EXPECT_THAT(out, HasSubstr("AI exit:      1.2.3.4 (ISP\\r), not residential\n"));
  EXPECT_THAT(out, HasSubstr("Warning:\n  \\u009b2J\n"));
  EXPECT_THAT(out, HasSubstr("  G\\x1b]0;t\\x07: N\\t1 [1.2.3.4] dead\n"));
  EXPECT_THAT(out, HasSubstr("  [1] e\\x7f\n"));
  // Catches what the substring checks might miss: a line feed let through in any field would raise
  // the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 12);  // one line per item, two for texts
}

}  // namespace
}  // namespace qb::sim

// The cut-off's enforcement by the real service against the simulated Mac:
// stopping and continuing real stand-in processes found through the fake
// /bin/ps, and the packet-filter block loaded and flushed through the fake
// /sbin/pfctl. Everything is watched from outside: the status file, the
// log, the pfctl record and /proc.
//
// Every watched name comes from World::uniqueName(): the service stops
// matching processes among ALL processes of this machine, so nothing but
// the world's own stand-ins may ever match.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/spine_fixture.h"

namespace qb::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kAnchor = "com.apple/ai-quellbrand";
constexpr const char* kUdpRule =
    "block drop out quick proto udp from any to any port { 443, 853 }\n";
constexpr const char* kTableRule = "block drop out quick inet from any to <ai_blocked>\n";
// Only when the table holds an IPv6 entry.
constexpr const char* kTableRule6 = "block drop out quick inet6 from any to <ai_blocked>\n";
constexpr const char* kManualLockReason = "Ручной рубильник";

std::string frozenEvent(int count) {
  return "Заморожено процессов: " + std::to_string(count);
}
std::string autoRelease(int continued) {
  return "Защита восстановлена автоматически (связь стабильна). Разморожено: " +
         std::to_string(continued);
}
std::string manualRelease(int continued) {
  return "Защита восстановлена вручную. Разморожено: " + std::to_string(continued);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "Qbai-7f3k2": the name with its first letter in capitals.
std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<int> frozenOf(const Json& status) {
  const auto it = status.find("frozen_pids");
  if (it == status.end() || !it->is_array()) return {};
  return it->get<std::vector<int>>();
}

std::vector<int> ascending(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return {pids.begin(), pids.end()};
}

std::string tableLine(const std::vector<std::string>& entries) {
  std::string line = "table <ai_blocked> persist { ";
  for (std::size_t i = 0; i < entries.size(); ++i) line += (i ? ", " : "") + entries[i];
  return line + " }\n";
}

// The token that a "-E" run printed.
std::string printedToken(const PfCall& call) {
  std::smatch m;
  static const std::regex kToken("Token : ([0-9]+)\n");
  return std::regex_search(call.err, m, kToken) ? m[1].str() : "";
}

std::vector<PfCall> callsWith(const std::vector<PfCall>& calls,
                              const std::vector<std::string>& args) {
  std::vector<PfCall> matching;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
               [&](const PfCall& c) { return c.args == args; });
  return matching;
}

const std::vector<std::string> kEnable{"-E"};
const std::vector<std::string> kLoad{"-a", kAnchor, "-f", "-"};
const std::vector<std::string> kFlush{"-a", kAnchor, "-F", "all"};

class EnforcementTest : public SpineTest {
 protected:
  // Stopping on, watching `watched`; the block as asked.
  Json enforcingConfig(const std::vector<std::string>& watched, bool usePF = false,
                       int stabilitySec = 1) const {
    Json config = fastConfig(stabilitySec);
    config["freeze_processes"] = true;
    config["watched_processes"] = watched;
    config["use_pf"] = usePF;
    return config;
  }

  pid_t standIn(std::string_view systemPath, const std::vector<std::string>& args = {}) {
    const pid_t pid = world.startStandIn(systemPath, args);
    EXPECT_GT(pid, 0) << "stand-in " << systemPath;
    return pid;
  }
  pid_t app(const std::string& name, const std::vector<std::string>& args = {}) {
    const pid_t pid = world.startStandInApp(name, args);
    EXPECT_GT(pid, 0) << "stand-in app " << name;
    return pid;
  }

  void expectState(const std::vector<pid_t>& pids, char state, std::string_view why) {
    for (pid_t pid : pids) {
      EXPECT_TRUE(World::waitForProcessState(pid, state))
          << "process " << pid << " is '" << World::processState(pid) << "', not '" << state
          << "': " << why;
    }
  }
  // Stays in `state` while the service makes `passes` more passes.
  void expectStateStays(const std::vector<pid_t>& pids, char state, int passes,
                        std::string_view why) {
    Json s = waitStatus([](const Json&) { return true; }, "a status");
    for (int i = 0; i < passes; ++i) {
      s = waitPasses(s, 1);
      for (pid_t pid : pids) {
        ASSERT_EQ(World::processState(pid), state) << "process " << pid << ": " << why;
      }
    }
  }

  // Starts the service with `config`, cuts it off by removing the default
  // route and kills it (SIGKILL) with the cut-off in force; gives the pf
  // reference it held.
  std::string killedDuringACutOff(const Json& config) {
    start(config);
    waitState("PROTECTED");
    world.removeDefaultRoute();
    waitLocked();
    const auto references = world.pfReferences();
    EXPECT_EQ(references.size(), 1u);
    EXPECT_TRUE(service->signal(SIGKILL));
    service->waitExit();
    return references.empty() ? std::string() : references.front();
  }

  // Any snapshot of a cut-off: engagement and the snapshot's state change
  // are made under one lock, so the first one to show it already shows
  // the enforcement.
  Json waitLocked(const std::string& state = "LOCKED") { return waitStatus(stateIs(state), state); }

  // One request line on the control socket, its reply line parsed.
  Json control(const std::string& request) {
    const std::string path = world.hostPath(kControlSocketPath).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Json();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n;
           reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const Json doc = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(doc.is_discarded()) << "no reply to " << request << ": " << reply;
    return doc.is_discarded() ? Json() : doc;
  }
};

// ------------------------------------------------------ which processes

TEST_F(EnforcementTest, StopsExactlyTheMatchingProcessesAndContinuesThemOnAutomaticRelease) {
  const std::string name = world.uniqueName();
  const std::string unwatched = world.uniqueName();
  const std::string runner = "/usr/local/bin/sleep-like-program";

  const std::vector<pid_t> matching = {
      // A bundle whose executable column reads "/Applications/Qb": only the
      // path in the command text names it.
      app(capitalised(name)),
      // One word among blanks.
      standIn(runner, {name, "600"}),
      // A path element that begins with the name.
      app(name + "-helper", {"--type=renderer"}),
      // A short executable path: the column holds the whole name.
      standIn("/bin/" + name),
  };
  const std::vector<pid_t> untouched = {
      // The last word, with nothing after it.
      standIn(runner, {"--for", name}),
      // Neither "/" nor a blank before it.
      standIn(runner, {"--profile=" + name, "600"}),
      // The product word, the proxy front end and its core, any letter case.
      standIn("/Applications/QuellBrand.app/Contents/MacOS/" + name),
      standIn("/usr/local/bin/" + name, {"--parent", "CLASH-VERGE"}),
      standIn("/Applications/Clash Verge.app/Contents/MacOS/Verge-Mihomo", {name, "600"}),
      // Somebody else's name.
      app(unwatched, {name + "x", "600"}),
  };
  start(enforcingConfig({upper(name)}));
  waitState("PROTECTED");
  expectState(matching, 'S', "before the cut-off");

  world.removeDefaultRoute();
  Json s = waitLocked();
  EXPECT_EQ(frozenOf(s), ascending(matching)) << s.dump(2);
  expectState(matching, 'T', "stopped by the cut-off");
  expectStateStays(untouched, 'S', 5, "never matched");
  s = waitPasses(s, 1);
  EXPECT_EQ(frozenOf(s), ascending(matching));
  EXPECT_EQ(countEvent(s, frozenEvent(static_cast<int>(matching.size()))), 1) << s.dump(2);

  world.setDefaultRoute("en0");
  s = waitState("PROTECTED");
  EXPECT_TRUE(s["frozen_pids"].is_null()) << s.dump(2);
  EXPECT_TRUE(hasEvent(s, autoRelease(static_cast<int>(matching.size())))) << s.dump(2);
  expectState(matching, 'S', "continued by the release");
  expectState(untouched, 'S', "never matched");
}

TEST_F(EnforcementTest, NeverStopsItself) {
  // The service runs under a path that carries the watched name and not
  // the product word, so its own listing line matches.
  const std::string name = world.uniqueName();
  const std::filesystem::path link =
      world.hostPath("/Applications/" + name + ".app/Contents/MacOS/" + name);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(World::serviceBinary(), link);
  const pid_t other = standIn("/usr/local/bin/" + name, {"600"});

  ASSERT_TRUE(world.writeConfig(enforcingConfig({name})));
  ServiceOptions options;
  options.program = link.string();
  service.emplace(world, options);
  ASSERT_TRUE(service->started());
  waitState("PROTECTED");
  const std::string own = "/Applications/" + name + ".app/Contents/MacOS/" + name + " --root";
  ASSERT_THAT(world.runTool("/bin/ps", {"-axo", "pid=,comm=,args="}).out, HasSubstr(own))
      << "the service's line does not carry the watched name: nothing is tested";

  world.removeDefaultRoute();
  Json s = waitLocked();
  EXPECT_THAT(frozenOf(s), ElementsAre(other)) << s.dump(2);
  expectState({other}, 'T', "the stand-in is stopped");
  // A service that stopped itself would write no further snapshots.
  s = waitPasses(s, 5);
  EXPECT_NE(World::processState(service->pid()), 'T');
  EXPECT_THAT(frozenOf(s), ElementsAre(other));
}

// ------------------------------------------------------- thaw paths

TEST_F(EnforcementTest, ProcessThatExitsWhileStoppedIsDroppedUncounted) {
  const std::string name = world.uniqueName();
  const pid_t leaving = app(name, {"--window", "1"});
  const pid_t staying = app(name, {"--window", "2"});
  start(enforcingConfig({name}));
  waitState("PROTECTED");

  world.removeDefaultRoute();
  Json s = waitLocked();
  EXPECT_EQ(frozenOf(s), ascending({leaving, staying}));
  expectState({leaving, staying}, 'T', "stopped by the cut-off");
  // Killed while stopped and reaped: the id names no process any more.
  ASSERT_EQ(::kill(leaving, SIGKILL), 0);
  ASSERT_TRUE(world.endStandIn(leaving));
  ASSERT_EQ(World::processState(leaving), '\0');
  s = waitPasses(s, 2);
  EXPECT_EQ(frozenOf(s), ascending({leaving, staying})) << "kept until the thaw";

  world.setDefaultRoute("en0");
  s = waitState("PROTECTED");
  EXPECT_TRUE(hasEvent(s, autoRelease(1))) << s.dump(2);
  EXPECT_TRUE(s["frozen_pids"].is_null());
  expectState({staying}, 'S', "continued by the release");
}

TEST_F(EnforcementTest, TerminationSignalContinuesTheProcessesAndLiftsTheBlockBeforeExit) {
  const std::string name = world.uniqueName();
  const std::vector<pid_t> stopped = {app(name), standIn("/usr/local/bin/" + name, {"--serve"})};
  start(enforcingConfig({name}, /*usePF=*/true));
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitLocked();
  expectState(stopped, 'T', "stopped by the cut-off");
  ASSERT_NE(world.pfAnchorRules(kAnchor), "");

  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(), 0);
  expectState(stopped, 'S', "continued before the service ended");
  EXPECT_TRUE(service->waitForLog(manualRelease(2), 0ms)) << service->log();
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(world.pfEnabled());
}

TEST_F(EnforcementTest, ManualCutOffStopsAtOnceIgnoresFailingPassesAndUnlockContinues) {
  const std::string name = world.uniqueName();
  const pid_t first = app(name);
  start(enforcingConfig({name}, /*usePF=*/true));
  waitState("PROTECTED");

  const Json locked = control("{\"action\":\"lock\"}\n");
  EXPECT_EQ(locked.value("state", ""), "MANUAL_LOCK") << locked.dump();
  // The reply comes after the engagement: the process is stopped and the
  // anchor loaded by then.
  Json s = waitStatus(stateAndReasonAre("MANUAL_LOCK", kManualLockReason), "the manual cut-off");
  EXPECT_THAT(frozenOf(s), ElementsAre(first));
  expectState({first}, 'T', "stopped by the user's cut-off");
  const std::string block = world.pfAnchorRules(kAnchor);
  EXPECT_EQ(block, kUdpRule);

  // Failing passes leave a manual cut-off alone: no reload, no stopping.
  const std::size_t loads = callsWith(world.pfCalls(), kLoad).size();
  const pid_t newcomer = app(name, {"--new"});
  world.removeDefaultRoute();
  expectStateStays({newcomer}, 'S', 5, "a manual cut-off is not renewed by failing passes");
  s = waitPasses(s, 1);
  EXPECT_EQ(s["state"], "MANUAL_LOCK");
  EXPECT_EQ(s["reason"], kManualLockReason);
  EXPECT_EQ(callsWith(world.pfCalls(), kLoad).size(), loads);
  EXPECT_THAT(frozenOf(s), ElementsAre(first));

  world.setDefaultRoute("en0");
  waitPasses(s, 3);  // healthy again before the unlock, or a pass would engage anew
  const Json unlocked = control("{\"action\":\"unlock\"}\n");
  EXPECT_EQ(unlocked.value("state", ""), "PROTECTED") << unlocked.dump();
  s = waitState("PROTECTED");
  EXPECT_TRUE(hasEvent(s, manualRelease(1))) << s.dump(2);
  expectState({first, newcomer}, 'S', "running after the unlock");
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
}

// Another program flushes pf's main ruleset ("pfctl -F all", or a reload of
// its own rules): the anchor keeps its rules, but nothing evaluates it any
// more. The service sees it on its next pass and puts the system's main
// ruleset back before loading its anchor again.
TEST_F(EnforcementTest, AFlushOfTheMainRulesetDuringACutOffIsUndone) {
  start(enforcingConfig({world.uniqueName()}, /*usePF=*/true));
  waitState("PROTECTED");
  const Json locked = control("{\"action\":\"lock\"}\n");
  ASSERT_EQ(locked.value("state", ""), "MANUAL_LOCK") << locked.dump();
  waitStatus(stateAndReasonAre("MANUAL_LOCK", kManualLockReason), "the manual cut-off");
  ASSERT_TRUE(world.pfMainEvaluatesComApple());

  const ToolRun flush = world.runTool("/sbin/pfctl", {"-F", "all"});
  ASSERT_EQ(flush.exitStatus, 0) << flush.err;
  ASSERT_FALSE(world.pfMainEvaluatesComApple());
  EXPECT_EQ(world.pfAnchorRules(kAnchor), kUdpRule) << "the anchor itself keeps its rules";

  const Json s = waitStatus(
      [](const Json& st) {
        return hasEvent(st, "Блокировка пропала из файрвола — загружена снова");
      },
      "the block restored");
  EXPECT_TRUE(world.pfMainEvaluatesComApple()) << "the main ruleset was not put back";
  EXPECT_THAT(callsWith(world.pfCalls(), {"-f", "/etc/pf.conf"}), SizeIs(1));
  EXPECT_EQ(world.pfAnchorRules(kAnchor), kUdpRule);
  EXPECT_TRUE(world.pfEnabled());
  EXPECT_EQ(s["state"], "MANUAL_LOCK");
}

// ------------------------------------------ the packet filter with it

TEST_F(EnforcementTest, RouteLossBlocksAndStopsInOnePassRenewsAndLiftsAfterTheStabilityPeriod) {
  const std::string name = world.uniqueName();
  const pid_t first = app(name, {"--window", "1"});
  const pid_t second = standIn("/usr/local/bin/sleep-like-program", {name, "600"});
  Json config = enforcingConfig({name}, /*usePF=*/true, /*stabilitySec=*/2);
  config["static_block_cidrs"] = {"198.51.100.0/24", "192.0.2.7"};
  config["tunnel_guard"] = false;  // the cut-off's block alone, from an empty pf
  start(config);
  waitState("PROTECTED");
  EXPECT_THAT(callsWith(world.pfCalls(), kEnable), IsEmpty()) << "no block before a cut-off";

  world.removeDefaultRoute();
  Json s = waitLocked();
  // One pass: the block is loaded and the processes are stopped.
  const std::string block = tableLine({"192.0.2.7", "198.51.100.0/24"}) + kTableRule + kUdpRule;
  EXPECT_EQ(world.pfAnchorRules(kAnchor), block);
  EXPECT_EQ(frozenOf(s), ascending({first, second})) << s.dump(2);
  EXPECT_TRUE(world.pfEnabled());
  auto calls = world.pfCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, kEnable);
  EXPECT_EQ(calls[1].args, kLoad);
  EXPECT_EQ(calls[1].input, block);
  const std::string token = printedToken(calls[0]);
  ASSERT_FALSE(token.empty()) << calls[0].err;
  EXPECT_THAT(world.pfReferences(), ElementsAre(token));
  expectState({first, second}, 'T', "stopped in the first pass");

  // Failing passes go on: the anchor is reloaded every time, a process
  // started meanwhile is stopped, and those stopped before are left alone
  // (one the test continues stays running).
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  ASSERT_TRUE(World::waitForProcessState(first, 'S'));
  const pid_t newcomer = app(name, {"--window", "3"});
  s = waitStatus([&](const Json& st) { return frozenOf(st).size() == 3; }, "the newcomer stopped");
  EXPECT_EQ(frozenOf(s), ascending({first, second, newcomer}));
  expectState({newcomer}, 'T', "started during the cut-off");
  expectStateStays({first}, 'S', 5, "recorded already, so not signalled again");
  s = waitPasses(s, 1);
  EXPECT_EQ(countEvent(s, frozenEvent(2)), 1) << s.dump(2);
  EXPECT_EQ(countEvent(s, frozenEvent(1)), 1) << s.dump(2);
  calls = world.pfCalls();
  EXPECT_EQ(callsWith(calls, kEnable).size(), 1u) << "the token is held: no second -E";
  const auto loads = callsWith(calls, kLoad);
  EXPECT_GE(loads.size(), 5u);
  for (const PfCall& load : loads) EXPECT_EQ(load.input, block);

  world.setDefaultRoute("en0");
  s = waitState("PROTECTED");
  EXPECT_TRUE(hasEvent(s, autoRelease(3))) << s.dump(2);
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(world.pfEnabled());
  expectState({first, second, newcomer}, 'S', "continued by the release");
  calls = world.pfCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].args, kFlush);
  EXPECT_THAT(calls.back().args, ElementsAre("-X", token));
  EXPECT_EQ(calls.back().exitStatus, 0);

  // Nothing more for the packet filter while protected.
  waitPasses(s, 5);
  EXPECT_EQ(world.pfCalls().size(), calls.size());
}

// ------------------------------------------ the tunnel guard

TEST_F(EnforcementTest, WhileProtectingPfLetsTheAIAddressesOutThroughTheTunnelOnly) {
  Json config = fastConfig(/*stabilitySec=*/1);
  config["static_block_cidrs"] = {"160.79.104.0/23", "2607:6bc0::/48"};
  start(config);
  const std::string inForce = "Барьер туннеля: ИИ-адреса выходят только через utun4 (адресов: 2)";
  waitStatus([&](const Json& st) { return hasEvent(st, inForce); }, "the guard in force");
  const auto expectGuard = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(world.pfDrops({"160.79.104.10", "en0"})) << world.pfAnchorRules(kAnchor);
    EXPECT_TRUE(world.pfDrops({"2607:6bc0::10", "en0"})) << world.pfAnchorRules(kAnchor);
    EXPECT_FALSE(world.pfDrops({"160.79.104.10", "utun4"})) << world.pfAnchorRules(kAnchor);
    EXPECT_FALSE(world.pfDrops({"198.51.100.9", "en0", "udp", 443}))
        << "another destination, QUIC too";
  };
  expectGuard("protecting");
  const Json guard = control("{\"action\":\"guard\"}\n");
  EXPECT_EQ(guard.dump(),
            R"({"guard":{"addresses":2,"interface":"utun4","state":"in_force"},"ok":true})");

  // A cut-off without "use_pf" keeps the guard; its release leaves it.
  world.removeDefaultRoute();
  waitLocked();
  expectGuard("during the cut-off");
  world.setDefaultRoute("en0");
  waitState("PROTECTED");
  expectGuard("after the release");
  for (const PfCall& call : world.pfCalls()) {
    EXPECT_NE(call.args, kFlush) << "the anchor was empty for a moment while protecting";
  }

  // Exit lifts it and hands pf's reference back.
  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(), 0);
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(world.pfDrops({"160.79.104.10", "en0"}));
}

struct BlockTable {
  const char* name;
  std::vector<std::string> cidrs;
  std::vector<std::string> table;  // as loaded; empty: no table at all
};

void PrintTo(const BlockTable& c, std::ostream* os) {
  *os << c.name;
}

class AnchorTable : public EnforcementTest, public ::testing::WithParamInterface<BlockTable> {};

TEST_P(AnchorTable, HoldsTheAddressesSortedBytewiseAndTheUdpRuleAlways) {
  Json config = fastConfig();
  config["use_pf"] = true;
  config["static_block_cidrs"] = GetParam().cidrs;
  config["tunnel_guard"] = false;  // the first load is the cut-off's
  start(config);
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitLocked();

  const auto& table = GetParam().table;
  const bool anyIPv6 = std::any_of(table.begin(), table.end(), [](const std::string& a) {
    return a.find(':') != std::string::npos;
  });
  const std::string expected =
      table.empty() ? std::string(kUdpRule)
                    : tableLine(table) + kTableRule + (anyIPv6 ? kTableRule6 : "") + kUdpRule;
  EXPECT_EQ(world.pfAnchorRules(kAnchor), expected);
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"), ElementsAreArray(table));
  const auto loads = callsWith(world.pfCalls(), kLoad);
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front().input, expected);
  EXPECT_EQ(loads.front().exitStatus, 0) << loads.front().err;
}

INSTANTIATE_TEST_SUITE_P(
    EnforcementTest, AnchorTable,
    ::testing::Values(BlockTable{"NoAddresses", {}, {}},
                      // "100..." before "9...", IPv6 after every "1" and "2" of IPv4 alike;
                      // a repeated entry once.
                      BlockTable{"BytewiseOrderWithoutRepeats",
                                 {"9.9.9.9", "100.64.0.0/10", "192.0.2.0/24", "100.64.0.0/10",
                                  "2001:db8::/32", "10.0.0.1"},
                                 {"10.0.0.1", "100.64.0.0/10", "192.0.2.0/24", "2001:db8::/32",
                                  "9.9.9.9"}},
                      // Entries that are no address never reach pf, which would refuse the
                      // whole ruleset for one of them: the valid ones are blocked.
                      BlockTable{"EntriesThatAreNoAddressAreLeftOut",
                                 {"192.0.2.0/24", "not-an-address", "10.0.0.0/33", "203.0.113.9"},
                                 {"192.0.2.0/24", "203.0.113.9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnforcementTest, BlockOffLoadsNothingButTheReleaseStillFlushes) {
  start(fastConfig());  // "use_pf" false
  waitState("PROTECTED");
  world.removeDefaultRoute();
  Json s = waitLocked();
  waitPasses(s, 3);
  EXPECT_THAT(world.pfCalls(), IsEmpty());

  world.setDefaultRoute("en0");
  waitState("PROTECTED");
  const auto calls = world.pfCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, kFlush);
  EXPECT_FALSE(world.pfEnabled());
}

TEST_F(EnforcementTest, EachReleaseGivesBackTheTokenOfItsOwnEnable) {
  // The world's default prints the ALTQ notice before every other token:
  // the first cut-off reads a token after it, the second one without.
  start([&] {
    Json config = fastConfig();
    config["use_pf"] = true;
    return config;
  }());
  waitState("PROTECTED");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(control("{\"action\":\"lock\"}\n").value("state", ""), "MANUAL_LOCK");
    EXPECT_EQ(control("{\"action\":\"unlock\"}\n").value("state", ""), "PROTECTED");
  }
  const auto calls = world.pfCalls();
  ASSERT_EQ(calls.size(), 8u);
  const std::string first = printedToken(calls[0]);
  const std::string second = printedToken(calls[4]);
  EXPECT_THAT(calls[0].err, ::testing::StartsWith("No ALTQ support in kernel\n"));
  EXPECT_THAT(calls[4].err, ::testing::StartsWith("pf enabled\n"));
  EXPECT_NE(first, second);
  for (int round = 0; round < 2; ++round) {
    const std::size_t at = static_cast<std::size_t>(round) * 4;
    EXPECT_EQ(calls[at].args, kEnable);
    EXPECT_EQ(calls[at + 1].args, kLoad);
    EXPECT_EQ(calls[at + 2].args, kFlush);
    EXPECT_THAT(calls[at + 3].args, ElementsAre("-X", round == 0 ? first : second));
    EXPECT_EQ(calls[at + 3].exitStatus, 0) << calls[at + 3].err;
  }
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(world.pfEnabled());
}

// ------------------------------------------- exits, crashes and restarts

// pfctl that takes its time, as a busy Mac's does: engagement holds the
// record's lock for long stretches.
void installSlowPfctl(World& world, const char* seconds = "0.15") {
  ASSERT_TRUE(world.installTool("/sbin/pfctl", std::string("#!/bin/sh\nsleep ") + seconds +
                                                   "\nexec '" + World::faketoolBinary() +
                                                   "' pfctl --world '" + world.simDir().string() +
                                                   "' \"$@\"\n"));
}

// Nothing that blocks comes after the last give-back of the token and the
// last flush; every token handed out was given back.
void expectNothingEngagedAfterTheRelease(const std::vector<PfCall>& calls) {
  long lastFlush = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].args == kFlush) lastFlush = static_cast<long>(i);
  }
  ASSERT_GE(lastFlush, 0);
  for (std::size_t i = static_cast<std::size_t>(lastFlush) + 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args.front(), "-X") << "pfctl call #" << i << " after the final flush";
  }
}

TEST_F(EnforcementTest, NothingEngagesAfterTheFinalReleaseOfATerminatedService) {
  installSlowPfctl(world);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = world.uniqueName();
    const pid_t stopped = app(name);
    world.setDefaultRoute("en0");
    start(enforcingConfig({name}, /*usePF=*/true));
    waitState("PROTECTED");
    world.clearToolCalls();
    world.removeDefaultRoute();  // every pass fails and renews the block
    waitLocked();
    ASSERT_TRUE(service->signal(SIGTERM));
    EXPECT_EQ(service->waitExit(), 0);
    // A pfctl started by the dying service finishes on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    expectNothingEngagedAfterTheRelease(world.pfCalls());
    EXPECT_THAT(world.pfReferences(), IsEmpty());
    expectState({stopped}, 'S', "continued before the service ended");
    EXPECT_FALSE(
        std::filesystem::exists(world.hostPath("/var/run/ai-quellbrand/enforcement.json")));
    world.endStandIn(stopped);
  }
}

TEST_F(EnforcementTest, ARestartAfterACrashLiftsTheLeftoversWhenThePathIsSound) {
  const std::string name = world.uniqueName();
  const std::vector<pid_t> stopped = {app(name), standIn("/usr/local/bin/" + name, {"--serve"})};
  const Json config = enforcingConfig({name}, /*usePF=*/true);
  start(config);
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitLocked();
  expectState(stopped, 'T', "stopped by the cut-off");
  ASSERT_EQ(world.pfReferences().size(), 1u);
  const std::string token = world.pfReferences().front();

  ASSERT_TRUE(service->signal(SIGKILL));
  service->waitExit();
  expectState(stopped, 'T', "left stopped by the killed service");
  world.setDefaultRoute("en0");
  start(config);
  const Json s = waitStatus(
      [](const Json& st) {
        return hasEvent(st,
                        "Сняты остатки прошлого запуска службы (блокировка и заморозка). "
                        "Разморожено: 2");
      },
      "the leftovers lifted");
  EXPECT_EQ(s["state"], "PROTECTED");
  expectState(stopped, 'S', "continued by the new service");
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_THAT(callsWith(world.pfCalls(), {"-X", token}), ::testing::SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(world.hostPath("/var/run/ai-quellbrand/enforcement.json")));
}

TEST_F(EnforcementTest, ARestartIntoAFailingPathTakesTheLeftoversOver) {
  const std::string name = world.uniqueName();
  const pid_t stopped = app(name);
  const Json config = enforcingConfig({name}, /*usePF=*/true);
  const std::string token = killedDuringACutOff(config);

  start(config);
  Json s = waitLocked();
  s = waitPasses(s, 3);
  EXPECT_EQ(s["state"], "LOCKED");
  EXPECT_THAT(world.pfReferences(), ElementsAre(token));                   // no second reference
  EXPECT_THAT(callsWith(world.pfCalls(), kEnable), ::testing::SizeIs(1));  // the first run's
  expectState({stopped}, 'T', "still stopped under the new cut-off");

  world.setDefaultRoute("en0");
  waitStatus([](const Json& st) { return st.value("state", "") == "PROTECTED"; }, "the release");
  expectState({stopped}, 'S', "continued by the release");
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(world.hostPath("/var/run/ai-quellbrand/enforcement.json")));
}

// The journal of a restarted service, which starts empty: a cut-off it
// adopted and held shows neither a new trip nor a lift of the leftovers.
void expectHeldNotLiftedOrRetripped(const Json& status) {
  for (const std::string& m : eventMessages(status)) {
    EXPECT_FALSE(m.starts_with(kTripped)) << "the adopted cut-off was lifted and engaged anew";
    EXPECT_FALSE(m.starts_with("Сняты остатки")) << "the adopted cut-off was lifted";
  }
}

TEST_F(EnforcementTest, ARestartWhileTheProbeStillFailsHoldsTheCutOffUntilAWholeStablePeriod) {
  const std::string name = world.uniqueName();
  const pid_t stopped = app(name);
  constexpr int kStability = 2;
  const Json config = enforcingConfig({name}, /*usePF=*/true, kStability);
  start(config);
  waitState("PROTECTED");
  world.echo(0).setDown(true);
  world.echo(1).setDown(true);
  waitState("LOCKED", kProbeDead);
  expectState({stopped}, 'T', "stopped by the cut-off");
  const std::string token = world.pfReferences().at(0);
  ASSERT_TRUE(service->signal(SIGKILL));
  service->waitExit();
  const std::size_t firstRunsCalls = world.pfCalls().size();

  start(config);
  Json s = waitStatus([](const Json&) { return true; }, "the restarted service's first pass");
  // Many probes fail meanwhile (one per pass while locked); a restart that
  // tolerated the first of them used to lift the cut-off at once.
  for (int pass = 0; pass < 12; ++pass) {
    ASSERT_EQ(s["state"], "LOCKED") << "pass " << pass << " of the restarted service";
    EXPECT_EQ(s["reason"], kProbeDead) << "pass " << pass;
    ASSERT_EQ(World::processState(stopped), 'T') << "pass " << pass;
    s = waitPasses(s, 1);
  }
  expectHeldNotLiftedOrRetripped(s);
  EXPECT_THAT(world.pfReferences(), ElementsAre(token)) << "the recorded reference is held";
  std::vector<PfCall> restartedRunsCalls = world.pfCalls();
  restartedRunsCalls.erase(restartedRunsCalls.begin(),
                           restartedRunsCalls.begin() + static_cast<long>(firstRunsCalls));
  EXPECT_THAT(callsWith(restartedRunsCalls, {"-X", token}), IsEmpty());
  EXPECT_THAT(callsWith(restartedRunsCalls, kFlush), IsEmpty());
  EXPECT_THAT(callsWith(restartedRunsCalls, kEnable), IsEmpty()) << "no second reference";

  const double mended =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  world.echo(0).setDown(false);
  world.echo(1).setDown(false);
  s = waitStatus(stateIs("PROTECTED"), "the release once the probe answers");
  EXPECT_GE(s.value("updated_at", 0.0) - mended, kStability)
      << "released before a whole stability period of healthy passes";
  EXPECT_TRUE(hasEvent(s, stabilisedEvent(kStability))) << s.dump(2);
  EXPECT_TRUE(
      hasEvent(s, "Сняты остатки прошлого запуска службы (блокировка и заморозка). Разморожено: 1"))
      << s.dump(2);
  expectState({stopped}, 'S', "continued by the release");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(world.hostPath("/var/run/ai-quellbrand/enforcement.json")));
}

// A restart that cannot read its configuration used to exit before it
// looked at the record, leaving the block and the stopped programs with
// nobody to lift or renew them. It now holds them, says why, and lifts
// them when it is stopped.
TEST_F(EnforcementTest, ARestartWithAnUnreadableConfigurationHoldsTheCutOff) {
  const std::string name = world.uniqueName();
  const pid_t stopped = app(name);
  const std::string token = killedDuringACutOff(enforcingConfig({name}, /*usePF=*/true));

  ASSERT_TRUE(world.writeConfigText("{\"poll_interval_sec\": "));
  service.emplace(world);
  ASSERT_TRUE(service->started());
  const std::string reason =
      "Конфигурация не читается — блокировка прошлого запуска удерживается: " +
      std::string(kConfigPath);
  // The killed run's last status says "LOCKED" too: wait for the reason.
  Json s = waitState("LOCKED", reason);
  s = waitPasses(s, 2);
  EXPECT_TRUE(service->running()) << "the service ended and left the cut-off to nobody";
  expectState({stopped}, 'T', "still stopped");
  EXPECT_THAT(world.pfReferences(), ElementsAre(token));
  EXPECT_NE(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(service->log(), HasSubstr("Ошибка JSON"));

  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(), 0);
  expectState({stopped}, 'S', "continued by the stop");
  EXPECT_THAT(world.pfReferences(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(world.hostPath("/var/run/ai-quellbrand/enforcement.json")));
}

TEST_F(EnforcementTest, PinCommandsCannotHoldOffACutOff) {
  Json config = fastConfig();
  config["ip_probe_interval_sec"] = 600;  // passes themselves never wait on an echo
  start(config);
  waitState("PROTECTED");
  // Every rediscovery now waits the whole probe limit on each echo service.
  world.echo(0).setAnswer({.status = 200, .body = "", .delay = {}, .hang = true});
  world.echo(1).setAnswer({.status = 200, .body = "", .delay = {}, .hang = true});
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop) control("{\"action\":\"pin\"}\n");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  world.removeDefaultRoute();
  const Json s = waitStatus(stateIs("LOCKED"), "a cut-off while pins run");
  stop = true;
  world.echo(0).setAddress(std::string(kDefaultExternalIP));
  world.echo(1).setAddress(std::string(kDefaultExternalIP));
  for (auto& c : clients) c.join();
  EXPECT_EQ(s["reason"], "Пропал сетевой шлюз (default route)");
}

}  // namespace
}  // namespace qb::sim

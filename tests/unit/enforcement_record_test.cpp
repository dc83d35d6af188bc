// What enforcement records on disk, how a new run adopts it, and that
// nothing engages after the final release of an exiting service.
#include "daemon/enforce/record.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "daemon/enforce/cutoff.h"
#include "daemon/enforce/freeze.h"
#include "daemon/mihomo/discovery.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

using ::testing::ElementsAre;

const char kListing[] =
    "  301 /Applications/Cl /Applications/Claude.app/Contents/MacOS/Claude\n"
    "  302 node             node /usr/local/bin/claude --serve\n";

class EnforcementRecordTest : public DaemonTest {
 public:
  EnforcementRecordTest() {
    d.cfg.FreezeProcesses = true;
    d.cfg.UsePF = true;
    d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
    sys.runner().set("/bin/ps", sys::commandExited(0, kListing));
    // pf as the fake reads it: enabled, the anchor holding its rules.
    sys.runner().on("/sbin/pfctl",
                    [](const std::vector<std::string>& args, const std::optional<std::string>&) {
                      if (args == std::vector<std::string>{"-s", "info"})
                        return sys::commandExited(0, "Status: Enabled for 0 days\n");
                      if (args == std::vector<std::string>{"-s", "rules"})
                        return sys::commandExited(0, "anchor \"com.apple/*\" all\n");
                      if (args.size() == 4 && args[2] == "-s")
                        return sys::commandExited(0,
                                                  "block drop out quick proto udp from any to "
                                                  "any port = 443\n");
                      return sys::commandExited(0, "", "pf enabled\nToken : 777\n");
                    });
    for (int pid : {301, 302}) sys.processes().setAlive(pid, true);
  }

  std::optional<EnforcementRecord> record() {
    const auto file = sys.files().readFile(kEnforcementRecordPath);
    if (!file.ok) return std::nullopt;
    return parseEnforcementRecord(file.data);
  }
  std::vector<std::vector<std::string>> pfctlArgs() {
    std::vector<std::vector<std::string>> out;
    // Reads ("-s") change nothing.
    for (const auto& call : sys.runner().callsOf("/sbin/pfctl"))
      if (std::find(call.args.begin(), call.args.end(), "-s") == call.args.end())
        out.push_back(call.args);
    return out;
  }
  // The record a run that died while "LOCKED" with both processes stopped
  // leaves behind.
  void leaveRecordOfDeadRun(const std::string& state = kStateLocked) {
    EnforcementRecord r;
    r.state = state;
    r.reason = "Пропал сетевой шлюз (default route)";
    r.pfAnchor = d.cfg.PFAnchor;
    r.anchorLoaded = true;
    r.pfToken = "555";
    r.stopped = {{301, sys.processes().startTime(301)}, {302, sys.processes().startTime(302)}};
    sys.files().makeDirs("/var/run/ai-quellbrand", 0755);
    ASSERT_TRUE(sys.files().writeFile(kEnforcementRecordPath, serializeEnforcementRecord(r), 0600));
    sys.processes().sendSignal(301, sys::Signal::Stop);
    sys.processes().sendSignal(302, sys::Signal::Stop);
    // 302 ended and its id went to a new process meanwhile.
    sys.processes().setAlive(302, false);
    sys.processes().setAlive(302, true);
    sys.runner().clearCalls();
    sys.processes().clearSignals();
  }
};

TEST_F(EnforcementRecordTest, ParsingKeepsOnlyEntriesThatMakeSense) {
  const auto r = parseEnforcementRecord(R"({"state":"LOCKED","pf_token":"12","anchor_loaded":true,
    "stopped":[{"pid":0,"start":"a"},{"pid":1,"start":"b"},{"pid":-5,"start":"c"},
               {"pid":"40","start":"d"},{"pid":41},{"pid":4294967337,"start":"e"},
               {"pid":42,"start":"f"},17]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pfToken, "12");
  EXPECT_TRUE(r->anchorLoaded);
  EXPECT_EQ(r->stopped, (std::map<int, std::string>{{42, "f"}}));
  for (const char* junk : {"", "[]", "null", "{\"state\":", "42"}) {
    EXPECT_FALSE(parseEnforcementRecord(junk)) << "text: " << junk;
  }
}

TEST_F(EnforcementRecordTest, EngagementRecordsBeforeEachStepAndAFullReleaseRemovesIt) {
  // What the record said when pfctl loaded the anchor.
  std::optional<EnforcementRecord> atLoad;
  sys.runner().on("/sbin/pfctl",
                  [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
                    if (args.size() > 2 && args[2] == "-f") atLoad = record();
                    if (args == std::vector<std::string>{"-E"})
                      return sys::commandExited(0, "", "Token : 777\n");
                    return sys::commandExited(0);
                  });
  engageLock(d, "boom", /*manual=*/false);
  ASSERT_TRUE(atLoad);
  EXPECT_TRUE(atLoad->anchorLoaded);
  EXPECT_EQ(atLoad->pfToken, "777");

  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, kStateLocked);
  EXPECT_EQ(r->reason, "boom");
  EXPECT_EQ(r->stopped, (std::map<int, std::string>{{301, sys.processes().startTime(301)},
                                                    {302, sys.processes().startTime(302)}}));

  releaseLock(d, /*manual=*/false);
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(EnforcementRecordTest, RecordKeepsWhatTheReleaseDependsOn) {
  d.backendMode = kModeGenericVPN;
  d.detectedVPNIface = "utun4";
  engageLock(d, "boom", /*manual=*/false);
  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, kModeGenericVPN);
  EXPECT_EQ(r->vpnIface, "utun4");
  EXPECT_EQ(r->lockedAt, d.lockedAt);
  ASSERT_TRUE(r->lockedAt);
}

TEST_F(EnforcementRecordTest, AnAdoptedCutOffIsReleasedOnlyAfterAWholeStablePeriod) {
  leaveRecordOfDeadRun();
  adoptEnforcementRecord(d);
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(d.reason, "Пропал сетевой шлюз (default route)");
  pass();  // healthy: only the countdown starts
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_TRUE(pfctlArgs().empty());
  EXPECT_TRUE(sys.processes().isStopped(301));

  advance(d.cfg.RecoveryStabilitySec + 1);
  pass();
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_THAT(pfctlArgs(), ElementsAre(ElementsAre("-a", d.cfg.PFAnchor, "-F", "all"),
                                       ElementsAre("-X", "555")));
  EXPECT_FALSE(sys.processes().isStopped(301));
  // The process that now holds 302 was never ours: no signal at all.
  EXPECT_THAT(sys.processes().signals(), ElementsAre(sys::SentSignal{301, sys::Signal::Continue}));
  EXPECT_TRUE(
      hasEvent("Сняты остатки прошлого запуска службы (блокировка и заморозка). Разморожено: 1"));
  EXPECT_FALSE(hasEvent("Защита восстановлена автоматически (связь стабильна). Разморожено: 1"));
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(EnforcementRecordTest, TheFirstFailedProbeAfterARestartFailsThePass) {
  leaveRecordOfDeadRun();
  adoptEnforcementRecord(d);
  setEcho("");
  for (int i = 0; i < 3; ++i) {
    pass();
    EXPECT_EQ(state(), kStateLocked) << "pass " << i;
    EXPECT_EQ(d.reason, "Не отвечает внешний IP-проб (VPN/сеть моргнула)") << "pass " << i;
    EXPECT_FALSE(d.stableSince) << "pass " << i << ": a failing probe started the countdown";
    advance(d.cfg.RecoveryStabilitySec + 1);
  }
  EXPECT_TRUE(sys.processes().isStopped(301));
  for (const auto& args : pfctlArgs()) EXPECT_NE(args.front(), "-X");
}

TEST_F(EnforcementRecordTest, AProxyCoreCutOffStaysInThatModeWhileTheControllerIsAway) {
  leaveRecordOfDeadRun();
  EnforcementRecord r = *record();
  r.mode = kModeMihomo;
  ASSERT_TRUE(sys.files().writeFile(kEnforcementRecordPath, serializeEnforcementRecord(r), 0600));
  d.backendMode = kModeGenericVPN;  // what discovery chose without a controller
  adoptEnforcementRecord(d);
  EXPECT_EQ(d.backendMode, kModeMihomo);
  advance(d.cfg.RecoveryStabilitySec + 1);
  pass();
  pass();
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(d.reason, "Clash Verge / Mihomo не отвечает");
}

TEST_F(EnforcementRecordTest, AGenericCutOffKeepsWatchingTheRecordedVPNInterface) {
  leaveRecordOfDeadRun();
  EnforcementRecord r = *record();
  r.mode = kModeGenericVPN;
  r.vpnIface = "utun4";
  ASSERT_TRUE(sys.files().writeFile(kEnforcementRecordPath, serializeEnforcementRecord(r), 0600));
  d.backendMode = kModeGenericVPN;
  setVPN(kUtun4Down);  // discovery found no VPN up
  adoptEnforcementRecord(d);
  pass();
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(d.reason, "VPN интерфейс utun4 отключился");
}

TEST_F(EnforcementRecordTest, AnUnreadableRecordIsACutOffInForce) {
  sys.files().makeDirs("/var/run/ai-quellbrand", 0755);
  ASSERT_TRUE(sys.files().writeFile(kEnforcementRecordPath, "{\"state\":", 0600));
  adoptEnforcementRecord(d);
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(d.reason, kAdoptedCutOffReason);
  pass();
  EXPECT_EQ(state(), kStateLocked);
  advance(d.cfg.RecoveryStabilitySec + 1);
  pass();
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_THAT(pfctlArgs(), ElementsAre(ElementsAre("-a", d.cfg.PFAnchor, "-F", "all")));
}

TEST_F(EnforcementRecordTest, FailingFirstPassTakesTheLeftoversOverWithTheirToken) {
  leaveRecordOfDeadRun();
  adoptEnforcementRecord(d);
  setRoute("");
  pass();
  EXPECT_EQ(state(), kStateLocked);
  for (const auto& args : pfctlArgs()) EXPECT_NE(args, std::vector<std::string>{"-E"});
  // 301 stays stopped without a second signal; the new 302 is judged afresh.
  EXPECT_THAT(sys.processes().signals(), ElementsAre(sys::SentSignal{302, sys::Signal::Stop}));

  setRoute("en0");
  sys.runner().clearCalls();
  pass();
  advance(d.cfg.RecoveryStabilitySec + 1);
  pass();
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_THAT(pfctlArgs(), ElementsAre(ElementsAre("-a", d.cfg.PFAnchor, "-F", "all"),
                                       ElementsAre("-X", "555")));
  EXPECT_FALSE(sys.processes().isStopped(301));
  EXPECT_FALSE(sys.processes().isStopped(302));
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(EnforcementRecordTest, TheUsersCutOffSurvivesACrash) {
  leaveRecordOfDeadRun(kStateManualLock);
  adoptEnforcementRecord(d);
  EXPECT_EQ(state(), kStateManualLock);
  advance(d.cfg.RecoveryStabilitySec + 1);
  pass();
  pass();
  EXPECT_EQ(state(), kStateManualLock);
  EXPECT_TRUE(sys.processes().isStopped(301));
  releaseLock(d, /*manual=*/true);
  EXPECT_FALSE(sys.processes().isStopped(301));
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(EnforcementRecordTest, ThawLeavesAProcessThatReusedAStoppedId) {
  engageLock(d, "boom", /*manual=*/false);
  sys.processes().setAlive(301, false);
  sys.processes().setAlive(301, true);  // a new process with the same id
  sys.processes().clearSignals();
  releaseLock(d, /*manual=*/false);
  EXPECT_THAT(sys.processes().signals(), ElementsAre(sys::SentSignal{302, sys::Signal::Continue}));
}

TEST_F(EnforcementRecordTest, NothingEngagesAfterTheFinalRelease) {
  engageLock(d, "boom", /*manual=*/false);
  releaseForExit(d);
  sys.runner().clearCalls();
  sys.processes().clearSignals();

  // A failing pass that was waiting for the lock, and a client's "lock".
  setRoute("");
  pass();
  engageLock(d, "late", /*manual=*/true);
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_TRUE(pfctlArgs().empty());
  EXPECT_TRUE(sys.processes().signals().empty());
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(EnforcementRecordTest, FinalReleaseAlsoLiftsLeftoversNotYetJudged) {
  leaveRecordOfDeadRun();
  adoptEnforcementRecord(d);
  releaseForExit(d);
  EXPECT_THAT(pfctlArgs(), ElementsAre(ElementsAre("-a", d.cfg.PFAnchor, "-F", "all"),
                                       ElementsAre("-X", "555")));
  EXPECT_FALSE(sys.processes().isStopped(301));
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

}  // namespace
}  // namespace qb::testing

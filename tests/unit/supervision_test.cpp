/*
 * Runs the supervision loop step by step against a fake system and checks when it calls the
 * network healthy and what it does about it. check() returns the verdict on the route, the
 * interface, the VPN and the external address; pass() also acts on it by engaging or releasing the
 * cut-off. The state in d, such as the known interface, the time of the last probe and the start
 * of the stable period, carries over from call to call, so the order of steps within a test
 * matters. Time is moved on with advance().
 */
#include "daemon/service/supervision.h"

#include "daemon/enforce/cutoff.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

using SupervisionTest = DaemonTest;

TEST_F(SupervisionTest, FirstPassLearnsTheInterfaceAndProbesAtOnce) {
  const Verdict v = check();
  EXPECT_TRUE(v.healthy) << v.reason;
  EXPECT_EQ(d.lastDefaultIface, "en0");
  EXPECT_EQ(d.lastProbeIP, "203.0.113.7");
  ASSERT_EQ(probeRequests().size(), 1u);
  const auto req = probeRequests().front();
  EXPECT_EQ(req.url, "https://echo1.test/");
  EXPECT_EQ(req.proxy, "");  // generic mode probes directly
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(req.headers,
            (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "curl/8.0"}}));
  EXPECT_EQ(sys.runner().callsOf("/sbin/route").front().args,
            (std::vector<std::string>{"-n", "get", "default"}));
}

// The first check learns en0; losing the route must not erase it, or the next interface could not
// be recognised as a change.
TEST_F(SupervisionTest, LostRouteFailsAndKeepsTheKnownInterface) {
  check();
  setRoute("");
  EXPECT_EQ(check().reason, "Пропал сетевой шлюз (default route)");
  EXPECT_EQ(d.lastDefaultIface, "en0");
  // The command succeeds but names no interface, which has to count as a lost route too.
  sys.runner().set("/sbin/route", sys::commandExited(0, "interface:\n"));
  EXPECT_EQ(check().reason, "Пропал сетевой шлюз (default route)");
}

// The failing pass already stores en1 as the known interface, so the next pass compares en1 with
// en1 and is healthy.
TEST_F(SupervisionTest, InterfaceChangeFailsExactlyOnePass) {
  check();
  setRoute("en1");
  EXPECT_EQ(check().reason, "Сменился сетевой интерфейс -> en1");
  EXPECT_TRUE(check().healthy);
  EXPECT_EQ(d.lastDefaultIface, "en1");
}

TEST_F(SupervisionTest, DetectedVPNInterfaceGoingDownFails) {
  d.detectedVPNIface = "utun4";
  EXPECT_TRUE(check().healthy);
  setVPN(kUtun4Down);
  EXPECT_EQ(check().reason, "VPN интерфейс utun4 отключился");
  d.detectedVPNIface = "";
  EXPECT_TRUE(check().healthy);  // no VPN interface known: nothing to watch
}

// With an interval of 5 s, 4.9 s is too early and exactly 5.0 s is due. The two checks under the
// automatic lock then add one probe each without any time passing: 2 + 2 = 4.
TEST_F(SupervisionTest, ProbeKeepsItsIntervalExceptWhileLocked) {
  d.cfg.IPProbeIntervalSec = 5;
  check();
  advance(4.9);
  check();
  EXPECT_EQ(probeRequests().size(), 1u);
  advance(0.1);
  check();
  EXPECT_EQ(probeRequests().size(), 2u);

  engageLock(d, "x", /*manual=*/false);
  check();
  check();
  EXPECT_EQ(probeRequests().size(), 4u);  // every pass while "LOCKED"

  engageLock(d, "user", /*manual=*/true);
  check();
  EXPECT_EQ(probeRequests().size(), 4u);  // "MANUAL_LOCK" keeps the interval
}

// The first failure is tolerated, the second and third fail the pass, and the success sets the
// count back, so the failure after it is a first one again. advance(1) matches the 1 s interval;
// without it a check would not probe.
TEST_F(SupervisionTest, OneFailedProbeIsToleratedTheSecondFails) {
  d.cfg.IPProbeIntervalSec = 1;
  setEcho("");
  EXPECT_TRUE(check().healthy);
  advance(1);
  EXPECT_EQ(check().reason, "Не отвечает внешний IP-проб (VPN/сеть моргнула)");
  advance(1);
  EXPECT_FALSE(check().healthy);  // every further failure fails too
  setEcho("203.0.113.7");
  advance(1);
  EXPECT_TRUE(check().healthy);
  setEcho("");
  advance(1);
  EXPECT_TRUE(check().healthy);  // a success started the count again
  // Each failed probe asked both services; the success stopped at the first.
  EXPECT_EQ(probeURLs().size(), 4u * 2 + 1);
}

// An answer without an IPv4 address, such as the IPv6 one, makes the check go on to the second
// service.
TEST_F(SupervisionTest, EchoAnswersAreSearchedForTheFirstAddress) {
  const struct {
    sys::HttpResponse first;
    sys::HttpResponse second;
    const char* ip;
  } cases[] = {
      {sys::httpAnswer(200, "198.51.100.1\n"), sys::httpAnswer(200, "1.1.1.1"), "198.51.100.1"},
      {sys::httpFailure("timeout"), sys::httpAnswer(200, "1.1.1.1"), "1.1.1.1"},
      {sys::httpAnswer(200, "2001:db8::1"), sys::httpAnswer(200, "1.1.1.1"), "1.1.1.1"},
      // An error page counts for nothing, whatever address it names.
      {sys::httpAnswer(502, "<h1>Bad gateway 10.0.0.9</h1>"), sys::httpAnswer(200, "1.1.1.1"),
       "1.1.1.1"},
      {sys::httpAnswer(200, "none"), sys::httpAnswer(200, ""), ""},
  };
  for (const auto& c : cases) {
    sys.http().set("https://echo1.test/", c.first);
    sys.http().set("https://echo2.test/", c.second);
    // Clearing the time makes the next check probe at once, and clearing the address keeps the
    // previous row's result from passing for this one's.
    d.lastProbeTime.reset();
    d.lastProbeIP = "";
    check();
    EXPECT_EQ(d.lastProbeIP, c.ip);
  }
}

// An entry that is not a URL is still asked for in its turn; it yields no address, and the next
// entry is used.
TEST_F(SupervisionTest, ConfiguredEchoURLsReplaceTheBuiltInOnes) {
  d.cfg.IPProbeURLs = std::vector<std::string>{"not a url", "http://127.0.0.1:1/ip"};
  sys.http().set("http://127.0.0.1:1/ip", sys::httpAnswer(200, "192.0.2.44"));
  check();
  EXPECT_EQ(d.lastProbeIP, "192.0.2.44");
  EXPECT_EQ(probeURLs(), (std::vector<std::string>{"not a url", "http://127.0.0.1:1/ip"}));
}

TEST_F(SupervisionTest, PinnedExternalIPMustMatch) {
  d.cfg.PinnedExternalIP = "";
  EXPECT_TRUE(check().healthy);
  d.cfg.PinnedExternalIP = "198.51.100.99";
  // Makes the check probe again instead of waiting out the interval.
  d.lastProbeTime.reset();
  EXPECT_EQ(check().reason, "Внешний IP сменился: 203.0.113.7 != 198.51.100.99");
  // The observed address is recorded even though the verdict fails.
  EXPECT_EQ(d.lastProbeIP, "203.0.113.7");
}

TEST_F(SupervisionTest, CountdownThenAutomaticRelease) {
  d.cfg.RecoveryStabilitySec = 12;
  setRoute("");
  pass();
  EXPECT_EQ(state(), "LOCKED");
  EXPECT_TRUE(hasEvent("РУБИЛЬНИК СРАБОТАЛ: Пропал сетевой шлюз (default route)"));
  EXPECT_EQ(status().RecoveryRemainingSec, 0);  // no countdown before a healthy pass

  setRoute("en0");
  pass();
  EXPECT_TRUE(hasEvent("Связь стабилизировалась, ожидание 12с..."));
  EXPECT_EQ(status().RecoveryRemainingSec, 12);
  // 12 - 3.4 = 8.6 s remain, shown as 9.
  advance(3.4);
  EXPECT_EQ(status().RecoveryRemainingSec, 9);

  // A failing pass in between clears the countdown; the event comes again.
  setRoute("");
  pass();
  EXPECT_FALSE(d.stableSince);
  setRoute("en0");
  // Emptied so that the event found below can only come from the new countdown.
  d.events.clear();
  pass();
  EXPECT_TRUE(hasEvent("Связь стабилизировалась, ожидание 12с..."));

  // The countdown started afresh at the last healthy pass: 11.9 s are not enough, and the further
  // 0.1 s completes the 12.
  advance(11.9);
  pass();
  EXPECT_EQ(state(), "LOCKED");
  advance(0.1);
  pass();
  EXPECT_EQ(state(), "PROTECTED");
  EXPECT_TRUE(hasEvent("Защита восстановлена автоматически (связь стабильна). Разморожено: 0"));
  EXPECT_EQ(d.probeFailCount, 0);
}

TEST_F(SupervisionTest, ManualCutOffIsNeverLiftedOrCountedDown) {
  engageLock(d, "user", /*manual=*/true);
  d.events.clear();
  // Fifty healthy passes, one second apart, must neither release a manual lock nor log anything.
  for (int i = 0; i < 50; ++i) {
    pass();
    advance(1);
  }
  EXPECT_EQ(state(), "MANUAL_LOCK");
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(status().RecoveryRemainingSec, 0);
  setRoute("");
  pass();
  // A failing pass does not replace the reason the manual lock was made with.
  EXPECT_EQ(d.reason, "user");
}

TEST_F(SupervisionTest, HealthyPassWhileProtectedContinuesLeftoverProcesses) {
  sys.processes().setAlive(500, true);
  d.frozenPIDs = {500};
  pass();
  EXPECT_TRUE(d.frozenPIDs.empty());
  EXPECT_EQ(sys.processes().signals(),
            (std::vector<sys::SentSignal>{{500, sys::Signal::Continue}}));

  d.frozenPIDs = {500};
  setRoute("");
  pass();  // an unhealthy pass engages instead of thawing
  EXPECT_EQ(state(), "LOCKED");
  // Still only the Continue from the first half: the unhealthy pass sent no second one.
  EXPECT_EQ(sys.processes().signals().size(), 1u);
}

TEST_F(SupervisionTest, LoopTimingIsFixedFromTheConfiguration) {
  d.cfg.PollIntervalSec = 0.2;
  d.cfg.RecoveryStabilitySec = 3;
  const LoopTiming t = loopTimingFor(d.cfg);
  EXPECT_EQ(t.pause, std::chrono::nanoseconds(200'000'000));
  EXPECT_EQ(t.stabilitySec, 3);
  // 1e300 s is far beyond what a 64-bit count of nanoseconds can hold, so the value has to be
  // limited before it is converted.
  d.cfg.PollIntervalSec = 1e300;
  EXPECT_GT(loopTimingFor(d.cfg).pause.count(), 0);  // capped, not overflowed
}

}  // namespace
}  // namespace qb::testing

// The cut-off on the real kernel: each way the path to the internet can
// fail, engaged in the namespace world, with packets counted on the
// internet's side; then the recovery.
#include <string>
#include <vector>

#include "sim/mihomo/controller.h"
#include "sim/mihomo/core_model.h"
#include "tests/linux/netns_fixture.h"

namespace qb::netns::test {
namespace {

struct Failure {
  std::string name;
  bool proxyCore = false;
  // The configuration's pause between passes.
  double pollSec = 0.2;
  // Breaks the path; a failure recorded when it could not.
  std::function<void(LinuxWorld&)> breakPath;
  // Mends it; none when the case stops at the cut-off.
  std::function<void(LinuxWorld&)> mendPath;
  // The reason of the engagement, in its "РУБИЛЬНИК СРАБОТАЛ: " event;
  // "" when the kernel's order of events decides it.
  std::string trip;
  // The reason the status file settles on; "" when no later pass is due.
  std::string reason;
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

void ipSucceeds(const CommandOutput& out) {
  ASSERT_EQ(out.status, 0) << out.out;
}

std::string nodeDown(const std::string& node, const std::string& group) {
  return "Узел '" + node + "' в группе '" + group + "' недоступен";
}

const std::string kChangedExitIP = "198.51.100.99";

const std::string kRouteMoved = "Сменился сетевой интерфейс -> " + std::string(kLanIface);
// The same fault seen through the probe: over the LAN the exit is the ISP's.
// A slow machine (the sanitizer builds) may see this one first.
const std::string kLanExitSeen =
    "Внешний IP сменился: " + std::string(kLanExitIP) + " != " + std::string(kTunnelExitIP);

std::vector<Failure> failures() {
  return {
      // A pass every minute: only the kernel's route event can make the
      // service look in time.
      {"DefaultRouteDeletedWokenByTheRouteEvent", false, 60,
       [](LinuxWorld& w) { ipSucceeds(w.deleteDefaultRoute()); }, nullptr, kRouteMoved, ""},
      // The traffic falls back to the LAN, where the echo services see the
      // ISP's address, not the pinned exit.
      {"DefaultRouteDeletedThenBack", false, 0.2,
       [](LinuxWorld& w) { ipSucceeds(w.deleteDefaultRoute()); },
       [](LinuxWorld& w) { ipSucceeds(w.restoreTunnelRoute()); }, kRouteMoved,
       "Внешний IP сменился: " + std::string(kLanExitIP) + " != " + std::string(kTunnelExitIP)},
      {"TunnelInterfaceDown", false, 0.2, [](LinuxWorld& w) { ipSucceeds(w.setTunnelUp(false)); },
       [](LinuxWorld& w) { ipSucceeds(w.setTunnelUp(true)); }, "",
       "VPN интерфейс " + std::string(kTunnelIface) + " отключился"},
      {"ExitIPChanges", false, 0.2, [](LinuxWorld& w) { w.setExitIP(kChangedExitIP); },
       [](LinuxWorld& w) { w.setExitIP(std::string(kTunnelExitIP)); },
       "Внешний IP сменился: " + kChangedExitIP + " != " + std::string(kTunnelExitIP),
       "Внешний IP сменился: " + kChangedExitIP + " != " + std::string(kTunnelExitIP)},
      // A controller can name any device as its TUN: the loopback, which
      // is always up, must not pass for a tunnel.
      {"ControllerNamesTheLoopbackAsItsTun", true, 0.2,
       [](LinuxWorld& w) { w.controller()->setTun(true, "lo"); },
       [](LinuxWorld& w) { w.controller()->setTun(true, std::string(kTunnelIface)); },
       "TUN интерфейс lo не является туннелем", "TUN интерфейс lo не является туннелем"},
      {"ControllerNamesThePhysicalInterfaceAsItsTun", true, 0.2,
       [](LinuxWorld& w) { w.controller()->setTun(true, std::string(kLanIface)); }, nullptr,
       "TUN интерфейс " + std::string(kLanIface) + " не является туннелем",
       "TUN интерфейс " + std::string(kLanIface) + " не является туннелем"},
      {"WatchedGroupsNodeDies", true, 0.2,
       [](LinuxWorld& w) { ASSERT_TRUE(w.controller()->setNodeAlive(sim::kHomeNode, false)); },
       [](LinuxWorld& w) { ASSERT_TRUE(w.controller()->setNodeAlive(sim::kHomeNode, true)); },
       nodeDown(sim::kHomeNode, "AI"), nodeDown(sim::kHomeNode, "AI")},
  };
}

class CutOffTest : public NetnsTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(CutOffTest, StopsEveryPacketOfTheAIProgramAndLiftsItOnceStable) {
  const Failure& f = GetParam();
  ASSERT_TRUE(start(WorldOptions{f.proxyCore},
                    [&](Json& config) { config["poll_interval_sec"] = f.pollSec; }));
  const std::string mode = f.proxyCore ? "mihomo" : "generic_vpn";
  ASSERT_TRUE(waitFor(
      [&](const Json& s) {
        return s.value("state", "") == "PROTECTED" && s.value("backend_mode", "") == mode &&
               !s.value("last_probe_ip", "").empty();
      },
      "protection in mode " + mode));
  ASSERT_GT(arrivingDuring(kAISourcePort).total(), 0u)
      << "the AI program does not reach the internet before anything fails";

  {
    SCOPED_TRACE("breaking the path: " + f.name);
    f.breakPath(*world);
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off"));
  {
    SCOPED_TRACE("during the cut-off");
    expectCutOff();
  }
  if (!f.trip.empty()) {
    // The cut-off trips for the fault: as the pass that saw it first says,
    // or (on a slow machine) already for the reason that follows from it.
    const std::string event = "РУБИЛЬНИК СРАБОТАЛ: " + f.trip;
    const std::string later = "РУБИЛЬНИК СРАБОТАЛ: " + f.reason;
    EXPECT_TRUE(waitFor(
        [&](const Json& s) {
          return hasEvent(s, event) || (!f.reason.empty() && hasEvent(s, later));
        },
        "the event " + event));
  }
  if (!f.reason.empty()) {
    EXPECT_TRUE(waitFor(stateAndReasonAre("LOCKED", f.reason), "the reason \"" + f.reason + "\""));
  }
  if (!f.mendPath) return;

  {
    SCOPED_TRACE("mending the path");
    f.mendPath(*world);
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "the automatic release"));
  SCOPED_TRACE("after the release");
  expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Failures, CutOffTest, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return info.param.name; });

// Another program flushes the whole ruleset (a restart of Debian's nftables
// service does) while the cut-off counts down: the block must come back at
// once, not stay gone until the release.
TEST_F(NetnsTest, ARulesetFlushDuringTheCountdownIsUndone) {
  ASSERT_TRUE(start({}, [](Json& config) { config["recovery_stability_sec"] = 60; }));
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "protection"));
  world->setExitIP(kChangedExitIP);
  ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off"));
  world->setExitIP(std::string(kTunnelExitIP));
  ASSERT_TRUE(waitFor(
      [](const Json& s) {
        return s.value("state", "") == "LOCKED" && s.value("recovery_remaining_sec", 0) > 0;
      },
      "the countdown"));

  ASSERT_EQ(world->mac().exec({"nft", "flush", "ruleset"}).status, 0);
  ASSERT_FALSE(world->serviceTableExists());
  EXPECT_TRUE(waitFor(
      [](const Json& s) { return hasEvent(s, "Блокировка пропала из файрвола — загружена снова"); },
      "the block put back"));
  EXPECT_TRUE(world->serviceTableExists());
  const Traffic other = arrivingDuringTheCutOff(kOtherSourcePort);
  EXPECT_EQ(other.total(), 0u) << "the blocked address is reachable again after the flush";
}

// The guard on the real kernel: from the moment the tunnel's route goes,
// the AI program's packets that now take the LAN are dropped by the
// kernel itself, whether the service notices in time or not at all (held
// stopped, as a stalling controller, a tarpit or a slow pass would hold
// it); the LAN still carries every other destination.
struct GuardCase {
  std::string name;
  bool proxyCore = false;    // the guard holds the addresses learned from the core
  bool serviceHeld = false;  // SIGSTOP before the route goes, SIGCONT after the count
};

void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.name;
}

class TunnelGuardTest : public NetnsTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(TunnelGuardTest, NoAIPacketLeavesByTheLanWhenTheTunnelRouteGoes) {
  const GuardCase& c = GetParam();
  ASSERT_TRUE(start(WorldOptions{c.proxyCore, std::chrono::microseconds(200)}));
  const std::string inForce =
      "Барьер туннеля: ИИ-адреса выходят только через " + std::string(kTunnelIface) + " (";
  ASSERT_TRUE(waitFor([&](const Json& s) { return s.dump().find(inForce) != std::string::npos; },
                      "the guard"));
  ASSERT_GT(arrivingDuring(kAISourcePort).total(), 0u) << "the AI program reaches nothing";
  if (c.serviceHeld) {
    ASSERT_TRUE(service->signal(SIGSTOP));
  }

  const size_t before = world->arrivals().size();
  ipSucceeds(world->deleteDefaultRoute());
  ASSERT_FALSE(HasFatalFailure());
  // Over a second of the stand-in's rounds (one every 200 µs) on the LAN.
  std::this_thread::sleep_for(1500ms);
  const std::vector<Arrival> arrivals = world->arrivals();
  size_t leaked = 0;
  for (size_t i = before; i < arrivals.size(); ++i) leaked += arrivals[i].viaLan ? 1 : 0;
  EXPECT_EQ(leaked, 0u) << "AI datagrams reached the internet over the LAN";
  const auto stats = world->standInStats(ai);
  EXPECT_TRUE(stats && stats->refused > 0) << "the stand-in's datagrams were never refused";

  // Other destinations: the LAN carries them (the echo service over TCP).
  const std::string url = world->echoUrl();
  const std::string hostPort = url.substr(7, url.find('/', 7) - 7);  // "http://H:P/..."
  const std::string host = hostPort.substr(0, hostPort.find(':'));
  const std::string port = hostPort.substr(hostPort.find(':') + 1);
  const CommandOutput connect =
      world->mac().exec({"bash", "-c", "exec 3<>/dev/tcp/" + host + "/" + port});
  EXPECT_EQ(connect.status, 0) << "another destination over the LAN: " << connect.out;

  if (c.serviceHeld) {
    ASSERT_TRUE(service->signal(SIGCONT));
  }
  // The service still sees the fault once it runs (in proxy-core mode the
  // next passes may already have released it: the core's TUN is sound).
  EXPECT_TRUE(waitFor(
      [](const Json& s) {
        return hasEvent(s, "РУБИЛЬНИК СРАБОТАЛ: " + kRouteMoved) ||
               hasEvent(s, "РУБИЛЬНИК СРАБОТАЛ: " + kLanExitSeen);
      },
      "the cut-off after the guard"));
}

INSTANTIATE_TEST_SUITE_P(Guard, TunnelGuardTest,
                         ::testing::Values(GuardCase{"ServiceRunning", false, false},
                                           GuardCase{"ServiceHeldStopped", false, true},
                                           GuardCase{"ProxyCoreServiceRunning", true, false},
                                           GuardCase{"ProxyCoreServiceHeldStopped", true, true}),
                         [](const auto& info) { return info.param.name; });

// A container or virtual machine behind the machine is the user's too: its
// packets to the AI service are dropped during a cut-off as the machine's
// own are, and pass again after the release.
TEST_F(NetnsTest, ForwardedPacketsToTheAIServiceAreDroppedDuringACutOff) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(world->addGuest()) << world->error();
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "protection"));
  const auto guestArrivals = [&](int count) {
    const Traffic before = world->traffic(kGuestSourcePort);
    EXPECT_TRUE(world->guestSends(count));
    std::this_thread::sleep_for(200ms);
    return world->traffic(kGuestSourcePort).udp - before.udp;
  };
  ASSERT_EQ(guestArrivals(20), 20u) << "the guest does not reach the AI service before anything";

  world->setExitIP(kChangedExitIP);
  ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off"));
  EXPECT_EQ(guestArrivals(20), 0u) << "forwarded packets passed during the cut-off";

  world->setExitIP(std::string(kTunnelExitIP));
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "the release"));
  EXPECT_EQ(guestArrivals(20), 20u) << "forwarded packets are still dropped after the release";
}

}  // namespace
}  // namespace qb::netns::test

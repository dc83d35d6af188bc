// Every failure of the proxy path that the real service must cut off for,
// with its exact reason; the closing of the AI programs' connections in the
// core (and of no others); and the release once the path is healthy again.
#include <signal.h>

#include "tests/mihomo/mihomo_fixture.h"

namespace qb::sim {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Failure {
  std::string name;
  // The "AI" group's pin has "strict_ip" set.
  bool strictAI = false;
  std::function<void(MihomoWorld&, World&)> cause;
  std::string reason;
  // The controller still lists connections, so the AI ones get closed.
  bool closesAIConnections = true;
  // The group check itself fails: the status keeps the last complete
  // picture of the groups.
  bool groupCheckFails = false;
  std::vector<std::string> alsoClosed = {};
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class FailureTest : public MihomoTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureTest, CutsOffWithItsReasonAndClosesOnlyTheAIConnections) {
  const Failure& f = GetParam();
  Json config = core.config();
  // Long enough that no cut-off here is lifted while the test looks at it,
  // even one whose cause the cut-off itself removes (a closed leak).
  config["recovery_stability_sec"] = 30;
  if (f.strictAI) config["watched_groups"]["AI"] = core.pinOf("AI", /*strictIP=*/true);
  start(config);
  const Json healthy = waitHealthy();
  ASSERT_EQ(healthy["groups"]["AI"]["now"], kHomeNode);

  f.cause(core, world);
  Json s = waitState("LOCKED", f.reason);
  EXPECT_TRUE(hasEvent(s, kTripped + f.reason)) << s.dump(2);
  if (f.groupCheckFails) {
    EXPECT_EQ(s["groups"], healthy["groups"]) << s.dump(2);
  }

  // The cut-off is renewed on every failing pass; by then each AI
  // connection has been closed exactly once, and nothing else.
  s = waitPasses(s, 3);
  EXPECT_EQ(s["state"], "LOCKED");
  EXPECT_EQ(countEvent(s, kTripped + f.reason), 1);
  std::vector<std::string> expected;
  if (f.closesAIConnections) {
    expected = kAIConnections;
    expected.insert(expected.end(), f.alsoClosed.begin(), f.alsoClosed.end());
  }
  EXPECT_THAT(core.controller().closedConnectionIds(), ElementsAreArray(expected));
  std::vector<std::string> left;
  for (const CoreConnection& c : core.controller().connections()) left.push_back(c.process);
  if (f.closesAIConnections) {
    EXPECT_THAT(left, ElementsAreArray({"com.apple.WebKit.Networking", "Telegram"}));
  } else {
    EXPECT_EQ(left.size(), 5u);
  }
}

const std::vector<Failure> kFailures = {
    {"ModeChanged", false, [](MihomoWorld& c, World&) { c.controller().setMode("global"); },
     "Режим Clash изменён на 'global' (ожидался 'rule')"},
    // The mode is compared exactly, letter case included.
    {"ModeInOtherLetterCase", false, [](MihomoWorld& c, World&) { c.controller().setMode("Rule"); },
     "Режим Clash изменён на 'Rule' (ожидался 'rule')"},
    {"TunOff", false, [](MihomoWorld& c, World&) { c.controller().setTun(false); },
     "TUN режим в Clash Verge выключен"},
    {"TunDeviceDown", false,
     [](MihomoWorld&, World& w) { ASSERT_TRUE(w.setInterfaceUp("utun4", false)); },
     "TUN интерфейс utun4 не активен"},
    // No device named: the core's usual one is checked.
    {"TunDeviceUnnamedAndDown", false,
     [](MihomoWorld& c, World& w) {
       c.controller().setTun(true, "");
       ASSERT_TRUE(w.setInterfaceUp("utun4", false));
     },
     "TUN интерфейс utun4 не активен"},
    {"TunOnAnotherDevice", false,
     [](MihomoWorld& c, World&) { c.controller().setTun(true, "utun9"); },
     "TUN интерфейс utun9 не активен"},
    {"GroupMissing", false,
     [](MihomoWorld& c, World&) { ASSERT_TRUE(c.controller().removeGroup("AI")); },
     "Группа 'AI' не найдена", true, true},
    {"GroupOnDirect", false, [](MihomoWorld& c, World&) { c.controller().select("AI", "DIRECT"); },
     "Группа 'AI' переключилась на DIRECT", true, true},
    {"GroupOnReject", false, [](MihomoWorld& c, World&) { c.controller().select("AI", "REJECT"); },
     "Группа 'AI' переключилась на REJECT", true, true},
    {"NodeDead", false,
     [](MihomoWorld& c, World&) { ASSERT_TRUE(c.controller().setNodeAlive(kHomeNode, false)); },
     "Узел '" + kHomeNode + "' в группе 'AI' недоступен", true, true},
    {"StrictIPChanged", true,
     [](MihomoWorld& c, World&) { c.controller().select("AI", kTokyoNode); },
     "Сменился IP в 'AI': 198.51.100.8 != 192.0.2.44", true, true},
    {"DirectLeakOfAnAIConnection",
     false,
     [](MihomoWorld& c, World&) { c.controller().addConnection(directLeak()); },
     "УТЕЧКА DIRECT: Claude (claude.ai)",
     true,
     false,
     {directLeak().id}},
    // The everyday node now leaves from an address that none of the
    // watched group's nodes carries in its name.
    {"ExternalIPNotAmongTheReferences", true,
     [](MihomoWorld& c, World&) {
       ASSERT_TRUE(c.controller().setNodeExitIP(kUsNode, "203.0.113.99"));
     },
     "Внешний IP 203.0.113.99 не совпадает с эталонными"},
    {"ProbesFailOnADeadNode", false,
     [](MihomoWorld& c, World&) { ASSERT_TRUE(c.controller().setNodeAlive(kUsNode, false)); },
     "Прокси не отвечает на внешний IP-проб"},
    {"ProbesFailWithTheMixedPortClosed", false, [](MihomoWorld& c, World&) { c.proxy().close(); },
     "Прокси не отвечает на внешний IP-проб"},
    {"ProbesFailWithTheEchoServicesDown", false,
     [](MihomoWorld& c, World&) {
       c.internet().setDown(FakeService::Echo1, true);
       c.internet().setDown(FakeService::Echo2, true);
     },
     "Прокси не отвечает на внешний IP-проб"},
    {"ControllerSocketGone", false, [](MihomoWorld& c, World&) { c.closeSocket(); }, kNotAnswering,
     false},
    {"ControllerWantsASecret", false,
     [](MihomoWorld& c, World&) { c.controller().setSecretRequired(true); }, kNotAnswering, false},
    {"ConfigsAnswer500", false,
     [](MihomoWorld& c, World&) {
       c.controller().setFault(Endpoint::Configs, EndpointFault::answering(500));
     },
     kNotAnswering},
    {"ConfigsTooSlow", false,
     [](MihomoWorld& c, World&) {
       c.controller().setFault(Endpoint::Configs, EndpointFault::slow(2500ms));
     },
     kNotAnswering},
    {"ConfigsNotJson", false,
     [](MihomoWorld& c, World&) {
       c.controller().setFault(Endpoint::Configs, EndpointFault::notJson());
     },
     "Ошибка разбора /configs"},
    {"ProxiesAnswer404", false,
     [](MihomoWorld& c, World&) {
       c.controller().setFault(Endpoint::Proxies, EndpointFault::answering(404));
     },
     "Ошибка чтения групп прокси", true, true},
};

INSTANTIATE_TEST_SUITE_P(Failures, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// Changes that leave the path safe: the service must not cut off for them.
struct HarmlessChange {
  std::string name;
  std::function<void(Json& config)> configure;
  std::function<void(MihomoWorld&)> change;
  // What the status then shows for the "AI" group; none: not checked.
  std::optional<Json> aiGroup = std::nullopt;
};

void PrintTo(const HarmlessChange& c, std::ostream* os) {
  *os << c.name;
}

class HarmlessChangeTest : public MihomoTest,
                           public ::testing::WithParamInterface<HarmlessChange> {};

TEST_P(HarmlessChangeTest, KeepsTheServiceProtected) {
  const HarmlessChange& c = GetParam();
  Json config = core.config();
  c.configure(config);
  start(config);
  Json s = waitHealthy();

  c.change(core);
  // Two more external-IP probes, so that even a failure that needs two in
  // a row would have shown.
  const auto answered = [&] {
    return core.internet().requests(FakeService::Echo1).size() +
           core.internet().requests(FakeService::Echo2).size();
  };
  const std::size_t before = answered();
  s = waitStatus([&](const Json&) { return answered() >= before + 2; }, "two more probes");
  s = waitPasses(s, 2);
  EXPECT_EQ(s["state"], "PROTECTED") << s.dump(2);
  EXPECT_FALSE(hasEventStartingWith(s, kTripped)) << s.dump(2);
  EXPECT_THAT(core.controller().closedConnectionIds(), IsEmpty());
  if (c.aiGroup) {
    EXPECT_EQ(s["groups"]["AI"], *c.aiGroup) << s.dump(2);
  }
}

const auto kAsIs = [](Json&) {};

CoreConnection aiConnectionRuledDirectWithoutChains() {
  CoreConnection c = directLeak();
  c.chains.clear();
  c.rule = "DIRECT";
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Harmless, HarmlessChangeTest,
    ::testing::Values(
        // Not strict: another node of the group is fine and shown as it is.
        HarmlessChange{"AnotherNodeWithoutStrictIP", kAsIs,
                       [](MihomoWorld& m) { m.controller().select("AI", kTokyoNode); },
                       Json{{"now", kTokyoNode},
                            {"ip", "198.51.100.8"},
                            {"pinned_ip", "198.51.100.8"},
                            {"alive", true}}},
        // Strict, but nothing pinned: no address to compare with.
        HarmlessChange{
            "StrictWithoutAPinnedIP",
            [](Json& config) {
              config["watched_groups"]["AI"]["strict_ip"] = true;
              config["watched_groups"]["AI"]["pinned_ip"] = "";
            },
            [](MihomoWorld& m) { m.controller().select("AI", kTokyoNode); },
            Json{{"now", kTokyoNode}, {"ip", "198.51.100.8"}, {"pinned_ip", ""}, {"alive", true}}},
        // A member the core does not list counts as alive.
        HarmlessChange{"NodeMissingFromTheProxies", kAsIs,
                       [](MihomoWorld& m) { m.controller().select("AI", "🇫🇷 Paris 203.0.113.50"); },
                       Json{{"now", "🇫🇷 Paris 203.0.113.50"},
                            {"ip", "203.0.113.50"},
                            {"pinned_ip", "203.0.113.50"},
                            {"alive", true}}},
        HarmlessChange{"NonAIConnectionGoingDirect", kAsIs,
                       [](MihomoWorld& m) {
                         CoreConnection c = directLeak();
                         c.process = "Safari";
                         c.processPath = "/Applications/Safari.app/Contents/MacOS/Safari";
                         c.host = "news.example";
                         m.controller().addConnection(c);
                       }},
        HarmlessChange{"AIConnectionRuledDirectWithoutChains", kAsIs,
                       [](MihomoWorld& m) {
                         m.controller().addConnection(aiConnectionRuledDirectWithoutChains());
                       }},
        // An unreadable connection list only skips the leak check.
        HarmlessChange{"ConnectionsNotJson", kAsIs,
                       [](MihomoWorld& m) {
                         m.controller().addConnection(directLeak());
                         m.controller().setFault(Endpoint::Connections, EndpointFault::notJson());
                       }},
        HarmlessChange{"ConnectionsAnswer500", kAsIs,
                       [](MihomoWorld& m) {
                         m.controller().addConnection(directLeak());
                         m.controller().setFault(Endpoint::Connections,
                                                 EndpointFault::answering(500));
                       }},
        // Slow, but within the service's limit for one request.
        HarmlessChange{"ProxiesSlowButInTime", kAsIs,
                       [](MihomoWorld& m) {
                         m.controller().setFault(Endpoint::Proxies, EndpointFault::slow(1200ms));
                       }},
        // One echo service failing: the other one answers.
        HarmlessChange{"FirstEchoServiceDown", kAsIs,
                       [](MihomoWorld& m) { m.internet().setDown(FakeService::Echo1, true); }}),
    [](const auto& info) { return info.param.name; });

// The same road over both of the controller's transports: a node dies, the
// cut-off closes the AI connections (and those opened meanwhile), the node
// comes back and the cut-off lifts itself after the stability period.
enum class Transport { Socket, Tcp };

void PrintTo(Transport t, std::ostream* os) {
  *os << (t == Transport::Socket ? "UnixSocket" : "Tcp");
}

class RecoveryTest : public MihomoTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(RecoveryTest, ADeadNodeCutsOffAndItsReturnReleasesAutomatically) {
  Json config = core.config();
  config["recovery_stability_sec"] = 2;
  std::string transport = "unix:" + core.socketHostPath().string();
  if (GetParam() == Transport::Tcp) {
    core.closeSocket();
    config["mihomo_http_fallback"] = Json::array({core.controller().tcpUrl()});
    transport = "tcp";
  }
  start(config);
  waitHealthy();

  const std::string reason = "Узел '" + kHomeNode + "' в группе 'AI' недоступен";
  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, false));
  Json s = waitState("LOCKED", reason);
  const double lockedAt = s["locked_at"].get<double>();
  // The state is published before the core is asked to close anything; the
  // closing is done before the next pass.
  s = waitPasses(s, 1);
  EXPECT_THAT(core.controller().closedConnectionIds(), ElementsAreArray(kAIConnections));

  // Claude reconnects while the cut-off holds: the next failing pass closes
  // it again.
  const CoreConnection again = claudeConnection("3c2b1a09-8f7e-4d6c-9b5a-493827160f5e", kUsNode);
  core.controller().addConnection(again);
  std::vector<std::string> closed = kAIConnections;
  closed.push_back(again.id);
  s = waitStatus([&](const Json&) { return core.controller().closedConnectionIds() == closed; },
                 "the reconnected AI connection closed");

  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, true));
  s = waitState("PROTECTED");
  EXPECT_TRUE(hasEvent(s, "Связь стабилизировалась, ожидание 2с...")) << s.dump(2);
  EXPECT_TRUE(hasEvent(s, kAutoRelease)) << s.dump(2);
  EXPECT_EQ(countEvent(s, kTripped + reason), 1);
  EXPECT_TRUE(s["locked_at"].is_null());
  EXPECT_GT(lockedAt, 0);
  EXPECT_EQ(s["groups"]["AI"]["alive"], true);
  // A release reopens nothing; only the non-AI connections are left.
  EXPECT_THAT(core.controller().closedConnectionIds(), ElementsAreArray(closed));
  EXPECT_EQ(core.controller().connections().size(), 2u);

  for (const ControllerRequest& r : core.controller().requests()) {
    EXPECT_EQ(r.transport, transport) << r.method << " " << r.target;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RecoveryTest,
                         ::testing::Values(Transport::Socket, Transport::Tcp),
                         [](const auto& info) {
                           return info.param == Transport::Socket ? "UnixSocket" : "Tcp";
                         });

TEST_F(MihomoTest, WhileLockedTheExternalIPIsProbedOnEveryPass) {
  Json config = core.config();
  config["ip_probe_interval_sec"] = 600;
  config["recovery_stability_sec"] = 2;
  start(config);
  waitHealthy();
  const auto echoes = [&] { return core.internet().requests(FakeService::Echo1).size(); };
  // Discovery asked once and the first pass once; the interval holds after.
  EXPECT_EQ(echoes(), 2u);

  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, false));
  Json s = waitState("LOCKED", "Узел '" + kHomeNode + "' в группе 'AI' недоступен");
  s = waitPasses(s, 3);
  // The group check fails before the probe is reached.
  EXPECT_EQ(echoes(), 2u);

  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, true));
  s = waitState("PROTECTED");
  const std::size_t afterRelease = echoes();
  // Each healthy pass of the countdown probed, whatever the interval.
  EXPECT_GE(afterRelease, 4u) << core.internet().describe();
  // Protected again: the interval holds once more.
  waitPasses(s, 5);
  EXPECT_EQ(echoes(), afterRelease);
}

TEST_F(MihomoTest, TheAddressesOfAIConnectionsAreBlockedOnCutOff) {
  // An AI connection over IPv6: its address is learned as well (a tunnel
  // carrying IPv4 only would leave it to the LAN's IPv6 route).
  CoreConnection overIPv6 = claudeConnection("1e2d3c4b-5a69-4788-96a5-b4c3d2e1f001", kHomeNode);
  overIPv6.processPath.clear();
  overIPv6.destinationIP = "2606:4700::6810:84e5";
  core.controller().addConnection(overIPv6);
  Json config = core.config();
  config["use_pf"] = true;
  start(config);
  waitHealthy();

  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, false));
  waitState("LOCKED", "Узел '" + kHomeNode + "' в группе 'AI' недоступен");
  // Learned from the connection list while the path was healthy; the
  // browser's and Telegram's destinations are not the AI programs'.
  EXPECT_THAT(
      world.pfAnchorTable("com.apple/ai-quellbrand", "ai_blocked"),
      ElementsAreArray({"104.18.32.47", "160.79.104.10", "160.79.104.11", "2606:4700::6810:84e5"}));
}

TEST_F(MihomoTest, TheGuardHoldsTheLearnedAddressesAndFollowsTheTunToANewDevice) {
  // Waits for the guard on `tun`, then asks the loaded rules: an AI
  // packet is dropped on `elsewhere` and passes on `tun`.
  const auto expectGuardOn = [&](const std::string& tun, const std::string& elsewhere) {
    waitStatus(
        [&](const Json& s) {
          return hasEventStartingWith(s, "Барьер туннеля: ИИ-адреса выходят только через " + tun);
        },
        "the guard on " + tun);
    EXPECT_TRUE(world.pfDrops({"160.79.104.10", elsewhere}))
        << world.pfAnchorRules("com.apple/ai-quellbrand");
    EXPECT_FALSE(world.pfDrops({"160.79.104.10", tun}));
  };
  start(core.config());
  waitHealthy();
  expectGuardOn("utun4", "en0");

  // The core restarts its TUN as another device: the guard moves with it
  // once the device proves to be a tunnel of the system.
  world.addInterface(tunnelInterface("utun9", "198.18.0.1", "198.18.0.2"));
  core.controller().setTun(true, "utun9");
  expectGuardOn("utun9", "utun4");
  // A controller naming the LAN's interface moves nothing.
  core.controller().setTun(true, "en0");
  waitState("LOCKED", "TUN интерфейс en0 не является туннелем");
  EXPECT_TRUE(world.pfDrops({"160.79.104.10", "en0"}));
}

TEST_F(MihomoTest, ALostControllerIsNotSearchedForAgain) {
  Json config = core.config();
  // The core also answers on TCP, which the start-up search never needs.
  config["mihomo_http_fallback"] = Json::array({core.controller().tcpUrl()});
  start(config);
  waitHealthy();

  core.closeSocket();
  Json s = waitState("LOCKED", kNotAnswering);
  s = waitPasses(s, 5);
  EXPECT_EQ(s["state"], "LOCKED");
  EXPECT_EQ(s["backend_mode"], "mihomo");
  for (const ControllerRequest& r : core.controller().requests()) {
    EXPECT_NE(r.transport, "tcp") << r.method << " " << r.target;
  }

  // The same socket back: the client the service kept works again.
  ASSERT_TRUE(core.openSocket());
  s = waitState("PROTECTED");
  EXPECT_TRUE(hasEvent(s, kAutoRelease)) << s.dump(2);
}

// A controller that stalls every DELETE, with many AI connections listed,
// must delay neither the block nor the stop of the AI programs, nor the
// status, nor the service's exit: the closing comes after and is bounded.
TEST_F(MihomoTest, AStallingControllerDelaysNeitherTheBlockNorTheFreezeNorTheExit) {
  for (int i = 0; i < 27; ++i) {
    core.controller().addConnection(
        claudeConnection("5f0c1d2e-8a41-4c3b-9d57-" + std::to_string(100000000000 + i), kHomeNode));
  }
  const std::string name = world.uniqueName();
  const pid_t app = world.startStandInApp(name);
  ASSERT_GT(app, 0);
  const Json config = enforcingConfig(name, 30);
  start(config);
  waitHealthy();

  core.controller().setFault(Endpoint::CloseConnection, EndpointFault::slow(1500ms));
  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, false));
  // Thirty DELETEs of 1.5 s each used to come first, under the lock.
  const Json s = waitStatus(stateIs("LOCKED"), "the cut-off", 5s);
  EXPECT_FALSE(world.pfAnchorRules("com.apple/ai-quellbrand").empty())
      << "the status shows the cut-off before the block";
  EXPECT_TRUE(World::waitForProcessState(app, 'T', 1s)) << "the AI program was not stopped";
  long deletes = 0;
  for (const ControllerRequest& r : core.controller().requests()) deletes += r.method == "DELETE";
  EXPECT_LE(deletes, 2) << "the closing ran before the status showed the cut-off";

  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(5s), 0) << "SIGTERM waited for the stalling controller";
  EXPECT_TRUE(World::waitForProcessState(app, 'S')) << "the exit did not continue the program";
  world.endStandIn(app);
}

}  // namespace
}  // namespace qb::sim

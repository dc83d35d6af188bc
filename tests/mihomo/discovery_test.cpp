// How the real service finds the proxy core at start and later: the
// controller's sockets and their order, the TCP fallback, a controller that
// wants a secret, one that appears while the service watches a plain VPN,
// and the groups that auto-pinning chooses and saves.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/mihomo/mihomo_fixture.h"

namespace qb::sim {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::set<std::string> transportsUsed(const FakeController& controller) {
  std::set<std::string> out;
  for (const ControllerRequest& r : controller.requests()) out.insert(r.transport);
  return out;
}

TEST_F(MihomoTest, StartUpFindsTheControllerOnItsSocketAndProbesThroughTheProxy) {
  Json config = core.config();
  config["tunnel_guard"] = false;  // its event would join these
  start(config);
  const Json s = waitHealthy();

  // Newest first: the start event, then discovery's own.
  EXPECT_THAT(eventMessages(s), ElementsAre("Демон-рубильник (v1.4.0) запущен",
                                            vergeFoundEvent(core.proxy().port(), 1)));
  EXPECT_EQ(s["reason"], "");
  // The external IP is the one of the node that the catch-all rule's group
  // uses, which the service only sees by going through the mixed port.
  EXPECT_EQ(s["last_probe_ip"], kProxyExit);
  EXPECT_EQ(
      s["groups"],
      (Json{
          {"AI", {{"now", kHomeNode}, {"ip", kAIExit}, {"pinned_ip", kAIExit}, {"alive", true}}}}))
      << s.dump(2);

  EXPECT_EQ(transportsUsed(core.controller()),
            std::set<std::string>{"unix:" + core.socketHostPath().string()});
  // Plain requests: HTTP/1.1, no body, no credentials.
  for (const ControllerRequest& r : core.controller().requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, "");
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name, "Authorization") << r.target;
    }
  }
  for (const InternetRequest& r : core.internet().requests(FakeService::Echo1)) {
    EXPECT_EQ(r.seenAddress, kProxyExit) << "an echo request went around the proxy";
    EXPECT_EQ(r.userAgent, "curl/8.0");
  }
  // The first echo service answered every time; the second was never needed.
  EXPECT_THAT(core.internet().requests(FakeService::Echo2), IsEmpty());
  // Nothing was closed in the core while the path was healthy.
  EXPECT_THAT(core.controller().closedConnectionIds(), IsEmpty());
}

struct SocketChoice {
  std::string name;
  std::vector<std::string_view> sockets;  // where the controller listens
  std::string_view chosen;
  std::string_view configured = "";  // "mihomo_socket"
};

void PrintTo(const SocketChoice& c, std::ostream* os) {
  *os << c.name;
}

class SocketChoiceTest : public MihomoTest, public ::testing::WithParamInterface<SocketChoice> {};

TEST_P(SocketChoiceTest, TheServiceTalksOverTheFirstSocketThatAnswers) {
  core.closeSocket();
  for (std::string_view path : GetParam().sockets) ASSERT_TRUE(core.openSocket(path));
  Json config = core.config();
  if (!GetParam().configured.empty()) config["mihomo_socket"] = GetParam().configured;
  start(config);
  const Json s = waitHealthy();
  EXPECT_TRUE(hasEvent(s, vergeFoundEvent(core.proxy().port(), 1))) << s.dump(2);
  EXPECT_EQ(transportsUsed(core.controller()),
            std::set<std::string>{"unix:" + core.socketHostPath(GetParam().chosen).string()});
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SocketChoiceTest,
    ::testing::Values(
        SocketChoice{"ServiceSocketAlone", {kVergeServiceSocket}, kVergeServiceSocket},
        // Sorted by bytes: "/tmp/" comes before "/var/run/".
        SocketChoice{"TmpBeforeVarRun", {kVergeServiceSocket, kVergeSocket}, kVergeSocket},
        SocketChoice{"AnyNameWithMihomoUnderTmp",
                     {"/tmp/a-mihomo.sock", kVergeServiceSocket},
                     "/tmp/a-mihomo.sock"},
        SocketChoice{"ConfiguredSocketBeforeTheSearch",
                     {"/opt/clash/core.sock", kVergeSocket},
                     "/opt/clash/core.sock",
                     "/opt/clash/core.sock"},
        SocketChoice{"AutoMeansSearch", {kVergeSocket}, kVergeSocket, "auto"},
        SocketChoice{"ConfiguredSocketMissing",
                     {kVergeServiceSocket},
                     kVergeServiceSocket,
                     "/opt/clash/core.sock"}),
    [](const auto& info) { return info.param.name; });

// Whose controller socket the service trusts: the proxy core's answers
// decide whether the AI programs are cut off, so a socket that another local
// user planted, or a link that may point anywhere, must be as if absent.
struct PlantedSocket {
  std::string name;
  std::string_view path;        // where the controller's socket file is seen
  std::string_view configured;  // "mihomo_socket", or "" for the search
  bool link;                    // `path` is a link to a socket elsewhere
  bool otherOwner;              // the socket file belongs to uid 65534
  bool otherOwnerAtConsole;     // ... who is the user at the machine
  bool used;
};

void PrintTo(const PlantedSocket& c, std::ostream* os) {
  *os << c.name;
}

class PlantedSocketTest : public MihomoTest, public ::testing::WithParamInterface<PlantedSocket> {};

TEST_P(PlantedSocketTest, OnlyASocketOfRootOrTheConsoleUserIsUsed) {
  constexpr uid_t kOtherUser = 65534;
  const PlantedSocket& p = GetParam();
  if (p.otherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  core.closeSocket();
  // A link points at a good, root-owned socket that no search would find.
  const std::string_view real = p.link ? std::string_view("/srv/core/mihomo.sock") : p.path;
  ASSERT_TRUE(core.openSocket(real));
  if (p.link) {
    std::error_code ec;
    std::filesystem::create_directories(world.hostPath(p.path).parent_path(), ec);
    std::filesystem::create_symlink(core.socketHostPath(real), world.hostPath(p.path), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  if (p.otherOwner) {
    ASSERT_EQ(::lchown(world.hostPath(p.path).c_str(), kOtherUser, -1), 0);
  }
  if (p.otherOwnerAtConsole) {
    ASSERT_TRUE(world.setConsoleUser(kOtherUser));
  }
  Json config = core.config();
  if (!p.configured.empty()) config["mihomo_socket"] = p.configured;
  start(config);

  if (p.used) {
    waitHealthy();
    EXPECT_EQ(transportsUsed(core.controller()),
              std::set<std::string>{"unix:" + core.socketHostPath(real).string()});
    return;
  }
  Json s = waitStatus([](const Json& st) { return st.value("backend_mode", "") == "generic_vpn"; },
                      "generic_vpn mode");
  // Generic mode searches again on every pass: a few passes, still unused.
  s = waitPasses(s, 3);
  EXPECT_EQ(s["backend_mode"], "generic_vpn") << s.dump(2);
  EXPECT_THAT(core.controller().requests(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlantedSocketTest,
    ::testing::Values(
        PlantedSocket{"RootsSocket", kVergeSocket, "", false, false, false, true},
        PlantedSocket{"AnotherUsersSocket", kVergeSocket, "", false, true, false, false},
        PlantedSocket{"AnotherUsersSocketConfigured", "/opt/clash/core.sock",
                      "/opt/clash/core.sock", false, true, false, false},
        PlantedSocket{"TheConsoleUsersSocket", kVergeSocket, "", false, true, true, true},
        PlantedSocket{"LinkToRootsSocket", "/tmp/planted-mihomo.sock", "", true, false, false,
                      false},
        PlantedSocket{"LinkToRootsSocketConfigured", "/opt/clash/core.sock", "/opt/clash/core.sock",
                      true, false, false, false}),
    [](const auto& info) { return info.param.name; });

// Where the service learns the mixed port: the core's "mixed-port", else its
// "port", else the configuration keeps its own.
struct PortSource {
  std::string name;
  bool mixedPort;       // the core reports the proxy's port as "mixed-port"
  bool port;            // ... as "port"
  bool configuredPort;  // the configuration names it
};

void PrintTo(const PortSource& c, std::ostream* os) {
  *os << c.name;
}

class PortSourceTest : public MihomoTest, public ::testing::WithParamInterface<PortSource> {};

TEST_P(PortSourceTest, TheProbesGoThroughTheMixedPortFoundAtStart) {
  const PortSource& p = GetParam();
  const int proxyPort = core.proxy().port();
  core.controller().edit([&](CoreModel& m) {
    m.configs.mixedPort = p.mixedPort ? proxyPort : 0;
    m.configs.port = p.port ? proxyPort : 0;
  });
  Json config = core.config();
  if (p.configuredPort) config["mixed_port"] = proxyPort;
  start(config);
  const Json s = waitHealthy();
  EXPECT_TRUE(hasEvent(s, vergeFoundEvent(proxyPort, 1))) << s.dump(2);
  EXPECT_EQ(s["last_probe_ip"], kProxyExit);
  EXPECT_EQ(s["ai_ip"], kAIExit);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortSourceTest,
    ::testing::Values(PortSource{"MixedPort", true, false, false},
                      PortSource{"PortWhenMixedPortIsZero", false, true, false},
                      PortSource{"ConfiguredWhenTheCoreNamesNone", false, false, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(MihomoTest, AStaleSocketFileIsPassedOverForTheTcpFallback) {
  // A core that crashed leaves its socket file behind: connecting is refused.
  core.closeSocket(kVergeSocket, /*removeFile=*/false);
  ASSERT_TRUE(std::filesystem::exists(core.socketHostPath()));
  Json config = core.config();
  // A trailing slash is dropped from a fallback URL.
  config["mihomo_http_fallback"] = Json::array({core.controller().tcpUrl() + "/"});
  start(config);

  const Json s = waitHealthy();
  EXPECT_TRUE(hasEvent(s, vergeFoundEvent(core.proxy().port(), 1))) << s.dump(2);
  EXPECT_EQ(s["last_probe_ip"], kProxyExit);
  const auto requests = core.controller().requests();
  ASSERT_THAT(requests, Not(IsEmpty()));
  EXPECT_THAT(requests, Each(Field(&ControllerRequest::transport, "tcp")));
  EXPECT_THAT(requests, Each(Field(&ControllerRequest::target, Not(HasSubstr("//")))));
}

// The controller cannot be used when the service starts; then it can.
struct LateController {
  std::string name;
  std::function<void(MihomoWorld&)> hide;
  std::function<void(MihomoWorld&)> reveal;
};

void PrintTo(const LateController& c, std::ostream* os) {
  *os << c.name;
}

class LateControllerTest : public MihomoTest,
                           public ::testing::WithParamInterface<LateController> {};

TEST_P(LateControllerTest, AControllerThatAppearsSwitchesGenericModeToMihomoAndPinsGroups) {
  GetParam().hide(core);
  Json config = core.config();
  config["auto_discover"] = true;
  config["watched_groups"] = Json::object();
  start(config);

  Json s = waitStatus(
      [](const Json& st) {
        return st.value("backend_mode", "") == "generic_vpn" &&
               st.value("state", "") == "PROTECTED";
      },
      "generic_vpn mode at start");
  // Without a core, the direct probe sees the Mac's own address.
  EXPECT_TRUE(hasEvent(s, "Режим любого VPN (iface=utun4, IP=198.51.100.7)")) << s.dump(2);
  EXPECT_EQ(s["last_probe_ip"], "198.51.100.7");
  EXPECT_EQ(s["groups"], Json::object());

  GetParam().reveal(core);
  s = waitStatus(
      [](const Json& st) {
        return st.value("backend_mode", "") == "mihomo" &&
               !st.value("groups", Json::object()).empty();
      },
      "the switch to mihomo mode");
  EXPECT_EQ(s["state"], "PROTECTED") << s.dump(2);
  EXPECT_EQ(s["groups"]["AI"]["now"], kHomeNode);
  // The switch is no start: no discovery event is announced for it.
  EXPECT_FALSE(hasEventStartingWith(s, "Обнаружен Clash Verge")) << s.dump(2);
  s = waitStatus([](const Json& st) { return st.value("last_probe_ip", "") == kProxyExit; },
                 "the external IP seen through the proxy");

  const Json saved = savedConfig();
  EXPECT_EQ(saved["watched_groups"], (Json{{"AI", core.pinOf("AI")}})) << saved.dump(2);
  EXPECT_EQ(saved["mixed_port"], core.proxy().port());
  // Pinned at start from the direct probe, and kept.
  EXPECT_EQ(saved["pinned_external_ip"], "198.51.100.7");
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, LateControllerTest,
    ::testing::Values(LateController{"SocketCreatedLater", [](MihomoWorld& c) { c.closeSocket(); },
                                     [](MihomoWorld& c) { ASSERT_TRUE(c.openSocket()); }},
                      LateController{
                          "SecretDroppedLater",
                          [](MihomoWorld& c) { c.controller().setSecretRequired(true); },
                          [](MihomoWorld& c) { c.controller().setSecretRequired(false); }}),
    [](const auto& info) { return info.param.name; });

struct AutoPinCase {
  std::string name;
  std::function<void(FakeController&)> prepare;
  std::vector<std::string> chosen;
};

void PrintTo(const AutoPinCase& c, std::ostream* os) {
  *os << c.name;
}

class AutoPinTest : public MihomoTest, public ::testing::WithParamInterface<AutoPinCase> {};

TEST_P(AutoPinTest, StartUpChoosesTheGroupsOfTheAIRulesAndSavesThem) {
  GetParam().prepare(core.controller());
  Json config = core.config();
  config["auto_discover"] = true;
  config["watched_groups"] = Json::object();
  start(config);

  const auto expected = GetParam().chosen;
  const Json s = waitStatus(
      [](const Json& st) {
        return st.value("backend_mode", "") == "mihomo" && st.value("state", "") == "PROTECTED" &&
               st.value("last_probe_ip", "") == kProxyExit;
      },
      "a healthy pass in mihomo mode");
  EXPECT_TRUE(hasEvent(s, vergeFoundEvent(core.proxy().port(), static_cast<int>(expected.size()))))
      << s.dump(2);

  Json pins = Json::object();
  for (const std::string& group : expected) pins[group] = core.pinOf(group);
  const Json saved = savedConfig();
  EXPECT_EQ(saved["watched_groups"], pins) << saved.dump(2);
  EXPECT_EQ(saved["pinned_external_ip"], kProxyExit);
  EXPECT_EQ(saved["mixed_port"], core.proxy().port());
  EXPECT_EQ(saved["auto_discover"], true);

  std::vector<std::string> shown;
  for (const auto& [group, entry] : s["groups"].items()) shown.push_back(group);
  EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(Choices, AutoPinTest,
                         ::testing::Values(
                             // The rules for claude point to "AI", whose node answers.
                             AutoPinCase{"TheAIGroup", [](FakeController&) {}, {"AI"}},
                             // "AI"'s node is dead: every other live group of the choosable types,
                             // never the built-in GLOBAL.
                             AutoPinCase{"EveryLiveGroupWhenTheAIGroupIsDown",
                                         [](FakeController& c) {
                                           ASSERT_TRUE(c.setNodeAlive(kHomeNode, false));
                                         },
                                         {"Auto", "Proxy"}},
                             // No rule names claude: every group that some rule points to.
                             AutoPinCase{"EveryRuleTargetWithoutAnAIRule",
                                         [](FakeController& c) {
                                           c.setRules({{"DOMAIN-SUFFIX", "youtube.com", "Auto"},
                                                       {"IP-CIDR", "10.0.0.0/8", "DIRECT"},
                                                       {"MATCH", "", "Proxy"}});
                                         },
                                         {"Auto", "Proxy"}},
                             // Nothing but error pages for the proxies: nothing to watch.
                             AutoPinCase{"NothingFromAnErrorPage",
                                         [](FakeController& c) {
                                           c.setFault(Endpoint::Proxies, EndpointFault::notJson());
                                         },
                                         {}}),
                         [](const auto& info) { return info.param.name; });

// An error page at start chooses nothing; once the controller answers, a
// later pass pins the groups (and saves them), and from then on they are
// checked: a dead node cuts off.
TEST_F(MihomoTest, GroupsAreAutoPinnedOnALaterPassAfterAnErrorPageAtStart) {
  core.controller().setFault(Endpoint::Proxies, EndpointFault::answering(500));
  Json config = core.config();
  config["auto_discover"] = true;
  config["watched_groups"] = Json::object();
  start(config);
  Json s = waitState("LOCKED", "Ошибка чтения групп прокси");
  EXPECT_TRUE(hasEvent(s, vergeFoundEvent(core.proxy().port(), 0))) << s.dump(2);

  core.controller().clearFaults();
  s = waitStatus(
      [](const Json& st) {
        return st.value("state", "") == "PROTECTED" && !st.value("groups", Json::object()).empty();
      },
      "the groups pinned after the error page", 20s);
  EXPECT_EQ(s["groups"]["AI"]["now"], kHomeNode) << s.dump(2);
  EXPECT_EQ(savedConfig()["watched_groups"], (Json{{"AI", core.pinOf("AI")}}));

  ASSERT_TRUE(core.controller().setNodeAlive(kHomeNode, false));
  waitState("LOCKED", "Узел '" + kHomeNode + "' в группе 'AI' недоступен");
}

}  // namespace
}  // namespace qb::sim

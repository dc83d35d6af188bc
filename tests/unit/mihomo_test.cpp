#include <gmock/gmock.h>

#include "daemon/enforce/cutoff.h"
#include "daemon/mihomo/api.h"
#include "daemon/mihomo/autopin.h"
#include "daemon/mihomo/connections.h"
#include "daemon/mihomo/health.h"
#include "daemon/probes/ai_route.h"
#include "daemon/probes/external_ip.h"
#include "tests/unit/mihomo_fixture.h"

namespace qb::testing {
namespace {

using Json = nlohmann::json;

// ------------------------------------------------------------ discovery

// What an AI connection's destination adds to the block: single global
// addresses of either family, in canonical text; never what would cut the
// machine's own traffic (loopback, link-local, multicast, unspecified).
TEST(AIConnections, LearnSingleGlobalAddressesOfEitherFamily) {
  Config cfg;
  cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  const struct {
    const char* destination;
    const char* learned;  // "" for nothing
  } cases[] = {
      {"160.79.104.10", "160.79.104.10"},
      {"2607:6bc0::10", "2607:6bc0::10"},
      {"2607:6BC0:0:0::10", "2607:6bc0::10"},
      {"::ffff:160.79.104.11", "160.79.104.11"},
      {"10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", ""},
      {"127.8.9.10", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"0.0.0.0", ""},
      {"::", ""},
      {"169.254.10.1", ""},
      {"fe80::1", ""},
      {"fe80::1%en0", ""},
      {"224.0.0.251", ""},
      {"255.255.255.255", ""},
      {"ff02::fb", ""},
      {"10.0.0.0/8", ""},
      {"api.anthropic.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ControllerConnection conn;
    conn.process = "claude";
    conn.chains = {"🇳🇱 NL"};
    conn.destinationIP = c.destination;
    const ConnectionCheck check = checkAIConnections(cfg, {conn}, {});
    const std::set<std::string> expected =
        *c.learned ? std::set<std::string>{c.learned} : std::set<std::string>{};
    EXPECT_EQ(check.learned, expected) << "destination " << c.destination;
  }
}

TEST_F(MihomoTest, DiscoveryFindsTheControllerLearnsThePortAndProbesThroughTheProxy) {
  discoverEnvironment(d, /*announce=*/true);
  EXPECT_EQ(d.backendMode, "mihomo");
  ASSERT_TRUE(d.mihomo);
  EXPECT_EQ(d.mihomo->httpURL, kController);
  EXPECT_EQ(d.cfg.MixedPort, 7890);
  EXPECT_EQ(d.lastProbeIP, "203.0.113.5");
  EXPECT_EQ(probeRequests().back().proxy, "http://127.0.0.1:7890");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events.front().substr(11), "Обнаружен Clash Verge (port=7890, групп=1)");
}

TEST_F(MihomoTest, MixedPortLearning) {
  const struct {
    Json configs;
    int64_t port;
  } cases[] = {
      {{{"mixed-port", 0}, {"port", 7891}}, 7891},
      {{{"mixed-port", 7892.9}}, 7892},
      {{{"mode", "rule"}}, 1234},        // both absent: unchanged
      {{{"mixed-port", "7893"}}, 1234},  // a quoted number is not a number
      {{{"MIXED-PORT", 7894}, {"port", 1}}, 7894},
  };
  for (const auto& c : cases) {
    configs = c.configs;
    d.cfg.MixedPort = 1234;
    discoverEnvironment(d, false);
    EXPECT_EQ(d.cfg.MixedPort, c.port) << c.configs.dump();
  }
}

TEST_F(MihomoTest, ControllerCandidatesInOrder) {
  sys.files().putFile("/var/run/clash-verge-service/users/501/verge-mihomo.sock", "");
  sys.files().putFile("/tmp/a-mihomo.sock", "");
  sys.files().putFile("/tmp/other.sock", "");
  sys.files().putFile("/etc/my.sock", "");
  d.cfg.MihomoSocket = "/etc/my.sock";
  d.cfg.MihomoHTTPFallback = std::vector<std::string>{"http://127.0.0.1:9999//"};
  const auto c = controllerCandidates(sys, d.cfg, d.paths().controllerSockets);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].socketPath, "/etc/my.sock");
  EXPECT_EQ(c[1].socketPath, "/tmp/a-mihomo.sock");
  EXPECT_EQ(c[2].socketPath, "/var/run/clash-verge-service/users/501/verge-mihomo.sock");
  EXPECT_EQ(c[3].baseURL, "http://127.0.0.1:9999");

  for (const char* skip : {"auto", "", "/etc/missing.sock"}) {
    d.cfg.MihomoSocket = skip;
    d.cfg.MihomoHTTPFallback.reset();
    const auto again = controllerCandidates(sys, d.cfg, d.paths().controllerSockets);
    ASSERT_EQ(again.size(), 4u) << skip;
    EXPECT_EQ(again[0].socketPath, "/tmp/a-mihomo.sock");
    EXPECT_EQ(again[2].baseURL, "http://127.0.0.1:9097");
    EXPECT_EQ(again[3].baseURL, "http://127.0.0.1:9090");
  }
}

TEST_F(MihomoTest, ControllerAnsweringWithoutSuccessIsNotAccepted) {
  for (long status : {401L, 404L, 500L}) {
    configsStatus = status;
    EXPECT_FALSE(findMihomoClient(d, d.cfg)) << status;
  }
}

TEST_F(MihomoTest, GenericModeSwitchesWhenAControllerAppears) {
  configsStatus = 500;
  discoverEnvironment(d, true);
  EXPECT_EQ(d.backendMode, "generic_vpn");
  configsStatus = 200;
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_EQ(d.backendMode, "mihomo");
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_TRUE(d.events.front().ends_with("] Режим защиты сменился: generic_vpn -> mihomo"));
}

// Any local user can listen on a loopback port or plant a socket: only a
// controller run by root or by the user at the console is believed, and
// its server is judged on every connection.
TEST_F(MihomoTest, OnlyAControllerOfRootOrTheConsoleUserIsTrusted) {
  sys.files().putFile("/dev/console", "");
  ASSERT_TRUE(sys.files().setOwner("/dev/console", 501));
  const struct {
    std::string listenerOwners;  // what lsof says of the loopback port
    bool trusted;
  } tcpCases[] = {{"p1\nu0\n", true},
                  {"p1\nu501\n", true},
                  {"p1\nu65534\n", false},
                  {"p1\nu0\np2\nu502\n", false},  // a second listener of another user
                  {"", false}};
  for (const auto& c : tcpCases) {
    sys.runner().set("/usr/sbin/lsof",
                     sys::commandExited(c.listenerOwners.empty() ? 1 : 0, c.listenerOwners));
    EXPECT_EQ(findMihomoClient(d, d.cfg) != nullptr, c.trusted) << c.listenerOwners;
  }

  // A socket whose server is another user's is no controller, though the
  // file is the console user's; nor is one in a directory another user
  // can write.
  sys.runner().set("/usr/sbin/lsof", sys::commandExited(1, ""));
  const std::string sock = "/tmp/verge/verge-mihomo.sock";
  sys.files().putFile(sock, "");
  ASSERT_TRUE(sys.files().setOwner(sock, 501));
  d.cfg.MihomoSocket = sock;
  sys.http().on("http://localhost/configs",
                [this](const sys::HttpRequest&) { return sys::httpAnswer(200, configs.dump()); });
  sys.http().setSocketServerUid(sock, 502);
  EXPECT_FALSE(findMihomoClient(d, d.cfg)) << "a server of another user";
  sys.http().setSocketServerUid(sock, 501);
  const auto client = findMihomoClient(d, d.cfg);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->socketPath, sock);
  // Swapped later: every connection is judged again.
  sys.http().setSocketServerUid(sock, 502);
  EXPECT_NE(client->req(sys, "GET", "/configs").error, "");

  sys.http().setSocketServerUid(sock, 501);
  for (const auto& [owner, mode] : {std::pair{502u, 0755u}, std::pair{0u, 0777u}}) {
    ASSERT_TRUE(sys.files().setOwner("/tmp/verge", owner));
    ASSERT_TRUE(sys.files().chmod("/tmp/verge", mode));
    EXPECT_FALSE(findMihomoClient(d, d.cfg)) << "directory of " << owner << ", mode " << mode;
  }
  ASSERT_TRUE(sys.files().chmod("/tmp/verge", 01777));  // root's and sticky, as /tmp
  EXPECT_TRUE(findMihomoClient(d, d.cfg));
}

// ------------------------------------------------------------ health

// A fresh controller world per case of a table.
struct MihomoWorld : MihomoTest {
  void TestBody() override {}
};

TEST_F(MihomoTest, EveryReasonInItsOrder) {
  const struct {
    std::function<void(MihomoWorld&)> change;
    std::string reason;
  } cases[] = {
      {[](MihomoWorld& t) { t.configsStatus = 401; }, "Clash Verge / Mihomo не отвечает"},
      {[](MihomoWorld& t) { t.configs = "not json"; }, "Ошибка разбора /configs"},
      {[](MihomoWorld& t) { t.configs["mode"] = 5; }, "Ошибка разбора /configs"},
      {[](MihomoWorld& t) { t.configs["tun"]["enable"] = false; },
       "TUN режим в Clash Verge выключен"},
      {[](MihomoWorld& t) {
         t.configs["tun"]["device"] = "";
         t.setVPN(kUtun4Down);
       },
       "TUN интерфейс utun4 не активен"},
      // Whatever the controller names must be a tunnel of this system.
      {[](MihomoWorld& t) {
         t.configs["tun"]["device"] = "lo0";
         t.setVPN(
             "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
             "\tinet 127.0.0.1 netmask 0xff000000\n");
       },
       "TUN интерфейс lo0 не является туннелем"},
      {[](MihomoWorld& t) {
         t.configs["tun"]["device"] = "en0";
         t.setVPN(
             "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
             "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n");
       },
       "TUN интерфейс en0 не является туннелем"},
      {[](MihomoWorld& t) { t.configs["mode"] = "global"; },
       "Режим Clash изменён на 'global' (ожидался 'rule')"},
      {[](MihomoWorld& t) {
         t.sys.http().set(std::string(kController) + "/proxies", sys::httpAnswer(500, "{}"));
       },
       "Ошибка чтения групп прокси"},
      {[](MihomoWorld& t) { t.proxies["proxies"].erase("AI"); }, "Группа 'AI' не найдена"},
      {[](MihomoWorld& t) { t.proxies["proxies"]["AI"]["now"] = "DIRECT"; },
       "Группа 'AI' переключилась на DIRECT"},
      {[](MihomoWorld& t) { t.proxies["proxies"]["🇺🇸 US 203.0.113.5"]["alive"] = false; },
       "Узел '🇺🇸 US 203.0.113.5' в группе 'AI' недоступен"},
      {[](MihomoWorld& t) {
         (*t.d.cfg.WatchedGroups)["AI"] = GroupPin{"198.51.100.8", "", false, true};
       },
       "Сменился IP в 'AI': 203.0.113.5 != 198.51.100.8"},
      {[](MihomoWorld& t) {
         t.d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
         // json::array: a braced single element would be that element itself under clang.
         t.connections["connections"] =
             Json::array({connection("1", "Claude", "api.ai.test", "34.1.1.1", {"DIRECT"})});
       },
       "УТЕЧКА DIRECT: Claude (api.ai.test)"},
      {[](MihomoWorld& t) {
         (*t.d.cfg.WatchedGroups)["AI"].StrictIP = true;
         for (const auto& url : t.sys.buildSettings.ipEchoUrls)
           t.sys.http().set(url, sys::httpAnswer(200, "192.0.2.1"));
       },
       "Внешний IP 192.0.2.1 не совпадает с эталонными"},
  };
  for (const auto& c : cases) {
    MihomoWorld t;
    t.useController();
    c.change(t);
    EXPECT_EQ(checkHealth(t.d).reason, c.reason);
  }
}

TEST_F(MihomoTest, HealthyPassPublishesGroupsAndProbesTheAIRoute) {
  useController();
  EXPECT_TRUE(checkHealth(d).healthy);
  const GroupStatusMap expected{
      {"AI", GroupStatus{"🇺🇸 US 203.0.113.5", "203.0.113.5", "203.0.113.5", true}}};
  EXPECT_EQ(d.groupStatus->at("AI").Now, expected.at("AI").Now);
  EXPECT_EQ(d.groupStatus->at("AI").PinnedIP, "203.0.113.5");
  EXPECT_TRUE(d.groupStatus->at("AI").Alive);
  EXPECT_EQ(d.aiIP, "198.51.100.20");
  EXPECT_EQ(d.aiISP, "Home ISP");
  EXPECT_TRUE(d.aiResidential);
  EXPECT_EQ(d.aiWarning, "");

  // A failing group keeps the last complete picture.
  const auto before = d.groupStatus;
  proxies["proxies"]["AI"]["now"] = "REJECT";
  EXPECT_FALSE(checkHealth(d).healthy);
  EXPECT_EQ(d.groupStatus, before);
}

TEST_F(MihomoTest, TwoFailedProxyProbesFail) {
  useController();
  for (const auto& url : sys.buildSettings.ipEchoUrls)
    sys.http().set(url, sys::httpFailure("timeout"));
  d.cfg.IPProbeIntervalSec = 1;
  EXPECT_TRUE(checkHealth(d).healthy);
  advance(1);
  EXPECT_EQ(checkHealth(d).reason, "Прокси не отвечает на внешний IP-проб");
}

TEST_F(MihomoTest, LeakRulesAndLearnedAddresses) {
  useController();
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  connections["connections"] = {
      connection("1", "Safari", "example.org", "93.184.216.34", {"DIRECT"}),   // not AI
      connection("2", "Claude", "a.ai.test", "2001:db8::1", {"🇺🇸 US", "AI"}),  // IPv6 learned too
      connection("3", "Claude", "b.ai.test", "34.2.2.2", {}, "DIRECT"),  // empty chains: no leak
      connection("4", "claude", "c.ai.test", "34.3.3.3", {"🇺🇸 US", "AI"}),
  };
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_EQ(d.dynamicIPs, (std::set<std::string>{"2001:db8::1", "34.2.2.2", "34.3.3.3"}));

  connections["connections"] = {connection("5", "Claude", "d.ai.test", "34.5.5.5", {"X"}, "DIRECT"),
                                connection("6", "Claude", "e.ai.test", "34.6.6.6", {"DIRECT"})};
  EXPECT_EQ(checkHealth(d).reason, "УТЕЧКА DIRECT: Claude (d.ai.test)");
  EXPECT_EQ(d.dynamicIPs.count("34.6.6.6"), 0u);  // connections after a leak are not examined
}

TEST_F(MihomoTest, StrictGroupWithoutPinAndNonStrictChangeAreAccepted) {
  useController();
  (*d.cfg.WatchedGroups)["AI"] = GroupPin{"", "", false, true};
  EXPECT_TRUE(checkHealth(d).healthy);
  (*d.cfg.WatchedGroups)["AI"] = GroupPin{"198.51.100.8", "", false, false};
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_EQ(d.groupStatus->at("AI").PinnedIP, "203.0.113.5");
}

TEST_F(MihomoTest, NodeMissingFromProxiesCountsAsAlive) {
  useController();
  proxies["proxies"]["AI"]["now"] = "ghost 192.0.2.9";
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_TRUE(d.groupStatus->at("AI").Alive);
}

// Entries that do not proxy count whatever their names: as a group's
// current member (reason 8) and in an AI connection's chain (a leak).
TEST_F(MihomoTest, UnproxiedEntriesUnderAnyName) {
  const struct {
    const char* type;
    bool unproxied;
  } types[] = {{"Direct", true}, {"Reject", true}, {"RejectDrop", true}, {"Compatible", true},
               {"Pass", true},   {"Vmess", false}, {"Selector", false}};
  for (const auto& t : types) {
    const std::string exit = std::string("out-") + t.type;
    {
      MihomoWorld w;
      w.useController();
      w.proxies["proxies"][exit] = {{"type", t.type}, {"alive", true}};
      w.proxies["proxies"]["AI"]["now"] = exit;
      EXPECT_EQ(checkHealth(w.d).reason, t.unproxied ? "Группа 'AI' переключилась на " + exit : "")
          << t.type;
    }
    {
      MihomoWorld w;
      w.useController();
      w.d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
      w.proxies["proxies"][exit] = {{"type", t.type}, {"alive", true}};
      w.connections["connections"] =
          Json::array({connection("1", "Claude", "api.ai.test", "34.1.1.1", {exit, "AI"})});
      EXPECT_EQ(checkHealth(w.d).reason, t.unproxied ? "УТЕЧКА DIRECT: Claude (api.ai.test)" : "")
          << t.type;
    }
  }
}

TEST_F(MihomoTest, BlankWatchedEntriesMakeNoConnectionALeak) {
  useController();
  d.cfg.WatchedRules = std::vector<std::string>{""};
  d.cfg.WatchedProcesses = std::vector<std::string>{" ", "claude"};
  connections["connections"] = {
      connection("1", "Safari", "example.org", "93.184.216.34", {"DIRECT"}),
      connection("2", "", "", "93.184.216.35", {"DIRECT"}, "")};
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_TRUE(d.dynamicIPs.empty());
  engageLock(d, "x", false);
  EXPECT_TRUE(deletes().empty());
}

TEST_F(MihomoTest, OnlyPlainAddressesAreLearned) {
  useController();
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  Json list = Json::array();
  for (const char* ip :
       {"0.0.0.0/0", "10.0.0.0/8", "34.1.1.1 } pass out all", "999.1.1.1", "1.2.3", " 34.2.2.2",
        "34.3.3.3\n", "host.ai.test", "::ffff:34.4.4.4", "34.5.5.5"}) {
    list.push_back(connection("x", "Claude", "a.ai.test", ip, {"AI"}));
  }
  list.push_back(
      connection("x", "Claude", "a.ai.test", std::string("34.6.6.6\0 } pass", 16), {"AI"}));
  connections["connections"] = list;
  EXPECT_TRUE(checkHealth(d).healthy);
  // A mapped address is learned as the IPv4 one it stands for.
  EXPECT_EQ(d.dynamicIPs, (std::set<std::string>{"34.4.4.4", "34.5.5.5"}));
}

// One malformed entry must not switch off the leak check: it is skipped,
// the rest is used. An AI connection whose route cannot be read is not
// known to use the proxy and counts as a leak.
TEST_F(MihomoTest, BrokenConnectionEntriesAreSkippedNotTheList) {
  Json numericId = connection("", "Claude", "n.ai.test", "34.1.1.1", {"AI"});
  numericId["id"] = 7;
  Json chainsText = connection("c", "Claude", "t.ai.test", "34.2.2.2", {});
  chainsText["chains"] = "AI";
  Json chainsNumbers = connection("c", "Claude", "m.ai.test", "34.2.2.3", {});
  chainsNumbers["chains"] = {1, "AI"};
  Json ruleNumber = connection("r", "Claude", "r.ai.test", "34.3.3.3", {"AI"});
  ruleNumber["rule"] = 5;
  Json metaText = connection("m", "", "", "", {"DIRECT"});
  metaText["metadata"] = "Claude";
  Json processNumber = connection("p", "", "p.ai.test", "34.4.4.4", {"DIRECT"});
  processNumber["metadata"]["process"] = 1;
  processNumber["metadata"]["processPath"] = "/Applications/Claude.app/Contents/MacOS/Claude";
  Json safariChainsText = connection("s", "Safari", "example.org", "93.184.216.34", {});
  safariChainsText["chains"] = "DIRECT";
  const Json leak = connection("l", "Claude", "leak.ai.test", "34.9.9.9", {"DIRECT"});
  const Json fine = connection("f", "Claude", "ok.ai.test", "34.8.8.8", {"AI"});

  const struct {
    const char* name;
    Json list;
    std::string reason;
    std::set<std::string> learned;
  } cases[] = {
      {"NonObjectsThenALeak",
       Json::array({"DIRECT", 42, nullptr, Json::array(), leak}),
       "УТЕЧКА DIRECT: Claude (leak.ai.test)",
       {"34.9.9.9"}},
      {"NumericIdIsNoLeak", Json::array({numericId, fine}), "", {"34.1.1.1", "34.8.8.8"}},
      {"NumericIdThenALeak",
       Json::array({numericId, leak}),
       "УТЕЧКА DIRECT: Claude (leak.ai.test)",
       {"34.1.1.1", "34.9.9.9"}},
      {"UnreadableMetadataOfNoKnownAI",
       Json::array({metaText, safariChainsText, fine}),
       "",
       {"34.8.8.8"}},
      {"AIWithChainsAsText",
       Json::array({fine, chainsText}),
       "УТЕЧКА DIRECT: Claude (t.ai.test)",
       {"34.8.8.8", "34.2.2.2"}},
      {"AIWithAChainElementNoText",
       Json::array({chainsNumbers}),
       "УТЕЧКА DIRECT: Claude (m.ai.test)",
       {"34.2.2.3"}},
      {"AIWithRuleNoText",
       Json::array({ruleNumber}),
       "УТЕЧКА DIRECT: Claude (r.ai.test)",
       {"34.3.3.3"}},
      {"AIByPathWithProcessNoText",
       Json::array({processNumber}),
       "УТЕЧКА DIRECT:  (p.ai.test)",
       {"34.4.4.4"}},
  };
  for (const auto& c : cases) {
    MihomoWorld w;
    w.useController();
    w.d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
    w.connections["connections"] = c.list;
    EXPECT_EQ(checkHealth(w.d).reason, c.reason) << c.name;
    EXPECT_EQ(w.d.dynamicIPs, c.learned) << c.name;
  }
}

// ------------------------------------------------------ auto-pinning

TEST(AutoPin, ChoosesTheGroupsTheAITrafficUses) {
  const std::map<std::string, ProxyEntry> proxies = {
      {"AI", {"Selector", "US 203.0.113.5", {}, false}},
      {"Proxy", {"URLTest", "DE node", {}, false}},
      {"Fallback", {"Fallback", "NL node", {}, false}},
      {"Direct group", {"Selector", "DIRECT", {}, false}},
      {"Relay", {"Relay", "US 203.0.113.5", {}, false}},
      {"GLOBAL", {"Selector", "Proxy", {}, false}},
      {"US 203.0.113.5", {"Vmess", "", {}, true}},
      {"DE node", {"Vmess", "", {}, true}},
  };
  const std::vector<ControllerRule> rules = {
      {"claude.ai", "AI"}, {"example.org", "DIRECT"}, {"ads", "REJECT"}, {"", "Proxy"}};
  auto chosen = chooseWatchedGroups(proxies, rules, {"CLAUDE"});
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen.at("AI").PinnedIP, "203.0.113.5");
  EXPECT_EQ(chosen.at("AI").PinnedNode, "US 203.0.113.5");
  EXPECT_FALSE(chosen.at("AI").StrictIP);

  // AI's node dead: the second pass takes every live group of the four
  // types, never AI, "GLOBAL", a DIRECT group or a Relay.
  auto dead = proxies;
  dead["US 203.0.113.5"].alive = false;
  chosen = chooseWatchedGroups(dead, rules, {"claude"});
  EXPECT_EQ(std::vector<std::string>({"Fallback", "Proxy"}),
            (std::vector<std::string>{chosen.begin()->first, std::next(chosen.begin())->first}));
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen.at("Proxy").PinnedIP, "");

  // No rule matches the watched words: every rule target is chosen.
  chosen = chooseWatchedGroups(proxies, rules, {"gemini"});
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(chosen.count("AI") && chosen.count("Proxy"));

  // Blank words name nothing: they would make every rule an AI rule.
  for (const char* blank : {"", "  "}) {
    chosen = chooseWatchedGroups(proxies, rules, {blank, "claude"});
    EXPECT_EQ(chosen.size(), 1u) << "[" << blank << "]";
    EXPECT_EQ(chosen.count("AI"), 1u) << "[" << blank << "]";
  }
}

TEST_F(MihomoTest, AutoPinningReplacesAndSavesTheGroups) {
  sys.files().putFile("/etc/qb.json", R"({"auto_discover": true})");
  d.cfgPath = "/etc/qb.json";
  ASSERT_TRUE(loadConfig(d));
  rules["rules"] =
      Json::array({{{"type", "DOMAIN-SUFFIX"}, {"payload", "ai.test"}, {"proxy", "AI"}}});
  d.cfg.WatchedRules = std::vector<std::string>{"ai.test"};
  discoverEnvironment(d, true);
  ASSERT_EQ(d.cfg.WatchedGroups->size(), 1u);
  EXPECT_THAT(sys.files().file("/etc/qb.json")->data,
              ::testing::HasSubstr("\"pinned_ip\": \"203.0.113.5\""));
  EXPECT_EQ(d.cfg.PinnedExternalIP, "203.0.113.5");
  EXPECT_EQ(d.events.front().substr(11), "Обнаружен Clash Verge (port=7890, групп=1)");

  // A "/proxies" that is no real answer chooses nothing and saves nothing:
  // the file keeps the groups.
  const std::string saved = sys.files().file("/etc/qb.json")->data;
  const struct {
    long status;
    const char* body;
  } pages[] = {
      {502, "<html>bad gateway</html>"},    {500, R"({"proxies": {}})"},
      {200, "<html>captive portal</html>"}, {200, R"({"message": "Unauthorized"})"},
      {200, R"({"proxies": "none"})"},
  };
  for (const auto& page : pages) {
    sys.http().set(std::string(kController) + "/proxies", sys::httpAnswer(page.status, page.body));
    d.cfg.WatchedGroups->clear();
    discoverEnvironment(d, false);
    EXPECT_TRUE(d.cfg.WatchedGroups->empty()) << page.status << " " << page.body;
    EXPECT_EQ(sys.files().file("/etc/qb.json")->data, saved) << page.status << " " << page.body;
  }
}

TEST_F(MihomoTest, AutoPinningIsRetriedOnLaterPassesWhileNothingIsWatched) {
  sys.files().putFile("/etc/qb.json", R"({"auto_discover": true, "watched_groups": {}})");
  d.cfgPath = "/etc/qb.json";
  ASSERT_TRUE(loadConfig(d));
  const std::string proxiesURL = std::string(kController) + "/proxies";
  const auto rulesAsked = [&] {
    size_t n = 0;
    for (const auto& u : sys.http().urls()) n += u == std::string(kController) + "/rules";
    return n;
  };
  sys.http().set(proxiesURL, sys::httpAnswer(500, "<html>internal error</html>"));
  discoverEnvironment(d, true);
  EXPECT_TRUE(d.cfg.WatchedGroups->empty());
  EXPECT_EQ(checkHealth(d).reason, "Ошибка чтения групп прокси");

  // The controller recovers, and the AI group's node is dead.
  serve("/proxies", [this] { return sys::httpAnswer(200, proxies.dump()); });
  proxies["proxies"]["🇺🇸 US 203.0.113.5"]["alive"] = false;
  proxies["proxies"]["Proxy"] = {{"type", "Selector"}, {"now", "🇩🇪 DE 198.51.100.8"}};
  rules["rules"] = {{{"payload", "ai.test"}, {"proxy", "AI"}},
                    {{"payload", ""}, {"proxy", "Proxy"}}};
  const size_t asked = rulesAsked();
  advance(1);
  EXPECT_TRUE(checkHealth(d).healthy);  // rate-limited: not yet
  EXPECT_EQ(rulesAsked(), asked);
  EXPECT_TRUE(d.cfg.WatchedGroups->empty());

  // The rules point to AI and Proxy; AI's node is dead, so Proxy is chosen,
  // and the same pass checks it.
  advance(kAutoPinRetrySec);
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_EQ(rulesAsked(), asked + 1);
  ASSERT_EQ(d.cfg.WatchedGroups->size(), 1u);
  EXPECT_EQ(d.cfg.WatchedGroups->count("Proxy"), 1u);
  EXPECT_THAT(sys.files().file("/etc/qb.json")->data, ::testing::HasSubstr("\"Proxy\": {"));
  EXPECT_EQ(d.groupStatus->count("Proxy"), 1u);

  // Watched now: no more retries, and a dead node cuts off.
  proxies["proxies"]["🇩🇪 DE 198.51.100.8"]["alive"] = false;
  advance(kAutoPinRetrySec);
  EXPECT_EQ(checkHealth(d).reason, "Узел '🇩🇪 DE 198.51.100.8' в группе 'Proxy' недоступен");
  EXPECT_EQ(rulesAsked(), asked + 1);
}

TEST_F(MihomoTest, AutoPinningIsNotRetriedWithoutAutoDiscovery) {
  useController();
  d.cfg.AutoDiscover = false;
  d.cfg.WatchedGroups->clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(checkHealth(d).healthy);
    advance(kAutoPinRetrySec);
  }
  EXPECT_TRUE(d.cfg.WatchedGroups->empty());
  for (const auto& u : sys.http().urls()) EXPECT_NE(u, std::string(kController) + "/rules");
}

// ---------------------------------------------------- connection cutting

TEST(AIConnection, MatchingTable) {
  Config cfg;
  cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  cfg.WatchedRules = std::vector<std::string>{"Anthropic"};
  const struct {
    const char *process, *path, *rule, *payload;
    bool ai;
  } cases[] = {
      {"Claude", "", "", "", true},
      {"Claude Helper", "/Applications/Foo.app/x", "", "", false},
      {"Claude Helper", "/Applications/Claude.app/Contents/Helper", "", "", true},
      {"curl", "/usr/bin/curl", "DomainSuffix", "api.ANTHROPIC.com", true},
      {"curl", "/usr/bin/curl", "Match", "", false},
      {"", "", "", "", false},
      {"КЛОД", "", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAIConnection(cfg, c.process, c.path, c.rule, c.payload), c.ai)
        << c.process << c.path;
  }
  // Blank entries name nothing: they would be contained in every text.
  for (const char* blank : {"", " ", "\t\n"}) {
    Config blanks;
    blanks.WatchedRules = std::vector<std::string>{blank};
    blanks.WatchedProcesses = std::vector<std::string>{blank, "claude"};
    EXPECT_FALSE(isAIConnection(blanks, "Safari", "/Applications/Safari.app", "Match", "x.org"))
        << "[" << blank << "]";
    EXPECT_FALSE(isAIConnection(blanks, "", "", "", "")) << "[" << blank << "]";
    EXPECT_TRUE(isAIConnection(blanks, "Claude", "", "", "")) << "[" << blank << "]";
  }
  cfg.WatchedRules.reset();
  cfg.WatchedProcesses = std::vector<std::string>{"клод"};
  EXPECT_TRUE(isAIConnection(cfg, "КЛОД", "", "", ""));  // full Unicode lower-casing
}

TEST_F(MihomoTest, EngagementClosesOnlyAIConnections) {
  useController();
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  connections["connections"] = {
      connection("a1", "Claude", "", "", {"AI"}), connection("", "Claude", "", "", {"AI"}),
      connection("s1", "Safari", "", "", {"Proxy"}), connection("a/2", "Claude", "", "", {"AI"})};
  sys.http().set(std::string(kController) + "/connections/a1", sys::httpFailure("reset"));
  engageLock(d, "x", false);
  EXPECT_EQ(deletes(), (std::vector<std::string>{std::string(kController) + "/connections/a1",
                                                 std::string(kController) + "/connections/a/2"}));
  d.mihomo = nullptr;  // generic mode sends nothing
  sys.http().clearRequests();
  engageLock(d, "y", false);
  EXPECT_TRUE(sys.http().requests().empty());
}

TEST_F(MihomoTest, EngagementClosesTheAIConnectionsPastBrokenEntries) {
  useController();
  d.cfg.WatchedProcesses = std::vector<std::string>{"claude"};
  Json numericId = connection("", "Claude", "", "", {"AI"});
  numericId["id"] = 7;  // cannot be closed
  Json chainsText = connection("b1", "Claude", "", "", {});
  chainsText["chains"] = "AI";
  Json metaText = connection("s1", "", "", "", {"AI"});
  metaText["metadata"] = Json::array({"Claude"});
  connections["connections"] = Json::array(
      {"a0", numericId, chainsText, metaText, nullptr, connection("a2", "Claude", "", "", {"AI"})});
  engageLock(d, "x", false);
  EXPECT_EQ(deletes(), (std::vector<std::string>{std::string(kController) + "/connections/b1",
                                                 std::string(kController) + "/connections/a2"}));
}

// --------------------------------------------------------------- AI route

TEST(AIRoute, TraceLine) {
  EXPECT_EQ(parseTraceIP("h=ai.test\nip=198.51.100.20\nts=1\n"), "198.51.100.20");
  EXPECT_EQ(parseTraceIP("ip=2001:db8::1\nip=1.2.3.4\n"), "");  // only the first ip= line counts
  EXPECT_EQ(parseTraceIP("uag=curl\n"), "");
  EXPECT_EQ(parseTraceIP(" ip=1.2.3.4\n"), "");
}

// A proxy's or portal's error page may name any address: only a success
// counts, for the external IP and for the trace page alike.
TEST_F(MihomoTest, ProbeAnswersCountOnlyWithASuccessStatus) {
  for (long status : {301L, 403L, 404L, 500L, 502L, 503L}) {
    MihomoWorld w;
    w.useController();
    const auto& echo = w.sys.buildSettings.ipEchoUrls;
    ASSERT_EQ(echo.size(), 2u);
    w.sys.http().set(echo[0], sys::httpAnswer(status, "<h1>Bad gateway for 198.51.100.66</h1>"));
    w.sys.http().set(w.sys.buildSettings.traceUrl,
                     sys::httpAnswer(status, "h=ai.test\nip=198.51.100.67\nts=1\n"));
    EXPECT_TRUE(checkHealth(w.d).healthy) << status;
    EXPECT_EQ(w.d.lastProbeIP, "203.0.113.5") << status;  // the second service's
    EXPECT_EQ(w.d.aiIP, "") << status;
  }
  // Any 2xx counts.
  useController();
  sys.http().set(sys.buildSettings.ipEchoUrls[0], sys::httpAnswer(203, "198.51.100.66"));
  sys.http().set(sys.buildSettings.traceUrl, sys::httpAnswer(206, "ip=198.51.100.20\n"));
  EXPECT_TRUE(checkHealth(d).healthy);
  EXPECT_EQ(d.lastProbeIP, "198.51.100.66");
  EXPECT_EQ(d.aiIP, "198.51.100.20");
}

// An answer that never ends (a hostile or broken controller, echo service
// or trace page) must not fill the service's memory: past its cap it is no
// answer. Each body is valid for its reader, padded with blanks.
TEST_F(MihomoTest, OversizedAnswersCountAsNoAnswer) {
  const auto padded = [](const std::string& body, uint64_t size) {
    return body + std::string(size - body.size(), ' ');
  };
  {
    MihomoWorld w;
    w.useController();
    const std::string configs = w.configs.dump();
    w.serve("/configs",
            [&] { return sys::httpAnswer(200, padded(configs, kControllerMaxBodyBytes + 1)); });
    EXPECT_EQ(checkHealth(w.d).reason, "Clash Verge / Mihomo не отвечает");
  }
  {
    MihomoWorld w;
    w.useController();
    for (const auto& url : w.sys.buildSettings.ipEchoUrls) {
      w.sys.http().set(url,
                       sys::httpAnswer(200, padded("198.51.100.66\n", kProbeMaxBodyBytes + 1)));
    }
    w.sys.http().set(w.sys.buildSettings.traceUrl,
                     sys::httpAnswer(200, padded("ip=198.51.100.67\n", kProbeMaxBodyBytes + 1)));
    EXPECT_TRUE(checkHealth(w.d).healthy);  // one failed probe is tolerated
    EXPECT_EQ(w.d.lastProbeIP, "");
    EXPECT_EQ(w.d.aiIP, "");
    EXPECT_EQ(w.d.probeFailCount, 1);
  }
}

TEST_F(MihomoTest, AIRouteWarningsRateLimitAndCache) {
  const std::string lookup = sys.buildSettings.ipinfoUrl + "198.51.100.20?fields=isp,hosting";
  const auto probe = [&] { probeAIRoute(d, d.cfg, true); };
  const auto lookups = [&] {
    size_t n = 0;
    for (const auto& u : sys.http().urls()) n += u == lookup;
    return n;
  };

  sys.http().set(lookup, sys::httpAnswer(200, R"({"isp":"Hetzner","hosting":true})"));
  probe();
  EXPECT_EQ(d.aiWarning,
            "Резидентский прокси недоступен — ИИ идёт через серверный IP 198.51.100.20 (Hetzner)");
  EXPECT_FALSE(d.aiResidential);
  EXPECT_EQ(sys.http().requests().front().proxy, "http://127.0.0.1:7897");

  probe();  // within 30 s: nothing sent
  EXPECT_EQ(sys.http().requests().size(), 2u);
  advance(30);
  probe();  // cached address: no lookup
  EXPECT_EQ(lookups(), 1u);

  // A failing lookup: no ISP, and the warning only for the same exit.
  d.asnCache.clear();
  sys.http().set(lookup, sys::httpFailure("timeout"));
  d.lastProbeIP = "198.51.100.20";
  advance(30);
  probe();
  EXPECT_EQ(d.aiISP, "");
  EXPECT_EQ(d.aiWarning,
            "Резидентский прокси недоступен — ИИ идёт через серверный IP 198.51.100.20");
  d.lastProbeIP = "203.0.113.5";
  sys.http().set(lookup, sys::httpAnswer(200, R"({"isp":"Home ISP","hosting":false})"));
  advance(30);
  probe();
  EXPECT_EQ(d.aiWarning, "");
  EXPECT_TRUE(d.aiResidential);

  // An answer that is not a success names no provider and is not cached.
  d.asnCache.clear();
  sys.http().set(lookup, sys::httpAnswer(503, R"({"isp":"Home ISP","hosting":false})"));
  advance(30);
  probe();
  EXPECT_EQ(d.aiISP, "");
  EXPECT_FALSE(d.aiResidential);
  EXPECT_TRUE(d.asnCache.empty());

  // A failing trace keeps the last good result.
  sys.http().set(sys.buildSettings.traceUrl, sys::httpFailure("timeout"));
  advance(30);
  probe();
  EXPECT_EQ(d.aiIP, "198.51.100.20");
}

}  // namespace
}  // namespace qb::testing

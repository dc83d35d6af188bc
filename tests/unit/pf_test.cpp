#include "daemon/platform/macos/pf.h"

#include <algorithm>
#include <functional>

#include "daemon/core/cutoff.h"
#include "daemon/enforce/block.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

TEST(PFToken, LastTokenLineWins) {
  const struct {
    const char* out;
    const char* token;
  } cases[] = {
      {"pf enabled\nToken : 11618264842917736383\n", "11618264842917736383"},
      {"No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 42\n",
       "42"},
      {"Token : 1\nToken:2\n", "2"},
      {"Token   :   77  \n", "77"},
      {"Token a:b:c\n", "c"},
      {"Token 99\n", "Token 99"},       // no colon: the whole trimmed line
      {"pf enabled\ntoken : 5\n", ""},  // letter case matters
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePFToken(c.out), c.token) << c.out;
}

TEST(PFRuleset, TableSortedDeduplicatedAndOnlyAddresses) {
  EXPECT_EQ(buildPFRuleset({}, {}),
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  EXPECT_EQ(buildPFRuleset({"198.51.100.7", "192.0.2.0/24", "198.51.100.7"}, {"192.0.2.0/24"}),
            "table <ai_blocked> persist { 192.0.2.0/24, 198.51.100.7 }\n"
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  // Byte-wise order: "100..." before "9...".
  EXPECT_EQ(buildPFRuleset({"9.9.9.9"}, {"100.1.1.1"}).substr(0, 47),
            "table <ai_blocked> persist { 100.1.1.1, 9.9.9.9");
  // Text that is not an address never reaches pf, whatever else it holds.
  EXPECT_EQ(buildPFRuleset({"1.2.3.4 }\npass out all", "10.0.0.0/33", "example.com", "1.2.3.4/"},
                           {"5.6.7.8 } pass"}),
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  // Text behind an embedded NUL is no address, wherever it comes from.
  EXPECT_EQ(buildPFRuleset({std::string("1.2.3.4\0 } pass out all", 23)},
                           {std::string("5.6.7.8\0 } pass", 15)}),
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
}

TEST(PFRuleset, IPv6EntriesGetARuleOfTheirOwn) {
  const std::string v4Rule = "block drop out quick inet from any to <ai_blocked>\n";
  const std::string v6Rule = "block drop out quick inet6 from any to <ai_blocked>\n";
  const std::string udpRule = "block drop out quick proto udp from any to any port { 443, 853 }\n";
  EXPECT_EQ(buildPFRuleset({"2001:db8::/32", "192.0.2.0/24"}, {"34.1.2.3"}),
            "table <ai_blocked> persist { 192.0.2.0/24, 2001:db8::/32, 34.1.2.3 }\n" + v4Rule +
                v6Rule + udpRule);
  EXPECT_EQ(buildPFRuleset({"::1"}, {}),
            "table <ai_blocked> persist { ::1 }\n" + v4Rule + v6Rule + udpRule);
  // IPv4 alone: the ruleset as before.
  EXPECT_EQ(buildPFRuleset({"192.0.2.0/24"}, {}),
            "table <ai_blocked> persist { 192.0.2.0/24 }\n" + v4Rule + udpRule);
}

TEST(PFRuleset, LearnedAddressesOnlyAsSingleIPv4Hosts) {
  // Whatever reached the learned set, a prefix there would block far more
  // than the AI (all of IPv4 for "0.0.0.0/0").
  EXPECT_EQ(buildPFRuleset({}, {"0.0.0.0/0", "10.0.0.0/8", "2001:db8::1", "::/0", "34.1.2.3"}),
            "table <ai_blocked> persist { 34.1.2.3 }\n"
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  // The configured list may hold prefixes.
  EXPECT_EQ(buildPFRuleset({"0.0.0.0/0"}, {}).substr(0, 40),
            "table <ai_blocked> persist { 0.0.0.0/0 }");
}

TEST(PFRuleset, BlockableAddresses) {
  for (const char* ok : {"1.2.3.4", "10.0.0.0/8", "0.0.0.0/0", "2001:db8::/32", "::1"}) {
    EXPECT_TRUE(isBlockableAddress(ok)) << ok;
  }
  for (const char* bad :
       {"", "999.1.1.1", "1.2.3", "1.2.3.4/-1", "1.2.3.4/x", "::/129", " 1.2.3.4"}) {
    EXPECT_FALSE(isBlockableAddress(bad)) << bad;
  }
}

class PFTest : public DaemonTest {
 protected:
  PFTest() {
    sys.runner().on("/sbin/pfctl",
                    [](const std::vector<std::string>& args, const std::optional<std::string>&) {
                      if (args == std::vector<std::string>{"-E"}) {
                        return sys::commandExited(0, "", "pf enabled\nToken : 123456789\n");
                      }
                      return sys::commandExited(0);
                    });
    d.cfg.UsePF = true;
    d.cfg.StaticBlockCIDRs = std::vector<std::string>{"160.79.104.0/23"};
  }
  std::vector<std::vector<std::string>> pfctlArgs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : sys.runner().callsOf("/sbin/pfctl")) out.push_back(c.args);
    return out;
  }
};

TEST_F(PFTest, EnableTakesATokenOnceAndReloadsEveryTime) {
  loadBlock(d);
  d.dynamicIPs.insert("34.1.2.3");
  loadBlock(d);
  const auto calls = sys.runner().callsOf("/sbin/pfctl");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-E"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-f", "-"}));
  EXPECT_EQ(calls[2].input.value(),
            "table <ai_blocked> persist { 160.79.104.0/23, 34.1.2.3 }\n"
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  EXPECT_EQ(d.pfToken, "123456789");

  liftBlock(d);
  liftBlock(d);  // the second flushes again and gives back nothing
  const auto all = pfctlArgs();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
  EXPECT_EQ(all[4], (std::vector<std::string>{"-X", "123456789"}));
  EXPECT_EQ(all[5], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
  EXPECT_EQ(d.pfToken, "");
}

TEST_F(PFTest, OffRunsNothingOnEnableButReleaseStillFlushes) {
  d.cfg.UsePF = false;
  d.cfg.PFAnchor = "custom/anchor";
  loadBlock(d);
  EXPECT_TRUE(pfctlArgs().empty());
  liftBlock(d);
  EXPECT_EQ(pfctlArgs(),
            (std::vector<std::vector<std::string>>{{"-a", "custom/anchor", "-F", "all"}}));
}

TEST_F(PFTest, NoTokenMeansEnableIsTriedAgainAndNoGiveBack) {
  sys.runner().set("/sbin/pfctl", sys::commandExited(1, "", "pfctl: pf already enabled\n"));
  loadBlock(d);
  loadBlock(d);
  liftBlock(d);
  const auto all = pfctlArgs();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], (std::vector<std::string>{"-E"}));
  EXPECT_EQ(all[4], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
}

TEST_F(PFTest, ManualCutOffLeavesTheAnchorAloneOnAutomaticPasses) {
  engageLock(d, "user", true);
  const size_t after = pfctlArgs().size();
  engageLock(d, "auto", false);
  EXPECT_EQ(pfctlArgs().size(), after);
  releaseLock(d, false);
  EXPECT_EQ(pfctlArgs().size(), after);
  releaseLock(d, true);
  EXPECT_EQ(pfctlArgs().back(), (std::vector<std::string>{"-X", "123456789"}));
}

// pf as state: another program can flush the anchor or switch pf off, and
// the tool can fail to load or to flush.
class BlockUpkeepTest : public DaemonTest {
 public:
  BlockUpkeepTest() {
    sys.runner().on("/sbin/pfctl", [this](const std::vector<std::string>& args,
                                          const std::optional<std::string>&) {
      if (args == std::vector<std::string>{"-E"}) {
        enabled = true;
        return sys::commandExited(0, "", "pf enabled\nToken : " + std::to_string(++tokens) + "\n");
      }
      if (args == std::vector<std::string>{"-s", "info"})
        return sys::commandExited(0, enabled ? "Status: Enabled\n" : "Status: Disabled\n");
      if (args == std::vector<std::string>{"-s", "rules"})
        return sys::commandExited(0, mainEvaluates ? "anchor \"com.apple/*\" all\n" : "");
      if (args == std::vector<std::string>{"-f", "/etc/pf.conf"}) {
        mainEvaluates = true;
        ++mainLoads;
      }
      if (args.size() == 4 && args[2] == "-s")
        return sys::commandExited(0, loaded ? "block drop out quick proto udp port = 443\n" : "");
      if (args.size() == 4 && args[2] == "-f") {
        if (failLoads) return sys::commandExited(1, "", "pfctl: Syntax error in config file\n");
        loaded = true;
        ++loads;
      }
      if (args.size() == 4 && args[2] == "-F") {
        if (failLifts) return sys::commandExited(1, "", "pfctl: DIOCRCLRTABLES: Device busy\n");
        loaded = false;
      }
      return sys::commandExited(0);
    });
    d.cfg.UsePF = true;
    d.cfg.RecoveryStabilitySec = 2;
  }
  long countEvent(const std::string& text) {
    return std::count_if(d.events.begin(), d.events.end(),
                         [&](const std::string& line) { return line.ends_with("] " + text); });
  }

  // Cases of one test build fixtures of their own.
  void TestBody() override {}

  bool enabled = false, loaded = false, failLoads = false, failLifts = false;
  bool mainEvaluates = true;  // the main ruleset evaluates the "com.apple" anchors
  int mainLoads = 0;
  int tokens = 0, loads = 0;
};

TEST_F(BlockUpkeepTest, AFailedLoadIsToldOnceAndRetriedOnEveryPass) {
  failLoads = true;
  setRoute("");
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(countEvent(kBlockLoadFailedEvent), 1);
  EXPECT_FALSE(loaded);

  // The path recovers while the tool still fails: the countdown's passes
  // retry too.
  setRoute("en0");
  pass();
  failLoads = false;
  pass();
  EXPECT_TRUE(loaded) << "the countdown's pass did not retry the load";
  EXPECT_EQ(state(), kStateLocked);
}

TEST_F(BlockUpkeepTest, ABlockRemovedByAnotherProgramIsPutBack) {
  const struct {
    std::string name;
    bool manual;  // the user's cut-off, which automatic passes leave alone
    std::function<void(BlockUpkeepTest&)> remove;
  } cases[] = {
      {"anchor flushed during the countdown", false, [](BlockUpkeepTest& t) { t.loaded = false; }},
      {"pf switched off during the user's cut-off", true,
       [](BlockUpkeepTest& t) { t.enabled = false; }},
      {"anchor flushed during the user's cut-off", true,
       [](BlockUpkeepTest& t) { t.loaded = false; }},
      {"main ruleset flushed during the user's cut-off", true,
       [](BlockUpkeepTest& t) { t.mainEvaluates = false; }},
      {"main ruleset flushed during the countdown", false,
       [](BlockUpkeepTest& t) { t.mainEvaluates = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockUpkeepTest t;
    if (c.manual) {
      engageLock(t.d, "Ручная блокировка", /*manual=*/true);
    } else {
      t.setRoute("");
      t.pass();
      t.setRoute("en0");
      t.pass();  // the countdown begins
    }
    ASSERT_TRUE(t.loaded && t.enabled);
    c.remove(t);
    t.pass();
    EXPECT_TRUE(t.loaded && t.enabled) << "the block was not put back";
    EXPECT_TRUE(t.mainEvaluates) << "the main ruleset was not put back";
    EXPECT_EQ(t.mainLoads, c.name.starts_with("main") ? 1 : 0);
    EXPECT_EQ(t.countEvent(kBlockRestoredEvent), 1);
    EXPECT_EQ(t.d.pfToken, "2") << "a new reference replaces the one that may have been voided";
    EXPECT_NE(t.state(), kStateProtected);
  }
}

TEST_F(BlockUpkeepTest, AFailedLiftKeepsTheRecordAndIsRetried) {
  setRoute("");
  pass();
  setRoute("en0");
  failLifts = true;
  pass();
  advance(3);
  pass();  // the release: its lift fails
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(countEvent(kBlockLiftFailedEvent), 1);
  EXPECT_TRUE(sys.files().exists(kEnforcementRecordPath)) << "a restart would not lift it";
  EXPECT_EQ(d.pfToken, "1") << "the reference stays with the block";

  pass();
  EXPECT_EQ(countEvent(kBlockLiftFailedEvent), 1) << "told once";
  failLifts = false;
  pass();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(countEvent(kBlockLiftedLateEvent), 1);
  EXPECT_EQ(d.pfToken, "");
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST(PfMainRuleset, EvaluatesTheAnchorByItsNameOrItsParentsWildcard) {
  const struct {
    const char* rules;
    bool evaluates;
  } cases[] = {
      {"scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n", true},
      {"anchor \"com.apple/ai-quellbrand\" all\n", true},
      {"", false},
      {"scrub-anchor \"com.apple/*\" all fragment reassemble\n", false},
      {"anchor \"com.apple\" all\n", false},
      {"anchor \"com.apple/ai-quellbrand/x\" all\n", false},
      {"anchor \"com.apple.evil/*\" all\n", false},
      {"anchor \"*\" all\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mainRulesetEvaluates(c.rules, "com.apple/ai-quellbrand"), c.evaluates) << c.rules;
  }
}

}  // namespace
}  // namespace qb::testing

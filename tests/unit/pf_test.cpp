/*
 * Checks the pf rules that cut AI addresses off: first the text of tokens and rulesets, then the
 * way the daemon loads, watches and lifts them. The plain tests compare strings exactly, so a
 * changed space or rule order fails them. The fixtures put a handler in place of /sbin/pfctl:
 * PFTest gives fixed replies and looks at the order of calls, while BlockUpkeepTest and GuardTest
 * keep a small pf state that a test can alter behind the daemon's back. Their tests change the
 * route or the clock, run a pass, and then read the daemon's fields, its events and the record
 * file. A release takes one pass that sees the path back, more than RecoveryStabilitySec on the
 * clock, and a further pass.
 */
#include "daemon/platform/macos/pf.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "daemon/enforce/block.h"
#include "daemon/enforce/cutoff.h"
#include "daemon/enforce/record.h"
#include "daemon/mihomo/discovery.h"
#include "daemon/service/supervision.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

// The token is the trimmed text after the last colon of the last line that begins with "Token", so
// "Token a:b:c" gives "c". Output without such a line gives an empty string, which the daemon's
// pfToken also uses for "no token held".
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
  // With no address there is neither a table nor a rule naming it, but the UDP rule for ports 443
  // and 853 stays.
  EXPECT_EQ(buildPFRuleset({}, {}),
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  // The host given twice appears once. Sorting makes the text depend on the set of addresses
  // alone, not on the order in which they were found.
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

// The inet6 rule appears only when the table holds an IPv6 entry, and it stands between the inet
// rule and the UDP rule.
TEST(PFRuleset, IPv6EntriesGetARuleOfTheirOwn) {
  const std::string v4Rule = "block drop out quick inet from any to <ai_blocked>\n";
  const std::string v6Rule = "block drop out quick inet6 from any to <ai_blocked>\n";
  const std::string udpRule = "block drop out quick proto udp from any to any port { 443, 853 }\n";
  EXPECT_EQ(buildPFRuleset({"2001:db8::/32", "192.0.2.0/24"}, {"34.1.2.3"}),
            "table <ai_blocked> persist { 192.0.2.0/24, 2001:db8::/32, 34.1.2.3 }\n" + v4Rule +
                v6Rule + udpRule);
  // A table of IPv6 entries alone still gets the inet rule, so that rule depends on the table
  // being non-empty, not on an IPv4 entry.
  EXPECT_EQ(buildPFRuleset({"::1"}, {}),
            "table <ai_blocked> persist { ::1 }\n" + v4Rule + v6Rule + udpRule);
  // IPv4 alone: the ruleset as before.
  EXPECT_EQ(buildPFRuleset({"192.0.2.0/24"}, {}),
            "table <ai_blocked> persist { 192.0.2.0/24 }\n" + v4Rule + udpRule);
}

TEST(PFRuleset, LearnedAddressesOnlyAsSingleHosts) {
  // Whatever reached the learned set, a prefix there would block far more
  // than the AI (all of IPv4 for "0.0.0.0/0"). A mapped address is the
  // IPv4 one it stands for.
  EXPECT_EQ(buildPFRuleset({}, {"0.0.0.0/0", "10.0.0.0/8", "2001:db8::1", "::/0", "34.1.2.3",
                                "::ffff:34.1.2.4"}),
            "table <ai_blocked> persist { 2001:db8::1, 34.1.2.3, 34.1.2.4 }\n"
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick inet6 from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  // The configured list may hold prefixes.
  EXPECT_EQ(buildPFRuleset({"0.0.0.0/0"}, {}).substr(0, 40),
            "table <ai_blocked> persist { 0.0.0.0/0 }");
}

TEST(PFRuleset, TheGuardDropsItsAddressesOnEveryInterfaceButTheTunnel) {
  // "on ! utun7" matches traffic on interfaces other than utun7, so the same addresses stay
  // reachable through the tunnel. Unlike the block, the guard has no UDP rule, because that one
  // would hit traffic to any address.
  EXPECT_EQ(pfRuleset({"160.79.104.0/23", "2607:6bc0::/48"}, "utun7"),
            "table <ai_blocked> persist { 160.79.104.0/23, 2607:6bc0::/48 }\n"
            "block drop out quick on ! utun7 inet from any to <ai_blocked>\n"
            "block drop out quick on ! utun7 inet6 from any to <ai_blocked>\n");
  // Nothing to guard, or a name that could be read as more than a name:
  // no ruleset at all, so nothing of it reaches pf.
  for (const std::string& tunnel :
       std::vector<std::string>{"utun7 inet from any to any\npass", "utun7 }", "! lo0", "\"utun7\"",
                                "utun7\n", std::string("utun7\0x", 7), "averyveryverylongname"}) {
    // The tunnel name is pasted into the rule unquoted, so a space, brace, quote, newline or NUL
    // in it could change what pf reads. The last name holds letters only and is refused for its
    // length.
    EXPECT_EQ(pfRuleset({"160.79.104.0/23"}, tunnel), "") << tunnel;
  }
  EXPECT_EQ(pfRuleset({}, "utun7"), "");
  EXPECT_EQ(pfRuleset({"not an address"}, "utun7"), "");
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

// Answers pfctl with success and the same token each time, without tracking any state. Tests built
// on it can check which calls were made and in what order, but not whether a rule is in place.
class PFTest : public DaemonTest {
 protected:
  PFTest() {
    sys.runner().on("/sbin/pfctl",
                    [](const std::vector<std::string>& args, const std::optional<std::string>&) {
                      // The token goes into the third argument of commandExited, where the error
                      // texts of the other fixtures go too; listings use the second.
                      if (args == std::vector<std::string>{"-E"}) {
                        return sys::commandExited(0, "", "pf enabled\nToken : 123456789\n");
                      }
                      return sys::commandExited(0);
                    });
    d.cfg.UsePF = true;
    d.cfg.StaticBlockCIDRs = std::vector<std::string>{"160.79.104.0/23"};
  }
  // Arguments of the pfctl calls so far, oldest first. Tests index into this list, so an added or
  // reordered pfctl call shifts their positions.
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
  // Two loads make three calls: one -E, then a -f for each load. The second load finds d.pfToken
  // set and skips -E; taking another reference would leave the first one without anyone to give it
  // back.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-E"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-f", "-"}));
  // The ruleset travels on standard input, which is what the "-" after -f stands for, so the
  // address learned between the loads shows up in the input and not in the arguments.
  EXPECT_EQ(calls[2].input.value(),
            "table <ai_blocked> persist { 160.79.104.0/23, 34.1.2.3 }\n"
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port { 443, 853 }\n");
  EXPECT_EQ(d.pfToken, "123456789");

  liftBlock(d);
  liftBlock(d);  // the second flushes again and gives back nothing
  const auto all = pfctlArgs();
  // Three calls from the loads, then flush and -X from the first lift, then a lone flush from the
  // second. The flush comes before -X, so the rules are gone when the reference is given back.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
  EXPECT_EQ(all[4], (std::vector<std::string>{"-X", "123456789"}));
  EXPECT_EQ(all[5], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
  EXPECT_EQ(d.pfToken, "");
}

// Lifting does not depend on UsePF, so rules left from a time when the option was on still go
// away. There is no -X because no token was ever taken.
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
  // This reply stands for every pfctl call, the loads included, and holds no "Token" line.
  sys.runner().set("/sbin/pfctl", sys::commandExited(1, "", "pfctl: pf already enabled\n"));
  loadBlock(d);
  loadBlock(d);
  liftBlock(d);
  const auto all = pfctlArgs();
  // Each load runs -E and then still tries its ruleset, which makes four calls; the lift adds the
  // flush. A failed -E therefore does not stop the load, and without a token there is nothing to
  // pass to -X.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], (std::vector<std::string>{"-E"}));
  EXPECT_EQ(all[4], (std::vector<std::string>{"-a", "com.apple/ai-quellbrand", "-F", "all"}));
}

// The last argument marks an action as the user's. While a manual cut-off stands, neither an
// automatic lock nor an automatic release may run pfctl; only the manual release flushes and
// returns the token.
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
  // Keeps pf's state in the fields below: -E, -f and -F change it, the -s queries report it. The
  // size checks must come before args[2] is read, since "-E" has one argument and "-f
  // /etc/pf.conf" two.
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
  // Counts event lines whose whole text after the "] " of their prefix equals the given one, so a
  // longer message that merely ends in the same words is not counted.
  long countEvent(const std::string& text) {
    return std::count_if(d.events.begin(), d.events.end(),
                         [&](const std::string& line) { return line.ends_with("] " + text); });
  }

  // Cases of one test build fixtures of their own.
  void TestBody() override {}

  // A load into the anchor sets "loaded", but in real pf it has an effect only with pf enabled and
  // the main ruleset evaluating the anchor. The three flags are separate so that each can be lost
  // on its own.
  bool enabled = false, loaded = false, failLoads = false, failLifts = false;
  bool mainEvaluates = true;  // the main ruleset evaluates the "com.apple" anchors
  int mainLoads = 0;
  int tokens = 0, loads = 0;
};

TEST_F(BlockUpkeepTest, AFailedLoadIsToldOnceAndRetriedOnEveryPass) {
  failLoads = true;
  setRoute("");
  for (int i = 0; i < 3; ++i) pass();
  // The lock holds even though pf took no rule: the state follows the daemon's decision, not the
  // success of the load.
  EXPECT_EQ(state(), kStateLocked);
  EXPECT_EQ(countEvent(kBlockLoadFailedEvent), 1);
  EXPECT_FALSE(loaded);

  // The path recovers while the tool still fails: the countdown's passes
  // retry too.
  setRoute("en0");
  // This pass starts the two-second countdown. The clock is not moved afterwards, so the next pass
  // still falls inside it and the state stays locked.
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
    // Changes only the fake's fields, as another program would change pf; the daemon has to find
    // out by querying.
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
    // A fresh fixture gives each case its own daemon, token counter and events. Only its
    // constructor runs, as gtest calls SetUp just for the tests it starts itself, so the
    // preparation has to stay in the constructor.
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
    // The case names carry meaning here: those beginning with "main" expect exactly one reload of
    // /etc/pf.conf, the others none. Renaming a case can change what is expected of it.
    EXPECT_EQ(t.mainLoads, c.name.starts_with("main") ? 1 : 0);
    EXPECT_EQ(t.countEvent(kBlockRestoredEvent), 1);
    // The first -E gave "1" and the repair runs -E again, so the counter reaches "2". This holds
    // for a flushed anchor too, not just for pf switched off.
    EXPECT_EQ(t.d.pfToken, "2") << "a new reference replaces the one that may have been voided";
    EXPECT_NE(t.state(), kStateProtected);
  }
}

// The state may say protected while the old block is still loaded. The record and the token must
// outlive the failure: the record lets a later run find the rules, and the token keeps its pf
// reference until they are gone.
TEST_F(BlockUpkeepTest, AFailedLiftKeepsTheRecordAndIsRetried) {
  setRoute("");
  pass();
  setRoute("en0");
  failLifts = true;
  pass();
  // Three seconds exceed the two of RecoveryStabilitySec, so the next pass releases.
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
  // The late lift has an event of its own, so the log shows when the block really went away after
  // the earlier failure message.
  EXPECT_EQ(countEvent(kBlockLiftedLateEvent), 1);
  EXPECT_EQ(d.pfToken, "");
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

// The tunnel guard over a pf that keeps the anchor's ruleset as loaded
// and lists its rules; the service in generic mode on utun4.
class GuardTest : public DaemonTest {
 public:
  GuardTest() {
    sys.runner().on("/sbin/pfctl", [this](const std::vector<std::string>& args,
                                          const std::optional<std::string>& input) {
      if (args == std::vector<std::string>{"-E"}) {
        return sys::commandExited(0, "", "pf enabled\nToken : " + std::to_string(++tokens) + "\n");
      }
      if (args == std::vector<std::string>{"-s", "info"})
        return sys::commandExited(0, "Status: Enabled\n");
      if (args == std::vector<std::string>{"-s", "rules"})
        return sys::commandExited(0, "anchor \"com.apple/*\" all\n");
      if (args.size() == 2 && args[0] == "-X") released.push_back(args[1]);
      // Lists the anchor as pfctl -s rules does, where tables are not shown. From a "table" line
      // and a "block" line only the second remains. Without a final newline, find returns npos,
      // substr takes the rest and the loop ends.
      if (args.size() == 4 && args[2] == "-s") {
        std::string rules;  // the anchor's rules without its table
        for (size_t at = 0; at < anchor.size();) {
          const size_t end = anchor.find('\n', at);
          const std::string line = anchor.substr(at, end - at);
          if (!line.starts_with("table ")) rules += line + "\n";
          at = end == anchor.npos ? anchor.size() : end + 1;
        }
        return sys::commandExited(0, rules);
      }
      // A load replaces the whole ruleset, and a failed one leaves both the anchor and the history
      // untouched, so the history holds only what pf really had.
      if (args.size() == 4 && args[2] == "-f") {
        if (failLoads) return sys::commandExited(1, "", "pfctl: Syntax error in config file\n");
        anchor = input.value_or("");
        history.push_back(anchor);
      }
      if (args.size() == 4 && args[2] == "-F") {
        anchor.clear();
        history.push_back("");
      }
      return sys::commandExited(0);
    });
    d.cfg.UsePF = true;
    d.cfg.RecoveryStabilitySec = 2;
    d.cfg.StaticBlockCIDRs = std::vector<std::string>{"160.79.104.0/23"};
    d.backendMode = kModeGenericVPN;
    d.detectedVPNIface = "utun4";
  }
  // The expected guard text for IPv4 addresses, which must be given sorted and joined with ", ".
  // An IPv6 address would need the inet6 rule as well.
  static std::string guardOn(const std::string& tunnel, const std::string& addresses) {
    return "table <ai_blocked> persist { " + addresses + " }\n" + "block drop out quick on ! " +
           tunnel + " inet from any to <ai_blocked>\n";
  }
  long countEvent(const std::string& text) {
    return std::count_if(d.events.begin(), d.events.end(),
                         [&](const std::string& line) { return line.ends_with("] " + text); });
  }
  // Whether the anchor was ever flushed, or loaded with no rule for the
  // AI addresses, since the first load.
  bool everWithoutARule() const {
    // A flush is stored as "", which lacks the rule text and so counts as a gap. A ruleset with
    // only the UDP rule counts as one too.
    return std::any_of(history.begin(), history.end(), [](const std::string& ruleset) {
      return ruleset.find("to <ai_blocked>") == std::string::npos;
    });
  }

  // Cases of one test build fixtures of their own.
  void TestBody() override {}

  std::string anchor;
  std::vector<std::string> history;  // each load's ruleset, "" for each flush
  std::vector<std::string> released;
  bool failLoads = false;
  int tokens = 0;
};

TEST_F(GuardTest, ProtectingLetsTheAIAddressesOutThroughTheTunnelOnly) {
  pass();
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  EXPECT_EQ(countEvent(guardInForceEvent("utun4", 1)), 1);
  EXPECT_EQ(d.pfToken, "1") << "pf must be on for the guard to act";
  EXPECT_TRUE(sys.files().exists(kEnforcementRecordPath)) << "a crash would leave it unknown";
  pass();
  EXPECT_EQ(history.size(), 1u) << "an unchanged guard is not loaded again";
}

// Guard and block share one anchor, and each is loaded over the other without a flush between
// them. Flushing first would open a moment in which AI addresses could leave outside the tunnel.
TEST_F(GuardTest, ACutOffTakesItsPlaceAndTheReleaseGoesBackToItWithoutAGap) {
  pass();
  setRoute("");
  pass();
  ASSERT_EQ(state(), kStateLocked);
  EXPECT_THAT(anchor, ::testing::HasSubstr("block drop out quick inet from any to <ai_blocked>"));
  EXPECT_THAT(anchor, ::testing::HasSubstr("proto udp"));
  setRoute("en0");
  pass();
  advance(3);
  pass();
  ASSERT_EQ(state(), kStateProtected);
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  EXPECT_FALSE(everWithoutARule()) << ::testing::PrintToString(history);
  EXPECT_TRUE(released.empty()) << "the token goes with the last rule, not with the cut-off";
}

// UsePF governs the block of a cut-off, not the guard. The single history entry shows that neither
// the lock nor the release loaded or flushed anything.
TEST_F(GuardTest, WithoutUsePfACutOffKeepsTheGuard) {
  d.cfg.UsePF = false;
  pass();
  setRoute("");
  pass();
  ASSERT_EQ(state(), kStateLocked);
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  setRoute("en0");
  pass();
  advance(3);
  pass();
  ASSERT_EQ(state(), kStateProtected);
  EXPECT_EQ(history.size(), 1u) << ::testing::PrintToString(history);
}

// The exit flushes the guard, gives its reference back and removes the record, so the next start
// finds nothing to adopt.
TEST_F(GuardTest, ExitLiftsItAndGivesTheTokenBack) {
  pass();
  releaseForExit(d);
  EXPECT_EQ(anchor, "");
  EXPECT_EQ(released, std::vector<std::string>{"1"});
  EXPECT_EQ(countEvent(kGuardLiftedEvent), 1);
  EXPECT_FALSE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(GuardTest, FollowsANewTunnelAndNewAddressesWithOneLoadEach) {
  pass();
  // The tunnel comes back as another utun.
  d.detectedVPNIface = "utun7";
  setVPN(
      "utun7: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
      "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff\n");
  pass();
  EXPECT_EQ(anchor, guardOn("utun7", "160.79.104.0/23"));
  EXPECT_EQ(countEvent(guardInForceEvent("utun7", 1)), 1);
  {
    // The learned set is changed and the guard refreshed under d.mu, and holdGuard is called with
    // the lock already held.
    std::unique_lock lock(d.mu);
    d.dynamicIPs.insert("34.1.2.3");
    holdGuard(d);
  }
  EXPECT_EQ(anchor, guardOn("utun7", "160.79.104.0/23, 34.1.2.3"));
  // One load for utun4, one for utun7 and one for the added address; nothing was flushed in
  // between.
  EXPECT_EQ(history.size(), 3u);
  EXPECT_FALSE(everWithoutARule()) << ::testing::PrintToString(history);
}

// The link here shows BROADCAST and no POINTOPOINT flag. The pass still counts the VPN as
// protecting and only leaves the guard out.
TEST_F(GuardTest, OnlyATunnelsLinkCarriesTheGuard) {
  // A VPN found by name whose link is no tunnel's (an Ethernet-type one).
  setVPN(
      "utun4: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
      "\tinet 10.8.0.2 netmask 0xffffff00 broadcast 10.8.0.255\n");
  pass();
  EXPECT_EQ(state(), kStateProtected);
  EXPECT_TRUE(history.empty()) << ::testing::PrintToString(history);
}

TEST_F(GuardTest, OffOrWithNothingToGuardNothingIsLoaded) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
  } cases[] = {
      {"tunnel_guard false", [](Config& c) { c.TunnelGuard = false; }},
      {"no AI address", [](Config& c) { c.StaticBlockCIDRs.reset(); }},
  };
  for (const auto& c : cases) {
    GuardTest t;
    // The change must come before the first pass, as that pass would already load the guard.
    c.change(t.d.cfg);
    t.pass();
    EXPECT_TRUE(t.history.empty()) << c.name;
    EXPECT_FALSE(t.sys.files().exists(kEnforcementRecordPath)) << c.name;
  }
}

TEST_F(GuardTest, AFailedLoadIsToldOnceAndRetriedEveryPass) {
  failLoads = true;
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(countEvent(kGuardLoadFailedEvent), 1);
  EXPECT_EQ(anchor, "");
  failLoads = false;
  pass();
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  // The in-force event comes with the load that succeeded, not with the three attempts that
  // failed.
  EXPECT_EQ(countEvent(guardInForceEvent("utun4", 1)), 1);
}

TEST_F(GuardTest, AGuardRemovedByAnotherProgramIsPutBackAtTheNextCheck) {
  pass();
  anchor.clear();
  // The guard's presence is checked at intervals, not on every pass; the extra 0.1 second puts the
  // pass beyond the interval.
  advance(kGuardCheckSec + 0.1);
  pass();
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  EXPECT_EQ(countEvent(kGuardRestoredEvent), 1);
}

TEST_F(GuardTest, ARestartAfterACrashKeepsTheGuardUntilItLoadsItsOwn) {
  pass();
  // The service dies with the guard loaded; the next run adopts the record.
  Daemon next(sys, log);
  next.cfgPath = d.cfgPath;
  next.cfg = d.cfg;
  next.backendMode = kModeGenericVPN;
  next.detectedVPNIface = "utun4";
  // Adoption comes before the first pass, so the new run knows of the rules already in pf. Were
  // they flushed at this point, the history would show a gap.
  adoptEnforcementRecord(next);
  supervisionPass(next, loopTimingFor(next.cfg));
  EXPECT_EQ(anchor, guardOn("utun4", "160.79.104.0/23"));
  EXPECT_FALSE(everWithoutARule()) << ::testing::PrintToString(history);
  EXPECT_TRUE(sys.files().exists(kEnforcementRecordPath));
}

TEST_F(GuardTest, TheLoopWakesWhenTheStabilityPeriodEnds) {
  d.cfg.PollIntervalSec = 60;
  const LoopTiming timing = loopTimingFor(d.cfg);
  EXPECT_EQ(pauseAfterPass(d, timing), timing.pause) << "protecting: the poll interval";
  setRoute("");
  pass();
  setRoute("en0");
  pass();  // the countdown begins
  advance(0.5);
  const auto pause = pauseAfterPass(d, timing);
  // Of the two seconds of stability 0.5 have passed, which leaves 1500 ms; the 10 ms above that
  // are slack for rounding or a small margin. The 60-second poll interval would otherwise delay
  // the release.
  EXPECT_GE(pause, std::chrono::milliseconds(1500));
  EXPECT_LE(pause, std::chrono::milliseconds(1510)) << "the release would wait for the next poll";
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

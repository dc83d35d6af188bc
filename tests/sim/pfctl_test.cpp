// The fake pfctl: what it prints for each of the four command lines the
// service runs, the packet filter's state it keeps (references, anchors,
// tables), its all-or-nothing loading, and the record the world reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/world/world.h"

namespace qb::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kAnchor = "com.apple/ai-quellbrand";
constexpr const char* kAltq =
    "No ALTQ support in kernel\n"
    "ALTQ related functions disabled\n";
constexpr const char* kLoadWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n"
    "\n";
constexpr const char* kBlock =
    "table <ai_blocked> persist { 10.0.0.0/8, 192.0.2.0/24, 198.51.100.7 }\n"
    "block drop out quick inet from any to <ai_blocked>\n"
    "block drop out quick proto udp from any to any port { 443, 853 }\n";
constexpr const char* kUdpOnly =
    "block drop out quick proto udp from any to any port { 443, 853 }\n";

class FakePfctl : public ::testing::Test {
 protected:
  ToolRun pfctl(const std::vector<std::string>& args) { return world.runTool("/sbin/pfctl", args); }

  // "-a ANCHOR -f -" with `rules` on standard input.
  ToolRun load(const std::string& rules, const std::string& anchor = kAnchor) {
    return world.runTool("/sbin/pfctl", {"-a", anchor, "-f", "-"}, rules);
  }

  // The token of an "-E" run's last line.
  static std::string tokenOf(const ToolRun& r) {
    std::smatch m;
    static const std::regex kToken("Token : (\\d+)\n$");
    return std::regex_search(r.err, m, kToken) ? m[1].str() : "";
  }

  World world;
};

TEST_F(FakePfctl, EnableHandsOutAFreshTwentyDigitTokenPerReference) {
  ASSERT_TRUE(world.setPfAltqNotice(PfAltqNotice::Never));
  EXPECT_FALSE(world.pfEnabled());
  const ToolRun first = pfctl({"-E"});
  const ToolRun second = pfctl({"-E"});
  for (const ToolRun& r : {first, second}) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::MatchesRegex("pf enabled\nToken : [1-9][0-9]{19}\n"));
  }
  EXPECT_NE(tokenOf(first), tokenOf(second));
  EXPECT_TRUE(world.pfEnabled());
  EXPECT_THAT(world.pfReferences(), ElementsAre(tokenOf(first), tokenOf(second)));
}

TEST_F(FakePfctl, AltqNoticeLeadsTheEnableOutputAsTheWorldSays) {
  const std::string enabled = "pf enabled\nToken : ";
  // The default: every other call, the first with the notice.
  EXPECT_EQ(pfctl({"-E"}).err.rfind(kAltq + enabled, 0), 0u);
  EXPECT_EQ(pfctl({"-E"}).err.rfind(enabled, 0), 0u);
  EXPECT_EQ(pfctl({"-E"}).err.rfind(kAltq + enabled, 0), 0u);
  ASSERT_TRUE(world.setPfAltqNotice(PfAltqNotice::Always));
  EXPECT_EQ(pfctl({"-E"}).err.rfind(kAltq + enabled, 0), 0u);
  EXPECT_EQ(pfctl({"-E"}).err.rfind(kAltq + enabled, 0), 0u);
  ASSERT_TRUE(world.setPfAltqNotice(PfAltqNotice::Never));
  EXPECT_EQ(pfctl({"-E"}).err.rfind(enabled, 0), 0u);
  // The mode changes what is printed, not the references taken.
  EXPECT_THAT(world.pfReferences(), SizeIs(6));
}

TEST_F(FakePfctl, LoadReplacesTheAnchorWithExactlyTheRulesetFed) {
  const ToolRun r = load(kBlock);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kLoadWarning) + kAltq);
  EXPECT_EQ(world.pfAnchorRules(kAnchor), kBlock);
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"),
              ElementsAre("10.0.0.0/8", "192.0.2.0/24", "198.51.100.7"));
  // Loading does not enable pf: only "-E" does.
  EXPECT_FALSE(world.pfEnabled());

  // A reload replaces everything, the table included.
  ASSERT_EQ(load(kUdpOnly).exitStatus, 0);
  EXPECT_EQ(world.pfAnchorRules(kAnchor), kUdpOnly);
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"), IsEmpty());
  // Other anchors are their own.
  EXPECT_EQ(world.pfAnchorRules("com.apple/other"), "");
}

// pf's tables hold both address families, so one table serves an "inet"
// and an "inet6" rule alike; a list of addresses expands to the entries
// that fit the rule.
TEST_F(FakePfctl, TablesServeRulesOfEitherFamily) {
  const std::string block =
      "table <ai_blocked> persist { 192.0.2.0/24, 2001:db8::/32 }\n"
      "block drop out quick inet from any to <ai_blocked>\n"
      "block drop out quick inet6 from any to <ai_blocked>\n"
      "block drop out quick inet6 from any to { 192.0.2.1, 2001:db8::1 }\n" +
      std::string(kUdpOnly);
  const ToolRun r = load(block);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(world.pfAnchorRules(kAnchor), block);
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"),
              ElementsAre("192.0.2.0/24", "2001:db8::/32"));
}

// The guard's rules: what pf does with a packet to an AI address on each
// interface, decided from the rules the fake pfctl holds.
TEST_F(FakePfctl, TheGuardDropsOnEveryInterfaceButTheTunnel) {
  const std::string guard =
      "table <ai_blocked> persist { 160.79.104.0/23, 2607:6bc0::/48 }\n"
      "block drop out quick on ! utun4 inet from any to <ai_blocked>\n"
      "block drop out quick on !utun4 inet6 from any to <ai_blocked>\n";
  ASSERT_EQ(pfctl({"-E"}).exitStatus, 0);
  const ToolRun r = load(guard);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(world.runTool("/sbin/pfctl", {"-a", kAnchor, "-s", "rules"}).out,
            "block drop out quick on ! utun4 inet from any to <ai_blocked>\n"
            "block drop out quick on !utun4 inet6 from any to <ai_blocked>\n");
  const struct {
    const char* destination;
    const char* iface;
    bool dropped;
  } cases[] = {
      {"160.79.104.10", "en0", true},    {"160.79.104.10", "utun4", false},
      {"160.79.105.255", "en1", true},   {"2607:6bc0::10", "en0", true},
      {"2607:6bc0::10", "utun4", false}, {"160.79.106.1", "en0", false},
      {"198.51.100.7", "en0", false},    {"2001:db8::1", "en0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.pfDrops({c.destination, c.iface}), c.dropped)
        << c.destination << " on " << c.iface;
  }
  // A main ruleset flushed, or pf switched off: nothing is evaluated.
  ASSERT_EQ(pfctl({"-F", "all"}).exitStatus, 0);
  EXPECT_FALSE(world.pfDrops({"160.79.104.10", "en0"}));
  ASSERT_EQ(pfctl({"-f", "/etc/pf.conf"}).exitStatus, 0);
  EXPECT_TRUE(world.pfDrops({"160.79.104.10", "en0"}));
  ASSERT_EQ(pfctl({"-d"}).exitStatus, 0);
  EXPECT_FALSE(world.pfDrops({"160.79.104.10", "en0"}));
}

struct RefusedRuleset {
  const char* name;
  std::string rules;
  std::string errors;  // after the warning and the notice
};

void PrintTo(const RefusedRuleset& r, std::ostream* os) {
  *os << r.name;
}

class RefusedRulesets : public FakePfctl, public ::testing::WithParamInterface<RefusedRuleset> {};

TEST_P(RefusedRulesets, LeaveTheAnchorAsItWas) {
  ASSERT_EQ(load(kBlock).exitStatus, 0);
  const ToolRun r = load(GetParam().rules);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, std::string(kLoadWarning) + kAltq + GetParam().errors +
                       "pfctl: Syntax error in config file: pf rules not loaded\n");
  // All or nothing: not even the valid lines of the refused ruleset count.
  EXPECT_EQ(world.pfAnchorRules(kAnchor), kBlock);
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"), SizeIs(3));
}

const std::string kTableOf = "table <ai_blocked> persist { ";
const std::string kRule2 = "block drop out quick inet from any to <ai_blocked>\n";

INSTANTIATE_TEST_SUITE_P(
    FakePfctl, RefusedRulesets,
    ::testing::Values(
        RefusedRuleset{"OctetOutOfRange", kTableOf + "192.0.2.1, 300.1.1.1 }\n" + kRule2 + kUdpOnly,
                       "no IP address found for 300.1.1.1\n"
                       "stdin:1: could not parse host specification\n"},
        RefusedRuleset{"PrefixTooLong", kTableOf + "10.0.0.0/33 }\n" + kUdpOnly,
                       "no IP address found for 10.0.0.0/33\n"
                       "stdin:1: could not parse host specification\n"},
        RefusedRuleset{"Ipv6PrefixTooLong", kTableOf + "2001:db8::/129 }\n" + kUdpOnly,
                       "no IP address found for 2001:db8::/129\n"
                       "stdin:1: could not parse host specification\n"},
        RefusedRuleset{"HostName", kTableOf + "api.example.com }\n" + kUdpOnly,
                       "no IP address found for api.example.com\n"
                       "stdin:1: could not parse host specification\n"},
        RefusedRuleset{"EmptyPrefix", kTableOf + "192.0.2.0/ }\n" + kUdpOnly,
                       "no IP address found for 192.0.2.0/\n"
                       "stdin:1: could not parse host specification\n"},
        RefusedRuleset{"UnclosedTable", kTableOf + "192.0.2.1\n" + kUdpOnly,
                       "stdin:1: syntax error\n"},
        RefusedRuleset{"UnknownWord", std::string(kUdpOnly) + "block drop sideways\n",
                       "stdin:2: syntax error\n"},
        RefusedRuleset{"StrayBrace", kTableOf + "192.0.2.1 }\npass out quick all\n}\n",
                       "stdin:3: syntax error\n"},
        RefusedRuleset{"PortWithoutProtocol", "block drop out quick from any to any port 53\n",
                       "stdin:1: port only applies to tcp/udp\n"},
        RefusedRuleset{"InetRuleForAnIPv6Address",
                       "block drop out quick inet from any to 2001:db8::1\n",
                       "stdin:1: rule expands to no valid combination\n"},
        RefusedRuleset{"Inet6RuleForIPv4Addresses",
                       std::string(kUdpOnly) +
                           "block drop out quick inet6 from any to { 192.0.2.1, 198.51.100.7 }\n",
                       "stdin:2: rule expands to no valid combination\n"},
        RefusedRuleset{"SourceAndDestinationOfDifferentFamilies",
                       "block drop out quick from 192.0.2.1 to 2001:db8::1\n",
                       "stdin:1: rule expands to no valid combination\n"},
        RefusedRuleset{"NegationWithoutAnInterface",
                       "block drop out quick on ! inet from any to any\n",
                       "stdin:1: syntax error\n"},
        RefusedRuleset{"InterfaceNameTooLong",
                       "block drop out quick on ! averyveryverylongname inet from any to any\n",
                       "stdin:1: interface name too long\n"},
        RefusedRuleset{"PortOutOfRange",
                       "block drop out quick proto udp from any to any port { 443, 65536 }\n",
                       "stdin:1: syntax error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePfctl, FlushEmptiesTheAnchorAndCountsItsTables) {
  ASSERT_EQ(load(kBlock).exitStatus, 0);
  const std::string cleared = std::string(kAltq) + "rules cleared\nnat cleared\ndummynet cleared\n";
  ToolRun r = pfctl({"-a", kAnchor, "-F", "all"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, cleared + "1 tables deleted.\n");
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");
  EXPECT_THAT(world.pfAnchorTable(kAnchor, "ai_blocked"), IsEmpty());
  // Flushing an empty anchor is no error.
  r = pfctl({"-a", kAnchor, "-F", "all"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, cleared + "0 tables deleted.\n");
}

TEST_F(FakePfctl, ReleasingTheLastReferenceDisablesPf) {
  const std::string first = tokenOf(pfctl({"-E"}));
  const std::string second = tokenOf(pfctl({"-E"}));
  ASSERT_FALSE(first.empty());

  ToolRun r = pfctl({"-X", first});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, kAltq);  // another holder keeps pf on
  EXPECT_TRUE(world.pfEnabled());
  EXPECT_THAT(world.pfReferences(), ElementsAre(second));

  r = pfctl({"-X", first});  // given back already
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, std::string(kAltq) + "pfctl: DIOCSTOPREF: Invalid argument\n");
  EXPECT_TRUE(world.pfEnabled());

  r = pfctl({"-X", second});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, std::string(kAltq) + "pf disabled\n");
  EXPECT_FALSE(world.pfEnabled());
  EXPECT_THAT(world.pfReferences(), IsEmpty());

  r = pfctl({"-X", second});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, std::string(kAltq) + "pfctl: pf not enabled\n");
  EXPECT_THAT(world.pfIssuedTokens(), ElementsAre(first, second));
}

TEST_F(FakePfctl, RecordsEveryRunWithItsInputAndOutcome) {
  const std::string token = tokenOf(pfctl({"-E"}));
  ASSERT_EQ(load(kBlock).exitStatus, 0);
  ASSERT_EQ(load("block drop sideways\n").exitStatus, 1);
  pfctl({"-a", kAnchor, "-F", "all"});
  pfctl({"-X", token});

  const auto calls = world.pfCalls();
  ASSERT_THAT(calls, SizeIs(5));
  EXPECT_THAT(calls[0].args, ElementsAre("-E"));
  EXPECT_FALSE(calls[0].input);
  EXPECT_THAT(calls[0].err, ::testing::HasSubstr("Token : " + token));
  EXPECT_THAT(calls[1].args, ElementsAre("-a", kAnchor, "-f", "-"));
  EXPECT_EQ(calls[1].input, kBlock);
  EXPECT_EQ(calls[1].exitStatus, 0);
  EXPECT_EQ(calls[2].input, "block drop sideways\n");
  EXPECT_EQ(calls[2].exitStatus, 1);
  EXPECT_THAT(calls[3].args, ElementsAre("-a", kAnchor, "-F", "all"));
  EXPECT_THAT(calls[4].args, ElementsAre("-X", token));
  EXPECT_THAT(world.unexpectedToolCalls(), IsEmpty());
}

// What the service reads to see that its block still holds, and what
// another program does to remove it.
TEST_F(FakePfctl, ListsTheAnchorAsPfDoesAndCanBeSwitchedOff) {
  const auto stdoutOf = [&](const std::vector<std::string>& args) { return pfctl(args).out; };
  EXPECT_THAT(stdoutOf({"-s", "info"}), ::testing::StartsWith("Status: Disabled"));
  EXPECT_EQ(stdoutOf({"-a", kAnchor, "-s", "rules"}), "");
  ASSERT_EQ(pfctl({"-E"}).exitStatus, 0);
  ASSERT_EQ(load("table <ai_blocked> persist { 192.0.2.1 }\n"
                 "block drop out quick inet from any to <ai_blocked>\n"
                 "block drop out quick proto udp from any to any port { 443, 853 }\n")
                .exitStatus,
            0);
  EXPECT_THAT(stdoutOf({"-s", "info"}), ::testing::StartsWith("Status: Enabled"));
  EXPECT_EQ(stdoutOf({"-a", kAnchor, "-s", "rules"}),
            "block drop out quick inet from any to <ai_blocked>\n"
            "block drop out quick proto udp from any to any port = 443\n"
            "block drop out quick proto udp from any to any port = 853\n");
  const std::size_t changes = world.pfCalls().size();  // reads are not recorded

  const ToolRun off = pfctl({"-d"});
  EXPECT_EQ(off.exitStatus, 0);
  EXPECT_THAT(off.err, ::testing::HasSubstr("pf disabled\n"));
  EXPECT_FALSE(world.pfEnabled());
  EXPECT_THAT(world.pfReferences(), IsEmpty()) << "a disable voids every reference";
  EXPECT_EQ(world.pfCalls().size(), changes + 1);
  EXPECT_EQ(pfctl({"-d"}).exitStatus, 1) << "pf was not enabled any more";
}

// The main ruleset: flushed by "-F all" (the anchors keep their rules but
// are no longer evaluated), loaded again from /etc/pf.conf.
TEST_F(FakePfctl, TheMainRulesetIsFlushedAndLoadedFromAFile) {
  ASSERT_EQ(pfctl({"-E"}).exitStatus, 0);
  ASSERT_EQ(load("block drop out quick proto udp from any to any port { 443, 853 }\n").exitStatus,
            0);
  EXPECT_THAT(pfctl({"-s", "rules"}).out, HasSubstr("anchor \"com.apple/*\" all\n"));

  const ToolRun flushed = pfctl({"-F", "all"});
  EXPECT_EQ(flushed.exitStatus, 0);
  EXPECT_THAT(flushed.err, HasSubstr("rules cleared\n"));
  EXPECT_EQ(pfctl({"-s", "rules"}).out, "");
  EXPECT_FALSE(world.pfMainEvaluatesComApple());
  EXPECT_NE(world.pfAnchorRules(kAnchor), "") << "the anchor keeps its rules";

  EXPECT_EQ(pfctl({"-f", "/etc/none.conf"}).exitStatus, 1);
  EXPECT_FALSE(world.pfMainEvaluatesComApple());
  EXPECT_EQ(pfctl({"-f", "/etc/pf.conf"}).exitStatus, 0);
  EXPECT_TRUE(world.pfMainEvaluatesComApple());
  EXPECT_THAT(pfctl({"-s", "rules"}).out, HasSubstr("anchor \"com.apple/*\" all\n"));
}

TEST_F(FakePfctl, RefusesEveryOtherCommandLine) {
  const std::vector<std::vector<std::string>> others = {
      {},
      {"-e"},
      {"-s", "info", "-v"},
      {"-a", kAnchor, "-s", "nat"},
      {"-f", "pf.conf"},
      {"-a", kAnchor, "-f", "/etc/pf.conf"},
      {"-F", "rules"},
      {"-a", kAnchor, "-F", "rules"},
      {"-a", "", "-f", "-"},
      {"-X"},
      {"-E", "-X", "1"},
  };
  for (const auto& args : others) {
    const ToolRun r = pfctl(args);
    EXPECT_EQ(r.exitStatus, 64) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: pfctl"));
  }
  EXPECT_THAT(world.unexpectedToolCalls(), SizeIs(others.size()));
  // A refused command line changes nothing and is no pf run.
  EXPECT_THAT(world.pfCalls(), IsEmpty());
  EXPECT_FALSE(world.pfEnabled());
}

}  // namespace
}  // namespace qb::sim

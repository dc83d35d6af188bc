// The Linux block's nft scripts: one transaction that replaces the table,
// its sets and rules, and what outside text can (not) do to it.
#include "daemon/platform/linux/nftables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/fake_system.h"

namespace qb::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NftScript, ReplacesTheTableInOneTransactionWithBothFamilies) {
  EXPECT_EQ(buildNftScript({"192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "2001:db8:1::5"}),
            "table inet quellbrand\n"
            "delete table inet quellbrand\n"
            "table inet quellbrand {\n"
            "  set blocked4 {\n"
            "    type ipv4_addr\n"
            "    flags interval\n"
            "    auto-merge\n"
            "    elements = { 192.0.2.0/24, 198.51.100.7 }\n"
            "  }\n"
            "  set blocked6 {\n"
            "    type ipv6_addr\n"
            "    flags interval\n"
            "    auto-merge\n"
            "    elements = { 2001:db8:1::5, 2001:db8::/32 }\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy accept;\n"
            "    ip daddr @blocked4 drop\n"
            "    ip6 daddr @blocked6 drop\n"
            "    udp dport { 443, 853 } drop\n"
            "  }\n"
            // Containers and virtual machines the machine routes for.
            "  chain forward {\n"
            "    type filter hook forward priority filter; policy accept;\n"
            "    ip daddr @blocked4 drop\n"
            "    ip6 daddr @blocked6 drop\n"
            "    udp dport { 443, 853 } drop\n"
            "  }\n"
            "}\n");
}

TEST(NftScript, EmptySetsKeepTheirRulesAndTheUDPRule) {
  const std::string script = buildNftScript({});
  EXPECT_THAT(script, Not(HasSubstr("elements")));
  EXPECT_THAT(script, HasSubstr("ip daddr @blocked4 drop\n"));
  EXPECT_THAT(script, HasSubstr("ip6 daddr @blocked6 drop\n"));
  EXPECT_THAT(script, HasSubstr("udp dport { 443, 853 } drop\n"));
  // Only IPv6 entries: the IPv4 set stays empty.
  EXPECT_THAT(buildNftScript({"::1"}), HasSubstr("    auto-merge\n  }\n  set blocked6"));
}

TEST(NftScript, EntriesAreWrittenBackFromTheirBytes) {
  const std::string script = buildNftScript({"10.1.2.3/8", "2001:DB8:0::1", "0.0.0.0/0"});
  EXPECT_THAT(script, HasSubstr("elements = { 0.0.0.0/0, 10.0.0.0/8 }"));
  EXPECT_THAT(script, HasSubstr("elements = { 2001:db8::1 }"));
}

// The addresses come from the configuration and from the proxy controller:
// whatever they hold, the script is the fixed one with addresses in the
// sets, nothing else.
TEST(NftScript, OutsideTextCannotAddNftSyntax) {
  const std::string clean = buildNftScript({"192.0.2.1"});
  const std::set<std::string> hostile = {
      "192.0.2.1",
      "1.2.3.4 }\n  chain evil { type filter hook output priority -1; policy drop; }\n",
      "1.2.3.4; flush ruleset",
      "flush ruleset",
      std::string("5.6.7.8\0 } delete table inet filter", 36),
      "2001:db8::1 } ; add rule inet filter output accept",
      "1.2.3.4/24 comment \"x\"",
      "$evil",
      "@blocked4",
      "include \"/etc/passwd\"",
  };
  const std::string script = buildNftScript(hostile);
  EXPECT_EQ(script, clean);
  for (const char* word : {"flush", "evil", "include", "comment", "filter output", "$"}) {
    EXPECT_THAT(script, Not(HasSubstr(word))) << word;
  }
}

TEST(NftScript, LiftIsIdempotent) {
  // Declaring the table first: deleting a table that is not there would
  // fail the transaction.
  EXPECT_EQ(nftLiftScript(), "table inet quellbrand\ndelete table inet quellbrand\n");
}

TEST(NftScript, TheGuardDropsItsAddressesOnEveryInterfaceButTheTunnel) {
  const std::string script = buildNftScript({"160.79.104.0/23", "2607:6bc0::/48"}, "tun0");
  for (const char* hook : {"output", "forward"}) {
    EXPECT_THAT(script, HasSubstr(std::string("    type filter hook ") + hook +
                                  " priority filter; policy accept;\n"
                                  "    oifname != \"tun0\" ip daddr @blocked4 drop\n"
                                  "    oifname != \"tun0\" ip6 daddr @blocked6 drop\n  }\n"))
        << hook;
  }
  EXPECT_THAT(script, Not(HasSubstr("udp dport"))) << "QUIC elsewhere is no AI traffic";
  EXPECT_THAT(script, HasSubstr("elements = { 2607:6bc0::/48 }"));
  // A name that could be read as more than a name, or nothing to guard:
  // no script, so nothing of it reaches nft.
  for (const std::string& tunnel :
       std::vector<std::string>{"tun0\" accept", "tun0\nflush ruleset", "tun 0",
                                std::string("tun0\0x", 6), "averyveryverylongname"}) {
    EXPECT_EQ(buildNftScript({"160.79.104.0/23"}, tunnel), "") << tunnel;
  }
  EXPECT_EQ(buildNftScript({}, "tun0"), "");
}

// Loads and lifts say whether nft took them; the block holds only while
// the table is listed with both chains and their rules.
TEST(NftFirewall, ReportsFailuresAndWhetherTheTableHolds) {
  sys::FakeSystem sys;
  NftFirewall fw(sys);
  sys.runner().set(kNftTool, sys::commandExited(1, "", "Error: Could not process rule\n"));
  EXPECT_FALSE(fw.load(kNftTable, BlockRules{{"192.0.2.1"}, ""}));
  EXPECT_FALSE(fw.lift(kNftTable));
  EXPECT_FALSE(fw.holds(kNftTable, BlockRules{}));
  const std::string chain =
      "\tchain %s {\n\t\ttype filter hook %s priority filter;\n"
      "\t\tudp dport { 443, 853 } drop\n\t}\n";
  const auto listed = [&](std::initializer_list<std::string> hooks) {
    std::string out = "table inet quellbrand {\n";
    for (const auto& h : hooks) {
      std::string c = chain;
      for (auto at = c.find("%s"); at != c.npos; at = c.find("%s")) c.replace(at, 2, h);
      out += c;
    }
    return out + "}\n";
  };
  sys.runner().set(kNftTool, sys::commandExited(0, listed({"output", "forward"})));
  EXPECT_TRUE(fw.holds(kNftTable, BlockRules{}));
  EXPECT_TRUE(fw.load(kNftTable, BlockRules{{"192.0.2.1"}, ""}));
  EXPECT_TRUE(fw.lift(kNftTable));
  // A chain flushed or deleted by another program is no block.
  sys.runner().set(kNftTool, sys::commandExited(0, listed({"output"})));
  EXPECT_FALSE(fw.holds(kNftTable, BlockRules{}));
  sys.runner().set(kNftTool, sys::commandExited(0,
                                                "table inet quellbrand {\n\tchain output {\n"
                                                "\t\ttype filter hook output priority "
                                                "filter;\n\t}\n\tchain forward {\n\t\ttype "
                                                "filter hook forward priority filter;\n\t}\n}\n"));
  EXPECT_FALSE(fw.holds(kNftTable, BlockRules{}));
}

TEST(NftFirewall, RunsNftWithTheScriptOnStandardInput) {
  sys::FakeSystem sys;
  sys.runner().set(kNftTool, sys::commandExited(0));
  NftFirewall fw(sys);
  EXPECT_EQ(fw.blockName("com.apple/ai-quellbrand"), "inet quellbrand");
  EXPECT_EQ(fw.enable(), "");  // nothing to enable, no tool run
  fw.load(fw.blockName(""), BlockRules{{"192.0.2.1"}, ""});
  // A recorded name is never handed to nft, whatever it says.
  fw.lift("inet filter\nflush ruleset");
  fw.release("123");
  const auto calls = sys.runner().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/usr/sbin/nft");
  EXPECT_THAT(calls[0].args, ElementsAre("-f", "-"));
  EXPECT_EQ(calls[0].input, buildNftScript({"192.0.2.1"}));
  EXPECT_EQ(calls[1].path, "/usr/sbin/nft");
  EXPECT_THAT(calls[1].args, ElementsAre("-f", "-"));
  EXPECT_EQ(calls[1].input, nftLiftScript());
}

}  // namespace
}  // namespace qb::platform

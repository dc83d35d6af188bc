// The build settings that quellbrandd-sim reads from its --settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "daemon/service/settings.h"
#include "sim/world/world.h"

namespace qb::sim {
namespace {

TEST(SimSettings, EmptyObjectKeepsEveryProductionValue) {
  std::string error;
  const auto s = parseSimSettings("{}", error);
  ASSERT_TRUE(s) << error;
  const sys::BuildSettings builtin = sys::builtinSettings();
  EXPECT_EQ(s->ipEchoUrls, builtin.ipEchoUrls);
  EXPECT_EQ(s->traceUrl, builtin.traceUrl);
  EXPECT_EQ(s->ipinfoUrl, builtin.ipinfoUrl);
  EXPECT_EQ(s->manifestUrl, builtin.manifestUrl);
  EXPECT_EQ(s->caFile, builtin.caFile);
  EXPECT_EQ(s->signingTeam, builtin.signingTeam);
  EXPECT_EQ(s->makerSite, builtin.makerSite);
  EXPECT_EQ(s->updateFirstDelaySec, builtin.updateFirstDelaySec);
  EXPECT_EQ(s->updatePeriodSec, builtin.updatePeriodSec);
  EXPECT_EQ(s->installToolLimitSec, builtin.installToolLimitSec);
}

TEST(SimSettings, EveryKeyOverridesItsSetting) {
  std::string error;
  const auto s = parseSimSettings(R"({
    "ip_echo_urls": ["http://127.0.0.1:1/", "http://127.0.0.1:2/"],
    "trace_url": "http://127.0.0.1:3/cdn-cgi/trace",
    "ipinfo_url": "http://127.0.0.1:4/json/",
    "manifest_url": "https://127.0.0.1:5/help/quellbrand/version.json",
    "ca_file": "/tmp/ca.pem",
    "signing_team": "TEAM123456",
    "maker_site": "http://127.0.0.1:6",
    "update_first_delay_sec": 0.5,
    "update_period_sec": 3,
    "install_tool_limit_sec": 2.5
  })",
                                  error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->ipEchoUrls,
            (std::vector<std::string>{"http://127.0.0.1:1/", "http://127.0.0.1:2/"}));
  EXPECT_EQ(s->traceUrl, "http://127.0.0.1:3/cdn-cgi/trace");
  EXPECT_EQ(s->ipinfoUrl, "http://127.0.0.1:4/json/");
  EXPECT_EQ(s->manifestUrl, "https://127.0.0.1:5/help/quellbrand/version.json");
  EXPECT_EQ(s->caFile, "/tmp/ca.pem");
  EXPECT_EQ(s->signingTeam, "TEAM123456");
  EXPECT_EQ(s->makerSite, "http://127.0.0.1:6");
  EXPECT_EQ(s->updateFirstDelaySec, 0.5);
  EXPECT_EQ(s->updatePeriodSec, 3);
  EXPECT_EQ(s->installToolLimitSec, 2.5);
}

TEST(SimSettings, PartialObjectChangesOnlyItsKeys) {
  std::string error;
  const auto s = parseSimSettings(R"({"ip_echo_urls": []})", error);
  ASSERT_TRUE(s) << error;
  EXPECT_TRUE(s->ipEchoUrls.empty());
  EXPECT_EQ(s->traceUrl, sys::builtinSettings().traceUrl);
}

struct BadSettings {
  const char* name;
  const char* json;
  const char* messageNames;  // what the error must mention
};

void PrintTo(const BadSettings& c, std::ostream* os) {
  *os << c.name;
}

class SimSettingsRejects : public ::testing::TestWithParam<BadSettings> {};

TEST_P(SimSettingsRejects, WithAMessageNamingTheFault) {
  std::string error;
  EXPECT_FALSE(parseSimSettings(GetParam().json, error));
  EXPECT_NE(error.find(GetParam().messageNames), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimSettingsRejects,
    ::testing::Values(
        BadSettings{"NotJson", R"({"trace_url": )", "not valid JSON"},
        BadSettings{"Array", R"(["trace_url"])", "JSON object"},
        BadSettings{"String", R"("settings")", "JSON object"},
        BadSettings{"UnknownKey", R"({"trace_url": "http://x/", "echo_urls": []})", "echo_urls"},
        // Keys match exactly: the service's configuration ignores case,
        // the simulation's settings do not.
        BadSettings{"KeyInOtherCase", R"({"Trace_URL": "http://x/"})", "Trace_URL"},
        BadSettings{"UrlListNotArray", R"({"ip_echo_urls": "http://x/"})", "ip_echo_urls"},
        BadSettings{"UrlListOfNumbers", R"({"ip_echo_urls": ["http://x/", 5]})", "ip_echo_urls"},
        BadSettings{"StringAsNumber", R"({"trace_url": 8080})", "trace_url"},
        BadSettings{"CaFileNull", R"({"ca_file": null})", "ca_file"},
        BadSettings{"DelayAsString", R"({"update_first_delay_sec": "20"})",
                    "update_first_delay_sec"},
        BadSettings{"NegativeDelay", R"({"update_first_delay_sec": -1})", "update_first_delay_sec"},
        BadSettings{"ZeroPeriod", R"({"update_period_sec": 0})", "update_period_sec"},
        BadSettings{"ZeroInstallToolLimit", R"({"install_tool_limit_sec": 0})",
                    "install_tool_limit_sec"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimSettings, WorldWritesSettingsThatPointAtItsOwnServices) {
  World world;
  std::ifstream in(world.settingsFile());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const auto s = parseSimSettings(text, error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->ipEchoUrls, (std::vector<std::string>{world.echo(0).url(), world.echo(1).url()}));
  // Everything else of the fake internet is at a closed loopback port, so
  // nothing beyond this machine is ever asked.
  for (const std::string& url : {s->traceUrl, s->ipinfoUrl, s->manifestUrl, s->makerSite}) {
    EXPECT_EQ(url.rfind(world.closedUrl() + "/", 0), 0u) << url;
  }
}

}  // namespace
}  // namespace qb::sim

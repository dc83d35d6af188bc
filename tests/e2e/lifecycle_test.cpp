// The service's start and end as the outside sees them: fatal
// configuration errors, termination signals, the log's line format, the
// status file's bytes and modes, and quellbrandd-sim's own command line.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/spine_fixture.h"

namespace qb::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ------------------------------------------------------------- signals

TEST_F(SpineTest, SigtermWhileLockedLiftsTheCutOffAndExitsWithoutRewritingStatus) {
  start(fastConfig());
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitState("LOCKED", kRouteLost);

  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(), 0);
  // The manual release of the signal task is logged, not published.
  EXPECT_TRUE(service->waitForLog(kManualRelease, 0ms)) << service->log();
  const auto s = service->status();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["state"], "LOCKED");
  EXPECT_EQ((*s)["reason"], kRouteLost);
}

TEST_F(SpineTest, SigintWhileProtectedExitsWithNothingToUndo) {
  start(fastConfig());
  waitState("PROTECTED");
  ASSERT_TRUE(service->signal(SIGINT));
  EXPECT_EQ(service->waitExit(), 0);
  EXPECT_THAT(service->log(), ::testing::Not(HasSubstr("Защита восстановлена")));
}

// ------------------------------------------------------ configuration

struct UnreadableConfig {
  const char* name;
  std::optional<std::string> configArg;  // none: the default path, removed
};

void PrintTo(const UnreadableConfig& c, std::ostream* os) {
  *os << c.name;
}

class MissingConfiguration : public SpineTest,
                             public ::testing::WithParamInterface<UnreadableConfig> {};

TEST_P(MissingConfiguration, EndsTheServiceBeforeAnythingIsPublished) {
  std::filesystem::remove(world.hostPath(kConfigPath));
  ServiceOptions options;
  options.configPath = GetParam().configArg;
  service.emplace(world, options);
  EXPECT_EQ(service->waitExit(), 1);

  const std::string path = GetParam().configArg.value_or(std::string(kConfigPath));
  const std::string prefix = "Ошибка чтения " + path + ": ";
  const std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                        std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        ".+$");
  const auto logLines = lines(service->log());
  ASSERT_EQ(logLines.size(), 1u) << service->log();
  EXPECT_TRUE(std::regex_match(logLines[0], line)) << logLines[0];
  const auto outLines = lines(service->standardOutput());
  ASSERT_EQ(outLines.size(), 1u) << service->standardOutput();
  EXPECT_TRUE(std::regex_match(outLines[0], line)) << outLines[0];

  EXPECT_FALSE(std::filesystem::exists(world.hostPath(kStatusPath)));
  EXPECT_FALSE(std::filesystem::exists(world.hostPath(kControlSocketPath)));
}

INSTANTIATE_TEST_SUITE_P(Table, MissingConfiguration,
                         ::testing::Values(UnreadableConfig{"DefaultPath", std::nullopt},
                                           UnreadableConfig{"GivenPath",
                                                            "/etc/quellbrand/missing.json"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidConfig {
  const char* name;
  const char* text;
};

void PrintTo(const InvalidConfig& c, std::ostream* os) {
  *os << c.name;
}

class InvalidConfiguration : public SpineTest,
                             public ::testing::WithParamInterface<InvalidConfig> {};

TEST_P(InvalidConfiguration, EndsTheServiceWithTheParsersComplaint) {
  const std::string path = "/etc/quellbrand/config.json";
  ASSERT_TRUE(world.writeConfigText(GetParam().text, path));
  ServiceOptions options;
  options.configPath = path;
  service.emplace(world, options);
  EXPECT_EQ(service->waitExit(), 1);

  const auto logLines = lines(service->log());
  ASSERT_EQ(logLines.size(), 1u) << service->log();
  const std::string prefix = "Ошибка JSON " + path + ": ";
  ASSERT_GE(logLines[0].size(), 20u);
  EXPECT_EQ(logLines[0].substr(20, prefix.size()), prefix) << logLines[0];
  EXPECT_GT(logLines[0].size(), 20 + prefix.size()) << "no description of the fault";
  EXPECT_THAT(service->standardOutput(), HasSubstr(prefix));
  EXPECT_FALSE(std::filesystem::exists(world.hostPath(kStatusPath)));
  EXPECT_FALSE(std::filesystem::exists(world.hostPath(kControlSocketPath)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidConfiguration,
    ::testing::Values(InvalidConfig{"NotJson", "{\"poll_interval_sec\": 0.5,"},
                      InvalidConfig{"FractionalStability", R"({"recovery_stability_sec": 12.5})"},
                      InvalidConfig{"TextForBoolean", R"({"use_pf": "yes"})"},
                      InvalidConfig{"TextForBooleanInOtherCase", R"({"USE_PF": "yes"})"},
                      InvalidConfig{"TextForList", R"({"ip_probe_urls": "http://127.0.0.1/"})"},
                      InvalidConfig{"NotAnObject", "[1, 2]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- log and status

TEST_F(SpineTest, EveryLogLineStartsWithDateAndTime) {
  start(fastConfig());
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitState("LOCKED", kRouteLost);
  world.setDefaultRoute("en0");
  const Json s = waitState("PROTECTED");

  const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  const auto logLines = lines(service->log());
  ASSERT_GE(logLines.size(), 5u) << service->log();
  for (const std::string& l : logLines) EXPECT_TRUE(std::regex_match(l, logLine)) << l;
  // The same lines go to standard output.
  EXPECT_EQ(service->standardOutput().substr(0, service->log().size()), service->log());
  // In the status file the events carry the time of day only.
  const std::regex eventLine(R"(^\[\d{2}:\d{2}:\d{2}\] .+$)");
  for (const Json& e : s["events"]) {
    EXPECT_TRUE(std::regex_match(e.get<std::string>(), eventLine)) << e;
  }
}

// launchd points the service's output at its log too. A rotation tool
// moves the file away: newsyslog with no signal, logrotate with SIGHUP. The
// next line, both copies of it, goes to the new file, and SIGHUP does not
// end the service (its default action would, leaving any cut-off to a
// restart).
TEST_F(SpineTest, TheLogFollowsARotationWithOrWithoutSighup) {
  ServiceOptions launchdLike;
  launchdLike.outputToLog = true;
  start(fastConfig(), launchdLike);
  waitState("PROTECTED");
  const std::filesystem::path log = world.root() / "var/log/ai-quellbrand.log";
  const auto copiesIn = [](const std::string& text, std::string_view line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const auto readLog = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::filesystem::rename(log, log.string() + ".0");
  world.removeDefaultRoute();
  waitState("LOCKED", kRouteLost);
  ASSERT_TRUE(service->waitForLog(kRouteLost)) << "the line went to the moved file only";
  EXPECT_EQ(copiesIn(service->log(), kRouteLost), 2u) << "standard output did not follow the log:\n"
                                                      << service->log();
  EXPECT_EQ(copiesIn(readLog(log.string() + ".0"), kRouteLost), 0u);

  std::filesystem::rename(log, log.string() + ".1");
  ASSERT_TRUE(service->signal(SIGHUP));
  world.setDefaultRoute("en0");
  waitState("PROTECTED");
  EXPECT_TRUE(service->running()) << "SIGHUP ended the service";
  EXPECT_TRUE(service->waitForLog("Защита восстановлена")) << service->describe();
  EXPECT_EQ(copiesIn(readLog(log.string() + ".1"), "Защита восстановлена"), 0u);

  // newsyslog's rule for the log, which the service keeps in place.
  EXPECT_THAT(readLog(world.root() / "etc/newsyslog.d/ai-quellbrand.conf"),
              HasSubstr("/var/log/ai-quellbrand.log\troot:wheel\t644\t5\t5120\t*\tJN\n"));
}

TEST_F(SpineTest, StatusFileIsIndentedInItsDocumentedOrderAndReadableByAll) {
  ServiceOptions options;
  options.umask = 022;
  start(fastConfig(), options);
  waitState("PROTECTED");
  const std::string raw = service->statusText().value_or("");

  const std::vector<std::string> keys{
      "state",         "backend_mode", "reason", "locked_at",      "recovery_remaining_sec",
      "last_probe_ip", "ai_ip",        "ai_isp", "ai_residential", "ai_warning",
      "groups",        "frozen_pids",  "events", "updated_at"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = raw.find("\n  \"" + key + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in\n" << raw;
    at = found;
  }
  EXPECT_EQ(raw.rfind("{\n  \"state\": \"PROTECTED\",\n", 0), 0u) << raw;
  EXPECT_THAT(raw, HasSubstr("\n  \"locked_at\": null,\n"));
  EXPECT_THAT(raw, HasSubstr("\n  \"recovery_remaining_sec\": 0,\n"));
  EXPECT_THAT(raw, HasSubstr("\n  \"groups\": {},\n"));
  EXPECT_THAT(raw, HasSubstr("\n  \"frozen_pids\": null,\n"));
  EXPECT_THAT(raw, HasSubstr("\n  \"ai_residential\": false,\n"));
  EXPECT_THAT(raw, HasSubstr("\n  \"events\": [\n    \"["));
  // Cyrillic is written as UTF-8, not escaped.
  EXPECT_THAT(raw, HasSubstr(kStartEvent));
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '}') << "no newline after the closing brace";
  const Json parsed = Json::parse(raw);
  EXPECT_EQ(parsed.size(), keys.size()) << raw;

  EXPECT_EQ(modeOf(world.hostPath(kStatusPath)), 0644u);
  EXPECT_EQ(modeOf(world.hostPath("/var/run/ai-quellbrand")), 0755u);
  EXPECT_EQ(modeOf(world.hostPath(kLogPath)), 0644u);
}

TEST_F(SpineTest, StatusFileIsReadableByAllWhateverTheCreationMask) {
  ServiceOptions options;
  options.umask = 077;
  start(fastConfig(), options);
  waitState("PROTECTED");
  EXPECT_EQ(modeOf(world.hostPath(kStatusPath)), 0644u);
}

// ------------------------------------------- quellbrandd-sim's command line

struct CommandLine {
  const char* name;
  std::function<std::vector<std::string>(World&)> arguments;
  int exitStatus;
  const char* stderrNames;  // what the message must mention
};

void PrintTo(const CommandLine& c, std::ostream* os) {
  *os << c.name;
}

class SimCommandLine : public ::testing::TestWithParam<CommandLine> {};

TEST_P(SimCommandLine, UsageErrorsExitWithTwoAndAMessage) {
  World world;
  ServiceOptions options;
  options.arguments = GetParam().arguments(world);
  ServiceProcess process(world, options);
  EXPECT_EQ(process.waitExit(), GetParam().exitStatus) << process.standardError();
  EXPECT_THAT(process.standardError(), HasSubstr(GetParam().stderrNames));
  EXPECT_FALSE(std::filesystem::exists(world.hostPath(kLogPath)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimCommandLine,
    ::testing::Values(
        CommandLine{"NoRoot", [](World&) { return std::vector<std::string>{}; }, 2, "--root"},
        CommandLine{"RootWithoutValue", [](World&) { return std::vector<std::string>{"--root"}; },
                    2, "--root"},
        CommandLine{"RootMissing",
                    [](World& w) {
                      return std::vector<std::string>{"--root", (w.root() / "nowhere").string()};
                    },
                    2, "nowhere"},
        CommandLine{"UnknownOption",
                    [](World& w) {
                      return std::vector<std::string>{"--root", w.root().string(), "--fast"};
                    },
                    2, "--fast"},
        CommandLine{
            "TwoConfigurations",
            [](World& w) {
              return std::vector<std::string>{"--root", w.root().string(), "/a.json", "/b.json"};
            },
            2, "usage:"},
        CommandLine{"SettingsMissing",
                    [](World& w) {
                      return std::vector<std::string>{"--root", w.root().string(), "--settings",
                                                      (w.simDir() / "none.json").string()};
                    },
                    2, "none.json"},
        CommandLine{"SettingsWithUnknownKey",
                    [](World& w) {
                      w.writeSettings(Json{{"ip_echo_url", Json::array()}});
                      return std::vector<std::string>{"--root", w.root().string(), "--settings",
                                                      w.settingsFile().string()};
                    },
                    2, "\"ip_echo_url\""},
        CommandLine{"SettingsWithWrongType",
                    [](World& w) {
                      w.writeSettings(Json{{"update_period_sec", "1800"}});
                      return std::vector<std::string>{"--root", w.root().string(), "--settings",
                                                      w.settingsFile().string()};
                    },
                    2, "\"update_period_sec\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCommandLineHelp, PrintsUsageOnStandardOutput) {
  World world;
  ServiceOptions options;
  options.arguments = std::vector<std::string>{"--help"};
  ServiceProcess process(world, options);
  EXPECT_EQ(process.waitExit(), 0);
  EXPECT_EQ(process.standardOutput().rfind("usage: quellbrandd-sim --root DIR", 0), 0u)
      << process.standardOutput();
}

}  // namespace
}  // namespace qb::sim

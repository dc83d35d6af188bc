#include "daemon/model/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qb {
namespace {

Config load(const std::string& text) {
  std::string error;
  auto cfg = parseConfig(text, error);
  EXPECT_TRUE(cfg) << error;
  if (!cfg) return {};
  applyConfigDefaults(*cfg);
  return *cfg;
}

TEST(Config, EmptyObjectGetsEveryDefault) {
  const Config c = load("{}");
  EXPECT_FALSE(c.AutoDiscover);
  EXPECT_FALSE(c.FreezeProcesses);
  EXPECT_FALSE(c.UsePF);
  EXPECT_EQ(c.PollIntervalSec, 0.5);
  EXPECT_EQ(c.IPProbeIntervalSec, 5);
  EXPECT_EQ(c.RecoveryStabilitySec, 12);
  EXPECT_EQ(c.PFAnchor, "com.apple/ai-quellbrand");
  EXPECT_EQ(c.RequiredMode, "rule");
  ASSERT_TRUE(c.WatchedGroups);
  EXPECT_TRUE(c.WatchedGroups->empty());
  EXPECT_FALSE(c.WatchedProcesses);
  EXPECT_TRUE(Config::entries(c.IPProbeURLs).empty());
  EXPECT_EQ(c.MixedPort, 0);
}

TEST(Config, DefaultsReplaceOnlyNonPositiveValues) {
  const struct {
    const char* text;
    double poll;
    double probe;
    int64_t stability;
  } cases[] = {
      {R"({"poll_interval_sec": -1})", 0.5, 5, 12},
      {R"({"poll_interval_sec": 0.2})", 0.2, 5, 12},
      {R"({"recovery_stability_sec": 0})", 0.5, 5, 12},
      {R"({"recovery_stability_sec": 1})", 0.5, 5, 1},
      {R"({"ip_probe_interval_sec": 0, "recovery_stability_sec": -3})", 0.5, 5, 12},
      {R"({"ip_probe_interval_sec": 2})", 0.5, 2, 12},
  };
  for (const auto& c : cases) {
    const Config cfg = load(c.text);
    EXPECT_EQ(cfg.PollIntervalSec, c.poll) << c.text;
    EXPECT_EQ(cfg.IPProbeIntervalSec, c.probe) << c.text;
    EXPECT_EQ(cfg.RecoveryStabilitySec, c.stability) << c.text;
  }
}

TEST(Config, KeysMatchWithoutLetterCaseAndLaterKeysWin) {
  const Config c = load(R"({"AUTO_Discover": true, "Use_PF": true, "use_pf": false,
    "unknown_key": [1, 2], "WATCHED_GROUPS": {"AI": {"Strict_IP": true, "PINNED_IP": "1.2.3.4"}},
    "mixed_port": 7890, "Mixed_Port": 7891})");
  EXPECT_TRUE(c.AutoDiscover);
  EXPECT_FALSE(c.UsePF);
  EXPECT_EQ(c.MixedPort, 7891);
  ASSERT_EQ(c.WatchedGroups->count("AI"), 1u);
  EXPECT_TRUE(c.WatchedGroups->at("AI").StrictIP);
  EXPECT_EQ(c.WatchedGroups->at("AI").PinnedIP, "1.2.3.4");
}

TEST(Config, ARepeatedKeyTakesItsLastValueInDocumentOrder) {
  Config c = load(R"({"use_pf": true, "USE_PF": false, "use_pf": true,
    "mixed_port": 1, "Mixed_Port": 2, "mixed_port": 3,
    "watched_rules": ["a"], "watched_rules": null,
    "ip_probe_urls": null, "IP_PROBE_URLS": ["http://b/"], "ip_probe_urls": ["http://c/"],
    "watched_groups": {"AI": {"pinned_ip": "1.1.1.1", "strict_ip": true},
                       "AI": {"pinned_ip": "2.2.2.2", "PINNED_IP": "3.3.3.3", "pinned_ip": "4.4.4.4"}},
    "pinned_external_ip": "5.5.5.5", "Pinned_External_IP": "6.6.6.6"})");
  EXPECT_TRUE(c.UsePF);
  EXPECT_EQ(c.MixedPort, 3);
  EXPECT_FALSE(c.WatchedRules);
  EXPECT_EQ(Config::entries(c.IPProbeURLs), std::vector<std::string>{"http://c/"});
  ASSERT_EQ(c.WatchedGroups->size(), 1u);
  // A group named twice is the later pin as a whole.
  EXPECT_EQ(c.WatchedGroups->at("AI").PinnedIP, "4.4.4.4");
  EXPECT_FALSE(c.WatchedGroups->at("AI").StrictIP);
  EXPECT_EQ(c.PinnedExternalIP, "6.6.6.6");

  c = load(R"({"watched_groups": {"A": {}}, "WATCHED_GROUPS": {"B": {}}})");
  EXPECT_EQ(c.WatchedGroups->count("A"), 0u);
  EXPECT_EQ(c.WatchedGroups->count("B"), 1u);
}

TEST(Config, AWrongTypeInAnyOccurrenceOfAKeyIsAnError) {
  const char* bad[] = {
      R"({"use_pf": "yes", "use_pf": true})",
      R"({"use_pf": true, "Use_PF": "yes", "use_pf": false})",
      R"({"recovery_stability_sec": 12.5, "Recovery_Stability_Sec": 12})",
      R"({"watched_processes": "Claude", "watched_processes": ["Claude"]})",
      R"({"watched_processes": ["Claude", 5], "watched_processes": null})",
      R"({"watched_groups": [], "watched_groups": {}})",
      R"({"watched_groups": {"AI": {"strict_ip": 1}, "AI": {}}})",
      R"({"watched_groups": {"AI": {"strict_ip": 1, "strict_ip": true}}})",
      R"({"watched_groups": {"AI": {"pinned_ip": ["1.1.1.1"], "pinned_ip": "1.1.1.1"}}})",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(parseConfig(text, error)) << text;
    EXPECT_THAT(error, ::testing::HasSubstr("ожидалось")) << text;
  }
}

TEST(Config, DeepNestingIsReadWithoutRecursionAndJudgedByItsKind) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string error;
  EXPECT_TRUE(parseConfig(R"({"unknown": )" + deep + R"(, "use_pf": true})", error)) << error;
  EXPECT_FALSE(parseConfig(R"({"use_pf": )" + deep + "}", error));
  EXPECT_EQ(error, "ключ «use_pf»: ожидалось: true или false, а указано: список");
  EXPECT_FALSE(parseConfig(R"({"watched_groups": {"AI": {"pinned_ip": )" + deep + "}}}", error));
  EXPECT_EQ(error,
            "ключ «watched_groups»: группа «AI», ключ «pinned_ip»: ожидалось: строка в кавычках, а "
            "указано: список");
}

TEST(Config, WrongTypesAndBadJsonAreErrors) {
  const char* bad[] = {
      R"({"recovery_stability_sec": 12.5})",
      R"({"use_pf": "yes"})",
      R"({"mixed_port": "7890"})",
      R"({"poll_interval_sec": true})",
      R"({"watched_processes": "Claude"})",
      R"({"watched_processes": ["Claude", 5]})",
      R"({"watched_groups": []})",
      R"({"watched_groups": {"AI": {"strict_ip": 1}}})",
      R"({"mixed_port": 18446744073709551615})",
      R"([1, 2])",
      R"({"use_pf": true)",
      "",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(parseConfig(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// What a person reads when the service refuses the file: where, and what
// was expected, in the service's language (no parser's internals).
struct FaultCase {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ConfigFault, SaysWhereAndWhatWasExpected) {
  std::string error;
  EXPECT_FALSE(parseConfig(GetParam().text, error));
  EXPECT_EQ(error, GetParam().error) << "said: " << error;
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("json.exception")));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ConfigFault,
    ::testing::Values(
        FaultCase{"CutShort", "{\n  \"use_pf\": true,\n",
                  "строка 3, столбец 1: файл обрывается; ожидалось: строка в кавычках"},
        FaultCase{"MissingComma", "{\"use_pf\": true\n \"freeze_processes\": true}",
                  "строка 2, столбец 19: лишнее здесь: строка в кавычках; ожидалось: «}»"},
        FaultCase{"UnquotedWord", "{\"required_mode\": rule}",
                  "строка 1, столбец 19: неизвестное слово (есть только true, false и null; "
                  "текст берётся в кавычки), прочитано: «r»"},
        FaultCase{"Empty", "", "строка 1, столбец 1: файл обрывается; ожидалось: значение"},
        FaultCase{"WrongType", R"({"use_pf": "yes"})",
                  "ключ «use_pf»: ожидалось: true или false, а указано: строка"},
        FaultCase{"Fraction", R"({"recovery_stability_sec": 12.5})",
                  "ключ «recovery_stability_sec»: ожидалось: целое число, а указано: число 12.5"},
        FaultCase{"NotAnObject", "[1]",
                  "конфигурация должна быть объектом JSON ({...}), а указано: список"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, UnknownKeysAreNamedWithTheKeyTheyMayMisspell) {
  std::string error;
  std::vector<std::string> warnings;
  const auto cfg = parseConfig(R"({"freeze_proceses": true, "Use_PF": true, "colour": "red",
      "watched_groups": {"AI": {"strict_ipp": true}}})",
                               error, &warnings);
  ASSERT_TRUE(cfg) << error;
  EXPECT_FALSE(cfg->FreezeProcesses) << "an unknown key sets nothing";
  EXPECT_TRUE(cfg->UsePF) << "letter case is no misspelling";
  EXPECT_THAT(warnings,
              ::testing::ElementsAre(
                  "Неизвестный ключ конфигурации «freeze_proceses» пропущен; возможно, имелся в "
                  "виду «freeze_processes»",
                  "Неизвестный ключ конфигурации «colour» пропущен",
                  "Неизвестный ключ конфигурации «strict_ipp» в группе «AI» пропущен; возможно, "
                  "имелся в виду «strict_ip»"));
}

TEST(Config, NullLeavesScalarsAndMakesListsAbsent) {
  const Config c = load(R"({"use_pf": true, "USE_PF": null, "watched_rules": ["a"],
                            "Watched_Rules": null, "ip_probe_urls": []})");
  EXPECT_TRUE(c.UsePF);
  EXPECT_FALSE(c.WatchedRules);
  ASSERT_TRUE(c.IPProbeURLs);
  EXPECT_TRUE(c.IPProbeURLs->empty());
}

TEST(Config, SaveWritesEveryFieldInOrderWithDefaults) {
  Config c = load(R"({"watched_processes": [], "ip_probe_urls": null,
    "watched_groups": {"Я-группа": {"pinned_ip": "1.2.3.4", "pinned_node": "🇳🇱 NL <1.2.3.4>"},
                       "AI": {"strict_ip": true}},
    "static_block_cidrs": ["160.79.104.0/23"], "poll_interval_sec": 0.25})");
  EXPECT_EQ(serializeConfig(c).value(), R"({
  "auto_discover": false,
  "mihomo_socket": "",
  "mihomo_http_fallback": null,
  "mixed_port": 0,
  "poll_interval_sec": 0.25,
  "ip_probe_interval_sec": 5,
  "recovery_stability_sec": 12,
  "freeze_processes": false,
  "use_pf": false,
  "pf_anchor": "com.apple/ai-quellbrand",
  "required_mode": "rule",
  "watched_groups": {
    "AI": {
      "pinned_ip": "",
      "pinned_node": "",
      "strict_node": false,
      "strict_ip": true
    },
    "Я-группа": {
      "pinned_ip": "1.2.3.4",
      "pinned_node": "🇳🇱 NL \u003c1.2.3.4\u003e",
      "strict_node": false,
      "strict_ip": false
    }
  },
  "pinned_external_ip": "",
  "watched_processes": [],
  "watched_rules": null,
  "static_block_cidrs": [
    "160.79.104.0/23"
  ],
  "ip_probe_urls": null,
  "tunnel_guard": true
})");
}

TEST(Config, TheTunnelGuardIsOnUnlessTheFileTurnsItOff) {
  EXPECT_TRUE(load("{}").TunnelGuard);
  EXPECT_FALSE(load(R"({"tunnel_guard": false})").TunnelGuard);
  std::string error;
  EXPECT_FALSE(parseConfig(R"({"tunnel_guard": "no"})", error)) << "a text is no switch";
  EXPECT_THAT(error, ::testing::HasSubstr("tunnel_guard"));
}

TEST(Config, SavedFileLoadsBackToTheSameConfiguration) {
  const Config c = load(R"({"auto_discover": true, "mixed_port": 7890, "ip_probe_interval_sec": 2.5,
    "watched_groups": {"G": {"pinned_ip": "9.9.9.9", "strict_ip": true}}, "watched_rules": ["claude"]})");
  const Config again = load(serializeConfig(c).value());
  EXPECT_EQ(serializeConfig(again), serializeConfig(c));
}

}  // namespace
}  // namespace qb

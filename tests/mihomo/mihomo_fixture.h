// Shared fixture of the "mihomo" mode end-to-end tests: a simulated Mac
// with the proxy core running (controller, mixed port, fake internet), the
// real service binary on it, and helpers to wait for what the status file
// shows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/mihomo/mihomo_world.h"
#include "sim/world/world.h"

namespace qb::sim {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The connections of typicalCore()'s AI programs.
inline const std::string kClaudeConnection = "5f0c1d2e-8a41-4c3b-9d57-0e6f1a2b3c4d";
inline const std::string kClaudeCliConnection = "8b7a6c5d-1e2f-4a3b-8c9d-7e6f5a4b3c2d";
inline const std::string kCodexConnection = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";
inline const std::vector<std::string> kAIConnections = {kClaudeConnection, kClaudeCliConnection,
                                                        kCodexConnection};
// Where the "Proxy" group's node and the "AI" group's node leave.
inline constexpr std::string_view kProxyExit = "203.0.113.5";
inline constexpr std::string_view kAIExit = "192.0.2.44";

inline constexpr const char* kTripped = "РУБИЛЬНИК СРАБОТАЛ: ";
inline constexpr const char* kAutoRelease =
    "Защита восстановлена автоматически (связь стабильна). Разморожено: 0";
inline constexpr const char* kNotAnswering = "Clash Verge / Mihomo не отвечает";

// Claude's connection to claude.ai through `node`, matched by its rule.
inline CoreConnection claudeConnection(std::string id, const std::string& node) {
  CoreConnection c;
  c.id = std::move(id);
  c.host = "claude.ai";
  c.process = "Claude";
  c.processPath = "/Applications/Claude.app/Contents/MacOS/Claude";
  c.chains = {node, "AI"};
  c.rule = "DomainSuffix";
  c.rulePayload = "claude.ai";
  return c;
}

inline long countEvent(const Json& status, std::string_view message) {
  const auto messages = eventMessages(status);
  return std::count(messages.begin(), messages.end(), message);
}

inline bool hasEventStartingWith(const Json& status, std::string_view prefix) {
  const auto messages = eventMessages(status);
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.starts_with(prefix); });
}

class MihomoTest : public ::testing::Test {
 protected:
  ServiceProcess& start(const Json& config) {
    EXPECT_TRUE(world.writeConfig(config));
    service.emplace(world);
    EXPECT_TRUE(service->started());
    return *service;
  }

  // The first status snapshot for which `accept` holds; a test failure
  // naming `what` (and an empty object) when none comes.
  Json waitStatus(const std::function<bool(const Json&)>& accept, std::string_view what,
                  std::chrono::milliseconds wait = kDefaultWait) {
    auto status = service->waitForStatus(accept, wait);
    if (!status) {
      ADD_FAILURE() << "no status with " << what;
      return Json::object();
    }
    return *status;
  }

  Json waitState(const std::string& state, const std::string& reason = "") {
    return waitStatus(stateAndReasonAre(state, reason), state + " \"" + reason + "\"");
  }

  // The block and stopping on, watching only `watched` (a name no program
  // of this machine carries: the AI connections are matched by their rule),
  // with `stabilitySec` of stability.
  Json enforcingConfig(const std::string& watched, int stabilitySec) const {
    Json config = core.config();
    config["use_pf"] = true;
    config["freeze_processes"] = true;
    config["watched_processes"] = Json::array({watched});
    config["recovery_stability_sec"] = stabilitySec;
    return config;
  }

  // Protected in "mihomo" mode, with the AI route known: the service has
  // been through discovery and at least one whole healthy pass.
  Json waitHealthy() {
    return waitStatus(
        [](const Json& s) {
          return s.value("state", "") == "PROTECTED" && s.value("backend_mode", "") == "mihomo" &&
                 !s.value("ai_ip", "").empty();
        },
        "a healthy pass in mihomo mode");
  }

  // Waits until the service has rewritten the status file `passes` times
  // after `status` (each pass rewrites it).
  Json waitPasses(const Json& status, int passes) {
    Json latest = status;
    for (int i = 0; i < passes; ++i) {
      const double before = latest.value("updated_at", 0.0);
      latest = waitStatus([before](const Json& s) { return s.value("updated_at", 0.0) > before; },
                          "a newer snapshot");
    }
    return latest;
  }

  // The configuration file as the service left it.
  Json savedConfig() const {
    std::ifstream in(world.hostPath(kConfigPath));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }

  void TearDown() override {
    EXPECT_THAT(world.unexpectedToolCalls(), ::testing::IsEmpty());
    if (service) {
      const std::string err = service->standardError();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }
    if (HasFailure()) {
      std::cerr << world.describe() << core.describe();
      if (service) std::cerr << service->describe();
    }
  }

  // Declared in this order so that the service stops first and the world
  // goes last.
  World world;
  MihomoWorld core{world};
  std::optional<ServiceProcess> service;
};

}  // namespace qb::sim

// The Linux service in its namespace world: a fixture that builds the
// world, starts the stand-ins and the service, and prints everything when a
// test fails.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/linux/netns_world.h"

namespace qb::netns::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long the counters are watched to say that nothing gets through, or
// that traffic flows: many rounds of the stand-ins (one every 2 ms).
inline constexpr auto kWatch = 700ms;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "the Linux service's namespace tests " << why;
  }

  void TearDown() override {
    if (HasFailure() && world) {
      std::cout << "\n---- the world at the failure ----\n" << world->describe();
      if (service) std::cout << service->describe();
    }
  }

  // Builds the world, starts the AI stand-in and the unwatched program,
  // writes the configuration (changed by `adjust`) and starts the service.
  // False with a failure recorded when anything is missing.
  bool start(WorldOptions options = {}, const std::function<void(Json&)>& adjust = {}) {
    world.emplace(options);
    if (!world->ok()) {
      ADD_FAILURE() << "the namespace world: " << world->error();
      return false;
    }
    aiName = world->uniqueName();
    ai = world->startAIProgram(aiName);
    other = world->startOtherProgram();
    if (ai <= 0 || other <= 0) {
      ADD_FAILURE() << "the stand-ins did not start";
      return false;
    }
    Json config = world->config(aiName);
    if (adjust) adjust(config);
    if (!world->writeConfig(config)) {
      ADD_FAILURE() << "the configuration could not be written";
      return false;
    }
    return startService();
  }

  bool startService() {
    service.reset();
    service.emplace(*world);
    if (!service->started()) {
      ADD_FAILURE() << "quellbrandd did not start";
      return false;
    }
    return true;
  }

  // Waits for the status file to satisfy `accept`; records a failure
  // naming `what` when it does not within the wait.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& accept,
                              const std::string& what, std::chrono::milliseconds wait = 20s) {
    auto s = service->waitForStatus(accept, wait);
    if (!s) ADD_FAILURE() << what << " did not happen within " << wait.count() << " ms";
    return s;
  }

  // The packets of the stand-in on `sourcePort` that arrived during the
  // next `duration`.
  Traffic arrivingDuring(int sourcePort, std::chrono::milliseconds duration = kWatch) {
    const Traffic before = world->traffic(sourcePort);
    std::this_thread::sleep_for(duration);
    const Traffic after = world->traffic(sourcePort);
    return Traffic{after.udp - before.udp, after.tcpSyn - before.tcpSyn};
  }

  // What arrives during a cut-off. Packets that passed the firewall just
  // before the block was loaded can still be on their way (the veth's
  // backlog is served by a softirq, which a machine loaded with sanitizer
  // builds runs late: a SYN arrived over 100 ms after the block), so the
  // watch begins once the counters have stood still for a whole second,
  // or after 4 s when they never do (a real leak, which the watch then
  // counts: the stand-ins send every few milliseconds).
  Traffic arrivingDuringTheCutOff(int sourcePort) {
    Traffic last = world->traffic(sourcePort);
    for (const auto until = std::chrono::steady_clock::now() + 4s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1s);
      const Traffic now = world->traffic(sourcePort);
      if (now.total() == last.total()) break;
      last = now;
    }
    return arrivingDuring(sourcePort);
  }

  // Polls until the process is in `state`; false when `wait` passed first.
  static bool waitForProcessState(pid_t pid, char state, std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (processState(pid) != state) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static bool running(pid_t pid) {
    const char s = processState(pid);
    return s == 'S' || s == 'R';
  }
  static bool waitRunning(pid_t pid, std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!running(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Everything the cut-off must have done once the status says "LOCKED":
  // the AI program stopped, the table loaded, and from then on no packet of
  // the AI program, and none of another program to the blocked address or
  // to UDP 443, reaches the internet.
  void expectCutOff() {
    EXPECT_TRUE(waitForProcessState(ai, 'T')) << "the AI program was not stopped";
    EXPECT_TRUE(running(other)) << "a program nobody watches was stopped";
    EXPECT_TRUE(world->serviceTableExists()) << "no table " << kServiceTable << " in the Mac";
    const Traffic ai = arrivingDuringTheCutOff(kAISourcePort);
    EXPECT_EQ(ai.total(), 0u) << "packets of the AI program reached the internet during the "
                                 "cut-off: "
                              << ai.udp << " datagrams, " << ai.tcpSyn << " SYNs";
    const Traffic other = arrivingDuringTheCutOff(kOtherSourcePort);
    EXPECT_EQ(other.total(), 0u) << "another program reached the blocked address during the "
                                    "cut-off: "
                                 << other.udp << " datagrams, " << other.tcpSyn << " SYNs";
    const auto stats = world->standInStats(this->other);
    EXPECT_TRUE(stats && stats->refused > 0)
        << "the unwatched program's datagrams were never refused by the firewall";
  }

  // Everything the release must have done: the cut-off's rules gone (the
  // guard's may stay), the AI program continued and its packets arriving
  // again.
  void expectReleased() {
    EXPECT_TRUE(waitRunning(ai)) << "the AI program was not continued";
    EXPECT_EQ(world->macRuleset().find("udp dport"), std::string::npos)
        << "the cut-off's rules are still there";
    EXPECT_GT(arrivingDuring(kAISourcePort).total(), 0u)
        << "no packet of the AI program reaches the internet after the release";
    EXPECT_GT(arrivingDuring(kOtherSourcePort).total(), 0u)
        << "no packet of the other program reaches the internet after the release";
  }

  std::optional<LinuxWorld> world;
  std::optional<LinuxService> service;
  std::string aiName;
  pid_t ai = -1;
  pid_t other = -1;
};

}  // namespace qb::netns::test

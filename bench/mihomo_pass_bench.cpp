// The supervision pass of "mihomo" mode against the real service binary
// (quellbrandd-sim) in its own process, in a simulated Mac whose proxy core
// has 21 watched groups of 50 nodes each and 500 open connections besides
// the typical core's own (a /proxies answer of about 0.5 MB and a
// /connections answer of about 0.3 MB). The external-IP probe is held off
// (its interval is an hour) so that the figures are the controller's part
// of the pass: the route query, "/configs", the TUN check, "/proxies" and
// "/connections" with the group and leak checks, and the status write.
//
// QB_BENCH_SERVICE=PATH runs another build of quellbrandd-sim (an older
// one, for a figure to compare with); QB_BENCH_TUNNEL_GUARD=0 turns the
// tunnel guard off.
//
// Pass: a pass every 0.1 s, measured over the argument's number of seconds
// after a warm-up. Figures (one iteration):
//   cpu_ms_per_pass   the service's user + system CPU (/proc/PID/stat) per
//                     pass; one pass is one GET "/proxies"
//   user_ms_per_pass, system_ms_per_pass   its two parts
//   passes            passes measured
//   proxies_kib, connections_kib   the size of the two answers
//
// Memory: a pass every 5 ms until 10,000 passes. Figures:
//   rss_anon_kib_1000    RssAnon (/proc/PID/status) after 1,000 passes
//   rss_anon_kib_10000   after 10,000 passes
//   rss_anon_kib_max     the largest sample from pass 1,000 on (sampled
//                        every 0.2 s)
//   cpu_ms_per_pass      as above, over the whole run
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/mihomo/mihomo_world.h"
#include "sim/world/service_process.h"
#include "sim/world/world.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qb::sim::CoreModel;

constexpr int kGroups = 21;
constexpr int kNodesPerGroup = 50;
constexpr int kExtraConnections = 500;

std::string two(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// typicalCore() with the watched groups' nodes and the connections added.
// Every tenth extra connection is Claude's through "AI" (not a leak); the
// others are a browser's through "Proxy".
CoreModel bigCore() {
  CoreModel m = qb::sim::typicalCore();
  for (int g = 1; g <= kGroups; ++g) {
    qb::sim::ProxyGroup group;
    group.name = "🌐 Группа " + two(g);
    group.type = g % 2 ? "Selector" : "URLTest";
    for (int n = 1; n <= kNodesPerGroup; ++n) {
      qb::sim::ProxyNode node;
      node.name = "🇳🇱 Узел " + two(g) + "-" + two(n) + " 10." + std::to_string(g) + ".0." +
                  std::to_string(n);
      node.type = n % 3 ? "Vmess" : "Trojan";
      node.exitIP = "10." + std::to_string(g) + ".0." + std::to_string(n);
      group.all.push_back(node.name);
      m.nodes.push_back(std::move(node));
    }
    group.now = group.all[static_cast<size_t>(g % kNodesPerGroup)];
    m.groups.push_back(std::move(group));
  }
  const qb::sim::ProxyGroup* ai = m.group("AI");
  const qb::sim::ProxyGroup* proxy = m.group("Proxy");
  for (int i = 0; i < kExtraConnections; ++i) {
    qb::sim::CoreConnection c;
    char id[40];
    std::snprintf(id, sizeof id, "0000%04x-1111-4222-8333-%012x", i, i * 7919);
    c.id = id;
    c.destinationIP = "93.184." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    c.sourcePort = std::to_string(50000 + i);
    c.upload = 1000 + i;
    c.download = 50000 + i * 13;
    if (i % 10 == 0) {
      c.host = "api.claude.ai";
      c.process = "Claude";
      c.processPath = "/Applications/Claude.app/Contents/MacOS/Claude";
      c.chains = {ai->now, "AI"};
      c.rule = "DomainSuffix";
      c.rulePayload = "claude.ai";
    } else {
      c.host = "www" + std::to_string(i) + ".example.com";
      c.process = "Safari";
      c.processPath = "/Applications/Safari.app/Contents/MacOS/Safari";
      c.chains = {proxy->now, "Proxy"};
      c.rule = "Match";
    }
    m.connections.push_back(std::move(c));
  }
  return m;
}

// User and system CPU of a process in clock ticks, from /proc; -1 when
// unknown.
struct CpuTicks {
  long user = -1, system = -1;
  long total() const { return user + system; }
};
CpuTicks cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  CpuTicks t;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14) t.user = std::stol(field);
    if (i == 15) t.system = std::stol(field);
  }
  return t;
}

// RssAnon of a process in KiB, from /proc; -1 when unknown.
long rssAnonKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

double kib(const nlohmann::ordered_json& body) {
  return static_cast<double>(body.dump().size()) / 1024;
}

double msPerTick() {
  return 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void perPass(benchmark::State& state, CpuTicks before, CpuTicks after, size_t passes) {
  const auto ms = [&](long ticks) {
    return passes ? static_cast<double>(ticks) * msPerTick() / static_cast<double>(passes) : 0;
  };
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["cpu_ms_per_pass"] = ms(after.total() - before.total());
  state.counters["user_ms_per_pass"] = ms(after.user - before.user);
  state.counters["system_ms_per_pass"] = ms(after.system - before.system);
}

// The service on a big core with a pass every `pollSec`, healthy in
// "mihomo" mode; counts passes by the controller's "/proxies" requests.
class PassWorld {
 public:
  explicit PassWorld(double pollSec) : core_(world_, {bigCore(), true}) {
    nlohmann::json config = core_.config();
    config["poll_interval_sec"] = pollSec;
    config["ip_probe_interval_sec"] = 3600;
    nlohmann::json watched = nlohmann::json::object();
    for (const auto& g : core_.controller().model().groups) {
      if (g.name.starts_with("🌐")) watched[g.name] = core_.pinOf(g.name);
    }
    config["watched_groups"] = watched;
    // QB_BENCH_TUNNEL_GUARD=0: the guard off, for the figure without it
    // (on by default, as the service ships).
    if (const char* guard = std::getenv("QB_BENCH_TUNNEL_GUARD")) {
      config["tunnel_guard"] = std::string(guard) != "0";
    }
    if (!world_.writeConfig(config)) return;
    qb::sim::ServiceOptions options;
    if (const char* program = std::getenv("QB_BENCH_SERVICE")) options.program = program;
    service_.emplace(world_, options);
    healthy_ = service_
                   ->waitForStatus(
                       [](const nlohmann::json& s) {
                         return s.value("state", "") == "PROTECTED" &&
                                s.value("backend_mode", "") == "mihomo" &&
                                s.value("groups", nlohmann::json::object()).size() >= kGroups;
                       },
                       60s)
                   .has_value();
  }

  bool healthy() const { return healthy_; }
  pid_t pid() const { return service_->pid(); }
  std::string describe() const { return service_ ? service_->describe() : "no service"; }

  // Passes since the last call. The record is cleared so it stays small.
  size_t newPasses() {
    size_t n = 0;
    for (const auto& r : core_.controller().requests()) n += r.target == "/proxies";
    core_.controller().clearRecord();
    world_.clearToolCalls();
    return n;
  }

  double proxiesKiB() { return kib(qb::sim::proxiesJson(core_.controller().model())); }
  double connectionsKiB() { return kib(qb::sim::connectionsJson(core_.controller().model())); }

 private:
  qb::sim::World world_;
  qb::sim::MihomoWorld core_;
  std::optional<qb::sim::ServiceProcess> service_;
  bool healthy_ = false;
};

void Pass(benchmark::State& state) {
  PassWorld w(0.1);
  if (!w.healthy()) {
    state.SkipWithError(("the service did not become healthy\n" + w.describe()).c_str());
    return;
  }
  std::this_thread::sleep_for(2s);  // warm-up
  for (auto _ : state) {
    w.newPasses();
    const CpuTicks before = cpuTicks(w.pid());
    const auto end = Clock::now() + std::chrono::seconds(state.range(0));
    size_t passes = 0;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(500ms);
      passes += w.newPasses();
    }
    perPass(state, before, cpuTicks(w.pid()), passes);
  }
  state.counters["proxies_kib"] = w.proxiesKiB();
  state.counters["connections_kib"] = w.connectionsKiB();
}

void Memory(benchmark::State& state) {
  PassWorld w(0.005);
  if (!w.healthy()) {
    state.SkipWithError(("the service did not become healthy\n" + w.describe()).c_str());
    return;
  }
  for (auto _ : state) {
    const CpuTicks before = cpuTicks(w.pid());
    size_t passes = 0;
    long at1000 = -1, max = 0, last = -1;
    const auto limit = Clock::now() + 30min;
    while (passes < 10'000 && Clock::now() < limit) {
      std::this_thread::sleep_for(200ms);
      passes += w.newPasses();
      last = rssAnonKiB(w.pid());
      if (passes >= 1000) {
        if (at1000 < 0) at1000 = last;
        max = std::max(max, last);
      }
    }
    perPass(state, before, cpuTicks(w.pid()), passes);
    state.counters["rss_anon_kib_1000"] = static_cast<double>(at1000);
    state.counters["rss_anon_kib_10000"] = static_cast<double>(last);
    state.counters["rss_anon_kib_max"] = static_cast<double>(max);
  }
}

// The core restarts its TUN as another device (a tunnel interface of the
// simulated Mac): the time from the controller naming it to the anchor
// holding the guard on it, with a pass every 0.1 s (the next pass sees the
// change, then one pfctl load). Figures: follow_ms_median, follow_ms_max
// over the iterations, alternating between utun4 and utun9.
void GuardFollowsTun(benchmark::State& state) {
  qb::sim::World world;
  qb::sim::MihomoWorld core(world);
  world.addInterface(qb::sim::tunnelInterface("utun9", "198.18.0.1", "198.18.0.2"));
  nlohmann::json config = core.config();
  config["poll_interval_sec"] = 0.1;
  config["ip_probe_interval_sec"] = 3600;
  if (!world.writeConfig(config)) return;
  qb::sim::ServiceProcess service(world);
  const auto guardOn = [&](const std::string& tun) {
    return world.pfAnchorRules("com.apple/ai-quellbrand").find("on ! " + tun + " ") !=
           std::string::npos;
  };
  const auto deadline = Clock::now() + 20s;
  while (!guardOn("utun4") && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!guardOn("utun4")) {
    state.SkipWithError("the guard never came on utun4");
    return;
  }
  std::vector<double> ms;
  std::string tun = "utun4";
  for (auto _ : state) {
    tun = tun == "utun4" ? "utun9" : "utun4";
    const auto start = Clock::now();
    core.controller().setTun(true, tun);
    while (!guardOn(tun) && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["follow_ms_median"] = ms[ms.size() / 2];
  state.counters["follow_ms_max"] = ms.back();
}

BENCHMARK(GuardFollowsTun)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pass)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

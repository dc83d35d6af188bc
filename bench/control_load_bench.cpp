// The control socket under load, against the real service binary
// (quellbrandd-sim) in a simulated Mac with a supervision pause of 0.1 s.
// Each benchmark measures for the argument's number of seconds after a
// warm-up.
//
// ControlLoad: 64 local clients loop "status", "lock" and "unlock"
// (5 s warm-up). Figures (one iteration):
//   replies_per_s    well-formed replies per second, all clients together
//   passes_per_s     supervision passes per second (one route query each)
//   longest_pause_s  the longest time without a supervision pass
//   rss_growth_kib   the service's resident memory at the end minus after
//                    the warm-up
//   malformed        replies that were not one well-formed line (0 unless
//                    something is broken)
//   torn             reads of the status file that were no JSON document
//
// ControlStatus: 32 local clients (and then 1) loop "status" only (2 s
// warm-up), each request on its own connection as the protocol has it.
// Figures:
//   status_per_s     well-formed "status" replies per second, all clients
//   p50_ms, p99_ms   time of one request, connect to the reply's end
//   snapshots_per_s  distinct "updated_at" values among those replies: the
//                    status writes that served them
//   longest_pass_gap_s  the longest time between two supervision passes
//                    (each pass ends with its status write); the pause
//                    alone is 0.1 s
//   malformed        as above
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_protocol.h"
#include "sim/world/raw_control.h"
#include "sim/world/service_process.h"
#include "sim/world/world.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qb::sim::controlRequest;

constexpr int kClients = 64;

// QB_BENCH_SERVICE=PATH runs another build of quellbrandd-sim (an older
// one, for a figure to compare with).
qb::sim::ServiceOptions serviceOptions() {
  qb::sim::ServiceOptions options;
  if (const char* program = std::getenv("QB_BENCH_SERVICE")) options.program = program;
  return options;
}

// Resident memory of a process in KiB, from /proc; -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Supervision passes so far: one route query each.
size_t passes(const qb::sim::World& world) {
  size_t n = 0;
  for (const auto& c : world.toolCalls()) n += c.rfind("route ", 0) == 0;
  return n;
}

// The supervision loop's passes over `measured`, sampled every `every`:
// how many came, the longest gap between two (or since the last one), and
// how long the watch took.
struct PassWatch {
  size_t passes = 0;
  Clock::duration longestGap{0};
  Clock::duration elapsed{0};
};
PassWatch watchPasses(const qb::sim::World& world, Clock::duration measured,
                      Clock::duration every) {
  PassWatch watch;
  const size_t before = passes(world);
  size_t seen = before;
  const auto start = Clock::now();
  auto lastPass = start;
  while (Clock::now() - start < measured) {
    std::this_thread::sleep_for(every);
    const size_t now = passes(world);
    const auto at = Clock::now();
    if (now != seen) {
      watch.longestGap = std::max(watch.longestGap, at - lastPass);
      lastPass = at;
      seen = now;
    }
  }
  const auto end = Clock::now();
  watch.longestGap = std::max(watch.longestGap, end - lastPass);
  watch.passes = seen - before;
  watch.elapsed = end - start;
  return watch;
}

// The service on `world`, a pass every 0.1 s, up and writing its status;
// false, with the benchmark skipped and the reason given, when it is not.
bool startService(benchmark::State& state, qb::sim::World& world,
                  std::optional<qb::sim::ServiceProcess>& service) {
  auto config = world.defaultConfig();
  config["poll_interval_sec"] = 0.1;
  if (!world.writeConfig(config)) {
    state.SkipWithError("cannot write the configuration");
    return false;
  }
  service.emplace(world, serviceOptions());
  if (!service->waitForStatus([](const nlohmann::json& s) { return s.contains("state"); })) {
    state.SkipWithError("the service did not start");
    return false;
  }
  return true;
}

void ControlLoad(benchmark::State& state) {
  const auto measured = std::chrono::seconds(state.range(0));
  qb::sim::World world;
  std::optional<qb::sim::ServiceProcess> running;
  if (!startService(state, world, running)) return;
  qb::sim::ServiceProcess& service = *running;
  const std::string socket = world.hostPath(qb::sim::kControlSocketPath).string();

  std::atomic<bool> stop{false};
  std::atomic<long> replies{0}, malformed{0}, torn{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const char* actions[] = {"status", "lock", "unlock"};
      for (long n = 0; !stop; ++n) {
        const std::string action = actions[(i + n) % 3];
        const std::string reply = controlRequest(socket, qb::control::encodeRequest(action));
        const auto parsed = qb::control::parseReply(reply);
        const bool good = reply.size() > 1 && reply.back() == '\n' &&
                          std::count(reply.begin(), reply.end(), '\n') == 1 && parsed &&
                          parsed->ok && (action != "status" || parsed->status);
        (good ? replies : malformed)++;
      }
    });
  }
  std::thread reader([&] {
    const auto path = world.hostPath(qb::sim::kStatusPath);
    while (!stop) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      if (nlohmann::json::parse(s.str(), nullptr, false).is_discarded()) torn++;
    }
  });

  std::this_thread::sleep_for(5s);  // warm-up: threads, buffers and caches in place
  for (auto _ : state) {
    const long rssBefore = residentKiB(service.pid());
    const long repliesBefore = replies;
    const PassWatch watch = watchPasses(world, measured, 20ms);
    const double seconds = std::chrono::duration<double>(watch.elapsed).count();
    const long rssAfter = residentKiB(service.pid());
    state.counters["replies_per_s"] = static_cast<double>(replies - repliesBefore) / seconds;
    state.counters["passes_per_s"] = static_cast<double>(watch.passes) / seconds;
    state.counters["longest_pause_s"] = std::chrono::duration<double>(watch.longestGap).count();
    state.counters["rss_growth_kib"] =
        rssBefore >= 0 && rssAfter >= 0 ? static_cast<double>(rssAfter - rssBefore) : 0;
  }
  stop = true;
  for (auto& t : clients) t.join();
  reader.join();
  state.counters["malformed"] = static_cast<double>(malformed);
  state.counters["torn"] = static_cast<double>(torn);
}

// Clients (the second argument) loop "status"; the time of each request is
// kept per client and merged at the end.
void ControlStatus(benchmark::State& state) {
  const auto measured = std::chrono::seconds(state.range(0));
  const auto kStatusClients = static_cast<size_t>(state.range(1));
  qb::sim::World world;
  std::optional<qb::sim::ServiceProcess> running;
  if (!startService(state, world, running)) return;
  const std::string socket = world.hostPath(qb::sim::kControlSocketPath).string();
  const std::string line = qb::control::encodeRequest("status");

  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<long> malformed{0};
  std::vector<std::vector<double>> times(kStatusClients);      // ms, while measuring
  std::vector<std::vector<double>> snapshots(kStatusClients);  // "updated_at" of each
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kStatusClients; ++i) {
    clients.emplace_back([&, i] {
      times[i].reserve(1 << 16);
      snapshots[i].reserve(1 << 16);
      while (!stop) {
        const auto begin = Clock::now();
        const std::string reply = controlRequest(socket, line);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        const auto parsed = qb::control::parseReply(reply);
        const bool good = reply.size() > 1 && reply.back() == '\n' &&
                          std::count(reply.begin(), reply.end(), '\n') == 1 && parsed &&
                          parsed->ok && parsed->status;
        if (!good) malformed++;
        if (good && measuring) {
          times[i].push_back(ms);
          snapshots[i].push_back(parsed->status->value("updated_at", 0.0));
        }
      }
    });
  }

  std::this_thread::sleep_for(2s);  // warm-up
  for (auto _ : state) {
    measuring = true;
    const PassWatch watch = watchPasses(world, measured, 10ms);
    measuring = false;
    stop = true;
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
      return all.empty() ? 0.0 : all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))];
    };
    std::vector<double> taken;
    for (const auto& t : snapshots) taken.insert(taken.end(), t.begin(), t.end());
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    const double seconds = std::chrono::duration<double>(watch.elapsed).count();
    state.counters["status_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["snapshots_per_s"] = static_cast<double>(taken.size()) / seconds;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["longest_pass_gap_s"] = std::chrono::duration<double>(watch.longestGap).count();
  }
  stop = true;
  for (auto& t : clients)
    if (t.joinable()) t.join();
  state.counters["malformed"] = static_cast<double>(malformed);
}

BENCHMARK(ControlStatus)
    ->Args({5, 32})
    ->Args({3, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(ControlLoad)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Route deleted → AI traffic stopped, on the real kernel: quellbrandd in the
// namespace world (sim/linux/netns_world.h) with a pass only every 60 s, so
// that only the kernel's route event can wake it in time. The AI stand-in
// sends a UDP datagram to the AI service every 200 µs. Each run deletes the
// tunnel's default route (the traffic then leaks over the LAN) and reports,
// from the moment `ip route del default` has returned:
//   first refused  the first datagram of the stand-in that the service's
//                  nftables table refused (sendto gave EPERM in the stand-in)
//   last arrived   the last datagram of the stand-in that reached the
//                  internet side (nothing of it arrives after this)
//   stopped        the stand-in seen stopped (SIGSTOP) in /proc, polled
//                  every 0.5 ms
//   leaked         datagrams that reached the internet over the LAN
// Three series: the tunnel guard on (the default), the guard on with the
// service held stopped (SIGSTOP) from before the route goes until the
// count is made (what a stalling controller or a slow pass could at worst
// do), and the guard off ("tunnel_guard": false, the cut-off alone).
// Figures are information, never a verdict.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/linux/netns_world.h"

namespace {

using namespace qb::netns;
using namespace std::chrono_literals;

struct Run {
  double firstRefusedMs = -1, lastArrivedMs = -1, stoppedMs = -1;
  std::size_t leaked = 0;
};

struct Series {
  const char* name;
  bool guard = true;
  bool held = false;
};

std::optional<Run> once(const Series& series) {
  LinuxWorld world(WorldOptions{false, std::chrono::microseconds(200)});
  if (!world.ok()) {
    std::cerr << "netns cut-off bench: " << world.error() << "\n";
    return std::nullopt;
  }
  const std::string name = world.uniqueName();
  const pid_t ai = world.startAIProgram(name);
  if (ai <= 0) return std::nullopt;
  nlohmann::json config = world.config(name);
  config["poll_interval_sec"] = 60;
  config["tunnel_guard"] = series.guard;
  world.writeConfig(config);
  LinuxService service(world);
  if (!service.waitForStatus(stateIs("PROTECTED"))) {
    std::cerr << service.describe();
    return std::nullopt;
  }
  std::this_thread::sleep_for(200ms);
  if (series.held) service.signal(SIGSTOP);
  if (world.deleteDefaultRoute().status != 0) return std::nullopt;
  const std::uint64_t t0 = monotonicNs();
  std::uint64_t stopped = 0;
  const auto deadline = std::chrono::steady_clock::now() + (series.held ? 2s : 10s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (processState(ai) == 'T') {
      stopped = monotonicNs();
      break;
    }
    std::this_thread::sleep_for(500us);
  }
  std::this_thread::sleep_for(300ms);  // let what is in flight arrive
  const auto ms = [&](std::uint64_t t) { return t == 0 ? -1.0 : (double(t) - double(t0)) / 1e6; };
  Run run;
  const auto stats = world.standInStats(ai);
  if (stats) run.firstRefusedMs = ms(stats->firstRefusedNs);
  run.stoppedMs = ms(stopped);
  std::uint64_t last = 0;
  for (const Arrival& a : world.arrivals()) {
    last = std::max(last, a.arrivedNs);
    if (a.viaLan) ++run.leaked;
  }
  run.lastArrivedMs = last > t0 ? ms(last) : 0;
  if (series.held) service.signal(SIGCONT);
  service.signal(SIGTERM);
  service.waitExit();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = unavailableReason();
  if (!why.empty()) {
    std::cout << "netns cut-off bench skipped: it " << why << "\n";
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Series all[] = {{"guard on", true, false},
                        {"guard on, service held stopped for 2 s", true, true},
                        {"guard off (cut-off alone)", false, false}};
  for (const Series& series : all) {
    std::vector<double> refused, arrived, stopped;
    std::vector<std::size_t> leaked;
    std::printf("route deleted -> AI stand-in cut off (quellbrandd, poll 60 s, route events), %s\n",
                series.name);
    std::printf("%4s %16s %16s %12s %8s\n", "run", "first refused", "last arrived", "stopped",
                "leaked");
    for (int i = 1; i <= runs; ++i) {
      const auto r = once(series);
      if (!r) return 1;
      std::printf("%4d %13.2f ms %13.2f ms %9.2f ms %8zu\n", i, r->firstRefusedMs, r->lastArrivedMs,
                  r->stoppedMs, r->leaked);
      refused.push_back(r->firstRefusedMs);
      arrived.push_back(r->lastArrivedMs);
      stopped.push_back(r->stoppedMs);
      leaked.push_back(r->leaked);
    }
    std::printf("median %11.2f ms %13.2f ms %9.2f ms   leaked max %zu\n\n", median(refused),
                median(arrived), median(stopped), *std::max_element(leaked.begin(), leaked.end()));
  }
  return 0;
}

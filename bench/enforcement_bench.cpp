// The cut-off's enforcement with freezing and the packet-filter block on,
// for 1, 10 and 100 matching processes: the service's own engageLock and
// releaseLock, in-process on the real system rooted at a simulated Mac, so
// that /sbin/pfctl and /bin/ps are the world's fake tools run as child
// processes and the processes stopped and continued are real stand-ins.
//
// Figures (wall time, one operation per iteration):
//   Engagement      the first engagement: lock taken to lock given up
//                   ("-E", the anchor load, the listing, N stop signals)
//   EngagementPass  a renewed engagement on a later failing pass (anchor
//                   reloaded, listing, nothing left to stop)
//   Release         the release: anchor flushed, token given back, N
//                   continue signals
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "daemon/enforce/cutoff.h"
#include "daemon/model/daemon.h"
#include "daemon/model/log.h"
#include "daemon/platform/macos/paths.h"
#include "daemon/sys/posix_system.h"
#include "sim/world/world.h"

namespace {

using qb::sys::System;

// The real system with a silent console: the journal's log lines would
// otherwise run through the figures.
class QuietSystem : public System {
 public:
  explicit QuietSystem(std::string root) : posix_(std::move(root), qb::sys::builtinSettings()) {}

  qb::sys::Clock& clock() override { return posix_.clock(); }
  qb::sys::CommandRunner& runner() override { return posix_.runner(); }
  qb::sys::ProcessControl& processes() override { return posix_.processes(); }
  qb::sys::FileSystem& files() override { return posix_.files(); }
  qb::sys::HttpClient& http() override { return posix_.http(); }
  qb::sys::Console& console() override { return quiet_; }
  const qb::sys::BuildSettings& settings() const override { return posix_.settings(); }
  qb::sys::LocalSockets& sockets() override { return posix_.sockets(); }

 private:
  class Silent : public qb::sys::Console {
   public:
    void out(std::string_view) override {}
    void err(std::string_view) override {}
  };
  qb::sys::PosixSystem posix_;
  Silent quiet_;
};

// A simulated Mac with `count` running stand-ins of one watched AI program
// and a service record configured to stop them and load the block.
class EnforcedMac {
 public:
  explicit EnforcedMac(int count) : sys_(world_.root().string()), log_(sys_), d_(sys_, log_) {
    const std::string name = world_.uniqueName();
    for (int i = 0; i < count; ++i) {
      if (world_.startStandInApp(name, {"--instance", std::to_string(i)}) > 0) ++started_;
    }
    d_.cfgPath = qb::kDefaultConfigPath;
    qb::applyConfigDefaults(d_.cfg);
    d_.cfg.FreezeProcesses = true;
    d_.cfg.UsePF = true;
    d_.cfg.WatchedProcesses = std::vector<std::string>{name};
    d_.cfg.StaticBlockCIDRs = std::vector<std::string>{"192.0.2.0/24", "198.51.100.7"};
    d_.dynamicIPs = {"203.0.113.10", "203.0.113.11"};
  }
  ~EnforcedMac() { qb::releaseLock(d_, /*manual=*/true); }

  int started() const { return started_; }
  qb::Daemon& daemon() { return d_; }
  std::size_t stopped() {
    std::shared_lock lock(d_.mu);
    return d_.frozenPIDs.size();
  }

 private:
  qb::sim::World world_;
  QuietSystem sys_;
  qb::Logger log_;
  qb::Daemon d_;
  int started_ = 0;
};

// Every stand-in must be stopped after an engagement, or the figure
// measures something else.
bool checkStopped(benchmark::State& state, EnforcedMac& mac) {
  if (mac.stopped() == static_cast<std::size_t>(mac.started())) return true;
  state.SkipWithError("the engagement did not stop every stand-in");
  return false;
}

bool checkStarted(benchmark::State& state, EnforcedMac& mac) {
  if (mac.started() == state.range(0)) return true;
  state.SkipWithError("could not start the stand-ins");
  return false;
}

void Engagement(benchmark::State& state) {
  EnforcedMac mac(static_cast<int>(state.range(0)));
  if (!checkStarted(state, mac)) return;
  for (auto _ : state) {
    qb::engageLock(mac.daemon(), "Пропал сетевой шлюз (default route)", /*manual=*/false);
    state.PauseTiming();
    const bool ok = checkStopped(state, mac);
    qb::releaseLock(mac.daemon(), /*manual=*/false);
    state.ResumeTiming();
    if (!ok) break;
  }
}

void EngagementPass(benchmark::State& state) {
  EnforcedMac mac(static_cast<int>(state.range(0)));
  if (!checkStarted(state, mac)) return;
  qb::engageLock(mac.daemon(), "Пропал сетевой шлюз (default route)", /*manual=*/false);
  if (!checkStopped(state, mac)) return;
  for (auto _ : state) {
    qb::engageLock(mac.daemon(), "Пропал сетевой шлюз (default route)", /*manual=*/false);
  }
}

void Release(benchmark::State& state) {
  EnforcedMac mac(static_cast<int>(state.range(0)));
  if (!checkStarted(state, mac)) return;
  for (auto _ : state) {
    state.PauseTiming();
    qb::engageLock(mac.daemon(), "Пропал сетевой шлюз (default route)", /*manual=*/false);
    const bool ok = checkStopped(state, mac);
    state.ResumeTiming();
    if (!ok) break;
    qb::releaseLock(mac.daemon(), /*manual=*/false);
  }
}

BENCHMARK(Engagement)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EngagementPass)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Release)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

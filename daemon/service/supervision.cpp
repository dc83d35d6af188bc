#include "daemon/service/supervision.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "daemon/enforce/block.h"
#include "daemon/enforce/cutoff.h"
#include "daemon/enforce/freeze.h"
#include "daemon/mihomo/connections.h"
#include "daemon/mihomo/discovery.h"
#include "daemon/mihomo/health.h"
#include "daemon/model/status.h"
#include "daemon/probes/external_ip.h"
#include "daemon/probes/route.h"

namespace qb {

LoopTiming loopTimingFor(const Config& cfg) {
  LoopTiming t;
  t.stabilitySec = static_cast<double>(cfg.RecoveryStabilitySec);
  // Cut to whole nanoseconds; an absurdly long pause is capped rather than
  // overflowing the conversion.
  const double ns = std::trunc(cfg.PollIntervalSec * 1e9);
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  t.pause = std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, kMax)));
  return t;
}

Verdict checkHealth(Daemon& d) {
  const std::string iface = getDefaultGateway(d);
  if (iface.empty()) return {false, "Пропал сетевой шлюз (default route)"};
  {
    std::unique_lock lock(d.mu);
    if (!d.lastDefaultIface.empty() && d.lastDefaultIface != iface) {
      d.lastDefaultIface = iface;
      return {false, "Сменился сетевой интерфейс -> " + iface};
    }
    d.lastDefaultIface = iface;  // the very first pass only learns it
  }

  std::string vpnIface;
  Config cfg;
  bool probeDue = true;
  {
    std::shared_lock lock(d.mu);
    if (d.backendMode == kModeMihomo) {
      const bool noController = d.mihomo == nullptr;
      cfg = d.cfg;
      lock.unlock();
      // A proxy-core cut-off adopted at start while its controller did not
      // answer: the pass fails until the controller is found again.
      if (noController && findMihomoClient(d, cfg)) {
        discoverEnvironment(d, /*announce=*/false);
      }
      return checkMihomoHealth(d);
    }
    cfg = d.cfg;
  }
  // In "generic_vpn" mode every pass looks for a controller again; the
  // first that answers switches the service to "mihomo" mode.
  if (findMihomoClient(d, cfg)) {
    discoverEnvironment(d, /*announce=*/false);
    return checkMihomoHealth(d);
  }
  {
    std::shared_lock lock(d.mu);
    vpnIface = d.detectedVPNIface;
    cfg = d.cfg;
    // While "LOCKED" the probe runs on every pass so that a recovered
    // connection is seen at once; otherwise it keeps its interval.
    if (d.lastProbeTime && d.state != kStateLocked &&
        secondsBetween(*d.lastProbeTime, d.now()) < cfg.IPProbeIntervalSec) {
      probeDue = false;
    }
  }
  if (!vpnIface.empty()) {
    const auto vpn = d.platform.network().interfaceState(vpnIface);
    if (!vpn || !vpn->usable()) return {false, "VPN интерфейс " + vpnIface + " отключился"};
    // Only a tunnel's link can be the guard's: a VPN found by its name
    // alone could be anything.
    if (vpn->tunnel) followTunnel(d, vpnIface);
  }
  if (!probeDue) return {};

  {
    std::unique_lock lock(d.mu);
    d.lastProbeTime = d.now();
  }
  const std::string ip = probeExternalIP(d.sys, cfg, /*throughProxy=*/false);
  std::unique_lock lock(d.mu);
  if (!ip.empty()) {
    d.probeFailCount = 0;
    d.lastProbeIP = ip;
    if (!d.cfg.PinnedExternalIP.empty() && d.cfg.PinnedExternalIP != ip) {
      return {false, "Внешний IP сменился: " + ip + " != " + d.cfg.PinnedExternalIP};
    }
    return {};
  }
  // One failed probe is tolerated; the second in a row fails the pass.
  if (++d.probeFailCount >= 2) return {false, "Не отвечает внешний IP-проб (VPN/сеть моргнула)"};
  return {};
}

void supervisionPass(Daemon& d, const LoopTiming& timing) {
  const Verdict verdict = checkHealth(d);
  // Set when the pass leaves a cut-off in force without renewing it (a
  // countdown, the user's cut-off): its block is checked instead.
  bool keepInForce = false;
  bool retryLift = false;
  if (verdict.healthy) {
    std::unique_lock lock(d.mu);
    if (d.leftovers && d.state == kStateProtected) {
      // An earlier run died while releasing; finish that release.
      lock.unlock();
      liftLeftovers(d);
    } else if (d.state == kStateLocked && !d.stableSince) {
      d.stableSince = d.now();
      addEvent(d, "Связь стабилизировалась, ожидание " +
                      std::to_string(d.cfg.RecoveryStabilitySec) + "с...");
      keepInForce = true;
    } else if (d.state == kStateLocked) {
      if (secondsBetween(*d.stableSince, d.now()) >= timing.stabilitySec) {
        lock.unlock();
        releaseLock(d, /*manual=*/false);
      } else {
        keepInForce = true;
      }
    } else if (d.state == kStateProtected) {
      // Processes left stopped by a cut-off that is no longer in force.
      if (!d.frozenPIDs.empty()) unfreezeTargets(d);
      retryLift = d.blockLiftFailing;
    } else {
      keepInForce = true;  // "MANUAL_LOCK"
    }
  } else if (engageCutOff(d, verdict.reason, /*manual=*/false)) {
    // Published before the proxy core is asked to close anything.
    writeStatusFile(d);
    closeAIConnections(d);
    return;
  } else {
    std::shared_lock lock(d.mu);
    keepInForce = d.state == kStateManualLock;  // automatic passes left it untouched
  }
  if (keepInForce) keepCutOffInForce(d);
  if (retryLift) retryFailedLift(d);
  writeStatusFile(d);
}

PassPause::PassPause(sys::Clock& clock, platform::Network& network) : clock_(clock) {
  changes_ = network.watchChanges(error_);
  if (changes_) error_.clear();
}

bool PassPause::wait(std::chrono::nanoseconds pause) {
  sys::Clock& clock = clock_;
  if (!changes_) {
    clock.sleepFor(pause);
    return false;
  }
  const auto deadline = clock.monotonic() + pause;
  for (;;) {
    const auto left = deadline - clock.monotonic();
    if (left.count() <= 0) return false;
    // Nothing means the time is up (the subscription waits its limit out).
    const auto wakes = changes_->next(left);
    if (!wakes) return false;
    if (*wakes) {
      drainBurst();
      return true;
    }
  }
}

void PassPause::drainBurst() {
  sys::Clock& clock = clock_;
  const auto end = clock.monotonic() + kBurstLimit;
  for (;;) {
    const auto left = end - clock.monotonic();
    if (left.count() <= 0) return;
    if (!changes_->next(std::min<std::chrono::nanoseconds>(left, kBurstQuiet))) return;
  }
}

std::chrono::nanoseconds pauseAfterPass(Daemon& d, const LoopTiming& timing) {
  std::shared_lock lock(d.mu);
  if (d.state != kStateLocked || !d.stableSince) return timing.pause;
  // The release is due when the stability period ends, not at the next
  // poll after it: with a long poll (the route events allow one) it would
  // come up to a whole poll late.
  const double left = timing.stabilitySec - secondsBetween(*d.stableSince, d.now());
  const auto untilDue = std::chrono::nanoseconds(
      static_cast<int64_t>(std::max(0.0, std::min(left, 1e9)) * 1e9) + 1'000'000);
  return std::min(timing.pause, untilDue);
}

void runSupervisionLoop(Daemon& d) {
  LoopTiming timing;
  {
    std::shared_lock lock(d.mu);
    timing = loopTimingFor(d.cfg);
  }
  // Opened before the first pass, so that no change after it goes unseen.
  PassPause pause(d.sys.clock(), d.platform.network());
  if (!pause.watchesRoutes()) d.log.line("Ошибка сокета маршрутизации: " + pause.error());
  for (;;) {
    supervisionPass(d, timing);
    pause.wait(pauseAfterPass(d, timing));
  }
}

}  // namespace qb

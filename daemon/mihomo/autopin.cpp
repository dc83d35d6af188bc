#include "daemon/mihomo/autopin.h"

#include <set>

#include "common/text.h"
#include "daemon/platform/ipv4.h"
#include "daemon/probes/route.h"

namespace qb {
namespace {

bool choosableType(const std::string& t) {
  return t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance";
}

// The rules matter only when "/rules" answered; a failed request leaves
// no rule targets.
std::vector<ControllerRule> rulesOf(const MihomoResponse& rules) {
  return rules.error.empty() ? decodeRules(rules.body) : std::vector<ControllerRule>{};
}

}  // namespace

std::map<std::string, GroupPin> chooseWatchedGroups(
    const std::map<std::string, ProxyEntry>& proxies, const std::vector<ControllerRule>& rules,
    const std::vector<std::string>& watchedRules) {
  // A blank entry is contained in every text and would make every rule an
  // AI rule: it names nothing.
  std::vector<std::string> words;
  for (const auto& w : watchedRules) {
    if (!trimSpace(w).empty()) words.push_back(toLowerText(w));
  }
  std::set<std::string> ruleTargets, watchedTargets;
  for (const auto& r : rules) {
    if (r.proxy.empty() || r.proxy == "DIRECT" || r.proxy == "REJECT" || r.proxy == "PASS")
      continue;
    ruleTargets.insert(r.proxy);
    const std::string payload = toLowerText(r.payload), proxy = toLowerText(r.proxy);
    for (const auto& entry : words) {
      if (containsText(payload, entry) || containsText(proxy, entry)) {
        watchedTargets.insert(r.proxy);
        break;
      }
    }
  }
  const std::set<std::string>& selecting = watchedTargets.empty() ? ruleTargets : watchedTargets;

  const auto pass = [&](bool useSelecting) {
    std::map<std::string, GroupPin> chosen;
    for (const auto& [name, e] : proxies) {
      if (name == "GLOBAL" || !choosableType(e.type)) continue;
      if (e.now.empty() || e.now == "DIRECT" || e.now == "REJECT") continue;
      if (useSelecting && !selecting.empty() && !selecting.count(name)) continue;
      const auto node = proxies.find(e.now);
      if (node != proxies.end() && !node->second.alive) continue;
      chosen[name] = GroupPin{firstIPv4(e.now), e.now, false, false};
    }
    return chosen;
  };
  auto chosen = pass(true);
  // Nothing live among the preferred groups: watch every live group.
  if (chosen.empty()) chosen = pass(false);
  return chosen;
}

void autoPinMihomoGroups(Daemon& d, const MihomoClient& client, const Config& cfg) {
  const MihomoResponse proxies = client.req(d.sys, "GET", "/proxies");
  const MihomoResponse rules = client.req(d.sys, "GET", "/rules");
  // Only a real answer may choose: an error page would otherwise be saved
  // as "watch nothing" and switch the group checks off for good.
  std::optional<std::map<std::string, GroupPin>> chosen;
  if (proxies.error.empty() && proxies.status == 200) {
    if (const auto entries = decodeProxyList(proxies.body)) {
      chosen = chooseWatchedGroups(*entries, rulesOf(rules), Config::entries(cfg.WatchedRules));
    }
  }
  std::unique_lock lock(d.mu);
  d.lastAutoPinTime = d.now();
  if (!chosen) return;
  d.cfg.WatchedGroups = std::move(*chosen);
  saveConfig(d);
}

std::optional<std::map<std::string, GroupPin>> retryAutoPin(
    Daemon& d, const MihomoClient& client, const std::map<std::string, ProxyEntry>& proxies) {
  std::vector<std::string> watchedRules;
  {
    std::unique_lock lock(d.mu);
    if (!d.cfg.AutoDiscover || !d.cfg.WatchedGroups->empty()) return std::nullopt;
    if (d.lastAutoPinTime && secondsBetween(*d.lastAutoPinTime, d.now()) < kAutoPinRetrySec) {
      return std::nullopt;
    }
    d.lastAutoPinTime = d.now();
    watchedRules = Config::entries(d.cfg.WatchedRules);
  }
  const MihomoResponse rules = client.req(d.sys, "GET", "/rules");
  auto chosen = chooseWatchedGroups(proxies, rulesOf(rules), watchedRules);
  // Nothing to watch yet: the list stays empty and the file as it is.
  if (chosen.empty()) return std::nullopt;
  std::unique_lock lock(d.mu);
  // The "pin" command may have chosen meanwhile; its choice stands.
  if (!d.cfg.AutoDiscover || !d.cfg.WatchedGroups->empty()) return std::nullopt;
  d.cfg.WatchedGroups = chosen;
  saveConfig(d);
  return chosen;
}

}  // namespace qb

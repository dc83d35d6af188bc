#include "daemon/mihomo/health.h"

#include <arpa/inet.h>

#include "daemon/mihomo/autopin.h"
#include "daemon/mihomo/client.h"
#include "daemon/mihomo/connections.h"
#include "daemon/probes/ai_route.h"
#include "daemon/probes/external_ip.h"
#include "daemon/probes/ipv4.h"
#include "daemon/probes/route.h"

namespace qb {
namespace {

// Entries of these types send traffic out unproxied or drop it, whatever
// they are called.
bool unproxiedType(const std::string& type) {
  return type == "Direct" || type == "Reject" || type == "RejectDrop" || type == "Compatible" ||
         type == "Pass";
}

bool unproxiedEntry(const std::map<std::string, ProxyEntry>& proxies, const std::string& name) {
  const auto it = proxies.find(name);
  return it != proxies.end() && unproxiedType(it->second.type);
}

bool noNode(const std::map<std::string, ProxyEntry>& proxies, const std::string& now) {
  return now.empty() || now == "DIRECT" || now == "REJECT" || unproxiedEntry(proxies, now);
}

// A dotted-quad IPv4 address and nothing else: a prefix such as
// "0.0.0.0/0" in the block's table would cut off far more than the AI, and
// text after an embedded NUL (unseen by the parser) would reach pf.
bool isPlainIPv4(const std::string& text) {
  unsigned char addr[4];
  return text.find('\0') == text.npos && inet_pton(AF_INET, text.c_str(), addr) == 1;
}

}  // namespace

GroupCheck checkWatchedGroups(const std::map<std::string, GroupPin>& watched,
                              const std::map<std::string, ProxyEntry>& proxies) {
  GroupCheck out;
  for (const auto& [name, pin] : watched) {
    const auto group = proxies.find(name);
    if (group == proxies.end()) {
      out.verdict = {false, "Группа '" + name + "' не найдена"};
      return out;
    }
    const std::string& now = group->second.now;
    const std::string nodeIP = firstIPv4(now);
    bool alive = false;
    if (!noNode(proxies, now)) {
      const auto node = proxies.find(now);
      alive = node == proxies.end() || node->second.alive;  // an unlisted node counts as alive
    }
    for (const auto& m : group->second.all) {
      if (m == "DIRECT" || m == "REJECT") continue;
      if (std::string ip = firstIPv4(m); !ip.empty()) out.referenceIPs.insert(std::move(ip));
    }
    out.status[name] = GroupStatus{now, nodeIP, pin.StrictIP ? pin.PinnedIP : nodeIP, alive};
    if (noNode(proxies, now)) {
      out.verdict = {false, "Группа '" + name + "' переключилась на " + now};
      return out;
    }
    if (!alive) {
      out.verdict = {false, "Узел '" + now + "' в группе '" + name + "' недоступен"};
      return out;
    }
    if (pin.StrictIP && !pin.PinnedIP.empty() && nodeIP != pin.PinnedIP) {
      out.verdict = {false, "Сменился IP в '" + name + "': " + nodeIP + " != " + pin.PinnedIP};
      return out;
    }
    if (!nodeIP.empty()) out.referenceIPs.insert(nodeIP);
  }
  return out;
}

ConnectionCheck checkAIConnections(const Config& cfg,
                                   const std::vector<ControllerConnection>& conns,
                                   const std::map<std::string, ProxyEntry>& proxies) {
  ConnectionCheck out;
  const AIConnectionMatcher ai(cfg);
  for (const auto& c : conns) {
    if (!ai.matches(c.process, c.processPath, c.rule, c.rulePayload)) continue;
    if (isPlainIPv4(c.destinationIP)) out.learned.insert(c.destinationIP);
    // An AI connection whose route cannot be read is not known to use the
    // proxy: it counts as a leak.
    bool leak = !c.routeKnown;
    for (const auto& hop : c.chains) {
      leak = leak || hop == "DIRECT" || c.rule == "DIRECT" || unproxiedEntry(proxies, hop);
    }
    if (leak) {
      out.leak = Verdict{false, "УТЕЧКА DIRECT: " + c.process + " (" + c.host + ")"};
      break;  // connections after a leak are not examined
    }
  }
  return out;
}

Verdict checkMihomoHealth(Daemon& d) {
  std::shared_ptr<const MihomoClient> client;
  Config cfg;
  {
    std::shared_lock lock(d.mu);
    client = d.mihomo;
    cfg = d.cfg;
  }
  if (!client) return {false, "Clash Verge / Mihomo не отвечает"};

  const MihomoResponse configs = client->req(d.sys, "GET", "/configs");
  if (!configs.error.empty() || configs.status != 200) {
    return {false, "Clash Verge / Mihomo не отвечает"};
  }
  const auto conf = decodeConfigs(configs.body);
  if (!conf) return {false, "Ошибка разбора /configs"};
  if (!conf->tunEnable) return {false, "TUN режим в Clash Verge выключен"};
  const std::string device = conf->tunDevice.empty() ? "utun4" : conf->tunDevice;
  // The controller only names the device: it must be a tunnel of this
  // system, never a loopback or a physical interface that any fake
  // controller could name to pass.
  const auto tun = d.platform.network().interfaceState(device);
  if (!tun || !tun->usable()) return {false, "TUN интерфейс " + device + " не активен"};
  if (!tun->tunnel) return {false, "TUN интерфейс " + device + " не является туннелем"};
  if (conf->mode != cfg.RequiredMode) {
    return {false,
            "Режим Clash изменён на '" + conf->mode + "' (ожидался '" + cfg.RequiredMode + "')"};
  }

  const MihomoResponse proxies = client->req(d.sys, "GET", "/proxies");
  if (!proxies.error.empty() || proxies.status != 200) return {false, "Ошибка чтения групп прокси"};
  auto proxyList = decodeProxyList(proxies.body);
  if (proxyList) {
    // Discovery found nothing to watch (an error page, say): try again.
    if (auto pinned = retryAutoPin(d, *client, *proxyList)) cfg.WatchedGroups = std::move(pinned);
  }
  const std::map<std::string, ProxyEntry> entries =
      proxyList ? std::move(*proxyList) : std::map<std::string, ProxyEntry>{};
  GroupCheck groups = checkWatchedGroups(*cfg.WatchedGroups, entries);
  if (!groups.verdict.healthy) return groups.verdict;  // the last complete picture stays
  {
    std::unique_lock lock(d.mu);
    d.groupStatus = std::make_shared<const GroupStatusMap>(std::move(groups.status));
  }

  const MihomoResponse connections = client->req(d.sys, "GET", "/connections");
  if (connections.error.empty() && connections.status == 200) {
    if (const auto conns = decodeConnections(connections.body)) {
      ConnectionCheck check = checkAIConnections(cfg, *conns, entries);
      if (!check.learned.empty()) {
        std::unique_lock lock(d.mu);
        d.dynamicIPs.insert(check.learned.begin(), check.learned.end());
      }
      if (check.leak) return *check.leak;
    }
  }

  {
    std::unique_lock lock(d.mu);
    if (d.lastProbeTime && d.state != kStateLocked &&
        secondsBetween(*d.lastProbeTime, d.now()) < cfg.IPProbeIntervalSec) {
      return {};  // not due: the AI route probe waits as well
    }
    d.lastProbeTime = d.now();
  }
  const std::string ip = probeExternalIP(d.sys, cfg, /*throughProxy=*/true);
  {
    std::unique_lock lock(d.mu);
    if (!ip.empty()) {
      d.probeFailCount = 0;
      d.lastProbeIP = ip;
      bool anyStrict = false;
      for (const auto& [name, pin] : *cfg.WatchedGroups) anyStrict = anyStrict || pin.StrictIP;
      if (anyStrict && !groups.referenceIPs.empty() && !groups.referenceIPs.count(ip)) {
        return {false, "Внешний IP " + ip + " не совпадает с эталонными"};
      }
    } else if (++d.probeFailCount >= 2) {
      return {false, "Прокси не отвечает на внешний IP-проб"};
    }
  }
  probeAIRoute(d, cfg, /*throughProxy=*/true);
  return {};
}

}  // namespace qb

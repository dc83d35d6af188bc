#include "daemon/mihomo/health.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "daemon/enforce/block.h"
#include "daemon/mihomo/autopin.h"
#include "daemon/mihomo/client.h"
#include "daemon/mihomo/connections.h"
#include "daemon/platform/ipv4.h"
#include "daemon/probes/ai_route.h"
#include "daemon/probes/external_ip.h"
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

// A single address that may stand for an AI service in the block, in its
// canonical text (an IPv4-mapped IPv6 address as IPv4); nothing for
// anything else. A prefix such as "0.0.0.0/0" would cut off far more than
// the AI, text after an embedded NUL (unseen by the parser) would reach
// the ruleset, and loopback, link-local, multicast and unspecified
// addresses are never an AI service's: the guard would drop them on every
// interface but the tunnel, so a program could have the machine's own
// traffic (the controller on 127.0.0.1 among it) cut by making a proxied
// connection to one.
std::optional<std::string> learnableAddress(const std::string& text) {
  if (text.find('\0') != text.npos) return std::nullopt;
  unsigned char v4[4];
  unsigned char v6[16];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) {
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
      std::memcpy(v4, v6 + 12, 4);
    } else {
      static constexpr unsigned char kZero[16] = {};
      const bool unspecified = std::memcmp(v6, kZero, 16) == 0;
      const bool loopback = std::memcmp(v6, kZero, 15) == 0 && v6[15] == 1;
      const bool linkLocal = v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;
      const bool multicast = v6[0] == 0xff;
      if (unspecified || loopback || linkLocal || multicast) return std::nullopt;
      char out[INET6_ADDRSTRLEN] = {};
      if (!inet_ntop(AF_INET6, v6, out, sizeof out)) return std::nullopt;
      return std::string(out);
    }
  }
  const bool unspecified = v4[0] == 0;  // 0.0.0.0/8: "this network"
  const bool loopback = v4[0] == 127;
  const bool linkLocal = v4[0] == 169 && v4[1] == 254;
  const bool multicastOrReserved = v4[0] >= 224;  // and broadcast
  if (unspecified || loopback || linkLocal || multicastOrReserved) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, v4, out, sizeof out)) return std::nullopt;
  return std::string(out);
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
    if (auto ip = learnableAddress(c.destinationIP)) out.learned.insert(std::move(*ip));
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
  followTunnel(d, device);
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
        const size_t known = d.dynamicIPs.size();
        d.dynamicIPs.insert(check.learned.begin(), check.learned.end());
        // A new AI address is guarded before anything else happens.
        if (d.dynamicIPs.size() != known) holdGuard(d);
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

#include "daemon/mihomo/discovery.h"

#include <algorithm>
#include <optional>

#include "daemon/mihomo/api.h"
#include "daemon/mihomo/autopin.h"
#include "daemon/probes/external_ip.h"
#include "daemon/probes/route.h"

namespace qb {
namespace {

Config configSnapshot(Daemon& d) {
  std::shared_lock lock(d.mu);
  return d.cfg;
}

// Stores a probe's address and, with auto-discovery on and no pin yet (or
// the pins being learned anew), pins it and saves the configuration.
void learnExternalIP(Daemon& d, const std::string& ip, Pins pins) {
  std::unique_lock lock(d.mu);
  bool changed = false;
  if (pins == Pins::Forget && !d.cfg.PinnedExternalIP.empty()) {
    // A failed probe leaves no pin rather than the forgotten one.
    d.cfg.PinnedExternalIP.clear();
    changed = true;
  }
  if (!ip.empty()) {
    d.lastProbeIP = ip;
    if (d.cfg.AutoDiscover && d.cfg.PinnedExternalIP.empty()) {
      d.cfg.PinnedExternalIP = ip;
      changed = true;
    }
  }
  // Without auto-discovery the file keeps what the user wrote.
  if (changed && d.cfg.AutoDiscover) saveConfig(d);
}

// The uid of the user at the machine's console: the owner of /dev/console.
std::optional<unsigned> consoleUser(sys::FileSystem& fs) {
  const auto console = fs.linkStatus("/dev/console");
  if (!console || console->symlink) return std::nullopt;
  return console->uid;
}

// A controller answers for the proxy that the AI programs use, so only a
// socket put there by root or by the user at the console is trusted; one
// that any other local user planted (or a link, which may point anywhere)
// is treated as absent.
bool trustedUid(unsigned uid, const std::optional<unsigned>& console) {
  return uid == 0 || (console && uid == *console);
}

// The directory holding `path`: no other user may add, remove or replace
// what is in it. A root-owned link (macOS's /tmp -> private/tmp) is
// followed once.
bool trustedDirectoryOf(sys::FileSystem& fs, const std::string& path,
                        const std::optional<unsigned>& console) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  auto st = fs.linkStatus(dir);
  if (st && st->symlink && st->uid == 0) {
    const auto target = fs.readLink(dir);
    if (!target || target->empty()) return false;
    const size_t up = dir.rfind('/');
    dir = target->front() == '/' ? *target : dir.substr(0, up + 1) + *target;
    st = fs.linkStatus(dir);
  }
  if (!st || st->symlink || !st->directory || !trustedUid(st->uid, console)) return false;
  const bool othersWrite = (st->mode & 022) != 0;
  const bool rootSticky = st->uid == 0 && (st->mode & 01000) != 0;
  return !othersWrite || rootSticky;
}

bool trustedSocket(sys::FileSystem& fs, const std::string& path,
                   const std::optional<unsigned>& console) {
  const auto st = fs.linkStatus(path);
  return st && !st->symlink && trustedUid(st->uid, console) &&
         trustedDirectoryOf(fs, path, console);
}

// A change of mode after start is told, and a cut-off in force is judged
// anew in the new mode for a whole stability period: a controller that
// appears never lifts a cut-off by itself. The caller holds `mu`.
void noteModeChange(Daemon& d, const std::string& before) {
  if (before == "auto" || before == d.backendMode) return;
  addEvent(d, "Режим защиты сменился: " + before + " -> " + d.backendMode);
  d.stableSince.reset();
}

bool answers(sys::System& sys, const MihomoClient& client, std::chrono::milliseconds limit) {
  const MihomoResponse r = client.req(sys, "GET", "/configs", limit);
  return r.error.empty() && r.status == 200;
}

}  // namespace

std::vector<ControllerCandidate> controllerCandidates(
    sys::System& sys, const Config& cfg, const std::vector<std::string>& socketPatterns) {
  std::vector<ControllerCandidate> out;
  auto& fs = sys.files();
  const auto console = consoleUser(fs);
  if (!cfg.MihomoSocket.empty() && cfg.MihomoSocket != "auto" &&
      trustedSocket(fs, cfg.MihomoSocket, console)) {
    out.push_back({cfg.MihomoSocket, ""});
  }
  std::vector<std::string> sockets;
  for (const auto& pattern : socketPatterns)
    for (auto& s : fs.glob(pattern)) sockets.push_back(std::move(s));
  std::sort(sockets.begin(), sockets.end());  // byte-wise: "/tmp/" before "/var/run/"
  sockets.erase(std::unique(sockets.begin(), sockets.end()), sockets.end());
  for (auto& s : sockets) {
    if (trustedSocket(fs, s, console)) out.push_back({std::move(s), ""});
  }
  std::vector<std::string> urls = Config::entries(cfg.MihomoHTTPFallback);
  if (urls.empty()) urls = {"http://127.0.0.1:9097", "http://127.0.0.1:9090"};
  for (auto& u : urls) {
    while (!u.empty() && u.back() == '/') u.pop_back();
    out.push_back({"", std::move(u)});
  }
  return out;
}

bool trustedController(sys::System& sys, platform::ProcessTable& processes,
                       const sys::ConnectedPeer& peer) {
  const auto console = consoleUser(sys.files());
  if (peer.local) return peer.uid && trustedUid(*peer.uid, console);
  const std::vector<unsigned> owners = processes.loopbackListenerUids(peer.port);
  return !owners.empty() && std::all_of(owners.begin(), owners.end(),
                                        [&](unsigned uid) { return trustedUid(uid, console); });
}

std::shared_ptr<const MihomoClient> findMihomoClient(Daemon& d, const Config& cfg) {
  sys::System& sys = d.sys;
  platform::ProcessTable& processes = d.platform.processes();
  sys::Clock& clock = sys.clock();
  const auto deadline = clock.monotonic() + kControllerSearchBudget;
  for (const auto& c : controllerCandidates(sys, cfg, d.paths().controllerSockets)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
    if (left.count() <= 0) break;  // a slow candidate does not hold the loop: next pass
    MihomoClient client =
        c.socketPath.empty() ? newMihomoTCPClient(c.baseURL) : newMihomoSocketClient(c.socketPath);
    // The system and the platform live as long as the service.
    client.trust = [&sys, &processes](const sys::ConnectedPeer& peer) {
      return trustedController(sys, processes, peer);
    };
    if (answers(sys, client, std::min(left, kControllerTimeout))) {
      return std::make_shared<const MihomoClient>(std::move(client));
    }
  }
  return nullptr;
}

void discoverEnvironment(Daemon& d, bool announce, Pins pins) {
  Config cfg = configSnapshot(d);
  if (pins == Pins::Forget) {
    cfg.WatchedGroups.emplace();
    cfg.PinnedExternalIP.clear();
  }
  std::shared_ptr<const MihomoClient> client = findMihomoClient(d, cfg);
  if (client) {
    const MihomoResponse configs = client->req(d.sys, "GET", "/configs");
    std::optional<int64_t> port;
    if (configs.error.empty() && configs.status == 200) port = decodeMixedPort(configs.body);
    {
      std::unique_lock lock(d.mu);
      d.mihomo = client;
      const std::string before = d.backendMode;
      d.backendMode = kModeMihomo;
      noteModeChange(d, before);
      if (port) d.cfg.MixedPort = *port;  // saved with the next save
      const bool forgetGroups = pins == Pins::Forget;
      cfg = d.cfg;
      if (forgetGroups) {
        cfg.WatchedGroups.emplace();
        cfg.PinnedExternalIP.clear();
        // Nothing will be learned: the pins are simply forgotten.
        if (!cfg.AutoDiscover) d.cfg.WatchedGroups.emplace();
      }
    }
    if (cfg.AutoDiscover && cfg.WatchedGroups->empty()) {
      autoPinMihomoGroups(d, *client, cfg);
      cfg = configSnapshot(d);
      if (pins == Pins::Forget) cfg.PinnedExternalIP.clear();
    }
    learnExternalIP(d, probeExternalIP(d.sys, cfg, /*throughProxy=*/true), pins);
    if (announce) {
      std::unique_lock lock(d.mu);
      addEvent(d, "Обнаружен Clash Verge (port=" + std::to_string(d.cfg.MixedPort) +
                      ", групп=" + std::to_string(d.cfg.WatchedGroups->size()) + ")");
    }
    return;
  }

  const std::string vpnIface = findActiveVPNUtun(d);
  {
    std::unique_lock lock(d.mu);
    d.mihomo = nullptr;
    const std::string before = d.backendMode;
    d.backendMode = kModeGenericVPN;
    noteModeChange(d, before);
    d.detectedVPNIface = vpnIface;
    if (pins == Pins::Forget) d.cfg.WatchedGroups.emplace();
  }
  learnExternalIP(d, probeExternalIP(d.sys, cfg, /*throughProxy=*/false), pins);
  if (announce) {
    std::unique_lock lock(d.mu);
    addEvent(d, "Режим любого VPN (iface=" + d.detectedVPNIface + ", IP=" + d.lastProbeIP + ")");
  }
}

}  // namespace qb

// The Linux service's world on the real kernel: two network namespaces that
// a test makes and removes again, "the Mac" where quellbrandd runs and "the
// internet" it reaches, with the simulation's own servers inside them.
//
//   the Mac                                    the internet
//   tun0 10.8.0.2/30  ── the tunnel ──  vpn0 10.8.0.1/30
//     default route, metric 50                 198.51.100.53 (lo): two echo services
//                                                answering the VPN's exit IP, or the
//                                                ISP's address to the LAN
//   en0 192.168.77.2/24 ── the LAN ──── lan0 192.168.77.1/24
//     default route, metric 600                160.79.104.10 (lo): the AI service,
//     (traffic leaks here when the               UDP 443 received and counted,
//      tunnel's route is gone)                   TCP 443 SYNs counted (refused)
//
// The tunnel is a veth pair named like a VPN's interface; its default route
// wins over the LAN's while it exists, as on a Mac with a VPN up. The AI
// stand-in (qb-netns-standin under a name no program of this machine
// carries) sends one UDP datagram and one TCP connection attempt to the AI
// service every few milliseconds; another stand-in ("webtab", a browser tab
// nobody watches) does the same from another source port. nft counters in
// the internet's input hook count what arrives of each.
//
// With the proxy core, its fake controller serves on DIR/tmp/verge-mihomo.sock
// and the mixed proxy with the fake internet behind it listens on the Mac's
// own loopback, as a proxy core on a Mac does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/linux/netns.h"
#include "sim/linux/standin_stats.h"

namespace qb::sim {
class EchoService;
class FakeController;
class FakeInternet;
class MixedProxy;
}  // namespace qb::sim

namespace qb::netns {

// The Linux service's paths, as it sees them (resolved under --root).
inline constexpr std::string_view kConfigPath = "/etc/quellbrand/config.json";
inline constexpr std::string_view kStatusPath = "/run/quellbrand/status.json";
inline constexpr std::string_view kControlSocketPath = "/run/quellbrand/control.sock";
inline constexpr std::string_view kEnforcementPath = "/run/quellbrand/enforcement.json";
inline constexpr std::string_view kLogPath = "/var/log/quellbrand/quellbrandd.log";
inline constexpr std::string_view kControllerSocketPath = "/tmp/verge-mihomo.sock";
// The service's firewall table in the namespace it runs in.
inline constexpr std::string_view kServiceTable = "inet quellbrand";

inline constexpr std::string_view kTunnelIface = "tun0";
inline constexpr std::string_view kTunnelGateway = "10.8.0.1";
inline constexpr std::string_view kLanIface = "en0";
inline constexpr std::string_view kLanGateway = "192.168.77.1";
inline constexpr std::string_view kEchoHost = "198.51.100.53";
// The AI service: also the address of the proxy core's claude.ai connection,
// which the service learns and blocks in proxy-core mode.
inline constexpr std::string_view kAIService = "160.79.104.10";
inline constexpr int kAIPort = 443;
inline constexpr int kAISourcePort = 40001;
inline constexpr int kOtherSourcePort = 40002;
// A guest the Mac routes for (a container or a virtual machine): its own
// namespace behind the Mac, sending from this port.
inline constexpr int kGuestSourcePort = 40003;
inline constexpr std::string_view kGuestAddress = "172.31.77.2";
// What the echo services answer a caller that comes through the tunnel
// (the VPN's exit), and one that comes over the LAN (the ISP's address).
inline constexpr std::string_view kTunnelExitIP = "198.51.100.7";
inline constexpr std::string_view kLanExitIP = "203.0.113.80";
inline constexpr std::string_view kLanAddress = "192.168.77.2";
inline constexpr int kTunnelMetric = 50;
inline constexpr int kLanMetric = 600;

// The service binary the world runs (quellbrandd of this build).
std::string serviceBinary();
std::string standInBinary();

// Packets of one stand-in that reached the internet side.
struct Traffic {
  std::uint64_t udp = 0;
  std::uint64_t tcpSyn = 0;
  std::uint64_t total() const { return udp + tcpSyn; }
};

// One datagram of the AI stand-in as the internet received it.
struct Arrival {
  std::uint64_t round = 0;
  std::uint64_t sentNs = 0;     // the stand-in's clock (CLOCK_MONOTONIC)
  std::uint64_t arrivedNs = 0;  // the receiver's, the same clock
  bool viaLan = false;          // came in on lan0, not through the tunnel
};

struct WorldOptions {
  // The proxy core: fake controller, mixed proxy, fake internet on the Mac's
  // loopback.
  bool proxyCore = false;
  // The stand-ins' pause between rounds.
  std::chrono::microseconds standInInterval{2000};
};

class LinuxWorld {
 public:
  explicit LinuxWorld(WorldOptions options = {});
  // Kills the stand-ins, stops the servers, removes the namespaces (every
  // interface and the service's table with them) and the root.
  ~LinuxWorld();
  LinuxWorld(const LinuxWorld&) = delete;
  LinuxWorld& operator=(const LinuxWorld&) = delete;

  // False (with the reason in error()) when the world could not be built.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path hostPath(std::string_view systemPath) const;
  const NetNamespace& mac() const { return *mac_; }
  const NetNamespace& internet() const { return *internet_; }

  // ---- the Mac's network (each gives the `ip` command's result)
  // `ip route del default`: the tunnel's route goes, the LAN's remains.
  CommandOutput deleteDefaultRoute();
  CommandOutput restoreTunnelRoute();
  // The tunnel's link down (its route goes with it), or up with its route.
  CommandOutput setTunnelUp(bool up);
  // The interface of the Mac's default route now ("" when none).
  std::string defaultRouteInterface() const;

  // ---- the internet
  // Both echo services answer `address` to callers from the tunnel from now
  // on (the LAN's callers keep getting kLanExitIP).
  void setExitIP(const std::string& address);
  // Both echo services of the tunnel's internet answer every caller with
  // an error (503) from now on, so every direct external-IP probe fails;
  // setExitIP answers again. (Not the proxy core's fake internet.)
  void failEchoes();
  Traffic traffic(int sourcePort) const;
  // The first echo service of the tunnel's internet ("http://H:P/..."),
  // reachable from the Mac by either route.
  std::string echoUrl() const;
  // Every datagram of the AI stand-in received so far, in arrival order.
  std::vector<Arrival> arrivals() const;

  // ---- the proxy core (null without WorldOptions::proxyCore)
  sim::FakeController* controller() { return controller_.get(); }

  // ---- the service's files
  // A configuration for this world: fast timings (a pass every 0.2 s, the
  // exit IP every 0.3 s, 1 s of stability), freezing and the firewall on,
  // the AI stand-in's name watched. Generic mode pins the tunnel's exit IP
  // and blocks the AI service's address; proxy-core mode watches the "AI"
  // group pinned to its node and blocks only what it learns.
  nlohmann::json config(const std::string& aiName) const;
  bool writeConfig(const nlohmann::json& config, std::string_view systemPath = kConfigPath);
  // The build settings: the echo services of this world (the proxy core's
  // on the Mac's loopback in proxy-core mode), every other URL refused.
  nlohmann::json settings() const;
  std::filesystem::path settingsFile() const { return root_ / "settings.json"; }

  // ---- stand-ins
  // A name that no program of this machine carries ("qbai-k3x9q").
  std::string uniqueName();
  // Starts the AI stand-in as DIR/opt/NAME/bin/NAME inside the Mac; -1 on
  // failure. Returns once it has sent its first round.
  pid_t startAIProgram(const std::string& name);
  // The unwatched program ("webtab") from the other source port.
  pid_t startOtherProgram();
  std::optional<StandInStatsView::Snapshot> standInStats(pid_t pid) const;

  // ---- a guest behind the Mac
  // Adds the guest's namespace, linked to the Mac (which forwards for it)
  // and reachable from the internet through the tunnel; false with the
  // reason in error() when it could not be built.
  bool addGuest();
  // Sends `count` UDP datagrams from the guest (kGuestSourcePort) to the
  // AI service; false when they could not be sent.
  bool guestSends(int count);

  // ---- the service's firewall in the Mac
  bool serviceTableExists() const;
  std::string macRuleset() const;

  // Namespaces, addresses, routes, rulesets, counters, stand-ins and the
  // proxy core, for failure messages.
  std::string describe() const;

 private:
  bool build();
  // Runs each command; false with the failing one in error_ at the first
  // that fails.
  bool runSteps(const std::vector<std::vector<std::string>>& steps);
  bool buildNetwork();
  void pumpTunnel();
  bool buildInternet();
  bool buildProxyCore();
  pid_t startStandIn(const std::filesystem::path& program, int sourcePort);
  void receive(int fd);

  WorldOptions options_;
  std::string error_;
  std::filesystem::path root_;
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> internet_;
  std::unique_ptr<NetNamespace> guest_;
  std::unique_ptr<NetnsThread> guestThread_;
  std::unique_ptr<NetnsThread> macThread_;
  std::unique_ptr<NetnsThread> internetThread_;
  std::vector<std::unique_ptr<sim::EchoService>> echoes_;
  std::unique_ptr<sim::FakeInternet> fakeInternet_;
  std::unique_ptr<sim::FakeController> controller_;
  std::unique_ptr<sim::MixedProxy> proxy_;

  int sinkFd_ = -1;
  // The tunnel's two ends (the Mac's kTunnelIface, the internet's vpn0)
  // and the thread that carries packets between them.
  int macTunFd_ = -1;
  int netTunFd_ = -1;
  std::thread tunnelThread_;
  int lanIndex_ = 0;
  std::thread sinkThread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;

  std::map<pid_t, std::filesystem::path> standIns_;  // pid → stats file
  std::map<pid_t, std::unique_ptr<StandInStatsView>> views_;
};

// quellbrandd running inside the world's Mac, watched through its status
// file, log and exit status.
struct ServiceOptions {
  // The CONFIG argument (resolved under the root); none: the default path.
  std::optional<std::string> configPath;
  // The binary; none: serviceBinary().
  std::optional<std::string> binary;
};

class LinuxService {
 public:
  LinuxService(const LinuxWorld& world, ServiceOptions options = {});
  // Kills (SIGKILL) and reaps it if it still runs.
  ~LinuxService();
  LinuxService(const LinuxService&) = delete;
  LinuxService& operator=(const LinuxService&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::optional<nlohmann::json> status() const;
  // Polls the status file every 20 ms until `accept` holds for it.
  std::optional<nlohmann::json> waitForStatus(
      const std::function<bool(const nlohmann::json&)>& accept,
      std::chrono::milliseconds wait = std::chrono::seconds(20)) const;
  std::string log() const;

  bool signal(int sig);
  std::optional<int> waitExit(std::chrono::milliseconds wait = std::chrono::seconds(20));
  bool running();

  // Status file, the log's tail and the program's own output.
  std::string describe() const;

 private:
  bool reap(bool block);

  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// Status predicates.
std::function<bool(const nlohmann::json&)> stateIs(std::string state);
std::function<bool(const nlohmann::json&)> stateAndReasonAre(std::string state, std::string reason);
// True when one of the status's "events" holds exactly `message` after its
// "[hh:mm:ss] " time.
bool hasEvent(const nlohmann::json& status, std::string_view message);

}  // namespace qb::netns

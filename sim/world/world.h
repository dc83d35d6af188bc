// The simulated Mac as one object: a fresh root directory with the fake
// tools at their real paths, the network state they report, the fake
// internet's echo services, the service's configuration and the build
// settings of quellbrandd-sim. Tests and the demo change it at run time and
// watch the service react.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/net/net_state.h"
#include "sim/net/pf_verdict.h"
#include "sim/world/echo_service.h"
#include "sim/world/service_process.h"

namespace qb::sim {

// The service's own paths, as it sees them (resolved under the root).
inline constexpr std::string_view kConfigPath =
    "/Library/Application Support/ai-quellbrand/config.json";
inline constexpr std::string_view kStatusPath = "/var/run/ai-quellbrand/status.json";
inline constexpr std::string_view kControlSocketPath = "/var/run/ai-quellbrand/control.sock";
inline constexpr std::string_view kLogPath = "/var/log/ai-quellbrand.log";

// The address under which the fake internet sees this Mac at first.
inline constexpr std::string_view kDefaultExternalIP = "198.51.100.7";

// One run of a program of the simulated Mac.
struct ToolRun {
  int exitStatus = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

// One run of the fake pfctl, as its record shows it.
struct PfCall {
  std::vector<std::string> args;     // "-a", "com.apple/ai-quellbrand", "-f", "-"
  std::optional<std::string> input;  // the ruleset fed on standard input ("-f -" only)
  int exitStatus = 0;
  std::string err;  // what it printed on standard error
};

// Whether "pfctl -E" leads its output with the two ALTQ notice lines: as a
// Mac without ALTQ always does, never, or on every other call (the world's
// default, so that both shapes of the output meet the service).
enum class PfAltqNotice { Always, Never, Alternate };

// Prefix of the names that uniqueName() hands out.
inline constexpr std::string_view kStandInStem = "qbai-";

class World {
 public:
  // Makes a root under /tmp (kept after the end when the environment
  // variable QB_KEEP_WORLD is set), installs route, ifconfig, pfctl and ps,
  // writes the network of typicalMac(), starts two echo services answering
  // kDefaultExternalIP, and writes the settings and defaultConfig().
  World();
  // Ends the world: stand-ins, the jobs that the simulated launchd keeps
  // (see stopLaunchdJobs), echo services, then the root.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static std::string serviceBinary();   // quellbrandd-sim
  static std::string faketoolBinary();  // qb-faketool

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path simDir() const { return root_ / ".sim"; }
  // Where a system path ("/var/run/...") lives on the host.
  std::filesystem::path hostPath(std::string_view systemPath) const;

  // ---- network (every change rewrites DIR/.sim/net.json at once, then
  // sends the routing messages macOS would send for it, in its layout
  // (sim/net/routing_message.h), one datagram each, to the service's
  // routing socket DIR/.sim/routing.sock when one is bound there)
  NetState network() const;
  void setNetwork(NetState state);
  // Moves the default route to `iface`. An empty `gateway` takes the
  // peer of a point-to-point interface, or the ".1" of its first IPv4
  // network.
  void setDefaultRoute(const std::string& iface, const std::string& gateway = "");
  void removeDefaultRoute();
  // The changes of a named interface give false when there is none.
  // Up and running together, as when a link or tunnel comes and goes.
  bool setInterfaceUp(const std::string& name, bool up);
  bool setInterfaceRunning(const std::string& name, bool running);
  // Appends at the end of the listing, or replaces the one of that name.
  void addInterface(NetInterface iface);
  bool removeInterface(const std::string& name);
  bool addAddress(const std::string& name, Inet4Address address);
  bool removeAddress(const std::string& name, const std::string& address);

  // ---- fake internet
  EchoService& echo(std::size_t index);            // 0 and 1: the settings' two echo URLs
  void setExternalIP(const std::string& address);  // both echo services answer it
  // A loopback port that nothing listens on (held bound, never listening,
  // so no one else can take it): connections to it are refused.
  int closedPort() const { return closedPort_; }
  std::string closedUrl() const;  // "http://127.0.0.1:PORT"

  // ---- files of the simulated Mac (the writers give false, with a message
  // on standard error, when the file could not be put in place)
  // A configuration that keeps the service to this world: no controller
  // search on the machine's real loopback ports.
  nlohmann::json defaultConfig() const;
  // The writers refuse (false, with a message) a configuration that turns
  // "freeze_processes" on while "watched_processes" names anything but
  // names from uniqueName(): the service stops matching processes among
  // ALL processes of this machine, not only the world's.
  // Unless confineProcesses() was called.
  bool writeConfig(const nlohmann::json& config, std::string_view systemPath = kConfigPath);
  // From now on the fake ps lists only this world's stand-ins, so that the
  // service may watch any name (the shipped configuration's "claude",
  // "codex", ...) without stopping a process of this machine.
  bool confineProcesses();
  bool processesConfined() const;
  bool writeConfigText(std::string_view text, std::string_view systemPath = kConfigPath);
  // quellbrandd-sim's build settings: the echo URLs of this world, every
  // other URL at closedUrl().
  nlohmann::json settings() const;
  bool writeSettings(const nlohmann::json& settings);
  std::filesystem::path settingsFile() const { return simDir() / "settings.json"; }
  // Puts an executable of the test's own at a system path (mode 0755).
  bool installTool(std::string_view systemPath, std::string_view script);
  // Puts the wrapper of one of qb-faketool's tools ("route", "ifconfig")
  // at a system path; the world installs /sbin/route and /sbin/ifconfig.
  bool installFakeTool(std::string_view systemPath, std::string_view tool);

  // ---- users of the simulated Mac
  // Makes /dev/console (an empty file) owned by `uid`: the user at the
  // machine, as the service tells it.
  bool setConsoleUser(uid_t uid);
  // Lets every user of this machine reach the world's files (its root is
  // made 0700): for clients that drop their privileges.
  bool openToAllUsers();

  // Runs the program at a system path (DIR/sbin/route, ...) as the service
  // would, without a shell, and collects what it printed.
  ToolRun runTool(std::string_view systemPath, const std::vector<std::string>& args) const;
  // The same with `input` on the program's standard input.
  ToolRun runTool(std::string_view systemPath, const std::vector<std::string>& args,
                  const std::string& input) const;

  // ---- what the fake tools saw
  std::vector<std::string> toolCalls() const;            // "route -n get default", ...
  std::vector<std::string> unexpectedToolCalls() const;  // argument lists they refused
  void clearToolCalls();

  // ---- packet filter: what the fake pfctl was asked and holds now
  std::vector<PfCall> pfCalls() const;
  // The ruleset that `anchor` holds, byte for byte; "" when it holds none
  // (never loaded, or flushed).
  std::string pfAnchorRules(std::string_view anchor) const;
  // The entries of `table` in `anchor` as loaded; empty when there is none.
  std::vector<std::string> pfAnchorTable(std::string_view anchor, std::string_view table) const;
  bool pfEnabled() const;
  // Whether pf, as the fake pfctl holds it now, drops this outgoing packet
  // (sim/net/pf_verdict.h): "dropped on en0, passed on utun4" is asked of
  // the loaded rules themselves.
  bool pfDrops(const OutgoingPacket& packet) const;
  // The main ruleset evaluates the anchors under "com.apple" (as loaded
  // from /etc/pf.conf); false after a "pfctl -F all".
  bool pfMainEvaluatesComApple() const;
  // Tokens of the enable references held, oldest first.
  std::vector<std::string> pfReferences() const;
  // Every token "-E" ever handed out in this world, oldest first.
  std::vector<std::string> pfIssuedTokens() const;
  bool setPfAltqNotice(PfAltqNotice mode);

  // ---- stand-in AI programs: real processes of this machine
  // A name that no program of this machine carries ("qbai-7f3k2"), unique
  // to this world. The only kind of name a configuration that stops
  // processes may watch (see writeConfig).
  std::string uniqueName();
  bool isUniqueName(std::string_view name) const;  // handed out here, any letter case
  // Starts a stand-in AI program: the world's stand-in program (it only
  // waits for signals) placed at `systemPath` under the root and run with
  // `args`; argv[0] is its host path unless `argv0` is given. Returns once
  // the program sleeps in its wait (command line final, state 'S'); -1 on
  // failure. The world continues and kills every stand-in when it ends.
  pid_t startStandIn(std::string_view systemPath, const std::vector<std::string>& args = {},
                     const std::optional<std::string>& argv0 = std::nullopt);
  // An application bundle's executable, /Applications/NAME.app/Contents/MacOS/NAME.
  pid_t startStandInApp(std::string_view name, const std::vector<std::string>& args = {});
  // Continues, kills and reaps one stand-in; false when it is not one.
  bool endStandIn(pid_t pid);
  std::vector<pid_t> standIns() const;
  // The state letter of a process of this machine from /proc/PID/stat:
  // 'S' sleeping, 'R' running, 'T' stopped, 'Z' zombie, ...; '\0' when
  // there is no such process.
  static char processState(pid_t pid);
  // Polls until the process is in `state`; false when `wait` passed first.
  static bool waitForProcessState(pid_t pid, char state,
                                  std::chrono::milliseconds wait = kDefaultWait);

  // The whole world as text: network, echo services, tool calls, packet
  // filter, stand-ins.
  std::string describe() const;

  // Stops the system jobs that the simulated launchd keeps running (the
  // menu-bar installer's fake launchctl starts them, DIR/.sim/launchd/
  // LABEL.pid): SIGTERM to each keeper, which stops its job and ends.
  void stopLaunchdJobs();

 private:
  // Writes the state, then sends the routing messages of the change from
  // `before` to DIR/.sim/routing.sock, as the kernel tells its routing
  // sockets. Holds mu_.
  void saveNetwork(const NetState& before);
  nlohmann::json pfState() const;
  ToolRun runToolWithInput(std::string_view systemPath, const std::vector<std::string>& args,
                           const std::optional<std::string>& input) const;
  bool placeStandInProgram(const std::filesystem::path& program);
  bool configIsSafe(std::string_view text) const;

  std::filesystem::path root_;
  mutable std::mutex mu_;
  NetState net_;
  int closedSocket_ = -1;
  int closedPort_ = 0;
  std::vector<std::unique_ptr<EchoService>> echoes_;
  nlohmann::json settings_;
  std::set<std::string> uniqueNames_;  // lower case
  std::vector<pid_t> standIns_;
};

}  // namespace qb::sim

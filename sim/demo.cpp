// quellbrand-demo: the real service on a simulated Mac, told as a story.
// It builds a world, starts quellbrandd-sim on it, breaks the network in
// the ways the service watches for, and prints what the service's status
// file says at each step, with what the cut-off did to a stand-in AI
// program (a real process of this machine, read from /proc), to the packet
// filter (the fake pfctl's record) and to the proxy core's connections (the
// simulated controller's record). The story runs in acts on one Mac: a
// plain VPN first, then Clash Verge's proxy core; last, a fresh Mac where
// the user installs the service from the built bundle and is updated to the
// release scripts/release built. Exit status 0 when everything happened as
// told.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "menubar/headless/headless_app.h"
#include "sim/mihomo/mihomo_world.h"
#include "sim/update/update_server.h"
#include "sim/update/update_world.h"
#include "sim/world/world.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using qb::menubar::HeadlessApp;
using qb::sim::CoreConnection;
using qb::sim::FakeController;
using qb::sim::FakeService;
using qb::sim::MihomoWorld;
using qb::sim::ServiceProcess;
using qb::sim::World;

constexpr const char* kAnchor = "com.apple/ai-quellbrand";
constexpr const char* kTripped = "РУБИЛЬНИК СРАБОТАЛ: ";

// The plain-VPN act.
constexpr int kStabilitySec = 3;
constexpr const char* kPinnedIP = "198.51.100.7";
constexpr const char* kChangedIP = "203.0.113.80";
constexpr const char* kBlockedNetwork = "192.0.2.0/24";

// The proxy-core act.
constexpr int kCoreStabilitySec = 2;
constexpr const char* kResidentialISP = "Comcast Cable Communications, LLC";
constexpr const char* kHostingISP = "Vultr Holdings, LLC";

const char* stateName(char state) {
  switch (state) {
    case 'T':
      return "stopped";
    case 'S':
    case 'R':
      return "running";
    case '\0':
      return "gone";
    default:
      return "in another state";
  }
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Watches the service's status file and the menu-bar app beside it,
// printing every change, and says why the demo failed.
class Narrator {
 public:
  explicit Narrator(World& world) : world_(world) {}

  // A run of the service, followed from its first snapshot on.
  void follow(ServiceProcess& service) {
    service_ = &service;
    lastLine_.clear();
    newestEvent_.clear();
  }
  // The menu-bar app beside the service: its view is printed whenever it
  // changes.
  void watchApp(HeadlessApp* app) { app_ = app; }
  // The proxy core, described too when the demo fails.
  void watchCore(const MihomoWorld* core) { core_ = core; }

  // What the status says before the step, printed under the step it
  // belongs to; then the narration of the next.
  void say(const std::string& text) {
    if (service_ != nullptr) {
      if (const auto s = service_->status()) show(*s);
    }
    std::cout << "\n-- " << text << "\n";
  }
  void act(int number, const std::string& title) {
    std::cout << "\n\n==== " << number << ". " << title << " ====\n";
  }

  // Watches the status file until `accept` holds, printing the state line
  // whenever it changes and every new event. False when `wait` passes.
  // Without a service of ours to follow (one that launchd runs), the
  // status file is read directly.
  bool until(const std::function<bool(const Json&)>& accept, const std::string& what,
             std::chrono::milliseconds wait = 15s) {
    const auto seen = [&](const Json& s) {
      show(s);
      showApp();
      return accept(s);
    };
    const bool status = service_ != nullptr
                            ? service_->waitForStatus(seen, wait).has_value()
                            : qb::sim::waitForStatusFile(world_.root(), seen, wait).has_value();
    if (!status)
      return failed(what + " did not happen within " + std::to_string(wait.count() / 1000) + " s");
    return true;
  }

  // Lets the app poll until its view holds `text`; prints the view.
  bool untilAppShows(const std::string& text, std::chrono::milliseconds wait = 5s) {
    app_->loop().runUntil([&] { return app_->viewLine().find(text) != std::string::npos; }, wait);
    showApp();
    if (app_->viewLine().find(text) == std::string::npos) {
      return failed("the app does not show \"" + text + "\"");
    }
    return true;
  }

  bool failed(const std::string& what) {
    std::cout << "\nDEMO FAILED: " << what << "\n" << world_.describe();
    if (core_ != nullptr) std::cout << core_->describe();
    if (service_ != nullptr) std::cout << service_->describe();
    return false;
  }

 private:
  // The app's view of the status just printed: it reads the status file
  // now, as its next poll would (a poll a second later would show each
  // scene under the next one's narration).
  void showApp() {
    if (!app_) return;
    app_->loop().runUntil([] { return false; }, std::chrono::milliseconds(20));
    app_->delegate().refresh();
    const std::string view = app_->viewLine();
    if (view != lastView_) {
      std::cout << "   app: " << view << "\n";
      lastView_ = view;
    }
  }

  void show(const Json& s) {
    if (!s.is_object()) return;
    std::string line = "state " + s.value("state", "?") + "  reason \"" + s.value("reason", "") +
                       "\"  countdown " + std::to_string(s.value("recovery_remaining_sec", 0)) +
                       "  external IP " + s.value("last_probe_ip", "") + "  mode " +
                       s.value("backend_mode", "");
    if (!s.value("ai_ip", "").empty()) line += "  AI exit " + s.value("ai_ip", "");
    if (line != lastLine_) {
      std::cout << "   " << line << "\n";
      lastLine_ = line;
    }
    // The journal is newest first: what lies above the newest line seen
    // before is new; print it oldest first.
    std::vector<std::string> fresh;
    for (const Json& e : s.value("events", Json::array())) {
      const std::string text = e.get<std::string>();
      if (text == newestEvent_) break;
      fresh.push_back(text);
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) std::cout << "   + " << *it << "\n";
    if (!fresh.empty()) newestEvent_ = fresh.front();
  }

  World& world_;
  ServiceProcess* service_ = nullptr;
  HeadlessApp* app_ = nullptr;
  const MihomoWorld* core_ = nullptr;
  std::string lastView_;
  std::string lastLine_;
  std::string newestEvent_;
};

// Everything the acts share, declared so that the app goes first, then the
// service, then the proxy core, and the world last.
struct Stage {
  World world;
  std::optional<MihomoWorld> core;
  std::optional<ServiceProcess> service;
  std::optional<HeadlessApp> app;
  Narrator n{world};

  // (Re)starts the service on the configuration written; the status file
  // of an earlier run is removed so that only this run's is shown.
  bool startService() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove(world.hostPath(qb::sim::kStatusPath), ec);
    service.emplace(world);
    n.follow(*service);
    if (!service->started()) return n.failed("quellbrandd-sim did not start");
    return true;
  }

  // SIGTERM, as launchd stops it; the service must end with status 0.
  bool stopService() {
    service->signal(SIGTERM);
    const auto status = service->waitExit(15s);
    if (status != 0) {
      return n.failed("the service " +
                      (status ? "exited with status " + std::to_string(*status) : "did not exit"));
    }
    return true;
  }

  // The user's menu-bar app, headless, reading the same status file and
  // control socket as on the Mac.
  void launchApp() {
    const std::string home = (world.root() / "Users" / "demo").string();
    std::filesystem::create_directories(home + "/Library/Logs");
    app.emplace(qb::menubar::HeadlessOptions{world.root().string(), home,
                                             home + "/ZARN QuellBrand.app", std::nullopt,
                                             qb::menubar::defaultAppSettings()});
    app->launch();
    n.watchApp(&*app);
  }

  Json savedConfig() const {
    std::ifstream in(world.hostPath(qb::sim::kConfigPath));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }
};

std::function<bool(const Json&)> is(const std::string& state, const std::string& reason = "") {
  return qb::sim::stateAndReasonAre(state, reason);
}

// ---------------------------------------------------------------------------
// Act 1: a plain VPN.

// The stand-in AI program and the packet filter as the world sees them;
// false (with the reason printed) when they are not as the story says.
class Enforcement {
 public:
  Enforcement(Stage& stage, pid_t program, std::string name)
      : stage_(stage), program_(program), name_(std::move(name)) {}

  bool showCutOff(const Json& status) {
    World& world = stage_.world;
    const bool stopped = World::waitForProcessState(program_, 'T', 5s);
    std::cout << "   " << name_ << " (process " << program_ << ") is "
              << stateName(World::processState(program_))
              << "; \"frozen_pids\": " << status.value("frozen_pids", Json()).dump() << "\n";
    const std::string rules = world.pfAnchorRules(kAnchor);
    std::cout << "   pf " << (world.pfEnabled() ? "enabled" : "disabled") << ", anchor " << kAnchor
              << " holds:\n";
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) std::cout << "     " << line << "\n";
    const std::string expected =
        std::string("table <ai_blocked> persist { ") + kBlockedNetwork +
        " }\n"
        "block drop out quick inet from any to <ai_blocked>\n"
        "block drop out quick proto udp from any to any port { 443, 853 }\n";
    if (!stopped || status.value("frozen_pids", Json()) != Json::array({program_})) {
      return stage_.n.failed("the cut-off did not stop " + name_);
    }
    if (rules != expected || !world.pfEnabled()) {
      return stage_.n.failed("the anchor does not hold the block");
    }
    return true;
  }

  // After a release while the service protects, the anchor holds the
  // tunnel guard again (AI addresses leave through utun4 only); after the
  // service's exit, nothing, and pf's token is given back.
  bool showRelease(bool guardStays) {
    World& world = stage_.world;
    const bool running = World::waitForProcessState(program_, 'S', 5s);
    const std::string rules = world.pfAnchorRules(kAnchor);
    std::cout << "   " << name_ << " (process " << program_ << ") is "
              << stateName(World::processState(program_)) << "; pf "
              << (world.pfEnabled() ? "enabled" : "disabled") << ", anchor " << kAnchor
              << (rules.empty() ? " empty\n" : " holds:\n");
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) std::cout << "     " << line << "\n";
    if (!running) return stage_.n.failed("the release did not continue " + name_);
    if (guardStays) {
      const std::string guard = std::string("table <ai_blocked> persist { ") + kBlockedNetwork +
                                " }\n"
                                "block drop out quick on ! utun4 inet from any to <ai_blocked>\n";
      if (rules != guard || !world.pfEnabled()) {
        return stage_.n.failed("the release did not go back to the tunnel guard");
      }
    } else if (!rules.empty() || !world.pfReferences().empty()) {
      return stage_.n.failed("the exit did not lift the anchor and give the token back");
    }
    return true;
  }

 private:
  Stage& stage_;
  pid_t program_;
  std::string name_;
};

bool plainVpnAct(Stage& st) {
  World& world = st.world;
  Narrator& n = st.n;
  // The AI program is a stand-in under a name no real program carries: the
  // service stops whatever matches among all processes of this machine.
  const std::string aiName = world.uniqueName();
  std::string appName = aiName;
  appName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(appName[0])));
  const pid_t aiProgram = world.startStandInApp(appName, {"--chat"});
  if (aiProgram <= 0) return n.failed("the stand-in AI program did not start");

  Json config = world.defaultConfig();
  config["poll_interval_sec"] = 0.25;
  config["ip_probe_interval_sec"] = 1;
  config["recovery_stability_sec"] = kStabilitySec;
  config["pinned_external_ip"] = kPinnedIP;
  config["freeze_processes"] = true;
  config["use_pf"] = true;
  config["watched_processes"] = {aiName};
  config["static_block_cidrs"] = {kBlockedNetwork};
  if (!world.writeConfig(config)) return false;

  std::cout << "The Mac is on its home network (en0, default route via 192.168.1.1) with a VPN\n"
            << "tunnel up (utun4, 10.8.0.2 --> 10.8.0.1); the internet sees it as " << kPinnedIP
            << ",\nwhich the configuration pins. The checks must stay healthy " << kStabilitySec
            << " s before a cut-off lifts.\n"
            << "An AI program runs: \"" << aiName << "\", watched by the configuration, which\n"
            << "also asks for its processes to be stopped and for the packet-filter block with "
            << kBlockedNetwork << ".\n";
  std::istringstream listing(world.runTool("/bin/ps", {"-axo", "pid=,comm=,args="}).out);
  for (std::string line; std::getline(listing, line);) {
    if (line.find("/" + appName + ".app/") != std::string::npos) {
      std::cout << "   ps -axo pid=,comm=,args= shows it as: " << line << "\n";
    }
  }
  Enforcement enforcement(st, aiProgram, aiName);

  if (!st.startService()) return false;
  st.launchApp();

  n.say(
      "The service starts, finds no proxy controller, watches the VPN interface and learns "
      "the external IP. While it protects, the tunnel guard in its anchor lets packets to AI "
      "addresses leave through the tunnel (utun4) only.");
  if (!n.until(
          [](const Json& s) {
            return s.value("state", "") == "PROTECTED" &&
                   s.value("backend_mode", "") == "generic_vpn" &&
                   s.value("last_probe_ip", "") == kPinnedIP &&
                   qb::sim::hasEvent(s, "Режим любого VPN (iface=utun4, IP=198.51.100.7)");
          },
          "protection in mode generic_vpn on utun4")) {
    return false;
  }

  n.say(
      "The Wi-Fi drops: the default route is gone. The service cuts the AI programs off: it "
      "stops the AI program and loads the block into its packet-filter anchor.");
  world.removeDefaultRoute();
  if (!n.until(is("LOCKED", "Пропал сетевой шлюз (default route)"), "the cut-off")) return false;
  if (!enforcement.showCutOff(st.service->status().value_or(Json::object()))) return false;

  n.say(
      "The route comes back. The service waits for the network to stay stable, then lifts "
      "the cut-off by itself.");
  world.setDefaultRoute("en0");
  if (!n.until([](const Json& s) { return s.value("recovery_remaining_sec", 0) > 0; },
               "the countdown")) {
    return false;
  }
  if (!n.until(is("PROTECTED"), "the automatic release")) return false;
  n.say(
      "The release continued the AI program and put the anchor back to the tunnel guard: the "
      "cut-off's rules are gone, AI addresses still leave through utun4 only.");
  if (!enforcement.showRelease(/*guardStays=*/true)) return false;

  n.say("The VPN tunnel goes down (utun4 no longer up and running).");
  world.setInterfaceUp("utun4", false);
  if (!n.until(is("LOCKED", "VPN интерфейс utun4 отключился"), "the cut-off for the VPN")) {
    return false;
  }
  if (!enforcement.showCutOff(st.service->status().value_or(Json::object()))) return false;
  n.say("The tunnel is back.");
  world.setInterfaceUp("utun4", true);
  if (!n.until(is("PROTECTED"), "the release after the VPN came back")) return false;
  if (!enforcement.showRelease(/*guardStays=*/true)) return false;

  n.say(std::string("The tunnel now exits somewhere else: the echo services see ") + kChangedIP +
        ", not the pinned " + kPinnedIP + ".");
  world.setExternalIP(kChangedIP);
  if (!n.until(is("LOCKED", std::string("Внешний IP сменился: ") + kChangedIP + " != " + kPinnedIP),
               "the cut-off for the changed IP")) {
    return false;
  }
  if (!enforcement.showCutOff(st.service->status().value_or(Json::object()))) return false;

  n.say(
      "The service is stopped with SIGTERM while the cut-off is in force: it lifts the "
      "cut-off, continuing the AI program, and exits.");
  if (!st.stopService()) return false;
  // The release by the signal is logged, not published in the status file.
  const std::string released = "Защита восстановлена вручную. Разморожено: 1";
  if (!st.service->waitForLog(released, 0ms)) {
    return n.failed("no \"" + released + "\" in the log");
  }
  if (!enforcement.showRelease(/*guardStays=*/false)) return false;
  std::cout << "   exit status 0; the log ends with:\n";
  const std::string log = st.service->log();
  std::size_t from = log.size();
  for (int i = 0; i < 3 && from > 0; ++i) from = log.rfind('\n', from - 2) + 1;
  for (std::size_t at = from; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    std::cout << "   " << log.substr(at, end - at) << "\n";
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Act 2: Clash Verge's proxy core.

// The AI programs among the core's connections, as the configuration of
// this act names them ("Claude", "codex", in any letter case).
bool heldByAIProgram(const CoreConnection& c) {
  return c.process == "Claude" || c.process == "claude" || c.process == "codex";
}

std::string describeConnection(const CoreConnection& c) {
  std::vector<std::string> route(c.chains.rbegin(), c.chains.rend());
  return c.process + " to " + (c.host.empty() ? c.destinationIP : c.host) + " via " +
         joined(route, " → ");
}

// What a cut-off did in the core: every connection of `before` that an AI
// program held is closed, every other one still open.
bool showConnections(Stage& st, const std::vector<CoreConnection>& before) {
  const FakeController& controller = st.core->controller();
  const auto closedIds = controller.closedConnectionIds();
  const std::set<std::string> closed(closedIds.begin(), closedIds.end());
  std::set<std::string> open;
  for (const CoreConnection& c : controller.connections()) open.insert(c.id);
  std::cout << "   the core's connections (the service sent DELETE /connections/ID):\n";
  bool asTold = closed.size() == closedIds.size();
  for (const CoreConnection& c : before) {
    const bool wasClosed = closed.contains(c.id);
    std::cout << "     " << (wasClosed ? "closed    " : "left open ") << describeConnection(c)
              << "\n";
    asTold = asTold && wasClosed == heldByAIProgram(c) && wasClosed != open.contains(c.id);
  }
  if (!asTold || closed.size() > before.size()) {
    return st.n.failed("the cut-off did not close exactly the AI programs' connections");
  }
  return true;
}

// The AI programs open their connections again, as after a release.
std::vector<CoreConnection> reconnect(Stage& st, const std::vector<CoreConnection>& extra = {}) {
  FakeController& controller = st.core->controller();
  std::vector<CoreConnection> connections = qb::sim::typicalCore().connections;
  connections.insert(connections.end(), extra.begin(), extra.end());
  // The record first: a leak among them may be cut off at once.
  controller.clearRecord();
  controller.setConnections(connections);
  return connections;
}

bool proxyCoreAct(Stage& st) {
  World& world = st.world;
  Narrator& n = st.n;
  MihomoWorld& core = st.core.emplace(world);
  n.watchCore(&core);
  FakeController& controller = core.controller();
  const qb::sim::CoreModel typical = controller.model();
  const std::string homeExit = typical.node(qb::sim::kHomeNode)->exitIP;
  const std::string tokyoExit = typical.node(qb::sim::kTokyoNode)->exitIP;
  core.internet().setIspInfo(homeExit, {kResidentialISP, false});
  core.internet().setIspInfo(tokyoExit, {kHostingISP, true});

  Json config = core.config();
  config["poll_interval_sec"] = 0.25;
  config["ip_probe_interval_sec"] = 1;
  config["recovery_stability_sec"] = kCoreStabilitySec;
  config["auto_discover"] = true;
  config["watched_groups"] = Json::object();
  config["use_pf"] = true;
  if (!world.writeConfig(config)) return false;

  std::cout
      << "The user installs Clash Verge. Its Mihomo core runs in rule mode with TUN on utun4;\n"
      << "its controller answers on " << qb::sim::kVergeSocket
      << ", its mixed proxy port is 127.0.0.1:" << core.proxy().port() << ".\n"
      << "Rules send claude.ai, anthropic.com, chatgpt.com and every host with \"claude\" to\n"
      << "the group AI (now on " << qb::sim::kHomeNode << "), everything else to Proxy (now on "
      << qb::sim::kUsNode << ").\n"
      << "Open connections in the core:\n";
  for (const CoreConnection& c : typical.connections) {
    std::cout << "   " << describeConnection(c) << "\n";
  }
  std::cout << "The service gets a fresh configuration: auto-discovery on, no group watched, the\n"
            << "AI programs named (" << config["watched_processes"].dump() << ", rules "
            << config["watched_rules"].dump() << "), the packet-filter block on, "
            << kCoreStabilitySec << " s of stability.\n";

  // Scene: Clash Verge found.
  n.say(
      "The service starts and finds the controller's socket among the usual places: it "
      "chooses mode \"mihomo\" and learns the mixed port and the external IP through it.");
  if (!st.startService()) return false;
  const std::string found = qb::sim::vergeFoundEvent(core.proxy().port(), 1);
  if (!n.until(
          [&](const Json& s) {
            return s.value("state", "") == "PROTECTED" && s.value("backend_mode", "") == "mihomo" &&
                   qb::sim::hasEvent(s, found) && !s.value("groups", Json::object()).empty();
          },
          "protection in mode mihomo")) {
    return false;
  }
  std::set<std::string> transports;
  std::vector<std::string> asked;
  for (const qb::sim::ControllerRequest& r : controller.requests()) {
    transports.insert(r.transport);
    const std::string request = r.method + " " + r.target;
    if (std::find(asked.begin(), asked.end(), request) == asked.end()) asked.push_back(request);
  }
  std::cout << "   the controller was asked over " << qb::sim::kVergeSocket << ": "
            << joined(asked, ", ") << "\n";
  if (transports != std::set<std::string>{"unix:" + core.socketHostPath().string()}) {
    return n.failed("the service did not talk to the controller over its socket");
  }

  // Scene: groups auto-pinned.
  n.say(
      "Auto-pinning: the rules for \"claude\" lead to the group AI, whose node answers; the "
      "service watches it and saves the pin, the mixed port and the external IP into its "
      "configuration.");
  const Json saved = st.savedConfig();
  const Json shown = st.service->status().value_or(Json::object());
  std::cout << "   config.json \"watched_groups\": " << saved.value("watched_groups", Json()).dump()
            << "\n   config.json \"mixed_port\": " << saved.value("mixed_port", Json()).dump()
            << ", \"pinned_external_ip\": " << saved.value("pinned_external_ip", Json()).dump()
            << "\n   status \"groups\": " << shown.value("groups", Json()).dump() << "\n";
  if (saved.value("watched_groups", Json()) != Json{{"AI", core.pinOf("AI")}} ||
      saved.value("mixed_port", 0) != core.proxy().port()) {
    return n.failed("the configuration does not hold the pin of the group AI");
  }
  const Json aiGroup = shown.value("groups", Json::object()).value("AI", Json::object());
  if (aiGroup.value("now", "") != qb::sim::kHomeNode || !aiGroup.value("alive", false)) {
    return n.failed("the status does not show the group AI on its live node");
  }

  // Scene: the AI exit's ISP.
  n.say(
      "The AI route: the service asks the AI service's trace page through the mixed port, "
      "which the core routes by the \"claude\" rule through AI; it asks the IP information "
      "service directly who runs the address the trace page saw.");
  if (!n.until([&](const Json& s) { return s.value("ai_ip", "") == homeExit; },
               "the AI exit in the status")) {
    return false;
  }
  for (const qb::sim::ProxiedRequest& r : core.proxy().requests()) {
    if (r.host != qb::sim::FakeInternet::kTraceHost) continue;
    std::cout << "   the proxy carried " << r.method << " " << r.target << " by rule "
              << r.route.rule << " '" << r.route.rulePayload << "' via "
              << joined(std::vector<std::string>(r.route.chains.rbegin(), r.route.chains.rend()),
                        " → ")
              << "\n";
  }
  for (const qb::sim::InternetRequest& r : core.internet().requests(FakeService::Trace)) {
    std::cout << "   the trace page saw the request come from " << r.seenAddress << "\n";
  }
  for (const qb::sim::InternetRequest& r : core.internet().requests(FakeService::IpInfo)) {
    std::cout << "   the information service was asked GET " << r.target << " from "
              << r.seenAddress << "\n";
  }
  const Json route = st.service->status().value_or(Json::object());
  std::cout << "   status \"ai_ip\": " << route.value("ai_ip", Json()).dump()
            << ", \"ai_isp\": " << route.value("ai_isp", Json()).dump()
            << ", \"ai_residential\": " << route.value("ai_residential", Json()).dump()
            << ", \"ai_warning\": " << route.value("ai_warning", Json()).dump() << "\n";
  if (route.value("ai_isp", "") != kResidentialISP || !route.value("ai_residential", false) ||
      !route.value("ai_warning", "x").empty()) {
    return n.failed("the AI exit is not classified as residential");
  }

  // Scene: a node dies.
  const std::string deadNode = "Узел '" + qb::sim::kHomeNode + "' в группе 'AI' недоступен";
  n.say(
      "The residential node stops answering. On its next pass the service cuts off: it closes "
      "the AI programs' connections in the core, and only those, and blocks the addresses "
      "they used.");
  std::vector<CoreConnection> before = controller.connections();
  controller.clearRecord();
  controller.setNodeAlive(qb::sim::kHomeNode, false);
  if (!n.until(
          [&](const Json& s) {
            return is("LOCKED", deadNode)(s) && qb::sim::hasEvent(s, kTripped + deadNode);
          },
          "the cut-off for the dead node")) {
    return false;
  }
  if (!showConnections(st, before)) return false;
  std::vector<std::string> learned;
  for (const CoreConnection& c : before) {
    if (heldByAIProgram(c)) learned.push_back(c.destinationIP);
  }
  std::vector<std::string> blocked = world.pfAnchorTable(kAnchor, "ai_blocked");
  std::cout << "   pf anchor " << kAnchor << ", table <ai_blocked>: " << joined(blocked, " ")
            << "\n";
  std::sort(learned.begin(), learned.end());
  std::sort(blocked.begin(), blocked.end());
  if (blocked != learned) return n.failed("the block does not hold the AI programs' addresses");

  n.say("The node answers again. After " + std::to_string(kCoreStabilitySec) +
        " s of healthy checks the service lifts the cut-off by itself.");
  controller.setNodeAlive(qb::sim::kHomeNode, true);
  if (!n.until([](const Json& s) { return s.value("recovery_remaining_sec", 0) > 0; },
               "the countdown")) {
    return false;
  }
  const std::string released =
      "Защита восстановлена автоматически (связь стабильна). Разморожено: 0";
  if (!n.until([&](const Json& s) { return is("PROTECTED")(s) && qb::sim::hasEvent(s, released); },
               "the automatic release")) {
    return false;
  }
  // What stays is the tunnel guard at most (rules "on ! TUN"), never the
  // cut-off's own.
  const std::string afterRelease = world.pfAnchorRules(kAnchor);
  if (afterRelease.find("port { 443, 853 }") != std::string::npos ||
      afterRelease.find("block drop out quick inet from any") != std::string::npos) {
    return n.failed("the release left the block loaded");
  }

  // Scene: the AI group on DIRECT.
  const std::string onDirect = "Группа 'AI' переключилась на DIRECT";
  n.say(
      "The AI programs reconnect. Then someone switches the group AI to DIRECT in Clash "
      "Verge: the AI traffic would leave without the proxy.");
  before = reconnect(st);
  controller.select("AI", "DIRECT");
  if (!n.until(is("LOCKED", onDirect), "the cut-off for the group on DIRECT")) return false;
  if (!showConnections(st, before)) return false;
  n.say("The group goes back to its node.");
  controller.select("AI", qb::sim::kHomeNode);
  if (!n.until(is("PROTECTED"), "the release after the group came back")) return false;

  // Scene: a DIRECT leak.
  const CoreConnection leak = qb::sim::directLeak();
  const std::string leaking = "УТЕЧКА DIRECT: Claude (claude.ai)";
  n.say(
      "The AI programs reconnect, and one of Claude's connections leaves DIRECT, past the "
      "proxy. Telegram also goes DIRECT, as its rule says; it is no AI program.");
  before = reconnect(st, {leak});
  if (!n.until(is("LOCKED", leaking), "the cut-off for the leak")) return false;
  if (!showConnections(st, before)) return false;
  n.say(
      "The cut-off closed the leaking connection with the others: nothing leaks any more, and "
      "the service lifts the cut-off after " +
      std::to_string(kCoreStabilitySec) + " s.");
  if (!n.until(is("PROTECTED"), "the release after the leak was closed")) return false;

  // Scene: a data-centre exit for AI.
  n.say(std::string("The user moves the group AI to ") + qb::sim::kTokyoNode +
        ", a data-centre node, and the service restarts: it looks at the AI route at most every "
        "30 s, and at once when it starts. It keeps the pin it saved: the status shows the "
        "group on another node and address, which is no fault, since auto-pinning writes "
        "\"strict_ip\": false (a pin made binding by hand with \"strict_ip\": true would "
        "cut off instead).");
  if (!st.stopService()) return false;
  controller.select("AI", qb::sim::kTokyoNode);
  if (!st.startService()) return false;
  const std::string warning = "Резидентский прокси недоступен — ИИ идёт через серверный IP " +
                              tokyoExit + " (" + kHostingISP + ")";
  if (!n.until(
          [&](const Json& s) {
            return s.value("state", "") == "PROTECTED" && s.value("backend_mode", "") == "mihomo" &&
                   s.value("ai_ip", "") == tokyoExit;
          },
          "the data-centre exit in the status")) {
    return false;
  }
  const Json hosted = st.service->status().value_or(Json::object());
  std::cout << "   status \"ai_ip\": " << hosted.value("ai_ip", Json()).dump()
            << ", \"ai_isp\": " << hosted.value("ai_isp", Json()).dump()
            << ", \"ai_residential\": " << hosted.value("ai_residential", Json()).dump()
            << "\n   status \"ai_warning\": " << hosted.value("ai_warning", Json()).dump()
            << "\n   status \"groups\": " << hosted.value("groups", Json()).dump() << "\n";
  if (hosted.value("ai_isp", "") != kHostingISP || hosted.value("ai_residential", true) ||
      hosted.value("ai_warning", "") != warning) {
    return n.failed("the data-centre exit is not classified with its warning");
  }
  const Json kept = st.savedConfig().value("watched_groups", Json());
  std::cout << "   config.json \"watched_groups\": " << kept.dump() << "\n";
  if (kept != saved.value("watched_groups", Json())) return n.failed("the saved pin was not kept");
  // The warning informs; it cuts nothing off.
  if (!n.untilAppShows("⚠️ Серверный IP")) return false;

  n.say("The service is stopped with SIGTERM.");
  if (!st.stopService()) return false;
  std::cout << "   exit status 0\n";
  return true;
}

// ---------------------------------------------------------------------------
// Act 3: the first run on a fresh Mac, from the bundle the build assembled,
// and an update to the release scripts/release built.

bool firstRunAct(Stage&) {
  World mac;
  MihomoWorld core{mac};
  qb::sim::UpdateServer server{mac.simDir() / "update-ca.pem"};
  Narrator n{mac};
  n.watchCore(&core);
  const qb::sim::PublishedRelease next =
      qb::sim::readPublishedRelease(QB_DEMO_RELEASE_DIR, QB_DEMO_RELEASE_VERSION);
  if (!next.error.empty()) return n.failed(next.error);
  if (!server.running() || !qb::sim::installUpdateTools(mac) ||
      !qb::sim::useUpdateServer(mac, server, qb::sim::kCommandOnly)) {
    return n.failed("the update server or the install tools could not be set up");
  }
  // Nothing installed yet. The shipped configuration stops "claude": the
  // fake ps shows this Mac's own processes only.
  std::filesystem::remove(mac.hostPath(qb::sim::kConfigPath));
  mac.confineProcesses();
  const pid_t claude = mac.startStandInApp("Claude");
  if (claude <= 0) return n.failed("the stand-in Claude did not start");

  n.say(
      "A fresh Mac with Clash Verge running and no service. The user opens the app from\n"
      "   " +
      std::string(QB_DEMO_BUNDLE));
  const std::string home = (mac.root() / "Users" / "new").string();
  std::filesystem::create_directories(home + "/Library/Logs");
  HeadlessApp app(qb::menubar::HeadlessOptions{mac.root().string(), home, QB_DEMO_BUNDLE,
                                               std::nullopt, qb::menubar::defaultAppSettings()});
  app.launch();
  n.watchApp(&app);
  if (!n.untilAppShows("⚪️ Служба не запущена")) return false;

  n.say(
      "The user chooses \"⚙️ Установить службу защиты\"; the "
      "administrator's "
      "command "
      "runs:");
  app.act("install");
  std::cout << "   sh -c " << app.admin().lastCommandLine().substr(0, 160) << " ...\n   "
            << (app.admin().lastOutcome().succeeded ? "done" : "failed") << "\n";
  if (!app.admin().lastOutcome().succeeded) return n.failed("the installation failed");
  n.say("launchd starts the installed service; it finds Clash Verge and pins the AI group");
  if (!n.until(
          [](const Json& s) {
            return s.value("state", "") == "PROTECTED" && s.value("backend_mode", "") == "mihomo" &&
                   s.contains("groups") && !s["groups"].empty();
          },
          "protection in mode mihomo", 20s) ||
      !n.untilAppShows("🟢 Защита активна")) {
    return false;
  }

  n.say("The AI group's node dies");
  core.controller().setNodeAlive(qb::sim::kHomeNode, false);
  if (!n.until(is("LOCKED", "Узел '" + qb::sim::kHomeNode + "' в группе 'AI' недоступен"),
               "the cut-off") ||
      !n.untilAppShows("🔴 ИИ-программы заблокированы")) {
    return false;
  }
  if (!World::waitForProcessState(claude, 'T')) return n.failed("Claude was not stopped");
  std::cout << "   Claude (pid " << claude << "): " << stateName(World::processState(claude))
            << "\n";

  n.say("Release " + next.version + " is published; the user checks for updates");
  server.route(qb::sim::Scheme::Https, "/downloads/ZARN-QuellBrand.zip",
               qb::sim::Reply::file(next.archive));
  server.setManifest(qb::sim::Reply::json(qb::sim::manifestBody(
      next.version, server.url(qb::sim::Scheme::Https, "/downloads/ZARN-QuellBrand.zip"))));
  app.act("update");
  const std::string started = "Демон-рубильник (v" + next.version + ") запущен";
  if (!n.until([&](const Json& s) { return qb::sim::hasEvent(s, started); },
               "the start of the new release's service", 30s)) {
    return false;
  }
  // The node is still dead: the new service cuts off again.
  if (!n.until(is("LOCKED", "Узел '" + qb::sim::kHomeNode + "' в группе 'AI' недоступен"),
               "the new service's cut-off")) {
    return false;
  }
  n.watchApp(nullptr);
  mac.stopLaunchdJobs();
  mac.endStandIn(claude);
  return true;
}

// The acts in order, all on one Mac. Each leaves the service stopped.
struct Act {
  const char* title;
  bool (*run)(Stage&);
};
const Act kActs[] = {
    {"A plain VPN", plainVpnAct},
    {"Clash Verge", proxyCoreAct},
    {"The first run and an update", firstRunAct},
};

int runDemo() {
  Stage st;
  std::cout << "QuellBrand on a simulated Mac (root " << st.world.root().string() << ")\n";
  int number = 0;
  for (const Act& act : kActs) {
    st.n.act(++number, act.title);
    if (!act.run(st)) return 1;
  }
  std::cout << "\nEverything happened as told.\n";
  return 0;
}

}  // namespace

int main() {
  // The service trusts only a proxy controller socket that root owns (any
  // user's could be a forgery): run by another user, the demo's own core
  // would be ignored half-way through.
  if (::geteuid() != 0) {
    std::cerr << "quellbrand-demo: run it as root (sudo scripts/demo): the service, like the real "
                 "one, trusts only a proxy controller socket that root owns\n";
    return 1;
  }
  return runDemo();
}

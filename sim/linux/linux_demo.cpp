// quellbrand-linux-demo (scripts/demo --linux): the story of the simulated
// demo told on the real kernel. quellbrandd runs in a network namespace,
// "the Mac", whose tunnel (tun0) and LAN (en0) lead to another one, "the
// internet"; an AI stand-in sends to the AI service without pause, and the
// internet's nftables counters say what arrives. Each act breaks the path
// in a way the service watches for, prints what the status file says, the
// service's table, the stand-in's state and the packet counts, then mends
// it. Exit status 0 when everything happened as told.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/linux/netns_world.h"
#include "sim/mihomo/controller.h"
#include "sim/mihomo/core_model.h"

namespace {

using namespace qb::netns;
using namespace std::chrono_literals;
using Json = nlohmann::json;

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

class Story {
 public:
  explicit Story(WorldOptions options) : world_(options) {}

  bool begin(const std::string& intro) {
    if (!world_.ok()) return failed("the namespace world: " + world_.error());
    aiName_ = world_.uniqueName();
    ai_ = world_.startAIProgram(aiName_);
    if (ai_ <= 0) return failed("the AI stand-in did not start");
    world_.writeConfig(world_.config(aiName_));
    std::cout << intro << "An AI program runs in the Mac: \"" << aiName_ << "\" (process " << ai_
              << "), sending to the AI service " << kAIService << " (UDP and TCP " << kAIPort
              << ") every 2 ms.\n";
    service_.emplace(world_);
    say("The service starts. While it protects, the tunnel guard in its table lets packets to AI "
        "addresses leave through the tunnel (tun0) only.");
    return until(stateIs("PROTECTED"), "protection") && traffic("protected");
  }

  // What the status says before the step, printed under the step it
  // belongs to; then the narration of the next.
  void say(const std::string& text) {
    if (service_) {
      if (const auto s = service_->status()) show(*s);
    }
    std::cout << "\n-- " << text << "\n";
  }
  void act(int n, const std::string& title) {
    std::cout << "\n\n==== " << n << ". " << title << " ====\n";
  }

  // Follows the status file until `accept` holds, printing each change.
  bool until(const std::function<bool(const Json&)>& accept, const std::string& what) {
    const auto seen = service_->waitForStatus(
        [&](const Json& s) {
          show(s);
          return accept(s);
        },
        20s);
    return seen ? true : failed(what + " did not happen within 20 s");
  }

  // Prints the packets of the AI program that arrived in the next 0.7 s,
  // its state and the service's table; false when that is not as `phase`
  // ("protected" or "cut off") says it must be.
  bool traffic(const std::string& phase) {
    if (phase == "cut off") {
      // Packets sent just before the block can still be on their way (the
      // tunnel's carrier, a veth's backlog served late on a loaded
      // machine): the count begins once none has arrived for 300 ms.
      Traffic last = world_.traffic(kAISourcePort);
      for (const auto until = std::chrono::steady_clock::now() + 4s;
           std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(300ms);
        const Traffic now = world_.traffic(kAISourcePort);
        if (now.total() == last.total()) break;
        last = now;
      }
    }
    const Traffic before = world_.traffic(kAISourcePort);
    std::this_thread::sleep_for(700ms);
    const Traffic after = world_.traffic(kAISourcePort);
    const auto arrived = (after.udp - before.udp) + (after.tcpSyn - before.tcpSyn);
    std::cout << "   the internet received " << arrived
              << " packets of the AI program in 0.7 s (total " << after.total() << "); it is "
              << stateName(processState(ai_)) << "; table " << kServiceTable << " "
              << (world_.serviceTableExists() ? "loaded" : "absent") << "\n";
    // The table's rules: during a cut-off the block; while protecting the
    // tunnel guard alone (every drop only off the tunnel, "oifname !=").
    bool onlyGuard = true;
    std::istringstream rules(world_.macRuleset());
    for (std::string line; std::getline(rules, line);) {
      const bool drop = line.find("drop") != std::string::npos;
      if (drop && line.find("oifname !=") == std::string::npos) onlyGuard = false;
      if (drop || line.find("elements") != std::string::npos) std::cout << "     " << line << "\n";
    }
    if (phase == "cut off") {
      if (arrived != 0 || processState(ai_) != 'T' || !world_.serviceTableExists())
        return failed("the cut-off let packets through or did not stop the program");
    } else if (arrived == 0 || processState(ai_) == 'T' || !onlyGuard) {
      return failed(
          "the AI program does not reach the internet through the tunnel while protected");
    }
    return true;
  }

  bool cutOffAndBack(const std::string& breakWhat, const std::function<void()>& breakIt,
                     const std::string& mendWhat, const std::function<void()>& mend) {
    say(breakWhat);
    breakIt();
    if (!until(stateIs("LOCKED"), "the cut-off") || !traffic("cut off")) return false;
    say(mendWhat);
    mend();
    return until(stateIs("PROTECTED"), "the automatic release") && traffic("protected");
  }

  bool stop() {
    say("The service gets SIGTERM while the cut-off is in force: it lifts it and exits.");
    service_->signal(SIGTERM);
    const auto status = service_->waitExit();
    std::cout << "   exit status " << (status ? std::to_string(*status) : "none") << "; table "
              << (world_.serviceTableExists() ? "STILL LOADED" : "deleted")
              << "; the AI program is " << stateName(processState(ai_)) << "\n";
    if (status != 0 || world_.serviceTableExists()) return failed("the exit left the cut-off");
    return true;
  }

  LinuxWorld& world() { return world_; }

  bool failed(const std::string& what) {
    std::cout << "\nDEMO FAILED: " << what << "\n";
    if (world_.ok()) std::cout << world_.describe();
    if (service_) std::cout << service_->describe();
    return false;
  }

 private:
  void show(const Json& s) {
    std::string line = "state " + s.value("state", "?") + "  reason \"" + s.value("reason", "") +
                       "\"  countdown " + std::to_string(s.value("recovery_remaining_sec", 0)) +
                       "  external IP " + s.value("last_probe_ip", "") + "  mode " +
                       s.value("backend_mode", "");
    if (line != lastLine_) std::cout << "   " << (lastLine_ = line) << "\n";
    std::vector<std::string> fresh;
    for (const Json& e : s.value("events", Json::array())) {
      const std::string text = e.get<std::string>();
      if (text == newestEvent_) break;
      fresh.push_back(text);
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) std::cout << "   + " << *it << "\n";
    if (!fresh.empty()) newestEvent_ = fresh.front();
  }

  LinuxWorld world_;
  std::optional<LinuxService> service_;
  std::string aiName_;
  pid_t ai_ = -1;
  std::string lastLine_, newestEvent_;
};

bool plainVpn() {
  Story st{WorldOptions{}};
  st.act(1, "A plain VPN");
  if (!st.begin("The Mac's default route goes through the VPN tunnel tun0; its LAN en0 has a "
                "second,\nweaker default route. The internet sees the tunnel's exit " +
                std::string(kTunnelExitIP) + ", which the configuration pins.\n")) {
    return false;
  }
  LinuxWorld& w = st.world();
  if (!st.cutOffAndBack(
          "`ip route del default`: the tunnel's route is gone and traffic would leave over the "
          "LAN.",
          [&] { w.deleteDefaultRoute(); }, "The tunnel's route is back.",
          [&] { w.restoreTunnelRoute(); })) {
    return false;
  }
  if (!st.cutOffAndBack(
          "The tunnel's interface goes down.", [&] { w.setTunnelUp(false); },
          "The tunnel is up again.", [&] { w.setTunnelUp(true); })) {
    return false;
  }
  st.say("The tunnel now exits somewhere else: the echo services see 198.51.100.99.");
  w.setExitIP("198.51.100.99");
  if (!st.until(stateIs("LOCKED"), "the cut-off for the changed IP") || !st.traffic("cut off")) {
    return false;
  }
  return st.stop();
}

bool proxyCore() {
  Story st{WorldOptions{true}};
  st.act(2, "Clash Verge's proxy core");
  if (!st.begin("The proxy core's controller serves on /tmp/verge-mihomo.sock; the \"AI\" group "
                "routes\nthrough \"" +
                qb::sim::kHomeNode + "\", which the configuration watches.\n")) {
    return false;
  }
  auto* core = st.world().controller();
  return st.cutOffAndBack(
      "The AI group's node stops answering.",
      [&] { core->setNodeAlive(qb::sim::kHomeNode, false); }, "The node answers again.",
      [&] { core->setNodeAlive(qb::sim::kHomeNode, true); });
}

}  // namespace

// The status that tells the test runner the demo could not run here
// (no root, no ip or nft), which is not a failure of the service.
constexpr int kCannotRunHere = 77;

int main() {
  const std::string why = unavailableReason();
  if (!why.empty()) {
    std::cerr << "quellbrand-linux-demo " << why << "\n";
    return kCannotRunHere;
  }
  std::cout << "QuellBrand on Linux: quellbrandd (" << serviceBinary()
            << ") on the real kernel, in network namespaces.\n";
  if (!plainVpn() || !proxyCore()) return 1;
  std::cout << "\n\nThe demo ran as told.\n";
  return 0;
}

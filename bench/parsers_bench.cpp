// The service's readers and writers on in-memory input: the process
// listing that every engagement pass parses, the IPv4 pattern on the texts
// it meets every pass, the status snapshot written after every pass, and
// the configuration read at start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/model/config.h"
#include "daemon/model/status.h"
#include "daemon/platform/ipv4.h"
#include "daemon/platform/macos/processes.h"
#include "sim/world/world.h"

namespace {

// One line of "ps -axo pid=,comm=,args=" as macOS prints it: the
// executable column padded or cut to 16 characters.
std::string listingLine(int pid, const std::string& executable, const std::string& args) {
  char line[512];
  std::snprintf(line, sizeof line, "%5d %-16.16s %s\n", pid, executable.c_str(), args.c_str());
  return line;
}

// A Mac's process listing of `lines` lines: system daemons, helpers, apps
// with long bundle paths, command-line tools, and a few AI programs among
// them (one in about fifty lines).
std::string macListing(int lines) {
  struct Program {
    std::string executable;
    std::string args;
  };
  const std::vector<Program> programs = {
      {"/sbin/launchd", "/sbin/launchd"},
      {"/usr/libexec/logd", "/usr/libexec/logd"},
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
       "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
      {"/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
       "com.apple.WebKit.WebContent.xpc/Contents/MacOS/com.apple.WebKit.WebContent",
       "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
       "com.apple.WebKit.WebContent.xpc/Contents/MacOS/com.apple.WebKit.WebContent"},
      {"/Applications/Safari.app/Contents/MacOS/Safari",
       "/Applications/Safari.app/Contents/MacOS/Safari"},
      {"/usr/sbin/cfprefsd", "/usr/sbin/cfprefsd agent"},
      {"/bin/zsh", "-zsh"},
      {"/usr/local/bin/node", "node /Users/me/project/server.js --port 3000"},
      {"/Applications/Visual Studio Code.app/Contents/Frameworks/Code "
       "Helper.app/Contents/MacOS/Code "
       "Helper",
       "/Applications/Visual Studio Code.app/Contents/Frameworks/Code "
       "Helper.app/Contents/MacOS/Code "
       "Helper --type=utility --utility-sub-type=node.mojom.NodeService"},
      {"/Applications/Clash Verge.app/Contents/MacOS/verge-mihomo",
       "/Applications/Clash Verge.app/Contents/MacOS/verge-mihomo -d /Users/me/.config/clash"},
  };
  const std::vector<Program> aiPrograms = {
      {"/Applications/Claude.app/Contents/MacOS/Claude",
       "/Applications/Claude.app/Contents/MacOS/Claude"},
      {"/usr/local/bin/node", "node /usr/local/bin/codex exec --full-auto"},
  };
  std::string listing;
  for (int i = 0; i < lines; ++i) {
    const int pid = 90 + i * 7;
    const Program& p = i % 50 == 25 ? aiPrograms[static_cast<std::size_t>(i / 50) % 2]
                                    : programs[static_cast<std::size_t>(i) % programs.size()];
    listing += listingLine(pid, p.executable, p.args);
  }
  return listing;
}

void ParseProcessListing(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string listing = macListing(lines);
  const std::vector<std::string> watched = {"claude", "codex", "antigravity"};
  std::size_t found = 0;
  for (auto _ : state) {
    const auto pids = qb::parseTargetPIDs(listing, watched, 4242);
    found = pids.size();
    benchmark::DoNotOptimize(pids.data());
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listing.size()));
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(ParseProcessListing)->Arg(2000);

void FirstIPv4InEchoBody(benchmark::State& state) {
  const std::string body = "203.0.113.7\n";
  for (auto _ : state) benchmark::DoNotOptimize(qb::firstIPv4(body));
}
BENCHMARK(FirstIPv4InEchoBody);

// "ifconfig" of a Mac with many interfaces that carry IPv6 only (AWDL,
// bridges, dozens of utun tunnels) and the one IPv4 address at the very
// end: the pattern reads the whole text. The text is the world's fake
// ifconfig's own, in the macOS format.
std::string longIfconfigOutput() {
  qb::sim::World world;
  qb::sim::NetState net;
  for (int i = 0; i < 40; ++i) {
    qb::sim::NetInterface tunnel;
    tunnel.name = "utun" + std::to_string(i);
    tunnel.kind = qb::sim::LinkKind::PointToPoint;
    tunnel.mtu = 1380;
    tunnel.inet6.push_back(
        {"fe80::4d2f:9a1b:c3e5:" + std::to_string(1000 + i), 64, static_cast<unsigned>(10 + i)});
    net.interfaces.push_back(tunnel);
  }
  net.interfaces.push_back(qb::sim::ethernetInterface("en0", "192.168.1.23"));
  net.defaultRoute = qb::sim::DefaultRoute{"en0", "192.168.1.1"};
  world.setNetwork(net);
  return world.runTool("/sbin/ifconfig", {}).out;
}

void FirstIPv4InLongIfconfigOutput(benchmark::State& state) {
  const std::string text = longIfconfigOutput();
  if (qb::firstIPv4(text) != "192.168.1.23") {
    state.SkipWithError("the ifconfig text does not end with the expected address");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qb::firstIPv4(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(FirstIPv4InLongIfconfigOutput);

// A full snapshot of a cut-off: three groups, ten stopped processes and
// the 15 journal lines, Cyrillic included.
qb::StatusPayload lockedSnapshot() {
  qb::StatusPayload p;
  p.State = "LOCKED";
  p.BackendMode = "mihomo";
  p.Reason = "Узел 'JP-Tokyo 203.0.113.5' в группе 'AI' недоступен";
  p.LockedAt = 1765862400.25;
  p.RecoveryRemainingSec = 9;
  p.LastProbeIP = "198.51.100.7";
  p.AIIP = "198.51.100.7";
  p.AIISP = "Example Residential <Home & Co>";
  p.AIResidential = true;
  auto groups = std::make_shared<qb::GroupStatusMap>();
  (*groups)["AI"] = {"JP-Tokyo 203.0.113.5", "203.0.113.5", "203.0.113.5", false};
  (*groups)["Claude"] = {"US-Home 198.51.100.7", "198.51.100.7", "198.51.100.7", true};
  (*groups)["Прокси"] = {"DIRECT", "", "", false};
  p.Groups = groups;
  p.FrozenPIDs = std::vector<int>{77, 812, 4021, 4022, 4023, 5120, 5121, 6001, 6002, 7310};
  for (int i = 0; i < 15; ++i) {
    p.Events.push_back("[12:00:" + std::to_string(10 + i) +
                       "] Заморожено процессов: " + std::to_string(i + 1));
  }
  p.UpdatedAt = 1765862411.5;
  return p;
}

void SerializeStatus(benchmark::State& state) {
  const qb::StatusPayload p = lockedSnapshot();
  for (auto _ : state) {
    auto bytes = qb::serializeStatus(p, qb::JsonWriter::Layout::Indented);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(SerializeStatus);

constexpr const char* kFullConfig = R"({
  "auto_discover": true,
  "mihomo_socket": "/tmp/verge/verge-mihomo.sock",
  "mihomo_http_fallback": ["http://127.0.0.1:9097", "http://127.0.0.1:9090"],
  "mixed_port": 7897,
  "poll_interval_sec": 0.5,
  "ip_probe_interval_sec": 5,
  "recovery_stability_sec": 12,
  "freeze_processes": true,
  "use_pf": true,
  "pf_anchor": "com.apple/ai-quellbrand",
  "required_mode": "rule",
  "watched_groups": {
    "AI": {"pinned_ip": "203.0.113.5", "pinned_node": "JP-Tokyo 203.0.113.5", "strict_node": false, "strict_ip": true},
    "Claude": {"pinned_ip": "198.51.100.7", "pinned_node": "US-Home 198.51.100.7", "strict_node": true, "strict_ip": true}
  },
  "pinned_external_ip": "198.51.100.7",
  "watched_processes": ["Claude", "codex", "Antigravity", "claude-code"],
  "watched_rules": ["anthropic", "claude", "openai", "chatgpt"],
  "static_block_cidrs": ["160.79.104.0/23", "2607:6bc0::/48"],
  "ip_probe_urls": ["https://api.ipify.org", "https://ifconfig.me/ip"]
})";

void ParseConfig(benchmark::State& state) {
  std::string error;
  if (!qb::parseConfig(kFullConfig, error)) {
    state.SkipWithError(("the configuration does not parse: " + error).c_str());
    return;
  }
  for (auto _ : state) {
    auto cfg = qb::parseConfig(kFullConfig, error);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(ParseConfig);

}  // namespace

BENCHMARK_MAIN();

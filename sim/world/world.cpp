#include "sim/world/world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <type_traits>

#include "sim/net/routing_message.h"

namespace qb::sim {
namespace {

namespace fs = std::filesystem;

// Single quotes for /bin/sh, any character allowed inside.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // The shell knows no escape inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Replaces `file` atomically (a reader sees the old or the new text).
bool writeText(const fs::path& file, std::string_view text, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The temporary file lies beside the target, because a rename is atomic only within one file
  // system.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened leaves the stream failed too, so this one test covers the
    // directory, the open and the write. The target is still untouched here.
    if (!out.flush()) {
      std::cerr << "World: cannot write " << tmp.string() << "\n";
      return false;
    }
  }
  // The mode is set before the rename, so the file never appears under its final name with other
  // permissions. If setting it fails, the rename is skipped and the old text stays.
  fs::permissions(tmp, mode, ec);
  if (!ec) fs::rename(tmp, file, ec);
  if (ec) {
    std::cerr << "World: cannot put " << file.string() << " in place: " << ec.message() << "\n";
    return false;
  }
  return true;
}

// A file that does not exist reads as no lines, which is how a log without entries looks.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A loopback port held bound but never listening: connecting to it is
// refused, and no other socket can take it while we hold it.
int bindClosedPort(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then tells which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// ------------------------------------------------------ routing messages

// The netmask of an IPv4 prefix length, and the address itself, as numbers
// in host order.
uint32_t prefixMask(int length) {
  // The two ends are handled apart because shifting a 32-bit value by 32 is undefined. For length
  // 24, 1 << 8 is 256, less 1 is 255, and its complement is 255.255.255.0.
  if (length <= 0) return 0;
  if (length >= 32) return 0xffffffffu;
  return ~((1u << (32 - length)) - 1);
}

uint32_t hostOrder(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string dottedQuad(uint32_t hostValue) {
  in_addr a{};
  a.s_addr = htonl(hostValue);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Interface index as macOS numbers them: position in the listing, from 1.
uint16_t indexOf(const NetState& state, std::string_view name) {
  for (size_t i = 0; i < state.interfaces.size(); ++i) {
    if (state.interfaces[i].name == name) return static_cast<uint16_t>(i + 1);
  }
  // 0 stands for a name that is not in the listing, since real indexes begin at 1.
  return 0;
}

// With present false the up and running flags are left out whatever the interface last had: this
// is how a removed interface is announced.
std::string interfaceInfo(const NetInterface& i, uint16_t index, bool present = true) {
  RoutingMessage m;
  m.type = rtmsg::kIfInfo;
  m.index = index;
  if (present && i.up) m.flags |= kInterfaceUp;
  if (present && i.running) m.flags |= kInterfaceRunning;
  switch (i.kind) {
    case LinkKind::Loopback:
      m.flags |= kInterfaceLoopback | kInterfaceMulticast;
      break;
    case LinkKind::Broadcast:
      m.flags |= kInterfaceBroadcast | kInterfaceMulticast;
      break;
    case LinkKind::PointToPoint:
      m.flags |= kInterfacePointToPoint | kInterfaceMulticast;
      break;
  }
  m.mtu = static_cast<uint32_t>(i.mtu);
  return encode(m);
}

std::string addressMessage(uint8_t type, uint16_t index, const Inet4Address& a) {
  RoutingMessage m;
  m.type = type;
  m.index = index;
  const uint32_t mask = prefixMask(a.prefixLength);
  m.addrs = kAddrNetmask | kAddrInterfaceAddress | kAddrBroadcast;
  m.addresses = socketAddress4(dottedQuad(mask)) + socketAddress4(a.address) +
                socketAddress4(!a.peer.empty() ? a.peer : dottedQuad(hostOrder(a.address) | ~mask));
  return encode(m);
}

// For IPv6 the message carries just the address with its scope; the prefix length is not sent.
std::string addressMessage(uint8_t type, uint16_t index, const Inet6Address& a) {
  RoutingMessage m;
  m.type = type;
  m.index = index;
  m.addrs = kAddrInterfaceAddress;
  m.addresses = socketAddress6(a.address, a.scopeId);
  return encode(m);
}

std::string routeMessage(uint8_t type, const DefaultRoute& r, uint16_t index) {
  RoutingMessage m;
  m.type = type;
  m.index = index;
  m.flags = kRouteUp | kRouteStatic;
  m.addrs = kAddrDestination | kAddrNetmask;
  m.addresses = socketAddress4("0.0.0.0");
  // Flag, address bit and address are added together or not at all, so that the bits in addrs
  // still match the addresses that follow.
  if (!r.gateway.empty()) {
    m.flags |= kRouteGateway;
    m.addrs |= kAddrGateway;
    m.addresses += socketAddress4(r.gateway);
  }
  m.addresses += socketAddress4("0.0.0.0");
  return encode(m);
}

// Compares more than the address text: the same address with a new prefix length, peer or scope
// counts as another one, and is announced as deleted and then added.
template <typename Address>
bool sameAddress(const Address& a, const Address& b) {
  if constexpr (std::is_same_v<Address, Inet4Address>) {
    return a.address == b.address && a.prefixLength == b.prefixLength && a.peer == b.peer;
  } else {
    return a.address == b.address && a.prefixLength == b.prefixLength && a.scopeId == b.scopeId;
  }
}

// The addresses of `from` missing in `to`, announced as `type`.
template <typename Address>
void addressChanges(uint8_t type, uint16_t index, const std::vector<Address>& from,
                    const std::vector<Address>& to, std::vector<std::string>& out) {
  for (const Address& a : from) {
    const bool kept =
        std::any_of(to.begin(), to.end(), [&](const Address& b) { return sameAddress(a, b); });
    if (!kept) out.push_back(addressMessage(type, index, a));
  }
}

// What macOS's kernel tells its routing sockets about the change from
// `before` to `after`: an interface's flags (RTM_IFINFO), its addresses
// (RTM_NEWADDR, RTM_DELADDR), the default route (RTM_ADD, RTM_DELETE,
// RTM_CHANGE).
std::vector<std::string> routingMessages(const NetState& before, const NetState& after) {
  // Removed interfaces come first, then the remaining and new ones, then the default route.
  std::vector<std::string> out;
  for (const NetInterface& was : before.interfaces) {
    if (after.find(was.name) != nullptr) continue;
    // A removed interface has a number only in the old listing, so its index comes from there.
    const uint16_t index = indexOf(before, was.name);
    addressChanges(rtmsg::kDelAddr, index, was.inet, {}, out);
    addressChanges(rtmsg::kDelAddr, index, was.inet6, {}, out);
    out.push_back(interfaceInfo(was, index, /*present=*/false));
  }
  for (const NetInterface& now : after.interfaces) {
    // Interfaces that are still there go by the new listing, even for addresses they lost: when
    // en0 disappears from lo0, en0, en1, the index of en1 is 2 instead of 3.
    const uint16_t index = indexOf(after, now.name);
    const NetInterface* was = before.find(now.name);
    // One message covers any number of changed properties. Addresses are left out of this test, as
    // they have messages of their own below.
    if (was == nullptr || was->up != now.up || was->running != now.running ||
        was->kind != now.kind || was->mtu != now.mtu || was->options != now.options ||
        was->ether != now.ether) {
      out.push_back(interfaceInfo(now, index));
    }
    static const NetInterface kNone;
    // A new interface is compared with an empty one, so that each of its addresses is announced as
    // added.
    const NetInterface& old = was != nullptr ? *was : kNone;
    // Deletions go out before additions, so an address that only changed its prefix length ends up
    // present for a reader that follows the messages in order.
    addressChanges(rtmsg::kDelAddr, index, old.inet, now.inet, out);
    addressChanges(rtmsg::kDelAddr, index, old.inet6, now.inet6, out);
    addressChanges(rtmsg::kNewAddr, index, now.inet, old.inet, out);
    addressChanges(rtmsg::kNewAddr, index, now.inet6, old.inet6, out);
  }
  const auto& from = before.defaultRoute;
  const auto& to = after.defaultRoute;
  // The deleted route takes its index from the old listing, since its interface may have gone in
  // the same change; added and changed routes use the new one. An identical route sends nothing.
  if (from && !to) {
    out.push_back(routeMessage(rtmsg::kDelete, *from, indexOf(before, from->interface)));
  } else if (!from && to) {
    out.push_back(routeMessage(rtmsg::kAdd, *to, indexOf(after, to->interface)));
  } else if (from && to && (from->interface != to->interface || from->gateway != to->gateway)) {
    out.push_back(routeMessage(rtmsg::kChange, *to, indexOf(after, to->interface)));
  }
  return out;
}

// Sends each message as one datagram to the service's routing socket, if
// one is bound; never waits for a service that does not read (a full
// queue drops the message, as the kernel does).
void sendRoutingMessages(const fs::path& socketPath, const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The strict limit leaves room for the final zero byte, which the zeroed addr supplies: with a
  // sun_path of 108 bytes a path of 107 still fits.
  if (path.size() >= sizeof addr.sun_path) return;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  for (const std::string& m : messages) {
    ::sendto(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
}

}  // namespace

// The order matters: the directories come before the tools, and the closed port and the echo
// services before settings() and defaultConfig(), which build their URLs from them.
World::World() {
  std::string pattern = "/tmp/qb-world-XXXXXX";
  // mkdtemp replaces the X's in pattern itself, so afterwards it holds the real path. Without a
  // root nothing else here can work, hence the abort.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "World: cannot make a root under /tmp\n";
    std::abort();
  }
  root_ = pattern;
  std::error_code ec;
  for (std::string_view dir : {".sim", "sbin", "bin", "usr/bin", "usr/sbin", "tmp", "var/run",
                               "var/log", "Library/Application Support/ai-quellbrand"}) {
    fs::create_directories(root_ / dir, ec);
  }
  installFakeTool("/sbin/route", "route");
  installFakeTool("/sbin/ifconfig", "ifconfig");
  installFakeTool("/sbin/pfctl", "pfctl");
  installFakeTool("/bin/ps", "ps");
  installFakeTool("/usr/sbin/lsof", "lsof");
  // The main ruleset macOS loads at startup: the anchors under "com.apple"
  // (the service's among them) are evaluated through it.
  fs::create_directories(root_ / "etc", ec);
  std::ofstream(root_ / "etc/pf.conf")
      << "#\n# Default PF configuration file.\n#\n"
         "scrub-anchor \"com.apple/*\"\nnat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\n"
         "dummynet-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n"
         "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";

  closedSocket_ = bindClosedPort(closedPort_);
  // settings() names exactly these two as the echo URLs, by index 0 and 1.
  for (int i = 0; i < 2; ++i) {
    echoes_.push_back(std::make_unique<EchoService>(std::string(kDefaultExternalIP)));
  }
  {
    std::lock_guard lock(mu_);
    net_ = typicalMac();
    // Given net_ as its own old state, saveNetwork finds no difference and only writes the file.
    saveNetwork(net_);  // nothing listens yet
  }
  // This also stores the defaults in settings_, so from here on settings() returns what was last
  // written instead of building them anew.
  writeSettings(settings());
  writeConfig(defaultConfig());
}

World::~World() {
  // Stand-ins first, whatever a test left them in: a stopped one is
  // continued, then every one is killed and reaped.
  for (pid_t pid : standIns()) endStandIn(pid);
  // Done while the tools and echo services still exist, because a service that shuts down in order
  // may still use them.
  stopLaunchdJobs();
  // Echo services next: their threads may still answer the service.
  echoes_.clear();
  if (closedSocket_ >= 0) ::close(closedSocket_);
  // Setting the variable is enough, even to an empty value. Processes and sockets are gone by now;
  // only the directory is kept for inspection.
  if (std::getenv("QB_KEEP_WORLD") != nullptr) {
    std::cerr << "World kept at " << root_.string() << "\n";
    return;
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void World::stopLaunchdJobs() {
  std::error_code ec;
  // If the launchd directory does not exist, the error code form gives an empty range instead of
  // throwing, and there is nothing to stop.
  for (const auto& entry : fs::directory_iterator(simDir() / "launchd", ec)) {
    if (entry.path().extension() != ".pid") continue;
    std::ifstream in(entry.path());
    pid_t keeper = 0;
    // kill() takes 0 and negative numbers as process groups, and 1 is the init process, so a
    // damaged pid file must not get past this line.
    if (!(in >> keeper) || keeper <= 1) continue;
    // The keeper stops its job with SIGTERM, which makes the service's
    // orderly release, and ends; one that hangs is killed.
    if (::kill(keeper, SIGTERM) != 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 sends nothing and merely tells whether the pid still exists.
    while (::kill(keeper, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(keeper, SIGKILL);
  }
}

std::string World::serviceBinary() {
  return QB_SIM_SERVICE_BINARY;
}

std::string World::faketoolBinary() {
  return QB_SIM_FAKETOOL_BINARY;
}

fs::path World::hostPath(std::string_view systemPath) const {
  // Joined as text on purpose: the / operator of paths drops the left side when the right one is
  // absolute, and "/sbin/route" would then mean the real machine's tool. systemPath has to begin
  // with a slash.
  return fs::path(root_.string() + std::string(systemPath));
}

bool World::installFakeTool(std::string_view systemPath, std::string_view tool) {
  // exec replaces the shell, so the caller sees the fake tool's own pid and exit status, and "$@"
  // hands the arguments on unsplit. The tool name goes in unquoted and must be a plain word.
  const std::string script = "#!/bin/sh\nexec " + shellQuote(faketoolBinary()) + " " +
                             std::string(tool) + " --world " + shellQuote(simDir().string()) +
                             " \"$@\"\n";
  return installTool(systemPath, script);
}

bool World::setConsoleUser(uid_t uid) {
  const fs::path console = hostPath("/dev/console");
  if (!writeText(console, "", fs::perms::owner_read | fs::perms::owner_write)) return false;
  // A group of -1 leaves the group as it is. Giving the file to another user takes privileges that
  // an ordinary test run lacks, and then the result is false.
  if (::chown(console.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
    std::cerr << "World: cannot give " << console.string() << " to uid " << uid << "\n";
    return false;
  }
  return true;
}

bool World::openToAllUsers() {
  std::error_code ec;
  // mkdtemp makes the root accessible to its owner alone; 0755 lets other users pass through it
  // and read.
  fs::permissions(root_, static_cast<fs::perms>(0755), ec);
  if (ec) std::cerr << "World: cannot open " << root_.string() << ": " << ec.message() << "\n";
  return !ec;
}

bool World::installTool(std::string_view systemPath, std::string_view script) {
  return writeText(hostPath(systemPath), script,
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
}

// ------------------------------------------------------------- network

NetState World::network() const {
  // Returns a copy, so the caller can look at it without the lock while the world changes on.
  std::lock_guard lock(mu_);
  return net_;
}

// Called with mu_ held, after net_ was edited. before is the copy taken ahead of the edit, and the
// routing messages are derived from the two.
void World::saveNetwork(const NetState& before) {
  if (!writeNetState(simDir() / "net.json", net_)) {
    std::cerr << "World: cannot write " << (simDir() / "net.json").string() << "\n";
  }
  // After the file: a pass that a message starts must see the new state.
  sendRoutingMessages(simDir() / kRoutingSocketName, routingMessages(before, net_));
}

void World::setNetwork(NetState state) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  net_ = std::move(state);
  saveNetwork(before);
}

void World::setDefaultRoute(const std::string& iface, const std::string& gateway) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  std::string via = gateway;
  if (via.empty()) {
    if (const NetInterface* i = net_.find(iface); i != nullptr && !i->inet.empty()) {
      const Inet4Address& a = i->inet.front();
      if (!a.peer.empty()) {
        via = a.peer;
      } else if (const auto dot = a.address.rfind('.'); dot != std::string::npos) {
        via = a.address.substr(0, dot) + ".1";
      }
    }
  }
  net_.defaultRoute = DefaultRoute{iface, via};
  saveNetwork(before);
}

void World::removeDefaultRoute() {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  net_.defaultRoute.reset();
  saveNetwork(before);
}

bool World::setInterfaceUp(const std::string& name, bool up) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  NetInterface* i = net_.find(name);
  // An unknown name returns before the save, so neither the file nor the routing socket sees
  // anything.
  if (i == nullptr) return false;
  // Both flags move together here; setInterfaceRunning changes running alone, for an interface
  // that stays up while its link is lost.
  i->up = up;
  i->running = up;
  saveNetwork(before);
  return true;
}

bool World::setInterfaceRunning(const std::string& name, bool running) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  NetInterface* i = net_.find(name);
  if (i == nullptr) return false;
  i->running = running;
  saveNetwork(before);
  return true;
}

void World::addInterface(NetInterface iface) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  // An interface of the same name is replaced where it stands, which keeps its position and with
  // it its index. A new one goes to the end and leaves the others' indexes alone.
  if (NetInterface* existing = net_.find(iface.name); existing != nullptr) {
    *existing = std::move(iface);
  } else {
    net_.interfaces.push_back(std::move(iface));
  }
  saveNetwork(before);
}

bool World::removeInterface(const std::string& name) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  const auto it = std::find_if(net_.interfaces.begin(), net_.interfaces.end(),
                               [&](const NetInterface& i) { return i.name == name; });
  if (it == net_.interfaces.end()) return false;
  // Later interfaces move up by one index. A default route through the removed interface stays in
  // net_ until removeDefaultRoute or setDefaultRoute changes it.
  net_.interfaces.erase(it);
  saveNetwork(before);
  return true;
}

bool World::addAddress(const std::string& name, Inet4Address address) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  NetInterface* i = net_.find(name);
  if (i == nullptr) return false;
  // Appended last, so the gateway that setDefaultRoute derives from the first address changes only
  // if there was none before.
  i->inet.push_back(std::move(address));
  saveNetwork(before);
  return true;
}

bool World::removeAddress(const std::string& name, const std::string& address) {
  std::lock_guard lock(mu_);
  const NetState before = net_;
  NetInterface* i = net_.find(name);
  if (i == nullptr) return false;
  const auto removed =
      std::erase_if(i->inet, [&](const Inet4Address& a) { return a.address == address; });
  if (removed == 0) return false;
  saveNetwork(before);
  return true;
}

// -------------------------------------------------------- fake internet

EchoService& World::echo(std::size_t index) {
  // at() throws for an index out of range; the constructor makes services 0 and 1.
  return *echoes_.at(index);
}

void World::setExternalIP(const std::string& address) {
  for (const auto& e : echoes_) e->setAddress(address);
}

std::string World::closedUrl() const {
  // closedSocket_ holds this port for as long as the world lives, so a request to it is refused at
  // once and cannot reach some other program.
  return "http://127.0.0.1:" + std::to_string(closedPort_);
}

// ---------------------------------------------------------------- files

nlohmann::json World::defaultConfig() const {
  // Without a fallback the service would look for a controller on the
  // machine's real 127.0.0.1:9097 and :9090.
  return nlohmann::json{{"mihomo_http_fallback", nlohmann::json::array({closedUrl()})}};
}

bool World::writeConfig(const nlohmann::json& config, std::string_view systemPath) {
  return writeConfigText(config.dump(2), systemPath);
}

bool World::writeConfigText(std::string_view text, std::string_view systemPath) {
  // A refused configuration leaves the previous file in place.
  if (!configIsSafe(text)) return false;
  return writeText(hostPath(systemPath), text,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read);
}

nlohmann::json World::settings() const {
  std::lock_guard lock(mu_);
  // Once settings have been written, they are returned as they were. The defaults below send the
  // echo requests to the local services and the other URLs to the closed port, so nothing leaves
  // the machine.
  if (!settings_.is_null()) return settings_;
  const std::string closed = closedUrl();
  return nlohmann::json{
      {"ip_echo_urls", nlohmann::json::array({echoes_.at(0)->url(), echoes_.at(1)->url()})},
      {"trace_url", closed + "/cdn-cgi/trace"},
      {"ipinfo_url", closed + "/json/"},
      {"manifest_url", closed + "/help/quellbrand/version.json"},
      {"maker_site", closed + "/"},
  };
}

bool World::writeSettings(const nlohmann::json& settings) {
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }
  return writeText(settingsFile(), settings.dump(2),
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read);
}

// ------------------------------------------------------------ tool calls

ToolRun World::runTool(std::string_view systemPath, const std::vector<std::string>& args) const {
  // No input at all means /dev/null as standard input; an empty input string means a socket that
  // is closed at once. The tool reads end of file in both cases.
  return runToolWithInput(systemPath, args, std::nullopt);
}

ToolRun World::runTool(std::string_view systemPath, const std::vector<std::string>& args,
                       const std::string& input) const {
  return runToolWithInput(systemPath, args, input);
}

// Forks and execs the tool, then moves input, output and error through one poll loop until both
// outputs are closed, and only then collects the exit status.
ToolRun World::runToolWithInput(std::string_view systemPath, const std::vector<std::string>& args,
                                const std::optional<std::string>& input) const {
  ToolRun run;
  const std::string program = hostPath(systemPath).string();
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // Pointers are taken only after argvText is complete, since a growing vector moves its strings.
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Standard input is a socket: a tool that ends without reading it makes
  // our writes fail instead of raising SIGPIPE in the test.
  int inPair[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(errPipe, O_CLOEXEC) != 0 ||
      (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0)) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
    // tool while the rest is closed.
    const int in = inPair[1] >= 0 ? inPair[1] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close_range(3, ~0U, 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has to let go of the child's ends: a write end left open here would keep the output
  // pipes from ever reporting end of file.
  if (inPair[1] >= 0) ::close(inPair[1]);
  if (pid < 0) {
    for (int fd : {outPipe[0], errPipe[0], inPair[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return run;
  }
  // Every pipe at once, so a tool that fills one never blocks on it.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPair[0], POLLOUT, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  std::size_t written = 0;
  // With nothing to send, the close itself is the message: the tool reads end of file.
  if (inPair[0] >= 0 && input->empty()) {
    ::close(inPair[0]);
    // poll ignores negative descriptors, so -1 marks a channel as finished without rearranging the
    // array.
    fds[2].fd = -1;
  }
  // Only the two outputs keep the loop going; input the tool has not read by then is given up.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up alone has to reach the read that
      // returns 0 and closes the channel.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // MSG_DONTWAIT keeps a tool that does not read its input from holding up the loop, which
      // must go on emptying its outputs. written marks where the next piece starts after a partial
      // send.
      const ssize_t n = ::send(fds[2].fd, input->data() + written, input->size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EAGAIN and EINTR mean try again later; another error, such as a tool that closed its
      // input, ends the sending just as the last byte does.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) {
        ::close(fds[2].fd);  // end of input
        fds[2].fd = -1;
      }
    }
  }
  // Closes what the loop left open: unfinished input, or the outputs after a failed poll.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that could not be executed shows as 127 from the child's _exit, one ended by SIGTERM
  // (15) as 128 + 15 = 143.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::vector<std::string> World::toolCalls() const {
  return readLines(simDir() / "calls.log");
}

std::vector<std::string> World::unexpectedToolCalls() const {
  return readLines(simDir() / "unexpected.log");
}

// The list behind pfCalls() has a file of its own and is not cleared here. Logs that do not exist
// are no error.
void World::clearToolCalls() {
  std::error_code ec;
  fs::remove(simDir() / "calls.log", ec);
  fs::remove(simDir() / "unexpected.log", ec);
}

std::string World::describe() const {
  std::ostringstream out;
  // Qualified because the plain name would find this member function instead of the free one for a
  // NetState.
  out << "world " << root_.string() << "\n" << qb::sim::describe(network());
  for (const auto& e : echoes_) out << e->describe();
  const auto calls = toolCalls();
  out << "tool calls: " << calls.size();
  if (!calls.empty()) out << ", last: " << calls.back();
  out << "\n";
  for (const std::string& call : unexpectedToolCalls())
    out << "UNEXPECTED tool call: " << call << "\n";

  const nlohmann::json pf = pfState();
  out << "pf " << (pf.value("enabled", false) ? "enabled" : "disabled") << ", references "
      << pf.value("references", nlohmann::json::array()).dump() << ", pfctl runs "
      << pfCalls().size() << "\n";
  const nlohmann::json anchors = pf.value("anchors", nlohmann::json::object());
  for (const auto& [anchor, held] : anchors.items()) {
    out << "anchor " << anchor << ":\n" << held.value("rules", "");
  }
  for (pid_t pid : standIns()) {
    const char state = processState(pid);
    out << "stand-in " << pid << " state " << (state == '\0' ? '-' : state) << "\n";
  }
  return out.str();
}

// --------------------------------------------------------- packet filter

nlohmann::json World::pfState() const {
  std::ifstream in(simDir() / "pfctl.json");
  // Before the first record, and for text that is not a JSON object, the state is an empty object:
  // callers use value() with defaults, which throws on other types.
  if (!in) return nlohmann::json::object();
  nlohmann::json state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return state.is_object() ? state : nlohmann::json::object();
}

std::vector<PfCall> World::pfCalls() const {
  std::vector<PfCall> calls;
  for (const std::string& line : readLines(simDir() / "pfctl-calls.jsonl")) {
    const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line that is not a JSON object, for example one still being written, is skipped without
    // losing the others.
    if (!entry.is_object()) continue;
    PfCall call;
    for (const auto& a : entry.value("args", nlohmann::json::array())) {
      if (a.is_string()) call.args.push_back(a.get<std::string>());
    }
    if (const auto in = entry.find("stdin"); in != entry.end() && in->is_string()) {
      call.input = in->get<std::string>();
    }
    // -1 marks an entry that recorded no exit status.
    call.exitStatus = entry.value("exit_status", -1);
    call.err = entry.value("stderr", "");
    calls.push_back(std::move(call));
  }
  return calls;
}

bool World::pfDrops(const OutgoingPacket& packet) const {
  // The free function decides; unqualified, the name would lead back to this member.
  return sim::pfDrops(pfState(), packet);
}

std::string World::pfAnchorRules(std::string_view anchor) const {
  const nlohmann::json state = pfState();
  const auto anchors = state.value("anchors", nlohmann::json::object());
  const auto it = anchors.find(std::string(anchor));
  // An anchor that does not exist and one without rules both give "".
  return it == anchors.end() ? "" : it->value("rules", "");
}

std::vector<std::string> World::pfAnchorTable(std::string_view anchor,
                                              std::string_view table) const {
  const nlohmann::json state = pfState();
  const auto anchors = state.value("anchors", nlohmann::json::object());
  const auto it = anchors.find(std::string(anchor));
  if (it == anchors.end()) return {};
  const auto tables = it->value("tables", nlohmann::json::object());
  const auto t = tables.find(std::string(table));
  // A missing anchor, a missing table and an empty table look the same to the caller: no
  // addresses.
  if (t == tables.end() || !t->is_array()) return {};
  return t->get<std::vector<std::string>>();
}

bool World::pfEnabled() const {
  return pfState().value("enabled", false);
}

bool World::pfMainEvaluatesComApple() const {
  // True until the state file says otherwise, in keeping with the etc/pf.conf from the
  // constructor, which holds the com.apple anchor.
  return pfState().value("main_has_com_apple_anchor", true);
}

std::vector<std::string> World::pfReferences() const {
  return pfState().value("references", std::vector<std::string>{});
}

std::vector<std::string> World::pfIssuedTokens() const {
  return pfState().value("issued_tokens", std::vector<std::string>{});
}

bool World::setPfAltqNotice(PfAltqNotice mode) {
  // The fake pfctl's lock: a tool run never sees half of this change.
  const int lock = ::open((simDir() / "pfctl.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  // Read under the lock and written back whole: just one key changes, and a pfctl run that takes
  // the same lock cannot have its changes overwritten. Closing the descriptor releases the lock.
  nlohmann::json state = pfState();
  state["altq_on_enable"] = mode == PfAltqNotice::Always  ? "always"
                            : mode == PfAltqNotice::Never ? "never"
                                                          : "alternate";
  const bool written = writeText(simDir() / "pfctl.json", state.dump(2),
                                 fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
  ::close(lock);
  return written;
}

// ------------------------------------------------------------- stand-ins

namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

// Draws five characters out of 36, about 60 million combinations, and draws again if this world
// has already given the name out. Names are stored as made but looked up in lower case by
// isUniqueName, so the alphabet and the stem have to stay lower case.
std::string World::uniqueName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::lock_guard lock(mu_);
  for (;;) {
    std::string name(kStandInStem);
    for (int i = 0; i < 5; ++i) name += kAlphabet[pick(random)];
    if (uniqueNames_.insert(name).second) return name;
  }
}

bool World::isUniqueName(std::string_view name) const {
  std::lock_guard lock(mu_);
  return uniqueNames_.count(lowerCase(name)) > 0;
}

// Creates an empty marker file whose existence is what counts: with it, configIsSafe lets a
// configuration watch any process name.
bool World::confineProcesses() {
  return writeText(simDir() / kConfinedProcessesFile, "",
                   fs::perms::owner_read | fs::perms::owner_write);
}

bool World::processesConfined() const {
  std::error_code ec;
  return fs::exists(simDir() / kConfinedProcessesFile, ec);
}

// Keeps a test from making the service stop real processes of this machine. With freezing on, each
// watched name must come from uniqueName(), unless processes are confined: freezing with "bash" on
// the list is refused, while the same list without freezing passes.
bool World::configIsSafe(std::string_view text) const {
  const auto config = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that is no JSON object is no configuration the service runs with.
  if (!config.is_object()) return true;
  // The service matches keys without regard to letter case: so does this.
  bool freezing = false;
  std::vector<std::string> watched;
  for (const auto& [key, value] : config.items()) {
    const std::string k = lowerCase(key);
    // Two spellings of a key may both occur in one object, so a single true is enough here, and
    // the lists below are added together.
    if (k == "freeze_processes" && value.is_boolean() && value.get<bool>()) freezing = true;
    if (k == "watched_processes" && value.is_array()) {
      for (const auto& entry : value)
        watched.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
    }
  }
  if (!freezing || processesConfined()) return true;
  for (const std::string& entry : watched) {
    if (!isUniqueName(entry)) {
      std::cerr << "World: refusing a configuration that would stop processes named \"" << entry
                << "\" on this machine; watch names from World::uniqueName() only\n";
      return false;
    }
  }
  return true;
}

bool World::placeStandInProgram(const fs::path& program) {
  std::error_code ec;
  if (fs::exists(program, ec)) return true;
  fs::create_directories(program.parent_path(), ec);
  // A hard link keeps the disk use of a hundred stand-ins at one program;
  // the path the process runs from stays the stand-in's own.
  fs::create_hard_link(faketoolBinary(), program, ec);
  if (ec) {
    ec.clear();
    // A hard link cannot cross file systems, so a copy is the fallback. Only the copy gets its
    // mode set; a link shares the mode of the original, which must not change.
    fs::copy_file(faketoolBinary(), program, ec);
    if (!ec) {
      fs::permissions(program,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
    }
  }
  if (ec) {
    std::cerr << "World: cannot place a stand-in at " << program.string() << ": " << ec.message()
              << "\n";
    return false;
  }
  return true;
}

pid_t World::startStandIn(std::string_view systemPath, const std::vector<std::string>& args,
                          const std::optional<std::string>& argv0) {
  const fs::path program = hostPath(systemPath);
  if (!placeStandInProgram(program)) return -1;
  // argv0 makes a process show another name in its command line than the path it runs from.
  std::vector<std::string> argvText{argv0.value_or(program.string())};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string standInMode = "QB_STAND_IN=1";
  // What tells the stand-ins of this world from all others (see
  // confineProcesses).
  std::string worldMark = std::string(kWorldMark) + root_.string();
  char* envp[] = {standInMode.data(), worldMark.data(), nullptr};
  const std::string programText = program.string();

  // The exec closes the write end: end of file on the read end means the
  // program runs with its own command line; a byte means it failed.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies without its teardown must not leave stand-ins
    // behind, least of all stopped ones.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come; the changed
    // parent pid gives this away.
    if (::getppid() != parent) ::_exit(0);
    // The write end of the ready pipe moves to 3 so that everything from 4 up can be closed in one
    // go. dup2 drops the close-on-exec flag, so it is set again below; otherwise the pipe would
    // stay open in the running program and the parent would wait for it.
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::dup2(ready[1], 3);
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(programText.c_str(), argv.data(), envp);
    // Reached only when execve has returned, which it does only on failure.
    const char failed = 1;
    [[maybe_unused]] const ssize_t n = ::write(3, &failed, 1);
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return -1;
  }
  char failed = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &failed, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // 0 is end of file, the sign of a successful exec. Anything else means the child is ending, so
  // it is reaped here and never enters standIns_.
  if (n != 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::cerr << "World: cannot start the stand-in " << programText << "\n";
    return -1;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the wait below, because endStandIn acts only on pids in this list and is
    // needed if the process does not settle.
    standIns_.push_back(pid);
  }
  // Asleep in its wait for signals: from here on its state is the test's.
  if (!waitForProcessState(pid, 'S')) {
    std::cerr << "World: the stand-in " << programText << " does not settle\n";
    endStandIn(pid);
    return -1;
  }
  return pid;
}

pid_t World::startStandInApp(std::string_view name, const std::vector<std::string>& args) {
  const std::string app(name);
  // The name serves as both bundle and program: "Foo" runs from
  // /Applications/Foo.app/Contents/MacOS/Foo under the root.
  return startStandIn("/Applications/" + app + ".app/Contents/MacOS/" + app, args);
}

bool World::endStandIn(pid_t pid) {
  {
    std::lock_guard lock(mu_);
    const auto it = std::find(standIns_.begin(), standIns_.end(), pid);
    if (it == standIns_.end()) return false;
    // Taken off the list before it is killed, so a second call for this pid returns false and
    // cannot hit a process that has since received the same number.
    standIns_.erase(it);
  }
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the process is really gone, so that no zombie is left to show up in a process
  // listing.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::vector<pid_t> World::standIns() const {
  std::lock_guard lock(mu_);
  // A copy, which lets the destructor walk through it while endStandIn removes entries from the
  // original.
  return standIns_;
}

char World::processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return '\0';
  // "PID (name) S ...": the name may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
  return stat[close + 2];
}

// Checks at least once, even with a wait of zero. As processState returns '\0' for a pid that does
// not exist, passing that waits for a process to vanish; one that has ended but is not reaped
// still has a state.
bool World::waitForProcessState(pid_t pid, char state, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (processState(pid) == state) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qb::sim

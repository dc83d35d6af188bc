#include "sim/linux/netns_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "sim/mihomo/controller.h"
#include "sim/mihomo/core_model.h"
#include "sim/mihomo/internet.h"
#include "sim/mihomo/mixed_proxy.h"
#include "sim/world/echo_service.h"

namespace qb::netns {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Nothing listens there in the Mac: connections are refused at once.
constexpr std::string_view kRefusedUrl = "http://127.0.0.1:9";

// The counters of the internet's input hook, one pair per stand-in.
std::string counterRuleset() {
  // The counters are declared ahead of the chain whose rules name them. The chain accepts
  // everything, so it counts without changing what arrives.
  std::string rules = "table inet qbcount {\n";
  for (const int port : {kAISourcePort, kOtherSourcePort, kGuestSourcePort}) {
    const std::string p = std::to_string(port);
    rules += "  counter udp_" + p + " { }\n  counter syn_" + p + " { }\n";
  }
  rules += "  chain input {\n    type filter hook input priority -300; policy accept;\n";
  for (const int port : {kAISourcePort, kOtherSourcePort, kGuestSourcePort}) {
    const std::string p = std::to_string(port);
    rules += "    ip daddr " + std::string(kAIService) + " udp sport " + p + " counter name udp_" +
             p + "\n";
    // SYN without ACK matches connection attempts alone, so later packets of an open connection
    // are not counted; a retransmitted SYN is.
    rules += "    ip daddr " + std::string(kAIService) + " tcp sport " + p +
             " tcp flags & (syn | ack) == syn counter name syn_" + p + "\n";
  }
  rules += "  }\n}\n";
  return rules;
}

// The counter is read from nft's text, where "packets 12 bytes 900" gives 12. A command that fails
// gives 0, the same as a counter that saw nothing.
std::uint64_t counterPackets(const NetNamespace& ns, const std::string& name) {
  const CommandOutput out = ns.exec({"nft", "list", "counter", "inet", "qbcount", name});
  static const std::regex packets(R"(packets (\d+))");
  std::smatch m;
  return std::regex_search(out.out, m, packets) ? std::stoull(m[1].str()) : 0;
}

// A file that is missing or cannot be opened gives empty text.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks back one newline per line asked for. A final newline counts as one of them: from
// "a\nb\nc\n", 2 lines give "c\n". Text with fewer newlines than asked comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    const std::size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return pos < text.size() ? text.substr(pos + 1) : std::string();
}

// A last line without a newline gets one, so what is printed next starts on its own line.
std::string indented(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += "    " + line + "\n";
  return out;
}

}  // namespace

std::string serviceBinary() {
  return QB_NETNS_SERVICE_BINARY;
}

std::string standInBinary() {
  return QB_NETNS_STANDIN_BINARY;
}

// ------------------------------------------------------------- building

LinuxWorld::LinuxWorld(WorldOptions options) : options_(options) {
  // Failure is kept in error_ and not thrown, so a caller must check the world before using it.
  // Steps without a message of their own get this general one.
  if (!build() && error_.empty()) error_ = "the world could not be built";
}

// Stops at the first failure and leaves what was already made to the destructor, which therefore
// has to cope with a half-built world.
bool LinuxWorld::build() {
  error_ = unavailableReason();
  if (!error_.empty()) return false;
  removeLeftoverNamespaces();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qbl-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  root_ = dir;
  mac_ = std::make_unique<NetNamespace>(uniqueNamespaceName("mac"));
  internet_ = std::make_unique<NetNamespace>(uniqueNamespaceName("net"));
  if (!mac_->ok() || !internet_->ok()) {
    error_ = "ip netns add failed";
    return false;
  }
  // TUN devices and listening sockets belong to the namespace of the thread that makes them, so
  // both threads must be inside before the network and the services are built.
  macThread_ = std::make_unique<NetnsThread>(*mac_);
  internetThread_ = std::make_unique<NetnsThread>(*internet_);
  if (!macThread_->ok() || !internetThread_->ok()) {
    error_ = "a thread could not enter its namespace";
    return false;
  }
  // The services bind to addresses that buildNetwork() adds, so the network comes first.
  if (!buildNetwork() || !buildInternet()) return false;
  if (options_.proxyCore && !buildProxyCore()) return false;
  std::error_code ec;
  fs::create_directories(hostPath("/etc/quellbrand"), ec);
  fs::create_directories(hostPath("/tmp"), ec);
  // Written last, because the settings hold URLs that are known only once the servers listen. The
  // temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(settingsFile()) << settings().dump(2);
  return true;
}

// Runs the commands in order and stops at the first that fails, leaving that command and its
// output in error_. Steps already done are not undone.
bool LinuxWorld::runSteps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    const CommandOutput out = run(step);
    if (out.status != 0) {
      std::string command;
      for (const auto& a : step) command += a + " ";
      error_ = command + "failed: " + out.out;
      return false;
    }
  }
  return true;
}

namespace {

// A TUN device named `name` in the calling thread's namespace; -1 on failure.
int openTun(const std::string& name) {
  // Non-blocking, so that pumpTunnel() can read until nothing is left. The device lasts as long as
  // this descriptor is open.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq req{};
  // IFF_TUN gives bare IP packets and IFF_NO_PI leaves out the extra header, so what is read on
  // one side can be written unchanged to the other.
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  // One byte less than the field holds: the zeroed last byte ends the name even when it was cut.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The tunnel is what a VPN is: a TUN device on each side and a program
// that carries the packets between them. So the service sees a real
// tunnel's link (no Ethernet header, point-to-point), as it would on a
// user's machine.
void LinuxWorld::pumpTunnel() {
  // Large enough for the biggest IPv4 packet, 65535 bytes, so a read does not cut one short.
  char packet[65536];
  while (!stopping_) {
    pollfd fds[2] = {{macTunFd_, POLLIN, 0}, {netTunFd_, POLLIN, 0}};
    // The 100 ms limit lets the loop notice stopping_ when no packet comes.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      const int from = side == 0 ? macTunFd_ : netTunFd_;
      const int to = side == 0 ? netTunFd_ : macTunFd_;
      // At most 64 packets go one way before the other side gets its turn, so a flood in one
      // direction cannot starve the replies.
      for (int burst = 0; burst < 64; ++burst) {
        const ssize_t n = ::read(from, packet, sizeof packet);
        if (n <= 0) break;
        // A link set down refuses the write: the packet is lost, as on a
        // tunnel that is down.
        [[maybe_unused]] const ssize_t written = ::write(to, packet, static_cast<size_t>(n));
      }
    }
  }
}

bool LinuxWorld::buildNetwork() {
  const std::string mac = mac_->name(), net = internet_->name();
  const std::string tunnel(kTunnelIface), lan(kLanIface);
  // Opened through the namespace threads because a TUN device appears in the namespace of the
  // thread that opens it.
  macThread_->run([&] { macTunFd_ = openTun(tunnel); });
  internetThread_->run([&] { netTunFd_ = openTun("vpn0"); });
  if (macTunFd_ < 0 || netTunFd_ < 0) {
    error_ = "the tunnel's TUN devices: /dev/net/tun could not be opened";
    return false;
  }
  // Carries packets from here on; it must be joined before the two descriptors are closed.
  tunnelThread_ = std::thread([this] { pumpTunnel(); });
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", lan, "netns", mac, "type", "veth", "peer", "name", "lan0", "netns",
       net},
      {"ip", "-n", mac, "addr", "add", "10.8.0.2/30", "dev", tunnel},
      {"ip", "-n", mac, "addr", "add", std::string(kLanAddress) + "/24", "dev", lan},
      {"ip", "-n", net, "addr", "add", std::string(kTunnelGateway) + "/30", "dev", "vpn0"},
      {"ip", "-n", net, "addr", "add", std::string(kLanGateway) + "/24", "dev", "lan0"},
      {"ip", "-n", net, "addr", "add", std::string(kEchoHost) + "/32", "dev", "lo"},
      {"ip", "-n", net, "addr", "add", std::string(kAIService) + "/32", "dev", "lo"},
      {"ip", "-n", mac, "link", "set", tunnel, "up"},
      {"ip", "-n", mac, "link", "set", lan, "up"},
      {"ip", "-n", net, "link", "set", "vpn0", "up"},
      {"ip", "-n", net, "link", "set", "lan0", "up"},
      {"ip", "-n", mac, "route", "add", "default", "via", std::string(kLanGateway), "dev", lan,
       "metric", std::to_string(kLanMetric)},
      {"ip", "-n", mac, "route", "add", "default", "via", std::string(kTunnelGateway), "dev",
       tunnel, "metric", std::to_string(kTunnelMetric)},
  };
  if (!runSteps(steps)) return false;
  // "-f -" makes nft read the ruleset from standard input, so no file is needed.
  const CommandOutput counters = internet_->exec({"nft", "-f", "-"}, counterRuleset());
  if (counters.status != 0) {
    error_ = "the internet's counters: " + counters.out;
    return false;
  }
  return true;
}

bool LinuxWorld::buildInternet() {
  bool ok = false;
  internetThread_->run([&] {
    // Two services, so the settings can offer more than one echo URL.
    for (int i = 0; i < 2; ++i) {
      echoes_.push_back(
          std::make_unique<sim::EchoService>(std::string(kTunnelExitIP), std::string(kEchoHost)));
      // Requests from the Mac's LAN address get another answer than those through the tunnel, so a
      // probe that leaves by the LAN shows a different external IP.
      echoes_.back()->setAddressFor(std::string(kLanAddress), std::string(kLanExitIP));
    }
    // Interface names are looked up in the calling thread's namespace, so this has to happen
    // inside the task. receive() compares arrivals with this index.
    lanIndex_ = static_cast<int>(::if_nametoindex("lan0"));
    // The AI service's UDP port: received, so that no port-unreachable
    // answers come back, and timed for the benchmark.
    sinkFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IP_PKTINFO makes the kernel report with each datagram the interface it came in on. The
    // destination address cannot tell the paths apart, being the same for both.
    const int one = 1;
    ::setsockopt(sinkFd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kAIPort);
    ::inet_pton(AF_INET, std::string(kAIService).c_str(), &addr.sin_addr);
    ok = sinkFd_ >= 0 && ::bind(sinkFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  });
  // Port 0 marks a service that could not listen.
  for (const auto& e : echoes_) {
    if (e->port() == 0) ok = false;
  }
  if (!ok) {
    error_ = "the internet's services could not listen";
    return false;
  }
  // A socket keeps the namespace it was made in, so this thread can read from it without entering
  // the internet's.
  sinkThread_ = std::thread([this] { receive(sinkFd_); });
  return true;
}

bool LinuxWorld::buildProxyCore() {
  // Made before the proxy, which takes a reference to it; the destructor goes the other way round.
  controller_ = std::make_unique<sim::FakeController>(sim::typicalCore());
  // The core's TUN device, which the service checks: a real tun device of
  // the Mac's, running while the world holds it open, as the core does.
  // The core's TUN device is the tunnel itself, as on a Mac where the
  // core in TUN mode carries the default route: the guard lets AI traffic
  // out through it.
  controller_->setTun(true, std::string(kTunnelIface));
  int proxyPort = 0;
  // The proxy's listening port must be inside the Mac, where the service and the programs can
  // reach it on loopback.
  macThread_->run([&] {
    fakeInternet_ = std::make_unique<sim::FakeInternet>(std::string(kTunnelExitIP));
    proxy_ = std::make_unique<sim::MixedProxy>(*controller_, fakeInternet_->exits());
    proxyPort = proxy_->open();
  });
  if (proxyPort == 0) {
    error_ = "the mixed proxy could not listen in the Mac";
    return false;
  }
  // The port is known only after open(). It is set before the controller's socket opens, so that a
  // first client already finds the right one.
  controller_->setMixedPort(proxyPort);
  // A Unix socket with a path is found through the file system and not the network namespace, so
  // it can be opened from this thread.
  if (!controller_->openSocket(hostPath(kControllerSocketPath))) {
    error_ = "the controller could not listen on " + hostPath(kControllerSocketPath).string();
    return false;
  }
  return true;
}

bool LinuxWorld::addGuest() {
  if (guest_) return true;
  guest_ = std::make_unique<NetNamespace>(uniqueNamespaceName("vm"));
  if (!guest_->ok()) {
    error_ = "ip netns add failed for the guest";
    return false;
  }
  const std::string mac = mac_->name(), guest = guest_->name(), net = internet_->name();
  // The guest reaches the internet through the Mac, which forwards its packets, so they pass the
  // Mac's forward hook and not its output hook. Nothing here translates addresses: they keep their
  // 172.31.77.x source, and the internet needs the last route to send answers back through the
  // Mac's end of the tunnel.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "vmbr0", "netns", mac, "type", "veth", "peer", "name", "eth0", "netns",
       guest},
      {"ip", "-n", mac, "addr", "add", "172.31.77.1/24", "dev", "vmbr0"},
      {"ip", "-n", guest, "addr", "add", std::string(kGuestAddress) + "/24", "dev", "eth0"},
      {"ip", "-n", mac, "link", "set", "vmbr0", "up"},
      {"ip", "-n", guest, "link", "set", "eth0", "up"},
      {"ip", "-n", guest, "route", "add", "default", "via", "172.31.77.1"},
      {"ip", "netns", "exec", mac, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
      {"ip", "-n", net, "route", "add", "172.31.77.0/24", "via", "10.8.0.2"},
  };
  if (!runSteps(steps)) return false;
  guestThread_ = std::make_unique<NetnsThread>(*guest_);
  if (!guestThread_->ok()) {
    error_ = "a thread could not enter the guest's namespace";
    return false;
  }
  return true;
}

// True means the source port was bound and the sends were tried; whether they arrived is for
// traffic() with the guest's port to say.
bool LinuxWorld::guestSends(int count) {
  if (!guestThread_) return false;
  bool sent = false;
  guestThread_->run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The fixed source port is what the internet's counter for the guest matches.
    from.sin_port = htons(kGuestSourcePort);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAIPort);
    ::inet_pton(AF_INET, std::string(kAIService).c_str(), &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
      sent = true;
      for (int i = 0; i < count; ++i) {
        // A drop by the Mac's firewall is no error of the guest's.
        ::sendto(fd, "ai", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Spreads the datagrams out: 100 of them take at least 0.1 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(fd);
  });
  return sent;
}

LinuxWorld::~LinuxWorld() {
  for (const auto& [pid, stats] : standIns_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  views_.clear();
  // Both loops see this within about 100 ms. Their descriptors are closed only after the join, as
  // a closed number could be reused by another file while a loop still polls it.
  stopping_ = true;
  if (sinkThread_.joinable()) sinkThread_.join();
  if (sinkFd_ >= 0) ::close(sinkFd_);
  if (tunnelThread_.joinable()) tunnelThread_.join();
  if (macTunFd_ >= 0) ::close(macTunFd_);
  if (netTunFd_ >= 0) ::close(netTunFd_);
  if (controller_) controller_->closeSocket(hostPath(kControllerSocketPath));
  // Servers end on the threads that made them, the proxy before what it
  // routes to.
  if (macThread_ && macThread_->ok()) {
    // The proxy refers to the exits of fakeInternet_ and to the controller, so it goes first and
    // the controller after this task.
    macThread_->run([&] {
      proxy_.reset();
      fakeInternet_.reset();
    });
  }
  if (internetThread_ && internetThread_->ok()) internetThread_->run([&] { echoes_.clear(); });
  controller_.reset();
  guestThread_.reset();
  guest_.reset();
  // The threads end before their namespaces are deleted, since a thread still inside would keep a
  // namespace alive.
  macThread_.reset();
  internetThread_.reset();
  mac_.reset();
  internet_.reset();
  // Setting QB_KEEP_WORLD to anything keeps the directory, with the service's log and status, for
  // a look after the run.
  if (!root_.empty() && !std::getenv("QB_KEEP_WORLD")) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

fs::path LinuxWorld::hostPath(std::string_view systemPath) const {
  // relative_path() drops the leading slash, because joining an absolute path would discard root_.
  // With root_ "/tmp/qbl-a1b2c3", "/etc/quellbrand" becomes "/tmp/qbl-a1b2c3/etc/quellbrand".
  return root_ / fs::path(systemPath).relative_path();
}

// ------------------------------------------------------------- network

CommandOutput LinuxWorld::deleteDefaultRoute() {
  // No interface is named, so the kernel removes the first default route it finds, the one with
  // the lowest metric. A second call would take the remaining one.
  return mac_->ip({"route", "del", "default"});
}

CommandOutput LinuxWorld::restoreTunnelRoute() {
  // "replace" works whether or not the route is there, so repeated calls do no harm. The metric
  // keeps it apart from the LAN's default route.
  return mac_->ip({"route", "replace", "default", "via", std::string(kTunnelGateway), "dev",
                   std::string(kTunnelIface), "metric", std::to_string(kTunnelMetric)});
}

CommandOutput LinuxWorld::setTunnelUp(bool up) {
  CommandOutput out = mac_->ip({"link", "set", std::string(kTunnelIface), up ? "up" : "down"});
  if (out.status != 0 || !up) return out;
  // The kernel drops an interface's routes when it goes down and does not bring this one back, so
  // it is added again.
  return restoreTunnelRoute();
}

std::string LinuxWorld::defaultRouteInterface() const {
  const CommandOutput out = mac_->ip({"route", "get", "203.0.113.1"});
  static const std::regex dev(R"(\bdev (\S+))");
  std::smatch m;
  return out.status == 0 && std::regex_search(out.out, m, dev) ? m[1].str() : "";
}

void LinuxWorld::setExitIP(const std::string& address) {
  // Changes both sources of the external IP, since settings() points the service at the fake
  // internet when there is one and at the echo services otherwise.
  for (const auto& e : echoes_) e->setAddress(address);
  if (fakeInternet_) fakeInternet_->exits().setDirectAddress(address);
}

void LinuxWorld::failEchoes() {
  // Reaches the echo services alone, so it matters in a world without the proxy core, where the
  // settings list their URLs.
  for (const auto& e : echoes_)
    e->setAnswer({.status = 503, .body = "", .delay = {}, .hang = false});
}

Traffic LinuxWorld::traffic(int sourcePort) const {
  const std::string p = std::to_string(sourcePort);
  // Totals since the world was built, not reset by reading: a caller wanting a rate takes two
  // readings and subtracts. The two counters are read by separate commands, so they are not from
  // the same instant.
  return Traffic{counterPackets(*internet_, "udp_" + p), counterPackets(*internet_, "syn_" + p)};
}

std::vector<Arrival> LinuxWorld::arrivals() const {
  // Returns a copy made under the lock, as the receiving thread may be adding to the list.
  std::lock_guard lock(mu_);
  return arrivals_;
}

void LinuxWorld::receive(int fd) {
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    StandInDatagram datagram{};
    sockaddr_in from{};
    // Room for the one control message asked for, the packet info.
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{&datagram, sizeof datagram};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A datagram that poll() announced can still be gone, for instance after a bad checksum.
    // Without MSG_DONTWAIT the thread would then block and miss stopping_.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // Taken right after the receive, so that parsing and waiting for the lock do not count as
    // travel time.
    const std::uint64_t now = monotonicNs();
    if (n != static_cast<ssize_t>(sizeof datagram) || datagram.magic != StandInDatagram::kMagic ||
        ntohs(from.sin_port) != kAISourcePort) {
      continue;
    }
    // No interface has index 0, so a datagram without packet info is not taken for one from the
    // LAN.
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        ifindex = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      }
    }
    std::lock_guard lock(mu_);
    // Bounded: a stand-in sending for hours must not eat the memory.
    if (arrivals_.size() < 4'000'000) {
      arrivals_.push_back({datagram.round, datagram.sentNs, now, ifindex == lanIndex_});
    }
  }
}

// ------------------------------------------------------------- files

Json LinuxWorld::config(const std::string& aiName) const {
  // Intervals well under a second, and a recovery time of one, let a test go through a cut-off and
  // its release in a few seconds.
  Json config{
      {"poll_interval_sec", 0.2},
      {"ip_probe_interval_sec", 0.3},
      {"recovery_stability_sec", 1},
      {"freeze_processes", true},
      {"use_pf", true},
      {"watched_processes", Json::array({aiName})},
      // No controller search on loopback ports: only the world's socket.
      {"mihomo_http_fallback", Json::array({std::string(kRefusedUrl)})},
  };
  if (options_.proxyCore) {
    // Kept in a local because `ai` points into it.
    const sim::CoreModel model = controller_->model();
    const sim::ProxyGroup* ai = model.group("AI");
    const std::string now = ai ? ai->now : "";
    static const std::regex address(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
    std::smatch m;
    const std::string ip = std::regex_search(now, m, address) ? m.str() : "";
    config["watched_rules"] = Json::array({"claude"});
    config["watched_groups"] = Json{
        {"AI",
         {{"pinned_ip", ip}, {"pinned_node", now}, {"strict_node", false}, {"strict_ip", false}}}};
  } else {
    // Without a proxy core there are no groups to watch, so the tunnel's exit is pinned and the AI
    // address is named directly; /32 covers that one address.
    config["pinned_external_ip"] = std::string(kTunnelExitIP);
    config["static_block_cidrs"] = Json::array({std::string(kAIService) + "/32"});
  }
  return config;
}

bool LinuxWorld::writeConfig(const Json& config, std::string_view systemPath) {
  // The path is given as the service would name it on a real system and lands under the world's
  // root. Missing directories are made first, and an existing file is overwritten.
  const fs::path path = hostPath(systemPath);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << config.dump(2);
  return static_cast<bool>(out);
}

Json LinuxWorld::settings() const {
  const std::string refused(kRefusedUrl);
  // These URLs start out refused, so that nothing is asked of real services; the proxy core's
  // world replaces two of them below.
  Json settings{
      {"trace_url", refused + "/cdn-cgi/trace"},
      {"ipinfo_url", refused + "/json/"},
      {"manifest_url", refused + "/version.json"},
      {"maker_site", refused + "/"},
  };
  if (fakeInternet_) {
    settings["ip_echo_urls"] = fakeInternet_->echoUrls();
    settings["trace_url"] = fakeInternet_->traceUrl();
    settings["ipinfo_url"] = fakeInternet_->ipinfoUrl();
  } else {
    settings["ip_echo_urls"] = Json::array();
    for (const auto& e : echoes_) settings["ip_echo_urls"].push_back(e->url());
  }
  return settings;
}

// ------------------------------------------------------------- stand-ins

std::string LinuxWorld::uniqueName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = "qbai-";
  for (int i = 0; i < 5; ++i) name += kAlphabet[pick(random)];
  return name;
}

pid_t LinuxWorld::startStandIn(const fs::path& program, int sourcePort) {
  std::error_code ec;
  fs::create_directories(program.parent_path(), ec);
  // A copy, not a link: the kernel names a process after its executable
  // file, links resolved.
  if (!fs::copy_file(standInBinary(), program, fs::copy_options::overwrite_existing, ec)) {
    return -1;
  }
  const fs::path stats = root_ / ("standin-" + std::to_string(sourcePort) + ".stats");
  const pid_t pid =
      spawnIn(*mac_, {program.string(), "--stats", stats.string(), "--to", std::string(kAIService),
                      "--port", std::to_string(kAIPort), "--sport", std::to_string(sourcePort),
                      "--interval-us", std::to_string(options_.standInInterval.count())});
  if (pid <= 0) return -1;
  // Entered before the wait: standInStats() looks the pid up here, and the destructor then ends
  // the process even if it never reports a round.
  standIns_[pid] = stats;
  // Running once the stats file shows a first round.
  for (int i = 0; i < 500; ++i) {
    const auto s = standInStats(pid);
    if (s && s->attempts > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

pid_t LinuxWorld::startAIProgram(const std::string& name) {
  // The last part of the path becomes the process name, which config() lists under
  // watched_processes when given the same name.
  return startStandIn(root_ / "opt" / name / "bin" / name, kAISourcePort);
}

pid_t LinuxWorld::startOtherProgram() {
  // A program whose name config() does not list unless asked to, sending from its own port, so its
  // packets can be compared with the AI program's.
  return startStandIn(root_ / "opt" / "webtab" / "bin" / "webtab", kOtherSourcePort);
}

std::optional<StandInStatsView::Snapshot> LinuxWorld::standInStats(pid_t pid) const {
  const auto it = standIns_.find(pid);
  if (it == standIns_.end()) return std::nullopt;
  // The view is a cache, filled on first use even from const callers, so the file is not mapped
  // again for each reading.
  auto& view = const_cast<LinuxWorld*>(this)->views_[pid];
  if (!view) view = std::make_unique<StandInStatsView>(it->second);
  const auto snapshot = view->read();
  if (!snapshot) view.reset();  // not initialised yet: map again next time
  return snapshot;
}

// ------------------------------------------------------------- firewall

bool LinuxWorld::serviceTableExists() const {
  // nft fails when the table is not there, so its exit status is the answer. It has to run inside
  // the Mac, as each namespace has its own tables.
  return mac_->exec({"nft", "list", "table", "inet", "quellbrand"}).status == 0;
}

std::string LinuxWorld::echoUrl() const {
  return echoes_.empty() ? std::string() : echoes_.front()->url();
}

// The text as nft prints it, which callers search line by line.
std::string LinuxWorld::macRuleset() const {
  return mac_->exec({"nft", "list", "ruleset"}).out;
}

std::string LinuxWorld::describe() const {
  // Gathers the state of both sides for a failure message. It runs several commands one after
  // another, so on a moving world the parts can differ slightly in time.
  std::ostringstream out;
  out << "== the Mac (" << mac_->name() << ")\n"
      << indented(mac_->ip({"-br", "addr"}).out) << "  routes:\n"
      << indented(mac_->ip({"route"}).out) << "  nft ruleset:\n"
      << indented(macRuleset());
  out << "== the internet (" << internet_->name() << ")\n";
  for (const auto& e : echoes_) out << "  " << e->describe() << "\n";
  for (const int port : {kAISourcePort, kOtherSourcePort}) {
    const Traffic t = traffic(port);
    out << "  arrived from source port " << port << ": " << t.udp << " datagrams, " << t.tcpSyn
        << " SYNs\n";
  }
  out << "== stand-ins\n";
  for (const auto& [pid, stats] : standIns_) {
    const auto s = standInStats(pid);
    // '\0' means that the process no longer exists, and is printed as "gone".
    const char state = processState(pid);
    out << "  " << pid << " " << stats.filename().string() << " state "
        << (state ? std::string(1, state) : "gone");
    if (s) {
      out << ", rounds " << s->attempts << ", sent " << s->udpSent << ", refused " << s->refused
          << ", unroutable " << s->unroutable << ", other errors " << s->otherErrors;
    }
    out << "\n";
  }
  if (controller_) out << "== the proxy core\n" << indented(controller_->describe());
  return out.str();
}

// ------------------------------------------------------------- stats view

StandInStatsView::StandInStatsView(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A file still too short is not mapped: touching a page past its end would kill this process
  // with SIGBUS. The view then stays empty and read() returns nothing.
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(StandInStats))) {
    // MAP_SHARED shows the program's later updates without reading the file again, and the mapping
    // outlives the descriptor.
    void* mem = ::mmap(nullptr, sizeof(StandInStats), PROT_READ, MAP_SHARED, fd, 0);
    if (mem != MAP_FAILED) stats_ = static_cast<const StandInStats*>(mem);
  }
  ::close(fd);
}

StandInStatsView::~StandInStatsView() {
  if (stats_) ::munmap(const_cast<StandInStats*>(stats_), sizeof(StandInStats));
}

std::optional<StandInStatsView::Snapshot> StandInStatsView::read() const {
  // Without the expected magic value the counters are not yet to be believed.
  if (!stats_ || stats_->magic.load() != StandInStats::kMagic) return std::nullopt;
  // Each value is loaded by itself while the program keeps counting, so a snapshot may mix two
  // neighbouring rounds.
  return Snapshot{stats_->attempts.load(),    stats_->udpSent.load(),
                  stats_->refused.load(),     stats_->unroutable.load(),
                  stats_->otherErrors.load(), stats_->firstRefusedNs.load(),
                  stats_->lastRoundNs.load()};
}

// ------------------------------------------------------------- service

LinuxService::LinuxService(const LinuxWorld& world, ServiceOptions options) : root_(world.root()) {
  // Both the root and the settings file come from the world, which must therefore be built before
  // the service starts.
  std::vector<std::string> argv{options.binary.value_or(serviceBinary()), "--root", root_.string(),
                                "--settings", world.settingsFile().string()};
  if (options.configPath) argv.push_back(*options.configPath);
  // A start that failed leaves pid_ at -1 or below, which signal(), running() and the destructor
  // check for.
  pid_ = spawnIn(world.mac(), argv, SpawnOptions{root_ / "service.out"});
}

LinuxService::~LinuxService() {
  // Once the exit status is collected the kernel may give the pid to another process, so it must
  // not be signalled any more.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::optional<Json> LinuxService::status() const {
  const std::string text = readText(root_ / fs::path(kStatusPath).relative_path());
  // A missing, empty or half-written file does not parse and counts as no status, so callers
  // simply try again.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Looks at least once, even with a wait of zero. The same status can be handed to `accept` many
// times, about every 20 ms, so it must not count on seeing changes alone.
std::optional<Json> LinuxService::waitForStatus(const std::function<bool(const Json&)>& accept,
                                                std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto s = status(); s && accept(*s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string LinuxService::log() const {
  return readText(root_ / fs::path(kLogPath).relative_path());
}

bool LinuxService::signal(int sig) {
  // False when the service did not start, when its exit was already collected, or when the kill
  // failed.
  return pid_ > 0 && !exitStatus_ && ::kill(pid_, sig) == 0;
}

bool LinuxService::reap(bool block) {
  // The kernel hands out an exit status once, so it is kept here and later calls answer from it.
  if (exitStatus_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  // With WNOHANG waitpid returns 0 while the process still runs.
  if (r != pid_) return false;
  // An exit by SIGTERM (15) is stored as 143, a normal exit as its own status.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> LinuxService::waitExit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polls instead of blocking so that the deadline can be kept. A timeout leaves the service
  // running and the call can be repeated.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exitStatus_;
}

bool LinuxService::running() {
  // Not const, since finding the process ended also collects its exit status.
  return pid_ > 0 && !reap(false);
}

std::string LinuxService::describe() const {
  std::ostringstream out;
  out << "== quellbrandd (pid " << pid_ << ")";
  // Shows an exit only if an earlier call collected it; this method does not check by itself.
  if (exitStatus_) out << " exited with status " << *exitStatus_;
  out << "\n  status.json:\n"
      << indented(readText(root_ / fs::path(kStatusPath).relative_path())) << "  log (tail):\n"
      << indented(tail(log(), 30)) << "  its output (tail):\n"
      << indented(tail(readText(root_ / "service.out"), 30));
  return out.str();
}

std::function<bool(const Json&)> stateIs(std::string state) {
  // A status without a "state" is read as an empty one and so does not match a named state. The
  // lambda owns its copy of the text and can outlive the caller's.
  return [state = std::move(state)](const Json& s) { return s.value("state", "") == state; };
}

std::function<bool(const Json&)> stateAndReasonAre(std::string state, std::string reason) {
  return [state = std::move(state), reason = std::move(reason)](const Json& s) {
    // Both must match in the same status, so a reason left from an earlier state is not combined
    // with a new one.
    return s.value("state", "") == state && s.value("reason", "") == reason;
  };
}

bool hasEvent(const Json& status, std::string_view message) {
  const Json events = status.value("events", Json::array());
  for (const Json& e : events) {
    if (!e.is_string()) continue;
    const std::string line = e.get<std::string>();
    const auto close = line.find("] ");
    // An event line starts with a bracketed prefix: "[12:00:01] cut off" is compared from after
    // the first "] ", giving "cut off". The rest must equal `message` in full, so a part of it
    // does not match.
    if (close != std::string::npos && std::string_view(line).substr(close + 2) == message) {
      return true;
    }
  }
  return false;
}

}  // namespace qb::netns

// The Linux backends against the real kernel, in a network namespace of
// their own: rtnetlink reads the default route's interface and a link
// going down (and its notice wakes), nft loads and lifts "inet
// quellbrand" and its rules drop what they should. Needs root; skips with
// a message otherwise.
//
// main() moves the whole process into a fresh network namespace before any
// thread starts; the namespace, its links and its nftables tables vanish
// with the process, so nothing is left to clean up on the host.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/platform/linux/network.h"
#include "daemon/platform/linux/nftables.h"
#include "daemon/platform/linux/procfs.h"
#include "daemon/sys/posix_netlink.h"
#include "daemon/sys/posix_system.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Why the tests cannot run here; "" when they can.
std::string g_skipReason;

class KernelSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skipReason.empty()) GTEST_SKIP() << g_skipReason;
  }

  // Runs a command of the host's tools; fails the test when it fails.
  void ip(const std::vector<std::string>& args) {
    const auto r = host.runner().run("/usr/sbin/ip", args);
    ASSERT_TRUE(r.succeeded()) << "ip " << ::testing::PrintToString(args) << ": " << r.err;
  }
  // Two linked veth ends; `name` up with `addr`/24.
  void addLink(const std::string& name, const std::string& addr) {
    ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    ip({"link", "set", name + "p", "up"});
    ip({"link", "set", name, "up"});
    ip({"addr", "add", addr + "/24", "dev", name});
  }
  // Sends one UDP datagram to `addr`:`port` (IPv4 or IPv6); the errno of
  // the send (0 when it went out). An output rule that drops it makes the
  // send fail.
  int sendUdp(const char* addr, int port) {
    sockaddr_storage to{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v4;
    } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v6;
    } else {
      return EINVAL;
    }
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int rc =
        static_cast<int>(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), length));
    const int err = rc < 0 ? errno : 0;
    ::close(fd);
    return err;
  }

  qb::sys::CommandResult nft(const std::vector<std::string>& args) {
    return host.runner().run("/usr/sbin/nft", args);
  }

  qb::sys::PosixSystem host{"", qb::sys::builtinSettings()};
  qb::sys::PosixNetlink netlink;
  qb::platform::LinuxNetwork network{netlink};
  qb::platform::NftFirewall firewall{host};
};

TEST_F(KernelSmoke, DefaultRouteInterfaceStateAndChangeNotices) {
  EXPECT_EQ(network.defaultRouteInterface(), "") << "a fresh namespace has no default route";
  addLink("qbeth0", "10.77.0.2");
  addLink("qbeth1", "10.78.0.2");
  ip({"route", "add", "default", "via", "10.77.0.1", "dev", "qbeth0", "metric", "200"});
  ip({"route", "add", "default", "via", "10.78.0.1", "dev", "qbeth1", "metric", "50"});
  EXPECT_EQ(network.defaultRouteInterface(), "qbeth1") << "the lowest metric wins";

  const auto state = network.interfaceState("qbeth0");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->up);
  EXPECT_TRUE(state->running);
  EXPECT_TRUE(state->hasIPv4);
  EXPECT_EQ(state->firstIPv4, "10.77.0.2");
  EXPECT_FALSE(network.interfaceState("qbnone0"));

  std::string error;
  auto changes = network.watchChanges(error);
  ASSERT_TRUE(changes) << error;
  // Nothing happens: the wait runs out.
  EXPECT_FALSE(changes->next(50ms));

  ip({"link", "set", "qbeth1", "down"});
  bool woke = false;
  for (auto end = std::chrono::steady_clock::now() + 2s;
       !woke && std::chrono::steady_clock::now() < end;) {
    woke = changes->next(200ms).value_or(false);
  }
  EXPECT_TRUE(woke) << "a link going down wakes the loop";
  const auto down = network.interfaceState("qbeth1");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->up);
  EXPECT_FALSE(down->usable());
  // Its routes went with it: the other default route carries on.
  EXPECT_EQ(network.defaultRouteInterface(), "qbeth0");
  ip({"link", "set", "qbeth0", "down"});
  EXPECT_EQ(network.defaultRouteInterface(), "");
}

TEST_F(KernelSmoke, VPNInterfaceNeedsUpRunningAndAnAddress) {
  // A tun device nobody has opened is up but not running.
  ip({"tuntap", "add", "dev", "tun7", "mode", "tun"});
  ip({"link", "set", "tun7", "up"});
  ip({"addr", "add", "10.9.0.2/32", "dev", "tun7"});
  EXPECT_EQ(network.activeVPNInterface(), "");
  const auto tun = network.interfaceState("tun7");
  ASSERT_TRUE(tun);
  EXPECT_TRUE(tun->up);
  EXPECT_FALSE(tun->running);
  // A veth pair named like a VPN is running once both ends are up.
  addLink("wg9", "10.10.0.2");
  EXPECT_EQ(network.activeVPNInterface(), "wg9");
}

TEST_F(KernelSmoke, FirewallLoadsReplacesAndLiftsItsTable) {
  addLink("qbeth2", "10.79.0.2");
  ip({"route", "add", "default", "via", "10.79.0.1", "dev", "qbeth2"});
  EXPECT_EQ(sendUdp("10.79.0.9", 443), 0) << "nothing blocks before the load";
  EXPECT_EQ(sendUdp("10.80.0.5", 443), 0);

  firewall.load(firewall.blockName(""), {{"10.79.0.0/24", "2001:db8::/32"}, ""});
  const auto listed = nft({"list", "table", "inet", "quellbrand"});
  ASSERT_TRUE(listed.succeeded()) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("10.79.0.0/24"));
  EXPECT_THAT(listed.out, HasSubstr("2001:db8::/32"));
  EXPECT_EQ(sendUdp("10.79.0.5", 9999), EPERM) << "a blocked address";
  EXPECT_EQ(sendUdp("10.80.0.5", 443), EPERM) << "QUIC to anywhere";

  // A reload replaces the sets in one step; entries not given are gone.
  firewall.load(firewall.blockName(""), {{"10.81.0.0/24"}, ""});
  const auto reloaded = nft({"list", "table", "inet", "quellbrand"});
  EXPECT_THAT(reloaded.out, ::testing::Not(HasSubstr("10.79.0.0/24")));
  EXPECT_EQ(sendUdp("10.79.0.5", 9999), 0);

  firewall.lift(firewall.blockName(""));
  EXPECT_FALSE(nft({"list", "table", "inet", "quellbrand"}).succeeded());
  EXPECT_EQ(sendUdp("10.79.0.9", 443), 0) << "nothing blocks after the lift";
  // Lifting again, with nothing there, is no error.
  firewall.lift(firewall.blockName(""));
  const auto again = host.runner().run("/usr/sbin/nft", {"-f", "-"}, qb::platform::nftLiftScript());
  EXPECT_TRUE(again.succeeded()) << again.err;
}

// The guard drops packets to its addresses on every interface but the
// tunnel's, lets them out through the tunnel, leaves other destinations
// alone, and a reload onto another tunnel or back to a cut-off replaces it.
TEST_F(KernelSmoke, GuardLetsItsAddressesOutThroughTheTunnelOnly) {
  addLink("qblan", "10.83.0.2");
  addLink("qbtun", "10.84.0.2");
  ip({"route", "replace", "default", "via", "10.83.0.1", "dev", "qblan"});
  ip({"route", "add", "10.90.0.0/24", "via", "10.84.0.1", "dev", "qbtun"});
  ASSERT_TRUE(firewall.load(firewall.blockName(""), {{"10.90.0.0/24", "10.91.0.7"}, "qbtun"}));
  EXPECT_TRUE(firewall.holds(firewall.blockName(""), {{"10.90.0.0/24", "10.91.0.7"}, "qbtun"}));
  EXPECT_FALSE(firewall.holds(firewall.blockName(""), {{"10.90.0.0/24"}, "qbother"}))
      << "a guard on another tunnel does not hold";
  EXPECT_FALSE(firewall.holds(firewall.blockName(""), {})) << "the guard is no cut-off's block";
  EXPECT_EQ(sendUdp("10.90.0.5", 443), 0) << "an AI address through the tunnel";
  EXPECT_EQ(sendUdp("10.91.0.7", 443), EPERM) << "an AI address out of the LAN";
  EXPECT_EQ(sendUdp("10.92.0.5", 443), 0) << "another destination out of the LAN, QUIC too";

  // The tunnel route goes: the AI address now leaves by the LAN, and is
  // dropped at once, whoever notices the change and when.
  ip({"route", "del", "10.90.0.0/24"});
  EXPECT_EQ(sendUdp("10.90.0.5", 443), EPERM) << "an AI address after the tunnel's route went";

  // A tunnel that carries IPv4 only, beside a native IPv6 default route on
  // the LAN: AI traffic over IPv6 would leave by the LAN; the guard drops it.
  ip({"-6", "addr", "add", "2001:db8:83::2/64", "dev", "qblan", "nodad"});
  ip({"-6", "route", "replace", "default", "via", "2001:db8:83::1", "dev", "qblan"});
  ASSERT_TRUE(firewall.load(firewall.blockName(""),
                            {{"10.90.0.0/24", "10.91.0.7", "2001:db8:90::/48"}, "qbtun"}));
  EXPECT_EQ(sendUdp("2001:db8:90::5", 443), EPERM) << "an IPv6 AI address out of the LAN";
  EXPECT_EQ(sendUdp("2001:db8:91::5", 443), 0) << "another IPv6 destination";

  // The tunnel comes back as another interface: one load moves the guard.
  ip({"route", "add", "10.90.0.0/24", "via", "10.83.0.1", "dev", "qblan"});
  ASSERT_TRUE(firewall.load(firewall.blockName(""), {{"10.90.0.0/24"}, "qblan"}));
  EXPECT_EQ(sendUdp("10.90.0.5", 443), 0) << "the guard follows the tunnel to its new interface";
  EXPECT_EQ(sendUdp("10.91.0.7", 443), 0) << "an address no longer guarded";
  firewall.lift(firewall.blockName(""));
}

TEST_F(KernelSmoke, ProcessTableReadsTheRealProc) {
  qb::platform::ProcProcessTable table(host);
  const int self = table.selfPid();
  const auto listed = table.list();
  ASSERT_TRUE(listed);
  bool found = false;
  for (const auto& p : *listed) {
    if (p.pid != self) continue;
    found = true;
    EXPECT_THAT(p.executable, ::testing::EndsWith("/qb_platform_kernel_smoke"));
    EXPECT_THAT(p.commandLine, HasSubstr("qb_platform_kernel_smoke"));
  }
  EXPECT_TRUE(found) << "this process is in the listing";
  const std::string start = table.startTime(self);
  EXPECT_FALSE(start.empty());
  EXPECT_EQ(table.startTime(self), start);
  EXPECT_EQ(table.startTime(1 << 30), "");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    g_skipReason = "needs root (a network namespace and nftables): skipped";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    g_skipReason = std::string("cannot make a network namespace: ") + std::strerror(errno);
  } else if (::access("/usr/sbin/nft", X_OK) != 0 || ::access("/usr/sbin/ip", X_OK) != 0) {
    g_skipReason = "needs /usr/sbin/nft and /usr/sbin/ip: skipped";
  }
  return RUN_ALL_TESTS();
}

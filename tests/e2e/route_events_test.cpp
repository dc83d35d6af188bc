// Routing messages wake the real service's supervision loop: with a poll
// interval of a minute a lost route or a VPN interface going down is still
// cut off at once; without a routing socket the poll still catches it; and
// a local process flooding the socket cannot keep a cut-off from engaging
// or the status from being written, nor make the service grow.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/net/routing_message.h"
#include "tests/e2e/spine_fixture.h"

// Whether this build (and with it the service under test) runs under
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace qb::sim {
namespace {

namespace fs = std::filesystem;

// Longer than any wait below: only a routing message can start a pass.
constexpr double kMinutePoll = 60;
constexpr std::chrono::milliseconds kPrompt = 10s;
constexpr const char* kNoRoutingSocket = "Ошибка сокета маршрутизации: ";

// A datagram socket bound to nothing, for sending to the service's socket.
class Sender {
 public:
  explicit Sender(const fs::path& to) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, to.c_str(), sizeof addr_.sun_path - 1);
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Never waits: a full queue refuses the datagram.
  bool send(std::string_view data) {
    return ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) >= 0;
  }

 private:
  int fd_;
  sockaddr_un addr_{};
};

// Resident memory of a process in KiB, from /proc; -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class RouteEventsTest : public SpineTest {
 protected:
  fs::path routingSocket() const { return world.simDir() / kRoutingSocketName; }

  Json minutePollConfig(int stabilitySec = 1) const {
    Json config = fastConfig(stabilitySec);
    config["poll_interval_sec"] = kMinutePoll;
    return config;
  }

  // The service has bound its socket: a datagram sent there is taken.
  bool routingSocketBound() {
    Sender probe(routingSocket());
    return probe.send("");
  }
};

TEST_F(RouteEventsTest, ALostRouteLocksAtOnceAndItsReturnStartsTheCountdown) {
  // A socket file that an earlier, killed service left behind.
  {
    const int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, routingSocket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  const int stability = 5;
  start(minutePollConfig(stability));
  waitState("PROTECTED");
  ASSERT_TRUE(routingSocketBound()) << "the stale socket was not replaced";

  world.removeDefaultRoute();
  Json s = waitStatus(stateAndReasonAre("LOCKED", kRouteLost), "LOCKED on the lost route", kPrompt);
  EXPECT_TRUE(hasEvent(s, kTripped + std::string(kRouteLost))) << s.dump(2);

  // The route's return wakes an ordinary pass: the countdown starts, and
  // the cut-off stays until it has run.
  world.setDefaultRoute("en0");
  s = waitStatus([&](const Json& st) { return hasEvent(st, stabilisedEvent(stability)); },
                 "the countdown", kPrompt);
  EXPECT_EQ(s["state"], "LOCKED");
  EXPECT_EQ(s["reason"], kRouteLost);
  EXPECT_EQ(service->log().find(kNoRoutingSocket), std::string::npos) << service->log();
}

// With a pass only every minute, the release still comes when the
// stability period ends: the loop wakes for it rather than for the poll.
TEST_F(RouteEventsTest, TheReleaseComesWhenTheStabilityPeriodEndsNotAtTheNextPoll) {
  const int stability = 2;
  start(minutePollConfig(stability));
  waitState("PROTECTED");
  world.removeDefaultRoute();
  waitStatus(stateAndReasonAre("LOCKED", kRouteLost), "LOCKED on the lost route", kPrompt);
  world.setDefaultRoute("en0");
  waitStatus([&](const Json& st) { return hasEvent(st, stabilisedEvent(stability)); },
             "the countdown", kPrompt);
  // Well inside the minute's poll: the old loop released a whole poll late.
  const Json s = waitStatus(stateIs("PROTECTED"), "the release", std::chrono::seconds(20));
  EXPECT_NE(s.dump().find("Защита восстановлена автоматически"), std::string::npos) << s.dump(2);
}

TEST_F(RouteEventsTest, AVpnInterfaceGoingDownLocksAtOnce) {
  start(minutePollConfig());
  const Json first = waitState("PROTECTED");
  ASSERT_EQ(first["backend_mode"], "generic_vpn");
  world.setInterfaceUp("utun4", false);
  waitStatus(stateAndReasonAre("LOCKED", "VPN интерфейс utun4 отключился"),
             "LOCKED on utun4 going down", kPrompt);
}

TEST_F(RouteEventsTest, WithoutARoutingSocketThePollStillCatchesALostRoute) {
  // Something that is not a socket holds the path: the bind fails.
  ASSERT_TRUE(fs::create_directory(routingSocket()));
  start(fastConfig());
  waitState("PROTECTED");
  EXPECT_TRUE(service->waitForLog(kNoRoutingSocket)) << service->log();
  world.removeDefaultRoute();
  waitState("LOCKED", kRouteLost);
  EXPECT_TRUE(fs::is_directory(routingSocket()));
}

// A hostile local process floods the socket while the route is lost.
struct FloodCase {
  std::string name;
  bool withChanges;  // valid messages of changes among the garbage
  double pollSec;
};

std::ostream& operator<<(std::ostream& os, const FloodCase& c) {
  return os << c.name << ", poll " << c.pollSec << " s";
}

class RouteEventsFloodTest : public RouteEventsTest,
                             public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RouteEventsFloodTest, CannotKeepACutOffFromEngagingNorMakeTheServiceGrow) {
  Json config = fastConfig();
  config["poll_interval_sec"] = GetParam().pollSec;
  start(config);
  waitState("PROTECTED");
  ASSERT_TRUE(routingSocketBound());

  std::vector<std::string> datagrams = {
      "", "garbage", std::string(4096, '\xff'), std::string(32768, 'x'),  // longer than any message
  };
  RoutingMessage lookup;
  lookup.type = rtmsg::kGet;
  datagrams.push_back(encode(lookup));
  RoutingMessage oldVersion;
  oldVersion.type = rtmsg::kDelete;
  oldVersion.version = 4;
  datagrams.push_back(encode(oldVersion));
  if (GetParam().withChanges) {
    RoutingMessage deleted;
    deleted.type = rtmsg::kDelete;
    RoutingMessage flags;
    flags.type = rtmsg::kIfInfo;
    datagrams.push_back(encode(deleted));
    datagrams.push_back(encode(flags));
  }

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::atomic<bool> queueFilled{false};
  std::thread attacker([&] {
    Sender sender(routingSocket());
    for (size_t i = 0; !stop; ++i) {
      if (sender.send(datagrams[i % datagrams.size()])) {
        ++sent;
      } else {
        queueFilled = true;
        std::this_thread::yield();  // the queue is full; keep it so
      }
    }
  });

  std::this_thread::sleep_for(1s);  // the flood in full swing
  const long rssBefore = residentKiB(service->pid());
  world.removeDefaultRoute();
  Json s = waitStatus(stateAndReasonAre("LOCKED", kRouteLost), "LOCKED under the flood", kPrompt);
  // Passes go on and keep writing the status.
  s = waitPasses(s, 3);
  const long rssAfter = residentKiB(service->pid());
  stop = true;
  attacker.join();

  EXPECT_EQ(s["state"], "LOCKED");
  // A real flood: many datagrams, or (on a slow or sanitized build) more
  // than the service could read, so that its queue stood full.
  EXPECT_TRUE(sent > 1000 || queueFilled)
      << "the flood never got going: " << sent << " datagrams, queue never full";
  ASSERT_GT(rssBefore, 0);
  // Read and dropped: whatever the flood sent, the service holds no more
  // than the socket's own bounded queue. AddressSanitizer keeps freed
  // blocks in its quarantine (up to 256 MiB), so there the resident size
  // grows with the churn whatever is kept; its leak check at the service's
  // exit stands in for this bound.
  if (!kAddressSanitizer) {
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "KiB grown while " << sent << " datagrams came";
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, RouteEventsFloodTest,
                         ::testing::Values(FloodCase{"GarbageOnly", false, 0.2},
                                           FloodCase{"GarbageAndChanges", true, kMinutePoll}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qb::sim

// From the attacker's side: any local user can listen on the loopback port
// where a proxy core's controller is looked for. Such a controller must
// never be believed: the service stays in the mode the real network gives.
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/spine_fixture.h"

namespace qb::sim {
namespace {

// A process of `uid` that listens on a loopback port and answers every
// request with a controller's "/configs" that claims a healthy tunnel, or,
// stalling, takes every connection and never answers (a tarpit).
class LoopbackController {
 public:
  explicit LoopbackController(uid_t uid, bool stall = false) {
    const std::string body =
        R"({"mode":"rule","mixed-port":7890,"tun":{"enable":true,"device":"utun4"}})";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const gid_t group = 65534;
      if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::_exit(1);
      }
      const int port = ntohs(addr.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0 || stall) continue;  // a stalled connection stays open
        char request[4096];
        if (::read(c, request, sizeof request) > 0) {
          if (::write(c, answer.data(), answer.size()) < 0) {
            // the service went away: nothing to answer
          }
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    if (pid_ < 0 || ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~LoopbackController() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackController(const LoopbackController&) = delete;
  LoopbackController& operator=(const LoopbackController&) = delete;

  bool listening() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Listener {
  std::string name;
  uid_t uid;
  std::string mode;  // the backend mode the service settles on
};

void PrintTo(const Listener& l, std::ostream* os) {
  *os << l.name;
}

class ControllerTrustTest : public SpineTest, public ::testing::WithParamInterface<Listener> {};

TEST_P(ControllerTrustTest, OnlyRootsOrTheConsoleUsersControllerIsBelieved) {
  LoopbackController controller(GetParam().uid);
  ASSERT_TRUE(controller.listening());
  Json config = fastConfig();
  config["mihomo_http_fallback"] = Json::array({controller.url()});
  start(config);
  Json s = waitStatus([](const Json& st) { return st.contains("backend_mode"); }, "a status");
  s = waitPasses(s, 5);  // generic mode looks for a controller on every pass
  EXPECT_EQ(s["backend_mode"], GetParam().mode) << s.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Listeners, ControllerTrustTest,
                         ::testing::Values(Listener{"AnotherUsers", 65534, "generic_vpn"},
                                           Listener{"Roots", 0, "mihomo"}),
                         [](const auto& info) { return info.param.name; });

// Tarpits on both loopback fallbacks, served by root so that even the
// owner check lets them through: generic mode searches on every pass, and
// each candidate used to hold the pass its whole request limit (1.8 s), so
// a lost route waited seconds for the next pass. The search now has one
// small budget in all.
TEST_F(SpineTest, StallingControllerCandidatesCannotHoldThePasses) {
  LoopbackController first(0, /*stall=*/true), second(0, /*stall=*/true);
  ASSERT_TRUE(first.listening() && second.listening());
  Json config = fastConfig();
  config["mihomo_http_fallback"] = Json::array({first.url(), second.url()});
  start(config);
  Json s = waitState("PROTECTED");
  // Passes follow each other at about the poll interval (0.1 s) plus the
  // search's budget; with the tarpits holding each pass 3.6 s, no two
  // snapshots came closer than that.
  double widest = 0;
  for (int i = 0; i < 4; ++i) {
    const double before = s.value("updated_at", 0.0);
    s = waitPasses(s, 1);
    widest = std::max(widest, s.value("updated_at", 0.0) - before);
  }
  EXPECT_LT(widest, 1.5) << "a pass waited on the stalling candidates";
  EXPECT_EQ(s["backend_mode"], "generic_vpn");
  world.removeDefaultRoute();
  waitState("LOCKED", kRouteLost);
}

}  // namespace
}  // namespace qb::sim

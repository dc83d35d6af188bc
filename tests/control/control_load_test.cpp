// The control socket under load and under hostile clients: every reply
// well-formed, the status file never torn, no deadlock, supervision keeps
// cutting off, the connection threads bounded.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "sim/world/raw_control.h"
#include "sim/world/service_process.h"
#include "sim/world/world.h"

namespace qb::sim {
namespace {

using namespace std::chrono_literals;

// Threads of a process, from /proc; -1 when it cannot be read.
long threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// Open descriptors of a process, from /proc; -1 when they cannot be listed.
long descriptorCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

class ControlLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = world.defaultConfig();
    config["poll_interval_sec"] = 0.1;
    ASSERT_TRUE(world.writeConfig(config));
    service.emplace(world);
    ASSERT_TRUE(
        service->waitForStatus([](const nlohmann::json& s) { return s.contains("state"); }));
    socket = world.hostPath(kControlSocketPath).string();
  }

  World world;
  std::optional<ServiceProcess> service;
  std::string socket;
};

// What must hold at any speed (the figures, replies per second, the longest
// pause of supervision and the growth of memory, are in
// bench/control_load_bench.cpp): every reply well-formed, the status file
// never torn, the connection threads bounded and gone afterwards, and a
// failing check still cutting off while the socket is flooded.
TEST_F(ControlLoadTest, SixtyFourClientsAreAnsweredAndSupervisionStillCutsOff) {
  constexpr int kClients = 64;
  constexpr int kRounds = 1;  // of "status", "lock" and "unlock" per client
  std::atomic<bool> stop{false};
  std::atomic<int> doneRounds{0};
  std::atomic<long> replies{0}, malformed{0}, torn{0};
  const auto ask = [&](const std::string& action) {
    const std::string reply = controlRequest(socket, control::encodeRequest(action));
    const auto parsed = control::parseReply(reply);
    const bool good = reply.size() > 1 && reply.back() == '\n' &&
                      std::count(reply.begin(), reply.end(), '\n') == 1 && parsed && parsed->ok &&
                      (action != "status" || parsed->status);
    (good ? replies : malformed)++;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const char* actions[] = {"status", "lock", "unlock"};
      for (int n = 0; n < 3 * kRounds; ++n) ask(actions[(i + n) % 3]);
      ++doneRounds;
      // Then only "status", which takes the status writers' lock and the
      // record's lock shared, until the test is done.
      while (!stop) ask("status");
    });
  }
  // A reader of the status file beside them: never a torn document.
  std::thread reader([&] {
    const auto path = world.hostPath(kStatusPath);
    while (!stop) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      if (nlohmann::json::parse(s.str(), nullptr, false).is_discarded()) torn++;
    }
  });
  long mostThreads = 0;
  const auto waitFor = [&](const std::function<bool()>& done) {
    // Bounds a hang, times nothing.
    for (int i = 0; i < 1200 && !done(); ++i) {
      mostThreads = std::max(mostThreads, threadCount(service->pid()));
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };

  EXPECT_TRUE(waitFor([&] { return doneRounds == kClients; })) << doneRounds << " clients done";
  // No client locks any more: lift the last manual cut-off, then take the
  // route away while the socket stays flooded.
  EXPECT_EQ(controlRequest(socket, control::encodeRequest("unlock")),
            "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  world.removeDefaultRoute();
  EXPECT_TRUE(waitFor([&] {
    const auto s = service->status();
    return s && s->value("state", "") == "LOCKED" &&
           s->value("reason", "") == "Пропал сетевой шлюз (default route)";
  })) << service->describe();
  world.setDefaultRoute("en0");

  stop = true;
  for (auto& t : clients) t.join();
  reader.join();

  EXPECT_GE(replies.load(), kClients * 3 * kRounds);
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(service->running());
  // One thread per connection, at most 64 at a time, beside a few of the
  // service's own; all of them gone once the clients are.
  EXPECT_LE(mostThreads, kClients + 16);
  EXPECT_TRUE(waitFor([&] { return threadCount(service->pid()) <= 16; }))
      << threadCount(service->pid()) << " threads left";
  // Still answering afterwards.
  EXPECT_EQ(controlRequest(socket, control::encodeRequest("unlock")),
            "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
}

TEST_F(ControlLoadTest, HostileClientsNeitherStallNorExhaustTheService) {
  // Silent clients: connected, never sending.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connectControl(socket));

  // A megabyte without a line feed: answered "unknown action" or closed,
  // never buffered without bound.
  const int big = connectControl(socket);
  ASSERT_GE(big, 0);
  const std::string megabyte(1 << 20, 'x');
  size_t sent = 0;
  while (sent < megabyte.size()) {
    const ssize_t n = ::send(big, megabyte.data() + sent, megabyte.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  const std::string bigReply = readUntilClosed(big, 10s);
  EXPECT_TRUE(bigReply.empty() || bigReply == "{\"error\":\"unknown action\",\"ok\":false}\n")
      << bigReply;
  ::close(big);

  // Clients vanishing mid-request.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectControl(socket);
    ::send(fd, "{\"action\":\"lo", 13, MSG_NOSIGNAL);
    ::close(fd);
  }

  // Meanwhile a well-behaved client is served at once.
  EXPECT_EQ(controlRequest(socket, "{\"action\":\"lock\"}\n"),
            "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");

  // A request without a line feed followed by a half-close is run; only
  // the first line of a connection counts.
  int fd = connectControl(socket);
  ::send(fd, "{\"action\":\"unlock\"}", 19, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readUntilClosed(fd, 10s), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  ::close(fd);
  EXPECT_EQ(
      controlRequest(socket, "{\"action\":\"status\"}\n{\"action\":\"lock\"}\n").substr(0, 22),
      "{\"ok\":true,\"status\":{\"");
  EXPECT_EQ(service->status()->at("state"), "PROTECTED");

  // The silent clients are dropped after the read limit, without a reply.
  for (int s : silent) {
    EXPECT_EQ(readUntilClosed(s, 10s), "");
    ::close(s);
  }
}

// Slowloris at the cap: clients that connect and never send hold no thread
// of the service, and a client behind them is still answered once they are
// dropped at the read limit.
TEST_F(ControlLoadTest, SilentClientsAtTheCapHoldNoThreadAndDelayOthersOnlyToTheReadLimit) {
  const long baseDescriptors = descriptorCount(service->pid());
  ASSERT_GT(baseDescriptors, 0);
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connectControl(socket));
  ASSERT_THAT(silent, ::testing::Not(::testing::Contains(-1)));
  // Bounds a hang, times nothing.
  for (int i = 0; i < 300 && descriptorCount(service->pid()) < baseDescriptors + 64; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(descriptorCount(service->pid()), baseDescriptors + 64) << "all 64 are accepted";
  EXPECT_LE(threadCount(service->pid()), 16) << "a silent client holds no thread";

  // Queued behind the cap, and answered.
  EXPECT_EQ(controlRequest(socket, "{\"action\":\"lock\"}\n"),
            "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  const std::string status = controlRequest(socket, control::encodeRequest("status"));
  const auto parsed = control::parseReply(status);
  ASSERT_TRUE(parsed && parsed->status) << status;
  EXPECT_EQ(parsed->status->value("state", ""), "MANUAL_LOCK");

  // The silent ones were dropped without a reply; they ran nothing.
  for (int s : silent) {
    EXPECT_EQ(readUntilClosed(s, 10s), "");
    ::close(s);
  }
  EXPECT_EQ(controlRequest(socket, "{\"action\":\"unlock\"}\n"),
            "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
}

// Any local user can connect: another user's idle connections, however
// many and however fast they come back, must not keep root waiting.
TEST_F(ControlLoadTest, AnotherUsersConnectionsCannotCrowdOutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the crowd drops to uid 65534";
  ASSERT_TRUE(world.openToAllUsers());  // other users reach the socket, as on a Mac
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t crowd = ::fork();
  if (crowd == 0) {
    ::close(ready[0]);
    const gid_t group = 65534;
    if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    // Keeps as many idle connections open as it can, reconnecting those
    // the service closes.
    std::vector<int> held;
    bool told = false;
    long made = 0;
    for (long round = 0;; ++round) {
      if (!told && round > 5000) ::_exit(1);  // cannot connect: the parent reads the end
      for (size_t i = 0; i < held.size();) {
        pollfd p{held[i], POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          ::close(held[i]);
          held.erase(held.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      while (held.size() < 200) {
        const int fd = connectControl(socket);
        if (fd < 0) break;
        held.push_back(fd);
        ++made;
      }
      // Twice the service's cap of 64: enough to have filled it, had that
      // been allowed.
      if (!told && made >= 128) {
        told = true;
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
      ::usleep(1000);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the crowd could not connect";
  ::close(ready[0]);
  std::this_thread::sleep_for(200ms);

  // Root is answered while the crowd keeps trying (it used to wait for
  // the crowd's read limit, and then compete with its reconnects).
  const int fd = connectControl(socket);
  ASSERT_GE(fd, 0);
  const std::string lock = "{\"action\":\"lock\"}\n";
  ::send(fd, lock.data(), lock.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readUntilClosed(fd, 3s), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  ::close(fd);
  ::kill(crowd, SIGKILL);
  ::waitpid(crowd, nullptr, 0);
}

// "status" commands are answered in batches. A client that asks and then
// does not read a reply too large for the socket's buffers must hold up
// neither the others of its batch nor the next client.
TEST_F(ControlLoadTest, ClientsThatDoNotReadALargeStatusHoldUpNobody) {
  // Long lock reasons in the events make the status document large.
  const std::string longReason(60'000, 'x');
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(controlRequest(socket, control::encodeRequest("lock", longReason)),
              "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
    ASSERT_EQ(controlRequest(socket, control::encodeRequest("unlock")),
              "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  }
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectControl(socket);
    ASSERT_GE(fd, 0);
    const std::string line = control::encodeRequest("status");
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  const std::string reply = controlRequest(socket, control::encodeRequest("status"));
  const auto parsed = control::parseReply(reply);
  EXPECT_TRUE(parsed && parsed->status)
      << "no whole reply while the others did not read: " << reply.size() << " bytes";
  EXPECT_GT(reply.size(), 400'000u) << "it fits in the socket's buffers: nothing is tested";
  // Their replies were still waiting for them, whole: nobody gave up on
  // them at the write limit while the client above was being served.
  for (int fd : stalled) {
    const std::string late = readUntilClosed(fd, 30s);
    const auto lateParsed = control::parseReply(late);
    EXPECT_TRUE(lateParsed && lateParsed->status) << late.size() << " bytes";
    ::close(fd);
  }
}

// A thousand clients at once, connecting and waiting: the service takes 64
// and leaves the rest in the socket's backlog, so its threads and
// descriptors stay bounded; once they leave, it answers again.
TEST_F(ControlLoadTest, AThousandConnectingClientsExhaustNeitherThreadsNorDescriptors) {
  constexpr int kClients = 1000;
  const long baseDescriptors = descriptorCount(service->pid());
  ASSERT_GT(baseDescriptors, 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    // Without waiting: a connect beyond the backlog fails rather than hangs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    clients.push_back(fd);
  }
  EXPECT_GE(clients.size(), 900u) << "the backlog took most of them";

  long mostThreads = 0, mostDescriptors = 0;
  for (int i = 0; i < 100 && mostDescriptors < baseDescriptors + 64; ++i) {
    mostThreads = std::max(mostThreads, threadCount(service->pid()));
    mostDescriptors = std::max(mostDescriptors, descriptorCount(service->pid()));
    std::this_thread::sleep_for(10ms);
  }
  // The cap: 64 connections open, no more (beside the pipes of a tool that
  // a supervision pass may be running).
  EXPECT_LE(mostDescriptors, baseDescriptors + 64 + 8);
  EXPECT_LE(mostThreads, 16);

  // They leave: each is read to its end and closed, the backlog drains,
  // and the service answers the next client.
  for (int fd : clients) ::close(fd);
  const std::string status = controlRequest(socket, control::encodeRequest("status"));
  ASSERT_THAT(status, ::testing::StartsWith("{\"ok\":true,\"status\":{")) << status;
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace qb::sim

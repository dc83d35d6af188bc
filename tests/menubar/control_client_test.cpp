// The control client for real: against the service binary in the simulated
// Mac, and against small socket servers that misbehave on purpose.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/control_protocol.h"
#include "menubar/core/control_client.h"
#include "sim/world/world.h"
#include "tests/menubar/app_fixture.h"

namespace qb::menubar::testing {
namespace {

using namespace std::chrono_literals;

ControlCommand lockCommand() {
  return {{"action", "lock"}, {"reason", "Ручной рубильник"}};
}

// ---- the real service ------------------------------------------------------------

class AgainstTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<sim::World>();
    nlohmann::json config = world_->defaultConfig();
    config["poll_interval_sec"] = 0.1;
    ASSERT_TRUE(world_->writeConfig(config));
    service_ = std::make_unique<sim::ServiceProcess>(*world_);
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(service_->waitForStatus(sim::stateIs("PROTECTED"))) << service_->describe();
    // The socket is opened right after the start event.
    const auto socket = world_->hostPath(sim::kControlSocketPath);
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
    service_.reset();
    world_.reset();
  }

  std::optional<std::string> send(const ControlCommand& command) {
    return sendControlCommand(sockets, world_->hostPath(sim::kControlSocketPath).string(), command);
  }

  static std::unique_ptr<sim::World> world_;
  static std::unique_ptr<sim::ServiceProcess> service_;
  ui::PosixSockets sockets;
};

std::unique_ptr<sim::World> AgainstTheService::world_;
std::unique_ptr<sim::ServiceProcess> AgainstTheService::service_;

TEST_F(AgainstTheService, LockThenUnlockReturnTheRepliesWithTheirLineEnd) {
  EXPECT_EQ(send(lockCommand()), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  const auto status = service_->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "MANUAL_LOCK");
  EXPECT_EQ((*status)["reason"], "Ручной рубильник");

  EXPECT_EQ(send({{"action", "unlock"}}), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  EXPECT_EQ((*service_->status())["state"], "PROTECTED");
}

TEST_F(AgainstTheService, PinThenUnlockOnTwoConnectionsLiftsAManualCutOff) {
  ASSERT_EQ(send(lockCommand()), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  EXPECT_EQ(send({{"action", "pin"}}), "{\"ok\":true}\n");
  EXPECT_EQ((*service_->status())["state"], "MANUAL_LOCK");  // pinning alone lifts nothing
  EXPECT_EQ(send({{"action", "unlock"}}), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
}

TEST_F(AgainstTheService, UpdateAnswersAtOnceWithTheVersion) {
  EXPECT_EQ(send({{"action", "update"}}), "{\"ok\":true,\"version\":\"1.4.0\"}\n");
}

TEST_F(AgainstTheService, TheDelegatesPinActionEndsProtected) {
  TempDir dir;
  ui::RecordingToolkit toolkit;
  ui::ManualClock clock;
  ui::ManualScheduler scheduler(clock);
  ui::PosixFiles files;
  ui::FakeAdminRunner admin;
  ui::PosixEnvironment environment(world_->root().string(), dir.str(), dir.str() + "/App.app",
                                   dir.str());
  ui::Platform platform{toolkit, scheduler, clock, files, sockets, admin, environment};
  auto app = AppDelegate::create(platform);
  clock.set(ui::PosixClock().now());
  app->applicationDidFinishLaunching();

  app->manualLock();  // the service writes the status file before it answers
  EXPECT_EQ(app->statusLabel->text(), "🔴 Ручной рубильник");
  app->pinIPs();
  EXPECT_EQ(app->statusLabel->text(), "🟢 Защита активна");
  EXPECT_EQ((*service_->status())["state"], "PROTECTED");
}

// ---- no service ----------------------------------------------------------------------

// A Unix stream socket bound at `path`; -1 when it cannot be.
int boundSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ControlClient, NoServiceGivesNothing) {
  TempDir dir;
  ui::PosixSockets sockets;
  EXPECT_EQ(sendControlCommand(sockets, dir.str() + "/control.sock", {{"action", "unlock"}}),
            std::nullopt);

  // A socket file left behind by a service that has gone: refused.
  const std::string stale = dir.str() + "/stale.sock";
  const int fd = boundSocket(stale);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_EQ(sendControlCommand(sockets, stale, {{"action", "unlock"}}), std::nullopt);
}

// The service challenges the application before a privileged command
// runs: the client echoes the challenge on the same connection and takes
// the reply after it.
TEST(ControlClient, AChallengeIsAnsweredOnTheSameConnection) {
  TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  const int server = boundSocket(path);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::listen(server, 1), 0);
  const std::string nonce(32, 'c');
  auto served = std::async(std::launch::async, [&] {
    std::string lines;
    const int conn = ::accept(server, nullptr, nullptr);
    const auto readLine = [&] {
      char c = 0;
      while (::read(conn, &c, 1) == 1) {
        lines += c;
        if (c == '\n') break;
      }
    };
    readLine();
    const std::string challenge = control::challengeLine(nonce);
    if (::write(conn, challenge.data(), challenge.size()) < 0) return lines;
    readLine();
    const std::string reply = "{\"ok\":true,\"state\":\"PROTECTED\"}\n";
    if (::write(conn, reply.data(), reply.size()) < 0) return lines;
    ::close(conn);
    return lines;
  });
  ui::PosixSockets sockets;
  EXPECT_EQ(sendControlCommand(sockets, path, {{"action", "unlock"}}),
            "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  EXPECT_EQ(served.get(), "{\"action\":\"unlock\"}\n" + control::answerLine(nonce));
  ::close(server);
}

TEST(ControlClient, PathThatDoesNotFitTheAddressIsNotTried) {
  ui::FakeSockets sockets;
  sockets.setReply("{\"ok\":true}\n");
  const std::string fits(103, 'a');  // 103 bytes and the zero: 104
  EXPECT_EQ(sendControlCommand(sockets, "/" + fits.substr(1), {{"action", "x"}}),
            "{\"ok\":true}\n");
  EXPECT_EQ(sendControlCommand(sockets, "/" + fits, {{"action", "x"}}), std::nullopt);
  EXPECT_EQ(sockets.connections().size(), 1u);
  EXPECT_EQ(sockets.socketsOpen(), 0);
}

TEST(ControlClient, NoSocketOrBrokenTextGivesNothingAndSendsNothing) {
  ui::FakeSockets sockets;
  sockets.setReply("{\"ok\":true}\n");
  sockets.setCannotCreate(true);
  EXPECT_EQ(sendControlCommand(sockets, "/s", {{"action", "unlock"}}), std::nullopt);
  sockets.setCannotCreate(false);
  EXPECT_EQ(sendControlCommand(sockets, "/s", {{"action", "lock"}, {"reason", "bad \xff byte"}}),
            std::nullopt);
  ASSERT_EQ(sockets.connections().size(), 1u);
  EXPECT_EQ(sockets.connections()[0].sent, "");
  EXPECT_EQ(sockets.socketsOpen(), 0);
}

// ---- servers that misbehave -----------------------------------------------------------

// One connection on a Unix socket, served by a script on its own thread.
class ScriptedService {
 public:
  enum class Behaviour { Reply, CloseWithoutAnswer, CloseBeforeReading, NeverAnswer };

  ScriptedService(const std::string& path, Behaviour behaviour, std::string reply = "")
      : behaviour_(behaviour), reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    release_.set_value();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  bool bound() const { return bound_; }
  std::string request() {
    served_.wait_for(10s);
    return request_;
  }
  // Resolved once the peer has closed its end of the connection.
  std::shared_future<void> closed() { return closedPromise_.get_future().share(); }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      closedPromise_.set_value();
      return;
    }
    if (behaviour_ == Behaviour::CloseBeforeReading) {
      ::close(fd);
      closedPromise_.set_value();
      return;
    }
    char buffer[4096];
    while (request_.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
    }
    servedPromise_.set_value();
    if (behaviour_ == Behaviour::Reply) {
      // One write: the client's single receive takes what one segment holds.
      [[maybe_unused]] const ssize_t n = ::write(fd, reply_.data(), reply_.size());
    }
    if (behaviour_ == Behaviour::NeverAnswer) releaseFuture_.wait_for(20s);
    ::close(fd);
    closedPromise_.set_value();
  }

  Behaviour behaviour_;
  std::string reply_;
  int listener_ = -1;
  bool bound_ = false;
  std::string request_;
  std::promise<void> servedPromise_;
  std::future<void> served_ = servedPromise_.get_future();
  std::promise<void> closedPromise_;
  std::promise<void> release_;
  std::future<void> releaseFuture_ = release_.get_future();
  std::thread thread_;
};

struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<std::string> expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyCut : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCut, OneReceiveOfAtMost8191Bytes) {
  TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  ScriptedService service(path, ScriptedService::Behaviour::Reply, GetParam().reply);
  ASSERT_TRUE(service.bound());
  ui::PosixSockets sockets;
  EXPECT_EQ(sendControlCommand(sockets, path, {{"action", "status"}}), GetParam().expected);
  EXPECT_EQ(service.request(), "{\"action\":\"status\"}\n");
}

const std::string kAscii8190(8190, 'x');

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCut,
    ::testing::Values(ReplyCase{"line_with_its_end", "{\"ok\":true}\n", "{\"ok\":true}\n"},
                      ReplyCase{"no_line_end", "{\"ok\":true}", "{\"ok\":true}"},
                      ReplyCase{"over_8191_bytes_cut", std::string(10000, 'y'),
                                std::string(8191, 'y')},
                      // "я" is two bytes: at 8190 + 2 = 8192 it is cut in half.
                      ReplyCase{"cut_inside_a_character", kAscii8190 + "я", std::nullopt},
                      ReplyCase{"character_ending_at_8191", std::string(8189, 'x') + "я",
                                std::string(8189, 'x') + "я"},
                      ReplyCase{"not_utf8", "{\"ok\":\xff}\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlClient, ServiceClosingWithoutAnAnswerGivesNothing) {
  TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  ScriptedService service(path, ScriptedService::Behaviour::CloseWithoutAnswer);
  ui::PosixSockets sockets;
  EXPECT_EQ(sendControlCommand(sockets, path, {{"action", "unlock"}}), std::nullopt);
  EXPECT_EQ(service.request(), "{\"action\":\"unlock\"}\n");
}

// Lets the peer close before the real send, so that it writes to a closed
// connection.
class SendAfter final : public ui::Sockets {
 public:
  SendAfter(ui::Sockets& real, std::shared_future<void> peerClosed)
      : real_(real), peerClosed_(std::move(peerClosed)) {}
  // What the last send returned.
  std::shared_ptr<long> sent = std::make_shared<long>(0);
  std::unique_ptr<ui::StreamSocket> openUnixStream() override {
    class Socket final : public ui::StreamSocket {
     public:
      Socket(std::unique_ptr<ui::StreamSocket> real, std::shared_future<void> closed,
             std::shared_ptr<long> sent)
          : real_(std::move(real)), closed_(std::move(closed)), sent_(std::move(sent)) {}
      bool connect(const std::string& path) override { return real_->connect(path); }
      long send(std::string_view bytes) override {
        closed_.wait_for(10s);
        std::this_thread::sleep_for(50ms);  // the close reaches this end
        *sent_ = real_->send(bytes);
        return *sent_;
      }
      long receive(char* buffer, std::size_t capacity) override {
        return real_->receive(buffer, capacity);
      }

     private:
      std::unique_ptr<ui::StreamSocket> real_;
      std::shared_future<void> closed_;
      std::shared_ptr<long> sent_;
    };
    return std::make_unique<Socket>(real_.openUnixStream(), peerClosed_, sent);
  }

 private:
  ui::Sockets& real_;
  std::shared_future<void> peerClosed_;
};

TEST(ControlClient, WritingToAClosedPeerNeverEndsTheProcess) {
  TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  ScriptedService service(path, ScriptedService::Behaviour::CloseBeforeReading);
  ui::PosixSockets real;
  SendAfter sockets(real, service.closed());
  // Without care the send raises SIGPIPE and this test process dies here.
  EXPECT_EQ(sendControlCommand(sockets, path, {{"action", "lock"}}), std::nullopt);
  EXPECT_EQ(*sockets.sent, -1);  // it did meet the closed connection
}

TEST(ControlClient, ServiceThatNeverAnswersIsGivenUpAfterTheWait) {
  TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  ScriptedService service(path, ScriptedService::Behaviour::NeverAnswer);
  ui::PosixSockets sockets(200ms);
  EXPECT_EQ(sendControlCommand(sockets, path, {{"action", "pin"}}), std::nullopt);
  EXPECT_EQ(service.request(), "{\"action\":\"pin\"}\n");
}

}  // namespace
}  // namespace qb::menubar::testing

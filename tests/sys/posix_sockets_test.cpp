// Local (Unix-domain) sockets of the real system, rooted in a scratch
// directory: the control socket's listener and its connections.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/posix_system.h"
#include "tests/sys/temp_root.h"

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempRoot;
namespace fs = std::filesystem;

constexpr const char* kControlSocket = "/var/run/ai-quellbrand/control.sock";

// A client end, as the menu-bar application would open it.
class Client {
 public:
  explicit Client(const std::string& hostPath) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, hostPath.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  std::string readToEnd() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class PosixSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    fs::create_directories(root.host("/var/run/ai-quellbrand"));
    listener = sys.sockets().listen(kControlSocket, error);
    ASSERT_NE(listener, nullptr) << error;
  }

  TempRoot root;
  PosixSystem sys{root.path(), builtinSettings()};
  std::string error;
  std::unique_ptr<LocalListener> listener;
};

TEST_F(PosixSocketsTest, AConnectionCarriesOneRequestAndItsReply) {
  EXPECT_TRUE(fs::is_socket(root.host(kControlSocket))) << "bound under the root";
  Client client(root.host(kControlSocket));
  ASSERT_TRUE(client.connected());
  client.send("{\"action\":\"status\"}\n");

  std::unique_ptr<LocalConnection> conn = listener->accept();
  ASSERT_NE(conn, nullptr);
  char buf[4096];
  const long n = conn->read(buf, sizeof buf, 5s);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"action\":\"status\"}\n");
  EXPECT_TRUE(conn->write("{\"ok\":true,\"state\":\"PROTECTED\"}\n"));
  conn.reset();  // closing ends the client's stream

  EXPECT_EQ(client.readToEnd(), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
}

TEST_F(PosixSocketsTest, AReadEndsAtItsLimitOrAtTheEndOfTheStream) {
  Client client(root.host(kControlSocket));
  ASSERT_TRUE(client.connected());
  std::unique_ptr<LocalConnection> conn = listener->accept();
  ASSERT_NE(conn, nullptr);
  char buf[64];

  EXPECT_EQ(conn->read(buf, sizeof buf, 100ms), -1) << "a silent client is a time-out";
  client.close();
  EXPECT_EQ(conn->read(buf, sizeof buf, 5s), 0) << "a closed client is the end";
}

// One task serving many connections: it waits for clients and request
// bytes together and never blocks in an accept or a read.
TEST_F(PosixSocketsTest, OneWaitWatchesClientsAndConnectionsTogether) {
  bool failed = true;
  EXPECT_EQ(listener->acceptWaiting(failed), nullptr) << "nobody waits, and no waiting for one";
  EXPECT_FALSE(failed);
  EXPECT_FALSE(listener->wait({}, true, 50ms).client);

  Client first(root.host(kControlSocket));
  Client second(root.host(kControlSocket));
  ASSERT_TRUE(first.connected() && second.connected());
  EXPECT_TRUE(listener->wait({}, true, 5s).client);
  std::unique_ptr<LocalConnection> a = listener->acceptWaiting(failed);
  std::unique_ptr<LocalConnection> b = listener->acceptWaiting(failed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(listener->acceptWaiting(failed), nullptr);
  EXPECT_FALSE(failed);

  const std::vector<LocalConnection*> both{a.get(), b.get()};
  EXPECT_THAT(listener->wait(both, true, 50ms).readable, ElementsAre(false, false))
      << "nothing sent, nothing to read";
  second.send("{\"action\":\"status\"}\n");
  LocalReadiness ready = listener->wait(both, true, 5s);
  EXPECT_THAT(ready.readable, ElementsAre(false, true));
  EXPECT_FALSE(ready.client);
  char buf[64];
  const long n = b->read(buf, sizeof buf, 0ms);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"action\":\"status\"}\n");

  first.close();
  EXPECT_THAT(listener->wait(both, false, 5s).readable, ElementsAre(true, false))
      << "the end of a stream is something to read";
  EXPECT_EQ(a->read(buf, sizeof buf, 0ms), 0);

  // An accepted connection still waits on its own: a reply larger than the
  // socket's buffers is written whole while the client reads it.
  const std::string large(1 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(b->write(large));
    b.reset();
  });
  EXPECT_EQ(second.readToEnd().size(), large.size());
  writer.join();
}

// A client that sent its command and left is told from one that waits for
// the reply, even one that shut its sending side after the request.
TEST_F(PosixSocketsTest, AClientThatLeftIsToldFromOneThatWaits) {
  Client waiting(root.host(kControlSocket));
  Client left(root.host(kControlSocket));
  ASSERT_TRUE(waiting.connected() && left.connected());
  std::unique_ptr<LocalConnection> first = listener->accept();
  std::unique_ptr<LocalConnection> second = listener->accept();
  ASSERT_TRUE(first && second);
  waiting.send("{\"action\":\"unlock\"}\n");
  left.send("{\"action\":\"unlock\"}\n");
  EXPECT_FALSE(first->peerGone());
  EXPECT_FALSE(second->peerGone());
  left.close();
  EXPECT_TRUE(second->peerGone());
  EXPECT_FALSE(first->peerGone()) << "a waiting client taken for gone";
}

TEST_F(PosixSocketsTest, WritingToAClientThatLeftFailsWithoutASignal) {
  Client client(root.host(kControlSocket));
  ASSERT_TRUE(client.connected());
  std::unique_ptr<LocalConnection> conn = listener->accept();
  ASSERT_NE(conn, nullptr);
  client.close();

  // With the default disposition a SIGPIPE would end this test program.
  struct sigaction deflt {
  }, old{};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, &old);
  const bool written = conn->write(std::string(1 << 16, 'x'));
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_FALSE(written);
}

struct ListenFailure {
  const char* name;
  std::string path;
  int expectedErrno;
};

void PrintTo(const ListenFailure& c, std::ostream* os) {
  *os << c.name;
}

class PosixListenFailureTest : public PosixSocketsTest,
                               public ::testing::WithParamInterface<ListenFailure> {};

TEST_P(PosixListenFailureTest, GivesNoListenerAndTheSystemsErrorText) {
  root.put("/var/run/ai-quellbrand/plain-file", "");
  std::string why;
  EXPECT_EQ(sys.sockets().listen(GetParam().path, why), nullptr);
  EXPECT_THAT(why, HasSubstr(std::strerror(GetParam().expectedErrno)));
  EXPECT_THAT(why, HasSubstr(GetParam().path)) << "the path as the service knows it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixListenFailureTest,
    ::testing::Values(ListenFailure{"MissingDirectory", "/var/run/gone/control.sock", ENOENT},
                      ListenFailure{"SocketAlreadyThere", kControlSocket, EADDRINUSE},
                      ListenFailure{"FileInTheWay", "/var/run/ai-quellbrand/plain-file",
                                    EADDRINUSE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::sys

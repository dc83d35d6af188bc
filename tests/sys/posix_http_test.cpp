// The real HTTP client against small servers on loopback and on a Unix
// socket. The servers are raw HTTP/1.1 responders written here, so that a
// test can also send broken answers (a body cut short, an answer that stalls
// half way) that a full server library would never produce.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/posix_system.h"
#include "tests/sys/temp_root.h"

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using testing::TempRoot;

// ------------------------------------------------------ the test server

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or a whole URL via a proxy
  // Names keep the spelling and order in which they arrived, and repeated headers stay as separate
  // entries.
  std::vector<std::pair<std::string, std::string>> headers;
  // Shorter than the announced Content-Length if the client stopped sending part way.
  std::string body;

  // Compares names without regard to case and gives back the first match. An absent header and an
  // empty one both come back as "", which handle() relies on to read a missing Content-Length as
  // 0.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      // The sizes are compared first because this form of std::equal takes no end for the second
      // range and would read past a shorter `name`.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

// Content-Length is computed from `body`, so a script that needs a wrong length must write its
// answer by hand. Each line in `extraHeaders` has to end in \r\n, as the blank line that closes
// the header follows directly. "Connection: close" matches serve(), which closes each connection
// after one request.
std::string reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

class TestServer;

// One request and the means to answer it.
class Exchange {
 public:
  // Holds references only: the request lives in TestServer::handle(), so an Exchange must not be
  // kept after the script has returned.
  Exchange(TestServer& server, int fd, const SeenRequest& request)
      : server_(server), fd_(fd), request(request) {}
  // False once the client is gone.
  bool send(std::string_view raw) {
    // The kernel may take only part of a large answer, so the rest is offered again until nothing
    // is left.
    while (!raw.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would
      // end the whole test program when a client hangs up early, which several tests provoke.
      const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Stalls like a hung server, until `d` passed or the server stops.
  void stall(std::chrono::milliseconds d);

 private:
  TestServer& server_;
  int fd_;

 public:
  const SeenRequest& request;
};

using Script = std::function<void(Exchange&)>;

// A server with one thread of its own that accepts, reads, records and answers one connection
// after the other, so a script never runs twice at once within one server. Test code reads the
// recorded requests from its own thread, and `mu_` guards what both sides touch: `seen_` and
// `stopping_`. Whatever a script captures by reference must be declared before the server, because
// the destructor joins the thread and until then the script may still run.
class TestServer {
 public:
  // Listens on 127.0.0.1 on a port the system picks.
  explicit TestServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `addr` serves twice: bind() reads port 0 from it, which asks for a free port, and
    // getsockname() writes the chosen port back.
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Without start() there is no thread, so listening() stays false, and that is how a test
      // learns of the failure.
      return;
    }
    port_ = ntohs(addr.sin_port);
    start();
  }

  // Listens on a Unix-domain socket at `hostPath`.
  TestServer(const std::string& hostPath, Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte has to remain for the terminating zero, which comes from the zeroed `addr`. With
    // the 108 bytes of Linux, a path of 107 characters is the longest that fits.
    if (hostPath.size() >= sizeof addr.sun_path) return;
    std::copy(hostPath.begin(), hostPath.end(), addr.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    start();
  }

  // The order matters: raise the flag, wake a stalled script, join the thread, and only then close
  // the socket that the thread polls.
  ~TestServer() {
    {
      // The flag changes under the lock so that waitStopping() cannot check it, miss the
      // notification and then sleep for its full time.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // The thread exists only if bind() and listen() both succeeded, so a joinable thread stands for
  // a listening socket.
  bool listening() const { return thread_.joinable(); }
  // Meant for the TCP form; a server on a Unix socket leaves `port_` at 0.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  // Returns a copy taken under the lock, so the caller can go through it while the server thread
  // adds more.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> seenTargets() const {
    std::vector<std::string> targets;
    for (const SeenRequest& r : seen()) targets.push_back(r.target);
    return targets;
  }

  // Returns true as soon as the server is stopping and false once `d` has passed. The wait
  // releases `mu_`, so seen() and the destructor can go on during a stall.
  bool waitStopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return stopped_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  void start() {
    // Called last in the constructors, when every member the thread uses has been set up.
    if (::listen(fd_, 16) == 0) thread_ = std::thread([this] { serve(); });
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void serve() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets an idle thread look at stopping() about every 20 ms. A blocking accept
      // would keep the destructor waiting in join() for a client that never comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  // Reads one request, records it and then runs the script on the open connection. serve() closes
  // the connection afterwards, so a script that sends nothing, or too little, leaves the client
  // with a broken answer.
  void handle(int conn) {
    std::string data;
    char buf[16384];
    size_t headerEnd;
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the header has been seen.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      // A client that connects and leaves without a full header is not recorded. The test of
      // refused peers depends on this: a connection alone does not count as a request.
      if (!readSome(conn, buf, sizeof buf, data)) return;
    }
    SeenRequest req;
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // The first and the last space enclose the target. In "GET /start HTTP/1.1" they are at 3 and
    // 10, which gives the 6 characters from position 4, "/start".
    const size_t sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // `lineEnd` points at the break before the next header line. At the last line find() gives
    // npos, substr() then takes the rest of the head, and the loop ends.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const size_t colon = line.find(':');
      // A line without a colon is skipped; `lineEnd` has already moved on, so the loop still
      // advances.
      if (colon == std::string::npos) continue;
      const size_t valueStart = line.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(line.substr(0, colon),
                               valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    const size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    // The reads above may have taken the start of the body along with the header; those bytes must
    // not be lost.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < length) {
      // A body cut short is kept as far as it came, and the script still runs.
      if (!readSome(conn, buf, sizeof buf, req.body)) break;
    }
    {
      // Recorded before the script answers, so a test that has its response in hand also finds the
      // request in seen(). The lock ends before the script starts, because stall() takes the same
      // mutex.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Exchange exchange(*this, conn, req);
    script_(exchange);
  }

  // Appends what one recv() delivers to `into`. It returns false when the client closes, on an
  // error, or after 5 seconds of silence, so a client that hangs cannot hold the server thread for
  // good.
  bool readSome(int conn, char* buf, size_t size, std::string& into) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(conn, buf, size, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
};

void Exchange::stall(std::chrono::milliseconds d) {
  server_.waitStopping(d);
}

// A loopback port with nothing listening.
int closedPort() {
  // Binds to port 0 to have the system choose a port, then closes the socket without ever calling
  // listen(), so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Keeps the pointer `name` and not a copy, so it has to outlive the object; the callers pass
  // string literals. The old value is copied, since setenv() may invalidate what getenv()
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again and not left behind empty; the optional
    // tells the two apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The method stays at the default of HttpRequest, and `timeout` limits the whole request, not just
// the connecting.
HttpRequest get(std::string url, std::chrono::milliseconds timeout = 5s) {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  return req;
}

class PosixHttpTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an empty root,
  // which would not confine its files to a temporary directory.
  void SetUp() override { ASSERT_FALSE(root.path().empty()); }

  // The order of these three members counts: `sys` is built from the root's path and `http` refers
  // into `sys`. Destruction runs the other way, so the directory outlasts the system that uses it.
  TempRoot root;
  PosixSystem sys{root.path(), builtinSettings()};
  HttpClient& http = sys.http();
};

// ------------------------------------------------------------- answers

struct AnswerCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters and digits.
  const char* name;
  std::string method;
  std::string requestBody;
  int status;
  std::string replyBody;
  // Given separately from `replyBody`, so that a case can state a difference between what was sent
  // and what the client returns.
  std::string expectedBody;  // what the client gives back
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixHttpAnswerTest : public PosixHttpTest,
                            public ::testing::WithParamInterface<AnswerCase> {};

// Checks both directions of one exchange: what the client returns and what the server received.
// Any complete answer counts, so a 404 has its status and body and no error.
TEST_P(PosixHttpAnswerTest, SendsTheRequestAndGivesBackTheAnswer) {
  const AnswerCase& c = GetParam();
  TestServer server([&](Exchange& ex) { ex.send(reply(c.status, c.replyBody)); });
  ASSERT_TRUE(server.listening());

  HttpRequest req = get(server.url("/connections/abc?x=1"));
  req.method = c.method;
  req.body = c.requestBody;
  req.headers = {{"User-Agent", "curl/8.0"}, {"X-Probe", "1"}};
  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.expectedBody);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.answered());
  const auto seen = server.seen();
  // Exactly one request: a client that silently repeated it would fail here. It is an ASSERT
  // because the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].target, "/connections/abc?x=1");
  EXPECT_EQ(seen[0].body, c.requestBody);
  EXPECT_EQ(seen[0].header("User-Agent"), "curl/8.0");
  EXPECT_EQ(seen[0].header("X-Probe"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixHttpAnswerTest,
    ::testing::Values(AnswerCase{"Get", "GET", "", 200, "203.0.113.7\n", "203.0.113.7\n"},
                      AnswerCase{"ErrorPageIsAnAnswer", "GET", "", 404, "<p>not found</p>",
                                 "<p>not found</p>"},
                      AnswerCase{"Delete", "DELETE", "", 204, "", ""},
                      AnswerCase{"Post", "POST", "{\"k\":1}", 201, "made", "made"},
                      AnswerCase{"PutWithBody", "PUT", "{\"name\":\"node-a\"}", 204, "", ""},
                      AnswerCase{"HeadReadsNoBody", "HEAD", "", 200, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- no answer

TEST_F(PosixHttpTest, ARefusedConnectionIsAnError) {
  const HttpResponse r = http.send(get("http://127.0.0.1:" + std::to_string(closedPort()) + "/"));
  EXPECT_EQ(r.status, 0);
  // Only the presence of a message is checked, since its wording belongs to the client.
  EXPECT_NE(r.error, "");
  EXPECT_FALSE(r.answered());
}

TEST_F(PosixHttpTest, AServerThatClosesWithoutAnAnswerIsAnError) {
  // The empty script returns at once and serve() closes the connection, so the client reads the
  // end of the stream where the status line should be.
  TestServer server([](Exchange&) {});
  const HttpResponse r = http.send(get(server.url("/")));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
}

TEST_F(PosixHttpTest, AServerSlowerThanTheWholeRequestLimitIsATimeout) {
  TestServer server([](Exchange& ex) {
    // The stall ends early when the server is destroyed, so the test takes about as long as the
    // client's 300 ms and not 10 seconds.
    ex.stall(10s);
    ex.send(reply(200, "too late"));
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = http.send(get(server.url("/configs"), 300ms));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.error, "");
  // The bound lies between the limit of 300 ms and the stall of 10 s: wide enough for a slow
  // machine, yet a client that waited for the server would exceed it.
  EXPECT_LT(took, 5s) << "the whole-request limit was not enforced";
}

// ------------------------------------------- an answer that breaks off

struct BrokenCase {
  const char* name;
  Script script;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixHttpBrokenBodyTest : public PosixHttpTest,
                                public ::testing::WithParamInterface<BrokenCase> {};

// Once a status has arrived, a body that breaks off does not turn the response into a failure.
// Both cases send 10 of 100 announced bytes, and the client must hand back those 10 with an empty
// error.
TEST_P(PosixHttpBrokenBodyTest, KeepsTheStatusAndWhatWasRead) {
  TestServer server(GetParam().script);
  const HttpResponse r = http.send(get(server.url("/json/"), 500ms));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.error, "") << "a broken body is not reported";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixHttpBrokenBodyTest,
    ::testing::Values(BrokenCase{"ConnectionClosedEarly",
                                 [](Exchange& ex) {
                                   // The script returns after this, so the close comes while 90 of
                                   // the 100 announced bytes are still missing.
                                   ex.send(
                                       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
                                 }},
                      BrokenCase{"StalledPastTheLimit",
                                 [](Exchange& ex) {
                                   ex.send(
                                       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
                                   // Keeps the connection open well past the client's 500 ms, so
                                   // here the time limit ends the reading and not a close.
                                   ex.stall(10s);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- proxies

// Targets of proxied requests are loopback addresses with nothing listening:
// even a client that wrongly bypassed the proxy would reach no other host.
std::string unreachableHost() {
  return "127.0.0.1:" + std::to_string(closedPort());
}

TEST_F(PosixHttpTest, AProxyReceivesTheWholeUrl) {
  TestServer proxy([](Exchange& ex) { ex.send(reply(200, "198.51.100.9\n")); });
  const std::string host = unreachableHost();
  // A proxied request carries the absolute URL on its request line, where a direct one has only
  // the path.
  const std::string target = "http://" + host + "/ip";
  HttpRequest req = get(target);
  req.proxy = proxy.base();
  req.headers = {{"User-Agent", "curl/8.0"}};

  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "198.51.100.9\n");
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target);
  // The Host header names the target, not the proxy that the connection goes to.
  EXPECT_EQ(seen[0].header("Host"), host);
}

TEST_F(PosixHttpTest, ProxyVariablesOfTheEnvironmentAreNeverUsed) {
  TestServer server([](Exchange& ex) { ex.send(reply(200, "direct")); });
  // Answers with a body of its own, so a request that strayed here shows up both in the response
  // and in trap.seen().
  TestServer trap([](Exchange& ex) { ex.send(reply(200, "via the environment")); });
  // Both spellings are set, so it makes no difference which one a library reads.
  ScopedEnv a("http_proxy", trap.base());
  ScopedEnv b("HTTP_PROXY", trap.base());
  ScopedEnv c("ALL_PROXY", trap.base());
  ScopedEnv d("all_proxy", trap.base());

  const HttpResponse direct = http.send(get(server.url("/")));
  EXPECT_EQ(direct.body, "direct");

  // A proxy that was asked for is used even for hosts that no_proxy lists.
  ScopedEnv e("no_proxy", "*");
  ScopedEnv f("NO_PROXY", "*");
  const std::string target = "http://" + unreachableHost() + "/";
  HttpRequest viaProxy = get(target);
  // The server now plays the proxy, and the target itself has nothing listening. The body "direct"
  // can therefore only come from a client that ignored no_proxy.
  viaProxy.proxy = server.base();
  EXPECT_EQ(http.send(viaProxy).body, "direct");

  EXPECT_THAT(trap.seen(), IsEmpty());
  // The two entries show the two routes: "/" from the direct request and the absolute URL from the
  // proxied one.
  EXPECT_THAT(server.seenTargets(), ::testing::ElementsAre("/", target));
}

// An HTTPS request through the proxy goes through a tunnel; when the exit
// node is dead the tunnel fails, and the proxy's own answer to the tunnel
// request must never pass for the server's.
struct TunnelCase {
  const char* name;
  // The raw bytes sent in reply to CONNECT, status line included.
  std::string proxyAnswer;
};

void PrintTo(const TunnelCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixHttpTunnelTest : public PosixHttpTest,
                            public ::testing::WithParamInterface<TunnelCase> {};

// One proxy refuses with a 502, the other agrees with a 200 and then closes before any TLS
// handshake can finish. Neither status may reach the caller: both must end as status 0 with an
// error.
TEST_P(PosixHttpTunnelTest, ABrokenTunnelIsNoAnswer) {
  TestServer proxy([](Exchange& ex) { ex.send(GetParam().proxyAnswer); });
  HttpRequest req = get("https://" + unreachableHost() + "/", 2500ms);
  req.proxy = proxy.base();

  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
  // One CONNECT and nothing else: the client neither tries again nor sends the real request to the
  // proxy in plain text.
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].method, "CONNECT");
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixHttpTunnelTest,
                         ::testing::Values(TunnelCase{"Refused", reply(502, "node is dead")},
                                           TunnelCase{
                                               "ClosedAfterOpening",
                                               "HTTP/1.1 200 Connection established\r\n\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- Unix socket

TEST_F(PosixHttpTest, AUnixSocketUnderTheRootCarriesTheRequest) {
  std::filesystem::create_directories(root.host("/tmp"));
  // The server binds at the path on the host, while the request names the same socket as seen from
  // inside the root. The client has to put the root in front for the two to meet.
  TestServer controller(root.host("/tmp/verge-mihomo.sock"),
                        [](Exchange& ex) { ex.send(reply(200, "{\"mixed-port\":7897}")); });
  ASSERT_TRUE(controller.listening());

  // With `unixSocket` set, the host in the URL does not choose the connection; the path is still
  // what the server sees as its target.
  HttpRequest req = get("http://localhost/configs", 1800ms);
  req.unixSocket = "/tmp/verge-mihomo.sock";
  req.connectTimeout = 1500ms;
  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mixed-port\":7897}");
  EXPECT_THAT(controller.seenTargets(), ::testing::ElementsAre("/configs"));

  // The same request with a socket file that does not exist must fail and not fall back to TCP.
  req.unixSocket = "/tmp/missing.sock";
  const HttpResponse missing = http.send(req);
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.error, "");
}

// The server of a request that asks is judged once connected and before
// anything is sent: by the kernel's credentials for a Unix socket, by the
// port for TCP. A refused server sees no request.
TEST_F(PosixHttpTest, TheServerIsJudgedBeforeTheRequestIsSent) {
  std::filesystem::create_directories(root.host("/tmp"));
  TestServer overUnix(root.host("/tmp/verge-mihomo.sock"),
                      [](Exchange& ex) { ex.send(reply(200, "{}")); });
  TestServer overTcp([](Exchange& ex) { ex.send(reply(200, "{}")); });
  ASSERT_TRUE(overUnix.listening());
  ASSERT_TRUE(overTcp.listening());

  // The refusing pass has to come first. The servers live through both passes and their records
  // add up, so the expected counts are 0 after the first and 1 after the second.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    std::vector<ConnectedPeer> seen;
    HttpRequest req = get("http://localhost/configs", 1800ms);
    req.unixSocket = "/tmp/verge-mihomo.sock";
    // Records every peer it is asked about, so the size check below also proves that it is called
    // once for each connection.
    req.acceptPeer = [&](const ConnectedPeer& peer) {
      seen.push_back(peer);
      return accept;
    };
    const HttpResponse local = http.send(req);
    // Clearing the socket path sends the same request over TCP; the callback stays in place and
    // judges the second connection too.
    req.unixSocket.clear();
    req.url = overTcp.url("/configs");
    const HttpResponse tcp = http.send(req);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].local);
    // The server is a thread of this process, so the kernel reports our own user as the peer.
    EXPECT_EQ(seen[0].uid, std::optional<unsigned>(::geteuid()));
    EXPECT_FALSE(seen[1].local);
    EXPECT_EQ(seen[1].port, std::stoi(overTcp.base().substr(overTcp.base().rfind(':') + 1)));
    EXPECT_EQ(local.status, accept ? 200 : 0) << local.error;
    EXPECT_EQ(tcp.status, accept ? 200 : 0);
    EXPECT_EQ(overUnix.seenTargets().size(), accept ? 1u : 0u);
    EXPECT_EQ(overTcp.seenTargets().size(), accept ? 1u : 0u);
  }
}

// ----------------------------------------------------------- redirects

struct RedirectCase {
  const char* name;
  bool follow;
  bool httpsOnly;
  long status;
  std::string body;
  bool error;
  // Whether the server saw a request for /final, which proves more than the response does: a
  // refused redirect must not be sent at all.
  bool finalRequested;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixHttpRedirectTest : public PosixHttpTest,
                              public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(PosixHttpRedirectTest, FollowsOnlyWhenAskedAndOnlyToAllowedSchemes) {
  const RedirectCase& c = GetParam();
  TestServer server([](Exchange& ex) {
    if (ex.request.target == "/start") {
      // The Host header contains the port, so the redirect leads back to this same server over
      // plain http.
      const std::string finalUrl = "http://" + ex.request.header("Host") + "/final";
      ex.send(reply(302, "moved", "Location: " + finalUrl + "\r\n"));
    } else {
      ex.send(reply(200, "arrived"));
    }
  });

  HttpRequest req = get(server.url("/start"));
  req.followRedirects = c.follow;
  req.httpsOnlyRedirects = c.httpsOnly;
  // With `httpsOnly` the http target is forbidden. The outcome is then an error with status 0, and
  // the 302 and its body "moved" are not passed on.
  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.error != "", c.error) << r.error;
  const auto targets = server.seenTargets();
  // Looks for /final anywhere in the list, because /start is requested in each case.
  EXPECT_EQ(std::find(targets.begin(), targets.end(), "/final") != targets.end(), c.finalRequested);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixHttpRedirectTest,
    ::testing::Values(RedirectCase{"NotFollowed", false, false, 302, "moved", false, false},
                      RedirectCase{"Followed", true, false, 200, "arrived", false, true},
                      RedirectCase{"ToHttpRefused", true, true, 0, "", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ downloads

TEST_F(PosixHttpTest, ABodyStreamedToAFileUnderTheRoot) {
  std::string archive(1500000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power of
  // two. A shift by 4096 bytes moves it by 80 places, and a block lost or written twice shows in
  // the comparison.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 % 251);
  TestServer server([&](Exchange& ex) { ex.send(reply(200, archive)); });
  // The directory has to exist beforehand; the next test shows that the client does not create it.
  std::filesystem::create_directories(root.host("/tmp/qb-upd-x"));

  HttpRequest req = get(server.url("/app.zip?v=1.5.0"));
  req.saveTo = "/tmp/qb-upd-x/app.zip";
  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "") << "the body went to the file";
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 1.5 million bytes.
  EXPECT_TRUE(root.read("/tmp/qb-upd-x/app.zip") == archive);
}

TEST_F(PosixHttpTest, ADownloadWhoseFileCannotBeCreatedIsNotSent) {
  TestServer server([](Exchange& ex) { ex.send(reply(200, "zip")); });
  HttpRequest req = get(server.url("/app.zip"));
  req.saveTo = "/no/such/dir/app.zip";

  const HttpResponse r = http.send(req);

  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
  // The file is opened before the request goes out, so a download that has nowhere to go never
  // reaches the server.
  EXPECT_THAT(server.seen(), IsEmpty());
}

// ------------------------------------------------------------ size limit

constexpr uint64_t kBodyLimit = 10'000;

// A chunked body (no length announced) of `chunks` chunks of 1000 bytes
// and `extra` bytes more, or one that never ends (chunks 0): it goes on
// until the client hangs up.
Script chunked(size_t chunks, size_t extra = 0) {
  // Captures by value, since the script outlives the call that makes it.
  return [chunks, extra](Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // Chunk sizes are hexadecimal: 3e8 is 1000.
    const std::string chunk = "3e8\r\n" + std::string(1000, 'x') + "\r\n";
    // Without an end, at most 1 GiB: far past any limit, yet bounded.
    const size_t count = chunks != 0 ? chunks : size_t{1} << 20;
    for (size_t i = 0; i < count; ++i) {
      // This is how the endless form normally stops: send() fails once the client has given up.
      if (!ex.send(chunk)) return;
    }
    if (extra != 0) {
      char size[32];
      // With `extra` 1 this writes "1\r\n", and the next line sends "x\r\n" as the chunk itself.
      std::snprintf(size, sizeof size, "%zx\r\n", extra);
      ex.send(size + std::string(extra, 'x') + "\r\n");
    }
    // A chunk of size 0 marks the proper end of the body.
    ex.send("0\r\n\r\n");
  };
}

struct OversizeCase {
  const char* name;
  Script script;
  bool toFile;
};

void PrintTo(const OversizeCase& c, std::ostream* os) {
  *os << c.name;
}

class PosixHttpOversizeTest : public PosixHttpTest,
                              public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(PosixHttpOversizeTest, IsNoAnswer) {
  TestServer server(GetParam().script);
  std::filesystem::create_directories(root.host("/tmp/qb-upd-x"));
  // The time limit is generous, so that it is the size limit that ends an endless body.
  HttpRequest req = get(server.url("/big"), 20s);
  req.maxBodyBytes = kBodyLimit;
  if (GetParam().toFile) req.saveTo = "/tmp/qb-upd-x/app.zip";

  const HttpResponse r = http.send(req);

  EXPECT_TRUE(r.tooLarge);
  // A body over the limit cancels the answer altogether, unlike one that breaks off: the 200
  // already received is dropped, and so is what had been read.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(r.error, ::testing::HasSubstr("10000"));
  if (GetParam().toFile) {
    // The file may keep a part of the body but never more than the limit. file_size() throws for a
    // missing file, so the file must also exist.
    EXPECT_LE(std::filesystem::file_size(root.host("/tmp/qb-upd-x/app.zip")), kBodyLimit);
  }
}

// The cases differ in when the excess can be known: from the header alone if the length is
// announced, otherwise only by counting. "ChunkedOneByteOver" sends 10 * 1000 + 1 = 10001 bytes,
// the smallest body that is too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixHttpOversizeTest,
    ::testing::Values(OversizeCase{"ChunkedWithoutEnd", chunked(0), false},
                      OversizeCase{"ChunkedWithoutEndToAFile", chunked(0), true},
                      OversizeCase{"ChunkedOneByteOver", chunked(10, 1), false},
                      OversizeCase{"AnnouncedLengthOver",
                                   [](Exchange& ex) {
                                     ex.send(reply(200, std::string(kBodyLimit + 1, 'x')));
                                   },
                                   true},
                      OversizeCase{"UntilCloseWithoutLength",
                                   [](Exchange& ex) {
                                     ex.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                                     // With neither a length nor chunks, the close marks the end.
                                     // The loop would send 100000 bytes, ten times the limit, but
                                     // stops once the client hangs up.
                                     for (int i = 0; i < 100 && ex.send(std::string(1000, 'x'));
                                          ++i) {
                                     }
                                   },
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixHttpTest, ABodyOfExactlyTheLimitIsTaken) {
  // Ten chunks of 1000 bytes make exactly 10000, so the limit itself is still allowed. Together
  // with the case of 10001 bytes this fixes the boundary.
  TestServer server(chunked(10));
  std::filesystem::create_directories(root.host("/tmp/qb-upd-x"));
  // Both passes use the same server, as the script can run any number of times.
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    HttpRequest req = get(server.url("/exact"));
    req.maxBodyBytes = kBodyLimit;
    if (toFile) req.saveTo = "/tmp/qb-upd-x/exact";
    const HttpResponse r = http.send(req);
    EXPECT_FALSE(r.tooLarge);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(toFile ? root.read("/tmp/qb-upd-x/exact") : r.body, std::string(kBodyLimit, 'x'));
  }
}

}  // namespace
}  // namespace qb::sys

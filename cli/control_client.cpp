#include "cli/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/control_protocol.h"

namespace qb::cli {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A Unix stream socket that is not inherited by programs we start and whose
// writes to a vanished peer fail with EPIPE instead of raising SIGPIPE.
// Linux takes both as flags; macOS has neither flag but has SO_NOSIGPIPE.
int openStreamSocket() {
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

Exchange exchange(const std::string& socketPath, const std::string& request,
                  std::chrono::milliseconds limit) {
  Exchange ex;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    ex.error = "socket path too long: " + socketPath;
    return ex;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  Fd fd(openStreamSocket());
  if (fd.get() < 0) {
    ex.error = std::string("socket: ") + std::strerror(errno);
    return ex;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ex.error = socketPath + ": " + std::strerror(errno);
    return ex;
  }
  ex.connected = true;
  const auto sendAll = [&](std::string_view text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, kSendFlags);
      if (n < 0) {
        if (errno == EINTR) continue;
        ex.error = std::string("send: ") + std::strerror(errno);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  // The next line from the service, without its line feed; "" when none
  // came (ex.error says why).
  const auto readLine = [&]() -> std::optional<std::string> {
    char buf[8192];
    while (got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ex.error = "no reply within " + std::to_string(limit.count() / 1000) + " s";
        return std::nullopt;
      }
      pollfd p{fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t lf = got.find('\n');
    std::string line = got.substr(0, lf);
    got.erase(0, lf == std::string::npos ? got.size() : lf + 1);
    if (line.empty()) ex.error = "the service closed the connection without a reply";
    return line;
  };

  if (!sendAll(request)) return ex;
  auto line = readLine();
  // A command that only root or the application may give: the application
  // answers the service's challenge on this connection (root gets none).
  if (line) {
    if (const auto nonce = control::challengeOf(*line)) {
      if (!sendAll(control::answerLine(*nonce))) return ex;
      line = readLine();
    }
  }
  if (line) ex.reply = std::move(*line);
  return ex;
}

}  // namespace qb::cli

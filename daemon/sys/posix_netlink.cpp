#include "daemon/sys/posix_netlink.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace qb::sys {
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
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

using SteadyClock = std::chrono::steady_clock;

std::string errorText(int code) {
  return std::strerror(code);
}

// A non-blocking NETLINK_ROUTE socket bound to `groups`; -1 on failure.
int openSocket(uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

enum class Receive { Datagram, Again, Failed };

// One datagram from the kernel into `out`. Datagrams of any other sender
// are dropped (Again): their port id is not 0.
Receive receiveFromKernel(int fd, std::string& out) {
  out.resize(kMaxNetlinkDatagram);
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    // ENOBUFS: the kernel dropped notices for want of room; the ones still
    // queued are read next.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) {
      return Receive::Again;
    }
    return Receive::Failed;
  }
  if (fromLen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    return Receive::Again;
  }
  out.resize(static_cast<size_t>(n));
  return Receive::Datagram;
}

// Waits until `fd` is readable or the deadline passes; false on a failed
// wait or when the time is up.
bool waitReadable(int fd, SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
  return rc >= 0 || errno == EINTR;
}

// Whether the datagram ends the answer to request `seq`: a message of
// ours that is DONE, an error, or not part of a multi-part answer.
bool endsAnswer(std::string_view datagram, uint32_t seq) {
  size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - at) return false;
    if (h.nlmsg_seq == seq && (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR ||
                               !(h.nlmsg_flags & NLM_F_MULTI))) {
      return true;
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
    if (at > datagram.size()) return false;
  }
  return false;
}

class NetlinkSubscription : public RoutingSocket {
 public:
  explicit NetlinkSubscription(int fd) : fd_(fd) {}

  std::optional<std::string> receive(std::chrono::nanoseconds limit) override {
    const auto deadline = SteadyClock::now() + limit;
    std::string datagram;
    while (true) {
      // A datagram that is waiting is taken at once, even with no time left.
      switch (receiveFromKernel(fd_.get(), datagram)) {
        case Receive::Datagram:
          return datagram;
        case Receive::Failed:
          std::this_thread::sleep_until(deadline);  // keep the caller's pace
          return std::nullopt;
        case Receive::Again:
          break;
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      if (!waitReadable(fd_.get(), deadline)) {
        if (SteadyClock::now() < deadline) std::this_thread::sleep_until(deadline);
        return std::nullopt;
      }
    }
  }

 private:
  Fd fd_;
};

}  // namespace

std::optional<std::string> PosixNetlink::request(std::string_view request,
                                                 std::chrono::milliseconds limit) {
  if (request.size() < sizeof(nlmsghdr)) return std::nullopt;
  nlmsghdr first;
  std::memcpy(&first, request.data(), sizeof first);
  const uint32_t seq = first.nlmsg_seq;

  Fd fd(openSocket(0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // port 0: the kernel
  if (::sendto(fd.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  const auto deadline = SteadyClock::now() + limit;
  std::string answer;
  std::string datagram;
  while (true) {
    switch (receiveFromKernel(fd.get(), datagram)) {
      case Receive::Datagram:
        answer += datagram;
        if (endsAnswer(datagram, seq)) return answer;
        continue;
      case Receive::Failed:
        return std::nullopt;
      case Receive::Again:
        break;
    }
    if (!waitReadable(fd.get(), deadline)) return std::nullopt;
  }
}

std::unique_ptr<RoutingSocket> PosixNetlink::subscribe(uint32_t groups, std::string& error) {
  const int fd = openSocket(groups);
  if (fd < 0) {
    error = "netlink socket: " + errorText(errno);
    return nullptr;
  }
  return std::make_unique<NetlinkSubscription>(fd);
}

}  // namespace qb::sys

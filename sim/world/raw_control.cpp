/*
 * Sends one command line over a Unix stream socket and collects the raw bytes that come back,
 * unparsed: controlRequest connects, sends, reads until the peer closes and closes the descriptor
 * itself, while a direct caller of connectControl owns the one it gets.
 */
#include "sim/world/raw_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace qb::sim {

int connectControl(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline, so a silent peer holds it
    // little longer than the limit.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string controlRequest(const std::string& socket, const std::string& line) {
  const int fd = connectControl(socket);
  if (fd < 0) return "";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply = readUntilClosed(fd, std::chrono::seconds(30));
  ::close(fd);
  return reply;
}

}  // namespace qb::sim

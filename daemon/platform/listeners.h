// Who listens on a loopback TCP port, read from the kernel's socket table
// as Linux shows it in /proc/net/tcp and /proc/net/tcp6. Pure text work:
// the Linux backend reads the files, the simulated Mac's lsof the same.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qb::platform {

struct TcpListener {
  unsigned uid = 0;         // the socket's owner
  std::uint64_t inode = 0;  // the socket's inode, to find its process
};

// The sockets of the table `text` that listen on `port` and take
// connections to a loopback address: bound to one (127.0.0.0/8, ::1, or
// ::ffff:127.x) or to every address. Lines that cannot be read are left
// out.
std::vector<TcpListener> parseLoopbackListeners(std::string_view text, int port);

}  // namespace qb::platform

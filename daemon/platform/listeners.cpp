/*
 * Picks the listening sockets on one port out of the kernel's TCP table. Each line is split into
 * fields, then state, port, address, uid and inode are tested in turn, and a line that fails any
 * test, the heading included, is passed over.
 */
#include "daemon/platform/listeners.h"

#include <charconv>
#include <string>

namespace qb::platform {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    // The table pads its columns, so a run of blanks counts as one separator.
    const size_t start = line.find_first_not_of(' ', at);
    if (start == line.npos) break;
    const size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

template <typename T>
bool number(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text must be the number; trailing characters make it fail.
  return ec == std::errc() && end == text.data() + text.size();
}

// The local address as the table writes it: 8 hex digits for IPv4, 32 for
// IPv6, each 32-bit word in the machine's (little-endian) byte order.
bool takesLoopback(std::string_view address) {
  if (address.find_first_not_of('0') == address.npos) return true;  // every address
  if (address.size() == 8) return address.substr(6, 2) == "7F";     // 127.0.0.0/8
  if (address.size() != 32) return false;
  if (address == "00000000000000000000000001000000") return true;  // ::1
  // ::ffff:127.x.y.z
  return address.substr(0, 16) == "0000000000000000" && address.substr(16, 8) == "FFFF0000" &&
         address.substr(30, 2) == "7F";
}

}  // namespace

std::vector<TcpListener> parseLoopbackListeners(std::string_view text, int port) {
  std::vector<TcpListener> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    const auto f = fields(text.substr(start, end - start));
    // Advanced before the tests, because each `continue` below relies on it.
    start = end + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != kListen) continue;
    const size_t colon = f[1].find(':');
    if (colon == f[1].npos) continue;
    int localPort = 0;
    TcpListener l;
    // The port is hexadecimal, uid and inode are decimal: "0100007F:1F90" is port 8080 on
    // 127.0.0.1.
    if (!number(f[1].substr(colon + 1), localPort, 16) || localPort != port ||
        !takesLoopback(f[1].substr(0, colon)) || !number(f[7], l.uid, 10) ||
        !number(f[9], l.inode, 10)) {
      continue;
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace qb::platform

#include "daemon/platform/addresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace qb::platform {

bool isBlockableAddress(std::string_view entry) {
  // An embedded NUL would hide the rest of the text from the address
  // parser but not from a ruleset.
  if (entry.find('\0') != entry.npos) return false;
  std::string_view addr = entry;
  int maxPrefix = 32;
  std::string_view prefix;
  if (const size_t slash = entry.find('/'); slash != entry.npos) {
    addr = entry.substr(0, slash);
    prefix = entry.substr(slash + 1);
    if (prefix.empty()) return false;
  }
  const std::string a(addr);
  unsigned char buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) != 1) {
    if (inet_pton(AF_INET6, a.c_str(), buf) != 1) return false;
    maxPrefix = 128;
  }
  if (prefix.empty()) return true;
  int bits = -1;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  return ec == std::errc() && end == prefix.data() + prefix.size() && bits >= 0 &&
         bits <= maxPrefix;
}

bool isIPv6Entry(std::string_view entry) {
  return isBlockableAddress(entry) && entry.find(':') != entry.npos;
}

std::string asIPv4IfMapped(const std::string& entry) {
  if (!isIPv6Entry(entry)) return entry;
  const size_t slash = entry.find('/');
  const std::string addr = entry.substr(0, slash);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return entry;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) != 0) return entry;
  int bits = 128;
  if (slash != entry.npos) {
    std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), bits);
    // A prefix reaching above the mapped range is not one IPv4 prefix.
    if (bits < 96) return entry;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, bytes + 12, text, sizeof text)) return entry;
  std::string out = text;
  if (bits != 128) out += "/" + std::to_string(bits - 96);
  return out;
}

std::set<std::string> blockAddresses(const std::vector<std::string>& staticCIDRs,
                                     const std::set<std::string>& dynamicIPs) {
  // std::set gives byte-wise order and collapses equal texts.
  std::set<std::string> addresses;
  // Packets to a mapped address leave as IPv4: the IPv6 rules never see them.
  for (const auto& a : staticCIDRs)
    if (isBlockableAddress(a)) addresses.insert(asIPv4IfMapped(a));
  // Learned addresses are single hosts, never a prefix: one there would
  // block far more than the AI (all of IPv4 for "0.0.0.0/0").
  for (const auto& a : dynamicIPs)
    if (a.find('/') == a.npos && isBlockableAddress(a)) addresses.insert(asIPv4IfMapped(a));
  return addresses;
}

bool isInterfaceName(std::string_view name) {
  // IFNAMSIZ is 16 on both systems, the NUL included. Letters, digits and
  // ".-_" cover every name the kernels give tunnels, and no quote, blank
  // or "!" reaches a ruleset.
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace qb::platform

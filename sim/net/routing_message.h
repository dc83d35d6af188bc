// Routing messages in macOS's layout (daemon/sys/routing_message.h), as
// the simulated Mac's kernel (the world) writes them to the service's
// routing socket, DIR/.sim/routing.sock, one per datagram; and as the
// tests build their fixtures. Header only: the unit tests, which also run
// on a Mac, build fixtures without the simulated world.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/sys/routing_message.h"

namespace qb::sim {

// The service's routing socket in the world's DIR/.sim.
inline constexpr std::string_view kRoutingSocketName = "routing.sock";

// Bits of a header's addrs field: which socket addresses follow it, in
// this order (RTA_*).
inline constexpr int32_t kAddrDestination = 0x1;
inline constexpr int32_t kAddrGateway = 0x2;
inline constexpr int32_t kAddrNetmask = 0x4;
inline constexpr int32_t kAddrInterfaceAddress = 0x20;
inline constexpr int32_t kAddrBroadcast = 0x80;  // the peer of a point-to-point link

// Route flags (RTF_*).
inline constexpr int32_t kRouteUp = 0x1;
inline constexpr int32_t kRouteGateway = 0x2;
inline constexpr int32_t kRouteStatic = 0x800;

// Interface flags (IFF_*).
inline constexpr int32_t kInterfaceUp = 0x1;
inline constexpr int32_t kInterfaceBroadcast = 0x2;
inline constexpr int32_t kInterfaceLoopback = 0x8;
inline constexpr int32_t kInterfacePointToPoint = 0x10;
inline constexpr int32_t kInterfaceRunning = 0x40;
inline constexpr int32_t kInterfaceMulticast = 0x8000;

struct RoutingMessage {
  uint8_t type = rtmsg::kAdd;
  uint16_t index = 0;     // the interface's index (1, 2, ...)
  int32_t flags = 0;      // route flags, or interface flags
  int32_t addrs = 0;      // kAddr* bits of `addresses`
  std::string addresses;  // socket addresses (socketAddress4/6), in bit order
  uint32_t mtu = 0;       // rt_metrics' or if_data's mtu
  uint8_t version = rtmsg::kVersion;
  // For fixtures of damaged messages: the message cut or padded with zero
  // bytes to `size` bytes, which its length field then says, unless
  // `lengthField` says something else.
  std::optional<size_t> size;
  std::optional<uint16_t> lengthField;
};

namespace routing_detail {

inline void put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace routing_detail

// macOS's sockaddr_in: sin_len 16, AF_INET, port 0, the address, eight zero
// bytes. An address that does not parse reads as 0.0.0.0.
inline std::string socketAddress4(std::string_view dotted) {
  std::string out(16, '\0');
  out[0] = 16;
  out[1] = 2;  // AF_INET
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &a) == 1) std::memcpy(&out[4], &a, 4);
  return out;
}

// macOS's sockaddr_in6: sin6_len 28, AF_INET6 (30 on macOS), port 0,
// flow 0, the address, the scope id.
inline std::string socketAddress6(std::string_view text, uint32_t scopeId = 0) {
  std::string out(28, '\0');
  out[0] = 28;
  out[1] = 30;
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1) std::memcpy(&out[8], &a, 16);
  routing_detail::put32(out, 24, scopeId);
  return out;
}

// The bytes of one message: the header of its type's layout (route
// messages and unknown types: rt_msghdr), then the addresses.
inline std::string encode(const RoutingMessage& m) {
  using routing_detail::put16;
  using routing_detail::put32;
  const size_t header =
      rtmsg::headerSize(m.type) != 0 ? rtmsg::headerSize(m.type) : rtmsg::kRouteHeaderSize;
  std::string out(header, '\0');
  out[rtmsg::kVersionOffset] = static_cast<char>(m.version);
  out[rtmsg::kTypeOffset] = static_cast<char>(m.type);
  if (header == rtmsg::kRouteHeaderSize) {
    // u_short index, int flags, int addrs, ..., rt_metrics at 36 (mtu second).
    put16(out, 4, m.index);
    put32(out, 8, static_cast<uint32_t>(m.flags));
    put32(out, 12, static_cast<uint32_t>(m.addrs));
    put32(out, 40, m.mtu);
  } else {
    // int addrs, int flags, u_short index; if_data's mtu at 24.
    put32(out, 4, static_cast<uint32_t>(m.addrs));
    put32(out, 8, static_cast<uint32_t>(m.flags));
    put16(out, 12, m.index);
    if (header == rtmsg::kInterfaceHeaderSize) put32(out, 24, m.mtu);
  }
  out += m.addresses;
  if (m.size) out.resize(*m.size, '\0');
  if (out.size() > rtmsg::kLengthOffset + 1) {
    put16(out, rtmsg::kLengthOffset,
          m.lengthField ? *m.lengthField : static_cast<uint16_t>(out.size()));
  }
  return out;
}

}  // namespace qb::sim

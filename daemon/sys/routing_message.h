// Messages of macOS's routing socket: which of them can change the default
// route or an interface, and so wake the supervision loop for a pass.
//
// The layout is macOS's (<net/route.h>, <net/if.h>, x86_64 and arm64 alike),
// spelled out here so that the same parser runs on any machine: the
// simulated Mac writes the same bytes. Every message starts with the same
// four bytes: its length (u_short, little-endian on every Mac), the layout
// version and the type. The header that follows depends on the type:
//
//   rt_msghdr   route messages (RTM_ADD ... RTM_RESOLVE): 92 bytes
//               (msglen, version, type, u_short index, int flags, int addrs,
//               pid, seq, errno, use, u_int32 inits, then rt_metrics of 14
//               u_int32)
//   if_msghdr   RTM_IFINFO: 112 bytes (msglen, version, type, int addrs,
//               int flags, u_short index, then if_data at offset 16: 96
//               bytes, packed to 4)
//   ifa_msghdr  RTM_NEWADDR, RTM_DELADDR: 20 bytes (msglen, version, type,
//               int addrs, int flags, u_short index, int metric)
//
// The socket addresses that the header's addrs bits announce follow it. The
// posix seam checks these sizes against Apple's own headers when it is
// built for macOS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb::rtmsg {

inline constexpr uint8_t kVersion = 5;  // RTM_VERSION

// Message types (rtm_type).
inline constexpr uint8_t kAdd = 0x1;
inline constexpr uint8_t kDelete = 0x2;
inline constexpr uint8_t kChange = 0x3;
inline constexpr uint8_t kGet = 0x4;
inline constexpr uint8_t kLosing = 0x5;
inline constexpr uint8_t kRedirect = 0x6;
inline constexpr uint8_t kMiss = 0x7;
inline constexpr uint8_t kResolve = 0xb;
inline constexpr uint8_t kNewAddr = 0xc;
inline constexpr uint8_t kDelAddr = 0xd;
inline constexpr uint8_t kIfInfo = 0xe;
inline constexpr uint8_t kNewMAddr = 0xf;
inline constexpr uint8_t kDelMAddr = 0x10;

inline constexpr size_t kRouteHeaderSize = 92;       // rt_msghdr
inline constexpr size_t kInterfaceHeaderSize = 112;  // if_msghdr
inline constexpr size_t kAddressHeaderSize = 20;     // ifa_msghdr
inline constexpr size_t kMulticastHeaderSize = 16;   // ifma_msghdr

// Offsets of the fields every message shares.
inline constexpr size_t kLengthOffset = 0;
inline constexpr size_t kVersionOffset = 2;
inline constexpr size_t kTypeOffset = 3;

// The size of the header of a message of `type`; 0 for a type whose layout
// is not known here.
constexpr size_t headerSize(uint8_t type) {
  if (type >= kAdd && type <= kResolve) return kRouteHeaderSize;
  if (type == kNewAddr || type == kDelAddr) return kAddressHeaderSize;
  if (type == kIfInfo) return kInterfaceHeaderSize;
  if (type == kNewMAddr || type == kDelMAddr) return kMulticastHeaderSize;
  return 0;
}

// Whether messages of `type` tell of a change that can move or remove the
// default route or change an interface: a route added, deleted or changed,
// an interface's flags, an address added or removed. Not RTM_GET: every
// pass asks "route get default", and the kernel copies its answer to every
// routing socket, so each pass would wake the next.
constexpr bool typeWakes(uint8_t type) {
  return type == kAdd || type == kDelete || type == kChange || type == kIfInfo ||
         type == kNewAddr || type == kDelAddr;
}

// True when one datagram read from the routing socket is one whole message
// of layout version 5, of a type that wakes, at least as long as its
// type's header. The kernel writes exactly one message per datagram, its
// length field equal to the datagram's size; anything else (cut, padded,
// another version or type, empty) is ignored. Ignoring a message costs at
// most the poll interval, waking on one at most an extra pass.
bool wakesSupervision(std::string_view datagram);

}  // namespace qb::rtmsg

/*
 * Decides from a datagram's size and first four bytes whether it is a message that should wake the
 * supervision loop.
 */
#include "daemon/sys/routing_message.h"

namespace qb::rtmsg {

bool wakesSupervision(std::string_view datagram) {
  // The type, at offset 3, is the last byte read, so four bytes cover every read below.
  if (datagram.size() <= kTypeOffset) return false;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(datagram[at]); };
  const size_t length = byte(kLengthOffset) | (static_cast<size_t>(byte(kLengthOffset + 1)) << 8);
  if (length != datagram.size()) return false;
  if (byte(kVersionOffset) != kVersion) return false;
  const uint8_t type = byte(kTypeOffset);
  return typeWakes(type) && datagram.size() >= headerSize(type);
}

}  // namespace qb::rtmsg

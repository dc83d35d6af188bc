/*
 * Builds rtnetlink dump requests and decodes what the kernel sends back. parse walks the messages
 * of a buffer and hands each body to the parser of its type, which reads the fixed struct, then
 * the attributes behind it, and appends to one Messages. defaultRouteInterface picks from routes
 * gathered that way, while wakes only looks at message types and sizes of a notice. Nothing is
 * kept between calls, so an answer spread over several buffers has to be collected by the caller
 * until `done` or `error` is set.
 */
#include "daemon/platform/linux/rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qb::platform::rtnl {
namespace {

template <typename T>
T load(std::string_view bytes, size_t at) {
  // Copied out because the bytes of a view need not be aligned for T. There is no bounds check:
  // callers make sure that sizeof(T) bytes are left at `at`.
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Calls `f(type, payload)` for each whole attribute in `attrs`; stops at the
// first that does not fit.
template <typename F>
void forEachAttribute(std::string_view attrs, F&& f) {
  size_t at = 0;
  while (attrs.size() - at >= sizeof(rtattr)) {
    const auto a = load<rtattr>(attrs, at);
    // A length below the header's own size would give a negative payload, and a length of 0 would
    // never move `at` forward.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size() - at) return;
    // The mask removes the flag bits (nested, byte order) that share the type field. With rta_len
    // 8 the payload is the 4 bytes after the 4-byte header.
    f(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK),
      attrs.substr(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    at += RTA_ALIGN(a.rta_len);
    // The last attribute may come without its padding: with 5 bytes left and rta_len 5, `at` moves
    // on by 8. Without this return the unsigned subtraction in the loop condition would wrap to a
    // huge number and the next load would read past the end.
    if (at > attrs.size()) return;
  }
}

std::optional<uint32_t> u32(std::string_view payload) {
  // Too short a payload gives nothing, so the caller's field keeps the value it had.
  if (payload.size() < sizeof(uint32_t)) return std::nullopt;
  return load<uint32_t>(payload, 0);
}

std::string text(std::string_view payload) {
  // A C string: up to its NUL, never past the attribute.
  return std::string(payload.substr(0, payload.find('\0')));
}

std::string addressText(uint8_t family, std::string_view payload) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The length is checked before inet_ntop, which reads 4 or 16 bytes without knowing where the
  // payload ends. Any other family gives "".
  if (family == AF_INET && payload.size() >= 4) {
    if (inet_ntop(AF_INET, payload.data(), buf, sizeof buf)) return buf;
  } else if (family == AF_INET6 && payload.size() >= 16) {
    if (inet_ntop(AF_INET6, payload.data(), buf, sizeof buf)) return buf;
  }
  return {};
}

void parseRoute(std::string_view body, Messages& out) {
  // This check also keeps the substr below within the body; the same holds for links and
  // addresses.
  if (body.size() < sizeof(rtmsg)) return;
  const auto m = load<rtmsg>(body, 0);
  Route r;
  r.family = m.rtm_family;
  r.dstLen = m.rtm_dst_len;
  r.type = m.rtm_type;
  // The header field has only 8 bits, so it is just the starting value: RTA_TABLE carries the full
  // number and replaces it.
  r.table = m.rtm_table;
  forEachAttribute(body.substr(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, std::string_view p) {
    if (type == RTA_TABLE) {
      if (auto v = u32(p)) r.table = *v;
    } else if (type == RTA_OIF) {
      if (auto v = u32(p)) r.oif = *v;
    } else if (type == RTA_PRIORITY) {
      if (auto v = u32(p)) r.metric = *v;
    } else if (type == RTA_MULTIPATH && r.oif == 0 && p.size() >= sizeof(rtnexthop)) {
      // Only the first next hop is read. An RTA_OIF takes precedence in either order: before this
      // attribute it makes oif non-zero, after it it overwrites the hop's interface.
      const auto hop = load<rtnexthop>(p, 0);
      if (hop.rtnh_len >= sizeof(rtnexthop) && hop.rtnh_len <= p.size()) {
        r.oif = static_cast<uint32_t>(hop.rtnh_ifindex);
      }
    }
  });
  out.routes.push_back(r);
}

void parseLink(std::string_view body, Messages& out) {
  if (body.size() < sizeof(ifinfomsg)) return;
  const auto m = load<ifinfomsg>(body, 0);
  Link l;
  l.index = static_cast<uint32_t>(m.ifi_index);
  l.flags = m.ifi_flags;
  l.type = m.ifi_type;
  forEachAttribute(body.substr(NLMSG_ALIGN(sizeof(ifinfomsg))),
                   [&](uint16_t type, std::string_view p) {
                     if (type == IFLA_IFNAME) l.name = text(p);
                   });
  // A link without a name is dropped.
  if (!l.name.empty()) out.links.push_back(std::move(l));
}

void parseAddress(std::string_view body, Messages& out) {
  if (body.size() < sizeof(ifaddrmsg)) return;
  const auto m = load<ifaddrmsg>(body, 0);
  Address a;
  a.index = m.ifa_index;
  // Set before the attributes are walked, since addressText needs the family to read their bytes.
  a.family = m.ifa_family;
  std::string local, address;
  forEachAttribute(body.substr(NLMSG_ALIGN(sizeof(ifaddrmsg))),
                   [&](uint16_t type, std::string_view p) {
                     if (type == IFA_LOCAL) local = addressText(a.family, p);
                     if (type == IFA_ADDRESS) address = addressText(a.family, p);
                   });
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  a.address = local.empty() ? address : local;
  if (!a.address.empty()) out.addresses.push_back(std::move(a));
}

// Calls `f(header, body)` for each whole message; stops at the first
// header that does not fit.
template <typename F>
void forEachMessage(std::string_view bytes, F&& f) {
  size_t at = 0;
  while (bytes.size() - at >= sizeof(nlmsghdr)) {
    const auto h = load<nlmsghdr>(bytes, at);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - at) return;
    f(h, bytes.substr(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN));
    at += NLMSG_ALIGN(h.nlmsg_len);
    // As with attributes, a last message without padding may push `at` past the end: 17 bytes are
    // rounded up to 20.
    if (at > bytes.size()) return;
  }
}

}  // namespace

std::string dumpRequest(uint16_t type, uint8_t family, uint32_t seq) {
  // rtgenmsg is enough for a dump of any of the three; the kernel reads
  // only the family.
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  // 16 bytes of header and 1 of rtgenmsg make 17. The struct itself is larger through padding, so
  // the string is cut to nlmsg_len and not to sizeof req.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.g.rtgen_family = family;
  return std::string(reinterpret_cast<const char*>(&req), req.h.nlmsg_len);
}

Messages parse(std::string_view bytes) {
  Messages out;
  forEachMessage(bytes, [&](const nlmsghdr& h, std::string_view body) {
    switch (h.nlmsg_type) {
      case NLMSG_DONE:
        out.done = true;
        break;
      case NLMSG_ERROR:
        // Error code 0 is an acknowledgement, not a failure.
        if (body.size() >= sizeof(nlmsgerr) && load<nlmsgerr>(body, 0).error != 0) out.error = true;
        break;
      case RTM_NEWROUTE:
        parseRoute(body, out);
        break;
      case RTM_NEWLINK:
        parseLink(body, out);
        break;
      case RTM_NEWADDR:
        parseAddress(body, out);
        break;
      default:
        break;
    }
  });
  return out;
}

uint32_t defaultRouteInterface(const std::vector<Route>& routes) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.family != AF_INET || r.dstLen != 0 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST ||
        r.oif == 0) {
      continue;
    }
    // Strictly smaller, so the first of several routes with equal metric stays; of metrics 600 and
    // 100 the route with 100 wins.
    if (!best || r.metric < best->metric) best = &r;
  }
  return best ? best->oif : 0;
}

bool wakes(std::string_view datagram) {
  bool any = false;
  forEachMessage(datagram, [&](const nlmsghdr& h, std::string_view body) {
    switch (h.nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        // An earlier hit is kept, so one fitting message anywhere in the datagram is enough.
        any = any || body.size() >= sizeof(rtmsg);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        any = any || body.size() >= sizeof(ifinfomsg);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        any = any || body.size() >= sizeof(ifaddrmsg);
        break;
      default:
        break;
    }
  });
  return any;
}

bool isVPNName(std::string_view name) {
  for (std::string_view prefix : {"utun", "tun", "wg", "ppp"}) {
    // A name shorter than the prefix gives a shorter substr and does not match.
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace qb::platform::rtnl

// What the simulated Mac's packet filter does with one outgoing packet,
// decided from the state the fake pfctl keeps (DIR/.sim/pfctl.json) as pf
// decides it: nothing is filtered while pf is disabled; the main ruleset
// evaluates the anchors under "com.apple" (as /etc/pf.conf has it) unless
// it was flushed; in each such anchor the first matching "quick" rule
// decides. Only the rule forms the fake pfctl accepts are understood:
//   block drop out quick [on [!] IFACE] [inet|inet6] [proto P | proto { P, ... }]
//     from any to (any | <TABLE> | ADDRESS) [port (= N | N | { N, ... })]
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qb::sim {

struct OutgoingPacket {
  std::string destination;  // an IPv4 or IPv6 address
  std::string iface;        // the interface it leaves by
  std::string proto = "tcp";
  int port = 443;
};

// True when the packet is dropped.
bool pfDrops(const nlohmann::json& pfState, const OutgoingPacket& packet);

}  // namespace qb::sim

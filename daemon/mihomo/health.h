// The proxy health evaluation of "mihomo" mode: controller, TUN, routing
// mode, watched groups, DIRECT leaks of AI connections, the external IP
// through the proxy, then the AI route.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/mihomo/api.h"
#include "daemon/model/daemon.h"

namespace qb {

// The group checks of one pass over the "/proxies" entries: the verdict,
// the complete status map (published only when every group passed) and
// the reference addresses found in the groups' members and nodes. A group
// whose "now" is empty, "DIRECT", "REJECT" or names an entry of a type
// that does not proxy (Direct, Reject, RejectDrop, Compatible, Pass) has
// switched away from its proxy.
struct GroupCheck {
  Verdict verdict;
  GroupStatusMap status;
  std::set<std::string> referenceIPs;
};
GroupCheck checkWatchedGroups(const std::map<std::string, GroupPin>& watched,
                              const std::map<std::string, ProxyEntry>& proxies);

// The leak check over one "/connections" list: the plain addresses (IPv4,
// IPv6; never loopback, link-local, multicast or unspecified) of
// the AI connections up to the first leak, and that leak. A leak is an AI
// connection whose chain holds "DIRECT" or an entry of "proxies" that does
// not proxy (type Direct, Reject, RejectDrop, Compatible or Pass), whose
// rule is "DIRECT" with a non-empty chain, or whose route could not be
// decoded.
struct ConnectionCheck {
  std::set<std::string> learned;
  std::optional<Verdict> leak;
};
ConnectionCheck checkAIConnections(const Config& cfg,
                                   const std::vector<ControllerConnection>& conns,
                                   const std::map<std::string, ProxyEntry>& proxies);

// The verdict of one pass in "mihomo" mode. Runs its requests and probes
// without holding `mu`; the caller must not hold it.
Verdict checkMihomoHealth(Daemon& d);

}  // namespace qb

// The packet-filter block on macOS: one pf anchor of the service's own,
// loaded and flushed with "/sbin/pfctl". The system's main ruleset is never
// edited; when another program flushed it (so that no anchor is evaluated
// any more) while a block is held, the system's own /etc/pf.conf is loaded
// again.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/addresses.h"
#include "daemon/platform/firewall.h"
#include "daemon/sys/system.h"

namespace qb {

inline constexpr char kPfctlTool[] = "/sbin/pfctl";

using platform::isBlockableAddress;

// The token that "pfctl -E" printed: the text after the last ":" of the
// last line holding "Token"; "" when no line holds it.
std::string parsePFToken(std::string_view output);

// The anchor's ruleset for the addresses (platform::blockAddresses).
// A cut-off (`guardTunnel` empty): the table and its IPv4 rule when there
// are addresses, an IPv6 rule too when one of them is IPv6, and the UDP
// rule always. The guard: the table and the same rules with
// "on ! TUNNEL", no UDP rule; "" when there is no address or the tunnel's
// name is not an interface name (isInterfaceName).
std::string buildPFRuleset(const std::vector<std::string>& staticCIDRs,
                           const std::set<std::string>& dynamicIPs);
std::string pfRuleset(const std::set<std::string>& addresses, const std::string& guardTunnel = {});

// Whether the main ruleset that "pfctl -s rules" listed evaluates anchor
// `name`: a line `anchor "NAME"`, or `anchor "PARENT/*"` for a parent of it.
bool mainRulesetEvaluates(std::string_view mainRules, std::string_view name);

inline constexpr char kSystemPfConf[] = "/etc/pf.conf";

}  // namespace qb

namespace qb::platform {

// Blocks are anchors named by the configuration ("pf_anchor"); pf is
// enabled with a reference-counted token ("pfctl -E"), handed back with
// "pfctl -X". Stateless; the caller serialises the calls.
class PfFirewall : public Firewall {
 public:
  explicit PfFirewall(sys::System& sys) : sys_(sys) {}

  std::string blockName(const std::string& configuredAnchor) const override {
    return configuredAnchor;
  }
  std::string enable() override;
  bool load(const std::string& name, const BlockRules& block) override;
  bool lift(const std::string& name) override;
  // pf is enabled ("pfctl -s info"), the anchor holds the UDP rule of a
  // cut-off or the guard's rule on its tunnel ("pfctl -a NAME -s rules")
  // and the main ruleset evaluates the anchor
  // ("pfctl -s rules"): a "pfctl -d", a flush of the anchor or of the main
  // ruleset ("pfctl -F all", another tool's reload) by another program
  // shows.
  bool holds(const std::string& name, const BlockRules& block) override;
  void release(const std::string& token) override;

 private:
  sys::System& sys_;
  // The last holds() found the main ruleset evaluating no anchor of ours:
  // the next load puts the system's main ruleset back first.
  bool mainRulesetLost_ = false;
};

}  // namespace qb::platform

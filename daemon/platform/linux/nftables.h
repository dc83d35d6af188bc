// The packet-filter block on Linux: an nftables table of the service's own,
// "inet quellbrand", loaded and deleted in single transactions through
// "nft -f -". No other table is ever touched.
#pragma once

#include <set>
#include <string>

#include "daemon/platform/firewall.h"
#include "daemon/sys/system.h"

namespace qb::platform {

inline constexpr char kNftTool[] = "/usr/sbin/nft";
// The block's one name: family and table, as "nft list table" takes them.
inline constexpr char kNftTable[] = "inet quellbrand";

// The script that replaces the table in one transaction: it first declares
// the table (so that the delete that follows never fails), deletes it,
// then adds it anew with a set of IPv4 and a set of IPv6 addresses, a
// drop rule for each and a drop rule for UDP to ports 443 and 853, in an
// output chain (the machine's own packets) and a forward chain (those of
// the containers and virtual machines it routes for). Only entries that are addresses
// (isBlockableAddress) go in, each written back from its parsed bytes (host bits of a prefix
// cleared): no text of the configuration or the controller reaches nft.
// With `guardTunnel`, the tunnel guard instead: the same sets, and in each
// chain the drop rules only for packets leaving by another interface than
// the tunnel ("oifname != TUNNEL"), no UDP rule; "" when there is no
// address or the name is not an interface name (isInterfaceName).
std::string buildNftScript(const std::set<std::string>& addresses,
                           const std::string& guardTunnel = {});
// The script that deletes the table; missing is no error.
std::string nftLiftScript();

// Stateless; the caller serialises the calls.
class NftFirewall : public Firewall {
 public:
  explicit NftFirewall(sys::System& host) : host_(host) {}

  // The table's name whatever the configuration says.
  std::string blockName(const std::string&) const override { return kNftTable; }
  // nftables has no global switch: no token.
  std::string enable() override { return {}; }
  bool load(const std::string& name, const BlockRules& block) override;
  // Deletes the service's table, whatever `name` says: no other table is
  // the service's, and a recorded name must never reach nft.
  bool lift(const std::string& name) override;
  // The table is there with the drop rules of `block`'s form (both hooks;
  // the guard's on its tunnel).
  bool holds(const std::string& name, const BlockRules& block) override;
  void release(const std::string&) override {}

 private:
  sys::System& host_;
};

}  // namespace qb::platform

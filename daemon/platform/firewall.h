// The service's packet-filter block, in one of two forms:
//
//   a cut-off: outgoing traffic to a set of addresses (IPv4 and IPv6) and
//     outgoing UDP to ports 443 and 853 (QUIC and DNS over QUIC), which
//     would otherwise slip past a proxy that only carries TCP, dropped on
//     every interface;
//   the tunnel guard, held while protecting: packets to the addresses
//     dropped on every interface but the tunnel's, so that the kernel lets
//     AI traffic out only through the tunnel, decided per packet, whatever
//     the routes are until the service notices a fault.
//
// Only a block of the service's own is ever loaded or lifted: the system's
// other rules are never edited.
//
// The enforcement record keeps the block's name and the enable token, so
// that a service started after a crash can lift what the dead one loaded.
//
// Thread safety: the methods may be called from any thread, but the caller
// serialises them (the service holds its state lock exclusively around
// every call).
#pragma once

#include <set>
#include <string>

namespace qb::platform {

struct BlockRules {
  std::set<std::string> addresses;
  // Empty: a cut-off. Otherwise the guard, which lets the addresses be
  // reached through this interface only (a name isInterfaceName accepts).
  std::string guardTunnel;

  bool operator==(const BlockRules&) const = default;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // The name the block is loaded under, as the enforcement record keeps
  // it. `configuredAnchor` is the configuration's "pf_anchor", which only
  // a platform whose blocks are named by the user takes.
  virtual std::string blockName(const std::string& configuredAnchor) const = 0;
  // Turns packet filtering on where the system has a global switch and
  // gives the token that hands this enable back; "" when the system has no
  // switch or enabling failed (asked again at the next load).
  virtual std::string enable() = 0;
  // Loads the block `name` with `rules`, replacing what it held (a cut-off
  // the guard, or the guard a cut-off) in one step: no moment passes with
  // neither the old nor the new block. Entries that are not addresses
  // (isBlockableAddress) are left out; a cut-off's UDP rule is always
  // there. True when the system took the block.
  virtual bool load(const std::string& name, const BlockRules& rules) = 0;
  // Lifts the block `name` (this run's or one an earlier run recorded);
  // a block that is not there is no error. True when it is gone.
  virtual bool lift(const std::string& name) = 0;
  // Whether the block `name` is in place now in the form of `rules` (a
  // cut-off, or the guard on its tunnel). Another program can remove it (a
  // flush of the whole ruleset, a firewall service's reload), so the
  // service checks it and loads it again.
  virtual bool holds(const std::string& name, const BlockRules& rules) = 0;
  // Hands an enable token back.
  virtual void release(const std::string& token) = 0;
};

}  // namespace qb::platform

// The network as the supervision loop sees it: which interface carries the
// default route, whether an interface is usable, and the kernel's notices
// of changes that wake the loop before its poll interval is up.
//
// Thread safety: every method may be called from any thread at the same
// time; a NetworkChanges object belongs to one thread (the loop's).
// Failures are empty results, never exceptions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qb::platform {

// One interface as the kernel reports it.
struct InterfaceState {
  bool up = false;        // administratively up
  bool running = false;   // the link is running (carrier, tunnel attached)
  bool hasIPv4 = false;   // holds an IPv4 address
  std::string firstIPv4;  // its first IPv4 address, when it could be read
  // A tunnel's link (point-to-point or layer 3: utun, tun, WireGuard,
  // PPP), never a loopback or an Ethernet-type one. A TUN device named by
  // a proxy core's controller must be one.
  bool tunnel = false;

  // What supervision asks of a VPN or TUN interface.
  bool usable() const { return up && running && hasIPv4; }
};

// A subscription to the kernel's notices of route, link and address
// changes. Closed when destroyed.
class NetworkChanges {
 public:
  virtual ~NetworkChanges() = default;
  // Waits at most `limit` for the next notice. True when it tells of a
  // change that can move the default route or change an interface, false
  // for any other (read and dropped). Nothing only once `limit` has
  // passed: a broken subscription waits the limit out, so a caller that
  // reads until a deadline never spins. What a notice says is never
  // trusted beyond "look again".
  virtual std::optional<bool> next(std::chrono::nanoseconds limit) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // Name of the output interface of the default route ("en0", "eth0");
  // "" when there is none or the query fails.
  virtual std::string defaultRouteInterface() = 0;
  // The interface's state; nothing when there is no such interface or the
  // query fails.
  virtual std::optional<InterfaceState> interfaceState(const std::string& name) = 0;
  // First VPN-type interface (utun, tun, wg, ppp) that is up, running and
  // has a non-link-local IPv4 address; "" when none qualifies.
  virtual std::string activeVPNInterface() = 0;
  // Subscribes to change notices; null when that is impossible, with the
  // reason in `error` (the loop then polls only).
  virtual std::unique_ptr<NetworkChanges> watchChanges(std::string& error) = 0;
};

}  // namespace qb::platform

// Choosing the backend mode: the proxy core's controller when one answers,
// else any VPN interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/mihomo/client.h"
#include "daemon/model/daemon.h"

namespace qb {

inline constexpr char kModeMihomo[] = "mihomo";
inline constexpr char kModeGenericVPN[] = "generic_vpn";

// Whether discovery keeps the learned pins or learns them anew (the "pin"
// command). With `Forget` the old pins stay in force until the new ones
// are stored, so passes that run meanwhile still check them.
enum class Pins { Keep, Forget };

// The controller candidates in the order they are tried: the configured
// socket (when it exists), the sockets matching `socketPatterns` (the
// platform's Paths::controllerSockets) sorted byte-wise, then the
// loopback addresses (configured, or the two built-in ones). A socket is a
// candidate only when the file itself (not a symbolic link) is owned by
// root or by the owner of /dev/console, the user at the machine, and lies
// in a directory that no other user can write (owned by one of them, not
// writable by group or others unless it is root's and sticky, as /tmp).
struct ControllerCandidate {
  std::string socketPath;  // "" for a TCP candidate
  std::string baseURL;     // TCP candidates only, trailing "/" removed
};
std::vector<ControllerCandidate> controllerCandidates(
    sys::System& sys, const Config& cfg, const std::vector<std::string>& socketPatterns);

// Whether a connected controller may be believed: the process serving it
// is root's or the console user's (a Unix socket's server by its
// credentials, a loopback port's by the owner of the listening socket).
// Asked on every connection a client makes, not only at discovery.
bool trustedController(sys::System& sys, platform::ProcessTable& processes,
                       const sys::ConnectedPeer& peer);

// All the time one search may take, every candidate included. A real
// core answers "/configs" on loopback in milliseconds; a candidate that
// stalls (a tarpit another user put on a fallback port) cannot hold the
// pass, which in "generic_vpn" mode searches every time: the search gives
// up and the next pass tries again.
inline constexpr std::chrono::milliseconds kControllerSearchBudget{300};

// The first candidate whose GET "/configs" answers 200 from a trusted
// controller within the search budget, or null. The client keeps checking
// every connection.
std::shared_ptr<const MihomoClient> findMihomoClient(Daemon& d, const Config& cfg);

// Picks the backend mode and learns what the rest of the service needs;
// adds its event only when `announce` is set. Runs its network work
// without `mu` and stores results in short exclusive sections; the caller
// must not hold it.
void discoverEnvironment(Daemon& d, bool announce, Pins pins = Pins::Keep);

}  // namespace qb

// Choosing the backend mode: the proxy core's controller when one answers,
// else any VPN interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/mihomo/client.h"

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
// root or by the owner of /dev/console, the user at the machine.
struct ControllerCandidate {
  std::string socketPath;  // "" for a TCP candidate
  std::string baseURL;     // TCP candidates only, trailing "/" removed
};
std::vector<ControllerCandidate> controllerCandidates(
    sys::System& sys, const Config& cfg, const std::vector<std::string>& socketPatterns);

// The first candidate whose GET "/configs" answers 200, or null.
std::shared_ptr<const MihomoClient> findMihomoClient(
    sys::System& sys, const Config& cfg, const std::vector<std::string>& socketPatterns);

// Picks the backend mode and learns what the rest of the service needs;
// adds its event only when `announce` is set. Runs its network work
// without `mu` and stores results in short exclusive sections; the caller
// must not hold it.
void discoverEnvironment(Daemon& d, bool announce, Pins pins = Pins::Keep);

}  // namespace qb

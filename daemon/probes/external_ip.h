// The address under which the internet sees this machine, learned from
// external-IP echo services, directly or through the proxy's mixed port.
#pragma once

#include <string>

#include "daemon/model/config.h"
#include "daemon/sys/system.h"

namespace qb {

inline constexpr std::chrono::milliseconds kEchoTimeout{2500};
// Largest answer of an echo service, the trace page or the IP information
// service: each is a line or two; anything longer is no answer.
inline constexpr uint64_t kProbeMaxBodyBytes = 64u << 10;
inline constexpr int64_t kDefaultMixedPort = 7897;

// "http://127.0.0.1:PORT" for the proxy's mixed port (7897 while unknown).
std::string mixedProxyURL(int64_t mixedPort);

// Asks the echo services of `cfg` (or the built-in two) in order and gives
// the first IPv4 address found in a 2xx answer's body, "" when none gave
// one.
// Reads only `IPProbeURLs` and `MixedPort` of `cfg`.
std::string probeExternalIP(sys::System& sys, const Config& cfg, bool throughProxy);

}  // namespace qb

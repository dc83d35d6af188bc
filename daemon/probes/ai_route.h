// The AI service's view of this machine: the exit address its trace page
// reports, and whether that address belongs to a hosting network.
// Informative only: it never engages the cut-off.
#pragma once

#include <string>
#include <string_view>

#include "daemon/model/daemon.h"

namespace qb {

inline constexpr std::chrono::milliseconds kAIProbeTimeout{3000};
inline constexpr double kAIProbeIntervalSec = 30;

// The address on the first "ip=" line of a trace page; "" when none.
std::string parseTraceIP(std::string_view body);

// ISP name and hosting flag of an address, from the cache or the IP
// information service (directly, never through the proxy). An empty name
// means no classification was obtained; failures are not cached. Runs on
// the supervision loop's thread only.
AsnInfo lookupASN(Daemon& d, const std::string& ip);

// Probes the trace page (through the proxy's mixed port when
// `throughProxy`), at most once per 30 s once an address is known, and
// stores the address, its ISP, the residential flag and the warning. Only
// a 2xx answer counts.
// `cfg` is the caller's snapshot of the configuration.
void probeAIRoute(Daemon& d, const Config& cfg, bool throughProxy);

}  // namespace qb

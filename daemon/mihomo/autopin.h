// Choosing the watched proxy groups from what the proxy core reports:
// preferably the groups that the AI traffic is routed to.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "daemon/mihomo/api.h"
#include "daemon/mihomo/client.h"
#include "daemon/model/daemon.h"

namespace qb {

// Auto-pinning that found nothing to watch is tried again from the
// supervision passes at most this often.
inline constexpr double kAutoPinRetrySec = 5;

// The groups to watch, from the "/proxies" entries and the "/rules" list.
// Blank `watchedRules` entries are ignored.
std::map<std::string, GroupPin> chooseWatchedGroups(
    const std::map<std::string, ProxyEntry>& proxies, const std::vector<ControllerRule>& rules,
    const std::vector<std::string>& watchedRules);

// Asks the controller, replaces `watched_groups` whole and saves the
// configuration. A "/proxies" answer that fails, is not 200 or does not
// decode changes and saves nothing. The caller does not hold `mu`.
void autoPinMihomoGroups(Daemon& d, const MihomoClient& client, const Config& cfg);

// From a supervision pass in "mihomo" mode: while auto-discovery is on and
// no group is watched, chooses from the pass's decoded "/proxies" entries
// and a fresh "/rules", at most once per kAutoPinRetrySec. Stores and saves
// only a non-empty choice, and gives it; nothing otherwise. The caller
// must not hold `mu`.
std::optional<std::map<std::string, GroupPin>> retryAutoPin(
    Daemon& d, const MihomoClient& client, const std::map<std::string, ProxyEntry>& proxies);

}  // namespace qb

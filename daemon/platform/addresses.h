// The addresses a block may hold. Entries come from the configuration and
// from the proxy controller: only text that is exactly an address reaches
// a firewall's ruleset, so that none of it can add rules of its own.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// True for an IPv4 or IPv6 address, optionally with a "/" prefix length in
// range, and nothing else (no blanks, no NUL, no second "/").
bool isBlockableAddress(std::string_view entry);
bool isIPv6Entry(std::string_view entry);  // a blockable entry of family IPv6

// An IPv4-mapped IPv6 entry ("::ffff:160.79.104.10", a prefix of /96 or
// longer) as the IPv4 entry it stands for; any other entry unchanged.
std::string asIPv4IfMapped(const std::string& entry);

// The entries a block takes, deduplicated and sorted byte-wise: the static
// ones that are blockable (mapped IPv6 ones as IPv4), and the learned ones
// only as single hosts (IPv4 or IPv6, mapped ones as IPv4).
std::set<std::string> blockAddresses(const std::vector<std::string>& staticCIDRs,
                                     const std::set<std::string>& dynamicIPs);

// A network interface's name that may stand in a ruleset: 1 to 15
// characters of letters, digits, ".", "-" and "_".
bool isInterfaceName(std::string_view name);

}  // namespace qb::platform

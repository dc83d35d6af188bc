// Build settings of the simulated Mac, read from a JSON object whose keys
// override the production values (quellbrandd-sim --settings FILE).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/sys/system.h"

namespace qb {

// Starts from the production settings and applies every key of the JSON
// object `json`: "ip_echo_urls" (array of strings), "trace_url",
// "ipinfo_url", "manifest_url", "ca_file", "signing_team", "maker_site"
// (strings), "update_first_delay_sec" (number, >= 0) and
// "update_period_sec" and "install_tool_limit_sec" (numbers, > 0). Keys
// match exactly. Invalid JSON, a
// value that is not an object, an unknown key or a value of the wrong type
// give nullopt and a message naming the fault in `error`.
std::optional<sys::BuildSettings> parseSimSettings(std::string_view json, std::string& error);

}  // namespace qb

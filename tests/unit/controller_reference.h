// The controller-answer decoders as they were before the on-demand reader:
// a whole nlohmann::ordered_json document of the body, members looked up in
// it. The tests and the controller fuzz target compare the service's
// decoders with these on every body where both must agree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/mihomo/api.h"

namespace qb::reference {

std::optional<ControllerConfigs> decodeConfigs(std::string_view body);
std::optional<int64_t> decodeMixedPort(std::string_view body);
std::optional<std::map<std::string, ProxyEntry>> decodeProxyList(std::string_view body);
std::vector<ControllerRule> decodeRules(std::string_view body);
std::optional<std::vector<ControllerConnection>> decodeConnections(std::string_view body);

// Where the two readers part on purpose: a member name given twice in one
// object (in any letter case; the document keeps one per exact name, in the
// place of its first, so that "now", "NOW", "now" reads the middle one and
// a later null erases an earlier value), nesting over 1,000 levels (the
// new reader refuses it), and a NUL byte (the old reader took one after the
// value for the end of the body and ignored what followed; the new one
// refuses the body). False for such bodies and for bodies that are not
// JSON.
bool comparable(std::string_view body);

// What the five decoders of the service (qb::decode*) and of this reference
// read from `body`, one fact a line, for comparisons that print readably.
std::string decodedByService(std::string_view body);
std::string decodedByReference(std::string_view body);

}  // namespace qb::reference

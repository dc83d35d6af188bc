// The one IPv4 pattern of the service: four runs of one to three ASCII
// digits joined by dots, between word boundaries. It checks no ranges
// (999.1.1.1 matches); every user takes the first match only.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// The first address in `text`, or "" when there is none.
std::string firstIPv4(std::string_view text);

}  // namespace qb

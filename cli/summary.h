// The human summary of a status document, for `quellbrand status` and
// `quellbrand watch`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/control_protocol.h"

namespace qb::cli {

struct SummaryStyle {
  bool colour = false;  // ANSI colours, only on a terminal
  size_t events = 5;    // how many of the newest events to show
  double now = 0;       // Unix time, for how long a cut-off has lasted; 0: not said
};

// Texts of the document are shown with their control characters escaped.
// The service's own texts (reasons, warnings, events: its language) stand
// on lines of their own, under the tool's English labels.
std::string renderSummary(const nlohmann::json& status, const SummaryStyle& style);

// "Tunnel guard: ..." and a line feed, from the service's "guard" reply.
std::string renderGuard(const control::Guard& guard);

}  // namespace qb::cli

#include "daemon/mihomo/connections.h"

#include <algorithm>

#include "common/text.h"
#include "daemon/mihomo/api.h"
#include "daemon/mihomo/client.h"
#include "daemon/probes/route.h"

namespace qb {

namespace {

// A blank entry is contained in every text: it names nothing and would
// make every connection an AI one (a leak that never ends).
std::vector<std::string> lowerEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (!trimSpace(entry).empty()) out.push_back(toLowerText(entry));
  }
  return out;
}

}  // namespace

AIConnectionMatcher::AIConnectionMatcher(const Config& cfg)
    : rules_(lowerEntries(Config::entries(cfg.WatchedRules))),
      processes_(lowerEntries(Config::entries(cfg.WatchedProcesses))) {}

bool AIConnectionMatcher::matches(std::string_view process, std::string_view processPath,
                                  std::string_view rule, std::string_view rulePayload) const {
  if (!rules_.empty()) {
    const std::string lrule = toLowerText(rule);
    const std::string lpayload = toLowerText(rulePayload);
    for (const auto& e : rules_) {
      if (containsText(lrule, e) || containsText(lpayload, e)) return true;
    }
  }
  if (processes_.empty()) return false;
  const std::string lprocess = toLowerText(process);
  const std::string lpath = toLowerText(processPath);
  for (const auto& e : processes_) {
    if (lprocess == e || containsText(lpath, e)) return true;
  }
  return false;
}

bool isAIConnection(const Config& cfg, const std::string& process, const std::string& processPath,
                    const std::string& rule, const std::string& rulePayload) {
  return AIConnectionMatcher(cfg).matches(process, processPath, rule, rulePayload);
}

void killAIConnections(sys::System& sys, const MihomoClient& client, const Config& cfg,
                       std::chrono::milliseconds budget) {
  sys::Clock& clock = sys.clock();
  const auto deadline = clock.monotonic() + budget;
  // What is left of the budget for one request, at most a request's own
  // limit; nothing once the budget is spent.
  const auto left = [&]() -> std::chrono::milliseconds {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
    return std::min(rest, kControllerTimeout);
  };
  auto limit = left();
  if (limit.count() <= 0) return;
  const MihomoResponse list = client.req(sys, "GET", "/connections", limit);
  if (!list.error.empty() || list.status != 200) return;
  const auto conns = decodeConnections(list.body);
  if (!conns) return;
  const AIConnectionMatcher ai(cfg);
  for (const auto& c : *conns) {
    // A broken entry without a usable id cannot be closed; the others are.
    if (c.id.empty() || !ai.matches(c.process, c.processPath, c.rule, c.rulePayload)) {
      continue;
    }
    limit = left();
    if (limit.count() <= 0) return;  // a stalling controller gets no more time
    client.req(sys, "DELETE", "/connections/" + c.id, limit);  // the answer is not read
  }
}

void closeAIConnections(Daemon& d) {
  std::shared_ptr<const MihomoClient> client;
  Config cfg;
  {
    std::shared_lock lock(d.mu);
    if (d.stopping || d.state == kStateProtected) return;
    client = d.mihomo;
    cfg = d.cfg;
  }
  if (!client) return;  // generic mode: nothing to close
  killAIConnections(d.sys, *client, cfg, kAIConnectionClosingBudget);
}

}  // namespace qb

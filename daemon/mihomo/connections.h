// Which proxy connections belong to the watched AI programs, and closing
// them in the proxy core when the cut-off engages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/mihomo/client.h"
#include "daemon/model/daemon.h"

namespace qb {

// True when a rule or payload contains a `watched_rules` entry, or the
// process name equals / the process path contains a `watched_processes`
// entry; all compared lower-cased. Blank entries are ignored.
bool isAIConnection(const Config& cfg, const std::string& process, const std::string& processPath,
                    const std::string& rule, const std::string& rulePayload);

// The same test with the watched entries lower-cased once, for a whole
// connection list.
class AIConnectionMatcher {
 public:
  explicit AIConnectionMatcher(const Config& cfg);
  bool matches(std::string_view process, std::string_view processPath, std::string_view rule,
               std::string_view rulePayload) const;

 private:
  std::vector<std::string> rules_;      // lower-cased, blanks left out
  std::vector<std::string> processes_;  // lower-cased, blanks left out
};

// All the time the closing of one cut-off may take, listing included: a
// controller that stalls each request cannot hold the engagement longer.
inline constexpr std::chrono::milliseconds kAIConnectionClosingBudget{2000};

// Closes every AI connection `client` lists, within `budget` in all.
// Reports nothing.
void killAIConnections(sys::System& sys, const MihomoClient& client, const Config& cfg,
                       std::chrono::milliseconds budget);
// While a cut-off is in force, closes the AI connections of the daemon's
// controller (nothing without one) within kAIConnectionClosingBudget. Takes
// `mu` shared for a snapshot only: the closing itself runs without the
// lock, so the status, commands and SIGTERM never wait for the controller.
void closeAIConnections(Daemon& d);

}  // namespace qb

// The cut-offs a service's log tells of, for `quellbrand history`: when
// each began, why, how long it lasted and how it was lifted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cli {

enum class Release {
  None,          // not lifted in the log (still in force, or the log ends)
  Automatic,     // the checks were healthy for the stability period
  Manual,        // by the user's unlock, or by the service's own stop
  AfterRestart,  // a restarted service lifted what the earlier run left
};

struct CutOff {
  std::string began;   // the log's local date and time, "2026/12/17 10:00:01"
  double beganAt = 0;  // the same as Unix time
  std::string reason;
  std::optional<double> endedAt;
  Release release = Release::None;
  bool restarted = false;  // the service started again while it was in force
};

// The cut-offs in the log's text, oldest first. Lines that are not the
// service's (or are cut) are skipped; a line written twice in a row (the
// Mac's launchd also sends the service's output to the log) counts once.
std::vector<CutOff> readHistory(std::string_view log);

// Unix time as the log writes it, in local time: "2026/12/17 10:00:01";
// "?" when the time cannot be converted.
std::string formatLocalTime(double unixSeconds);

// "45 s", "2 min 14 s", "3 h 5 min", "2 d 4 h".
std::string formatDuration(double seconds);

// One entry per cut-off, the newest last; the service's own texts (the
// reasons, in its language) stand on lines of their own. `now` measures a
// cut-off still in force.
std::string renderHistory(const std::vector<CutOff>& cutOffs, double now);

}  // namespace qb::cli

#include "cli/history.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/utf8.h"

namespace qb::cli {
namespace {

constexpr std::string_view kEngaged = "РУБИЛЬНИК СРАБОТАЛ: ";
constexpr std::string_view kReleasedAutomatically = "Защита восстановлена автоматически";
constexpr std::string_view kReleasedManually = "Защита восстановлена вручную";
constexpr std::string_view kLeftoversLifted = "Сняты остатки прошлого запуска службы";
constexpr std::string_view kStarted = "Демон-рубильник (v";

// "YYYY/MM/DD HH:MM:SS " at the line's start, as local time.
std::optional<double> lineTime(std::string_view line) {
  if (line.size() < 20 || line[4] != '/' || line[7] != '/' || line[10] != ' ' || line[13] != ':' ||
      line[16] != ':' || line[19] != ' ') {
    return std::nullopt;
  }
  std::tm tm{};
  char tail = 0;
  const std::string head(line.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  // mktime would carry a 13th month into the next year: such a line is not
  // the service's.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

const char* releaseText(Release r) {
  switch (r) {
    case Release::Automatic:
      return "lifted automatically (the network was stable)";
    case Release::Manual:
      return "lifted by hand (unlock, or the service's stop)";
    case Release::AfterRestart:
      return "lifted by the restarted service";
    case Release::None:
      break;
  }
  return "";
}

}  // namespace

std::vector<CutOff> readHistory(std::string_view log) {
  std::vector<CutOff> out;
  std::string_view previous;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (line == previous) continue;
    previous = line;
    const auto at = lineTime(line);
    if (!at) continue;
    const std::string_view message = line.substr(20);
    CutOff* open = !out.empty() && !out.back().endedAt ? &out.back() : nullptr;
    const auto close = [&](Release how) {
      if (!open) return;
      open->endedAt = *at;
      open->release = how;
    };
    if (message.starts_with(kEngaged)) {
      // A new cut-off while one is open: the log lost its end (a crash and
      // a restart that found nothing to adopt).
      if (open) open->endedAt = *at;
      CutOff c;
      c.began = std::string(line.substr(0, 19));
      c.beganAt = *at;
      c.reason = std::string(message.substr(kEngaged.size()));
      out.push_back(std::move(c));
    } else if (message.starts_with(kReleasedAutomatically)) {
      close(Release::Automatic);
    } else if (message.starts_with(kReleasedManually)) {
      close(Release::Manual);
    } else if (message.starts_with(kLeftoversLifted)) {
      close(Release::AfterRestart);
    } else if (message.starts_with(kStarted) && open) {
      open->restarted = true;
    }
  }
  return out;
}

std::string formatLocalTime(double unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

std::string formatDuration(double seconds) {
  const long long s = seconds < 0 ? 0 : std::llround(seconds);
  const auto two = [](long long big, const char* bigUnit, long long small, const char* smallUnit) {
    std::string t = std::to_string(big) + " " + bigUnit;
    if (small > 0) t += " " + std::to_string(small) + " " + smallUnit;
    return t;
  };
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return two(s / 60, "min", s % 60, "s");
  if (s < 86400) return two(s / 3600, "h", s % 3600 / 60, "min");
  return two(s / 86400, "d", s % 86400 / 3600, "h");
}

std::string renderHistory(const std::vector<CutOff>& cutOffs, double now) {
  if (cutOffs.empty()) return "No cut-off in the log.\n";
  std::string out;
  for (const CutOff& c : cutOffs) {
    out += c.began + "  cut off ";
    if (c.endedAt) {
      out += "for " + formatDuration(*c.endedAt - c.beganAt);
      if (c.release != Release::None) {
        out += ", " + std::string(releaseText(c.release));
      } else {
        out += ", its end is not in the log";
      }
    } else {
      out += "and not lifted in the log (" + formatDuration(now - c.beganAt) + " ago)";
    }
    if (c.restarted) out += "; the service restarted meanwhile";
    out += "\n    " + escapeControlChars(c.reason) + "\n";
  }
  return out;
}

}  // namespace qb::cli

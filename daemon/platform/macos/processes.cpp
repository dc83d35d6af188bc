/*
 * Turns the text printed by ps and lsof into process entries and owner uids. PsProcessTable runs a
 * tool through `sys_` and hands its standard output to a parser that keeps no state, so the
 * parsers also work on plain text. A line that does not parse is skipped and the rest still count.
 */
#include "daemon/platform/macos/processes.h"

#include <charconv>
#include <climits>

#include "common/text.h"
#include "daemon/platform/match.h"

namespace qb {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool parsePID(std::string_view text, int& pid) {
  // from_chars takes a minus sign but no plus, so a leading "+" is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole field must be a number: "12a" stops early and fails. Parsing into a wider type lets
  // the range check run before the narrowing cast.
  if (ec != std::errc() || end != text.data() + text.size() || v > INT_MAX || v < INT_MIN) {
    return false;
  }
  pid = static_cast<int>(v);
  return true;
}

}  // namespace

std::vector<platform::ProcessEntry> parsePsListing(std::string_view out) {
  std::vector<platform::ProcessEntry> entries;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == out.npos) end = out.size();
    const std::string_view line = trimSpace(out.substr(start, end - start));
    start = end + 1;

    // The first two blank-separated fields, then the rest.
    size_t i = 0;
    const auto field = [&] {
      while (i < line.size() && isSpace(line[i])) ++i;
      const size_t from = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      return line.substr(from, i - from);
    };
    const std::string_view pidField = field();
    const std::string_view exeField = field();
    platform::ProcessEntry e;
    if (exeField.empty() || !parsePID(pidField, e.pid)) continue;
    e.executable = std::string(exeField);
    // In "412 /bin/zsh /bin/zsh -l" the two fields end at i = 12, leaving "/bin/zsh -l" after the
    // trim.
    e.commandLine = std::string(trimSpace(line.substr(i)));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<int> parseTargetPIDs(std::string_view psOutput, const std::vector<std::string>& watched,
                                 int selfPid) {
  return matchTargets(parsePsListing(psOutput), watched, selfPid);
}

std::vector<unsigned> parseLsofUids(std::string_view output) {
  std::vector<unsigned> uids;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == output.npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // "u501" yields 501; lines with another leading letter and a bare "u" are passed over.
    if (line.size() < 2 || line.front() != 'u') continue;
    unsigned uid = 0;
    const auto [last, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), uid);
    if (ec == std::errc() && last == line.data() + line.size()) uids.push_back(uid);
  }
  return uids;
}

namespace platform {

std::vector<unsigned> PsProcessTable::loopbackListenerUids(int port) {
  const sys::CommandResult r = sys_.runner().run(
      kLsofTool, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "u"});
  // lsof exits 1 when nothing matched.
  if (!r.started || r.timedOut) return {};
  return parseLsofUids(r.out);
}

std::optional<std::vector<ProcessEntry>> PsProcessTable::list() {
  const sys::CommandResult r = sys_.runner().run(kPsTool, {"-axo", "pid=,comm=,args="});
  // No value means the listing failed, which callers can tell from an empty table.
  if (!r.succeeded()) return std::nullopt;
  return parsePsListing(r.out);
}

}  // namespace platform
}  // namespace qb

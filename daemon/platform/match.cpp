#include "daemon/platform/match.h"

#include "common/text.h"

namespace qb {
namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != s.npos;
}

}  // namespace

std::vector<int> matchTargets(const std::vector<platform::ProcessEntry>& listed,
                              const std::vector<std::string>& watched, int selfPid) {
  // An empty or blank entry would match almost every command line through
  // the "/" rule: such entries name nothing and are left out.
  std::vector<std::string> entries;
  for (const auto& w : watched) {
    if (!trimSpace(w).empty()) entries.push_back(toLowerText(w));
  }
  std::vector<int> pids;
  if (entries.empty()) return pids;

  for (const auto& p : listed) {
    if (p.pid <= 1 || p.pid == selfPid || p.executable.empty()) continue;
    const std::string_view exePath = p.executable;
    const std::string exe = toLowerText(exePath.substr(exePath.rfind('/') + 1));
    std::string line = std::to_string(p.pid) + " " + p.executable;
    if (!p.commandLine.empty()) line += " " + p.commandLine;
    // Trimmed as ps's lines are: a trailing blank of the last argument
    // matches nothing.
    const std::string command = toLowerText(trimSpace(line));
    if (contains(command, "clash-verge") || contains(command, "verge-mihomo") ||
        contains(command, "quellbrand")) {
      continue;
    }
    for (const auto& entry : entries) {
      if (exe == entry || contains(command, "/" + entry) || contains(command, " " + entry + " ")) {
        pids.push_back(p.pid);
        break;
      }
    }
  }
  return pids;
}

}  // namespace qb

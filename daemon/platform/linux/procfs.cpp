/*
 * Reads processes and loopback listeners out of /proc. The parsers are pure functions on text; the
 * ProcProcessTable methods fetch that text through the host's file system on each call and keep
 * nothing in between. A process can end between two reads, so an unreadable file counts as missing
 * data and does not fail the whole query.
 */
#include "daemon/platform/linux/procfs.h"

#include "daemon/platform/listeners.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace qb::platform {
namespace {

// A process directory's name: digits only, a pid above 0.
std::optional<int> pidOf(std::string_view name) {
  // Digits are checked first because from_chars would take a minus sign; this also drops names
  // such as "self" and "net". A number too large for an int fails in from_chars.
  if (name.empty() || name.find_first_not_of("0123456789") != name.npos) return std::nullopt;
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> parseStatStartTime(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == stat.npos) return std::nullopt;
  // After ") " comes field 3 (state); starttime is field 22, the 20th.
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  // In "42 (a) b) S 1 ..." the rest starts at " S 1", so n = 3 takes "S" and n = 4 takes "1";
  // after the round with n = 22 `field` holds starttime.
  for (int n = 3; n <= 22; ++n) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == rest.npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    field = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  }
  // When the text ends early in a newline, the loop stays on it and yields empty fields, which are
  // turned away here. The number is returned as text, so its size cannot overflow.
  if (field.empty() || field.find_first_not_of("0123456789") != field.npos) return std::nullopt;
  return std::string(field);
}

std::optional<uint64_t> parseEffectiveCapabilities(std::string_view status) {
  constexpr std::string_view kKey = "\nCapEff:";
  // The added newline lets the key match on the very first line too. `text` must outlive `value`,
  // which points into it.
  const std::string text = "\n" + std::string(status);
  const size_t at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(text).substr(at + kKey.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value = value.substr(0, value.find('\n'));
  uint64_t caps = 0;
  // Base 16 without "0x": "0000000000001000" gives 4096, which is bit 12, kCapNetAdmin.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), caps, 16);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return caps;
}

std::string commandLineText(std::string_view cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string text(cmdline);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

std::string executableFromLink(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  // A target that is nothing but the suffix stays as it is, so the result is not emptied here.
  if (target.size() > kDeleted.size() &&
      target.substr(target.size() - kDeleted.size()) == kDeleted) {
    target.remove_suffix(kDeleted.size());
  }
  return std::string(target);
}

std::optional<std::vector<ProcessEntry>> ProcProcessTable::list() {
  auto& fs = host_.files();
  const std::vector<std::string> dirs = fs.glob("/proc/*");
  std::vector<ProcessEntry> entries;
  for (const auto& dir : dirs) {
    const auto pid = pidOf(std::string_view(dir).substr(dir.rfind('/') + 1));
    if (!pid) continue;
    ProcessEntry e;
    e.pid = *pid;
    // A process that ends meanwhile leaves nothing readable: skipped.
    const sys::ReadResult cmdline = fs.readFile(dir + "/cmdline");
    if (cmdline.ok) e.commandLine = commandLineText(cmdline.data);
    if (const auto exe = fs.readLink(dir + "/exe")) {
      e.executable = executableFromLink(*exe);
    } else if (!e.commandLine.empty()) {
      // Another user's process or one in its exit: ps shows argv[0].
      std::string_view first = std::string_view(cmdline.data).substr(0, cmdline.data.find('\0'));
      e.executable = std::string(first);
    }
    if (e.executable.empty()) continue;  // a kernel thread
    entries.push_back(std::move(e));
  }
  // /proc always lists at least this process: nothing means it is not there.
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::string ProcProcessTable::startTime(int pid) {
  if (pid <= 0) return {};
  const sys::ReadResult stat = host_.files().readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok) return {};
  return parseStatStartTime(stat.data).value_or("");
}

std::vector<unsigned> ProcProcessTable::loopbackListenerUids(int port) {
  std::vector<unsigned> uids;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const sys::ReadResult text = host_.files().readFile(table);
    if (!text.ok) continue;
    // One uid per socket, not per user: somebody listening in both tables appears twice. A table
    // that cannot be read adds nothing.
    for (const TcpListener& l : parseLoopbackListeners(text.data, port)) uids.push_back(l.uid);
  }
  return uids;
}

}  // namespace qb::platform

#include "menubar/core/linux_edition.h"

#include <filesystem>

#include "menubar/core/launch_agent.h"

namespace qb::menubar {
namespace {

// pkexec's status when the administrator's password was not given (the
// dialog dismissed) or not accepted.
constexpr int kPkexecNotAuthorised = 126;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// An absolute path without control characters, lexically normalised,
// without a trailing slash; nothing for anything else.
std::optional<std::string> usableDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/' || hasControlCharacter(path)) return std::nullopt;
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

std::vector<std::string> enableServiceCommand() {
  return {kPkexec, kSystemctl, "enable", "--now", kLinuxUnitName};
}

std::vector<std::string> administratorCommand(std::string_view action) {
  return {kPkexec, kLinuxCli, std::string(action)};
}

AdminResult enableServiceResult(const ui::ProgramOutcome& outcome) {
  if (!outcome.started) return {false, kPkexecMissing};
  if (outcome.exitStatus == 0) return {true, ""};
  if (outcome.exitStatus == kPkexecNotAuthorised) return {false, kPkexecDismissed};
  std::string message = trimmed(outcome.errorOutput);
  return {false, message.empty() ? std::string(kAppleScriptFailed) : message};
}

std::optional<std::string> xdgBaseDirectory(const std::optional<std::string>& variable,
                                            const std::string& home, std::string_view fallback) {
  if (variable) {
    if (auto dir = usableDirectory(*variable)) return dir;
  }
  const auto homeDir = usableDirectory(home);
  // "/" is no one's home: the fallback would land in the root directory.
  if (!homeDir || *homeDir == "/") return std::nullopt;
  return *homeDir + "/" + std::string(fallback);
}

std::optional<std::string> xdgConfigHome(ui::Environment& environment) {
  return xdgBaseDirectory(environment.variable("XDG_CONFIG_HOME"), environment.homeDirectory(),
                          ".config");
}

std::optional<std::string> xdgStateHome(ui::Environment& environment) {
  return xdgBaseDirectory(environment.variable("XDG_STATE_HOME"), environment.homeDirectory(),
                          ".local/state");
}

std::optional<std::string> autostartEntryPath(ui::Environment& environment) {
  const auto dir = xdgConfigHome(environment);
  if (!dir) return std::nullopt;
  return *dir + "/" + kAutostartEntry;
}

std::optional<std::string> linuxAppLogPath(ui::Environment& environment) {
  const auto dir = xdgStateHome(environment);
  if (!dir) return std::nullopt;
  return *dir + "/" + kLinuxAppLog;
}

std::optional<std::string> desktopExecArgument(std::string_view path) {
  if (path.empty() || hasControlCharacter(path)) return std::nullopt;
  // Inside double quotes, the shell-like characters `"`, "`", "$" and "\"
  // take a backslash; the whole value is then a string value, in which a
  // backslash is written as two.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";  // not a field code
    } else {
      value += c;
    }
  }
  return value;
}

std::optional<std::string> autostartDesktopEntry(std::string_view executable) {
  const auto exec = desktopExecArgument(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZARN QuellBrand\n"
         "Comment=Защита ИИ-программ от утечек IP и сбоев VPN\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool runsFromTemporaryLinuxLocation(std::string_view executable) {
  for (std::string_view dir : {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/user/"}) {
    if (executable.starts_with(dir)) return true;
  }
  // An AppImage runs from a mount that lives as long as the process.
  return executable.find("/.mount_") != std::string_view::npos;
}

void ensureAutostartEntry(ui::Platform& platform) {
  const auto executable = platform.environment.executablePath();
  if (!executable || runsFromTemporaryLinuxLocation(*executable)) return;
  const auto path = autostartEntryPath(platform.environment);
  const auto entry = autostartDesktopEntry(*executable);
  if (!path || !entry) return;
  platform.files.createDirectories(std::filesystem::path(*path).parent_path().string());
  // Written beside the entry and renamed over it: a link in its place is
  // replaced and its target left alone.
  platform.files.writeFileAtomically(*path, *entry);
}

void linuxLog(ui::Platform& platform, std::string_view text) {
  const auto path = linuxAppLogPath(platform.environment);
  if (!path) return;
  const std::string line = appLogLine(platform.clock.now(), platform.environment.processId(), text);
  if (platform.files.appendToExistingFileNoFollow(*path, line)) return;
  platform.files.createDirectories(std::filesystem::path(*path).parent_path().string());
  platform.files.writeFileAtomically(*path, line);
}

}  // namespace qb::menubar

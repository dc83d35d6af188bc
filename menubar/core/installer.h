// Installing the service from the application bundle: the LaunchDaemon
// definition, the one shell command line that puts everything in place, and
// running it with administrator rights through AppleScript.
#pragma once

#include <string>
#include <string_view>

#include "common/mac_paths.h"
#include "menubar/ui/ui.h"

namespace qb::menubar {

inline constexpr char kSupportDir[] = "/Library/Application Support/ai-quellbrand";
inline constexpr char kInstalledNativeService[] =
    "/Library/Application Support/ai-quellbrand/quellbrandd";
inline constexpr char kInstalledScriptService[] =
    "/Library/Application Support/ai-quellbrand/quellbrandd.py";
inline constexpr char kInstalledConfig[] = "/Library/Application Support/ai-quellbrand/config.json";
inline constexpr char kRunDir[] = "/var/run/ai-quellbrand";
inline constexpr char kToolDir[] = "/usr/local/bin";
inline constexpr char kInstalledTool[] = "/usr/local/bin/quellbrand";
inline constexpr char kDaemonPlist[] = "/Library/LaunchDaemons/com.vederidarovo.daemon.plist";
inline constexpr const auto& kDaemonLabel = kLaunchdLabel;
inline constexpr char kLegacyDaemonLabel[] = "com.olvek.ai-quellbrand";
// The staged definition's file name; it is staged in the user's own
// temporary directory (see installDaemonFromBundle).
inline constexpr char kStagedPlistName[] = "com.vederidarovo.daemon.plist";

inline constexpr char kAppleScriptCreateFailed[] = "Не удалось создать AppleScript";
inline constexpr char kAppleScriptFailed[] = "Ошибка выполнения";

// The LaunchDaemon definition for the native executable or the script.
std::string launchDaemonPlist(bool isNative);

// One shell word: the text in single quotes, a single quote inside written
// as '\'' (close, escaped quote, reopen).
std::string shellQuote(std::string_view text);

// Host paths of everything the command line names.
struct InstallPaths {
  std::string daemonSrc;  // in the bundle
  std::string configSrc;
  std::string cliSrc;
  std::string stagedPlist;  // the definition written before the run
  // Where the system-wide paths live (on the Mac: themselves).
  std::string supportDir;
  std::string runDir;
  std::string toolDir;
  std::string installedService;
  std::string installedConfig;
  std::string installedTool;
  std::string daemonPlist;
};

// The installation as one command line: each step runs only when every step
// before it succeeded; the extended-attribute removal and the two unloads
// are tolerant and silent.
std::string installCommandLine(const InstallPaths& paths);

// The command line as an AppleScript string literal's contents: backslashes
// doubled first, then double quotes escaped.
std::string escapeForAppleScript(std::string_view commandLine);
// "do shell script "…" with administrator privileges".
std::string adminAppleScript(std::string_view commandLine);

struct AdminResult {
  bool succeeded = false;
  std::string message;  // "" on success
};
// Runs `script` as root in the standard shell after the user has
// authorised it.
AdminResult runWithAdminPrivileges(ui::AdminRunner& runner, std::string_view script);

}  // namespace qb::menubar

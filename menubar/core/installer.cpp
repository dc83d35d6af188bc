#include "menubar/core/installer.h"

#include <vector>

namespace qb::menubar {
namespace {

constexpr char kPlistHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

constexpr char kServiceLog[] = "/var/log/ai-quellbrand.log";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::string launchDaemonPlist(bool isNative) {
  const std::vector<std::string> arguments =
      isNative
          ? std::vector<std::string>{kInstalledNativeService, kInstalledConfig}
          : std::vector<std::string>{"/usr/bin/python3", kInstalledScriptService, kInstalledConfig};
  // The first argument sits at eight spaces and every further one at
  // sixteen: that uneven indentation is part of the definition's fixed byte
  // form, and launchd ignores white space between elements.
  std::string programArguments;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) programArguments += "\n" + std::string(16, ' ');
    programArguments += "<string>" + arguments[i] + "</string>";
  }
  return std::string(kPlistHeader) +
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>" +
         kDaemonLabel +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        " +
         programArguments +
         "\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         kServiceLog +
         "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         kServiceLog +
         "</string>\n"
         "</dict>\n"
         "</plist>";
}

std::string shellQuote(std::string_view text) {
  return "'" + replaceAll(text, "'", "'\\''") + "'";
}

std::string installCommandLine(const InstallPaths& p) {
  const auto q = [](const std::string& path) { return shellQuote(path); };
  // A program is copied beside its installed file and renamed over it: the
  // Mac caches a program's code signature by its file, so a file rewritten
  // in place would be killed at its next start ("Code Signature Invalid").
  const auto replace = [&](const std::string& from, const std::string& to) {
    return "cp " + q(from) + " " + q(to + ".new") + " && chmod 755 " + q(to + ".new") +
           " && mv -f " + q(to + ".new") + " " + q(to);
  };
  const std::string job = std::string("system/") + kDaemonLabel;
  const std::vector<std::string> steps = {
      "mkdir -p " + q(p.supportDir) + " " + q(p.runDir) + " " + q(p.toolDir),
      replace(p.daemonSrc, p.installedService),
      "(xattr -cr " + q(p.installedService) + " 2>/dev/null || true)",
      // An existing configuration is never overwritten; a failing copy of a
      // missing one stops the chain.
      "([ -f " + q(p.installedConfig) + " ] || cp " + q(p.configSrc) + " " + q(p.installedConfig) +
          ")",
      replace(p.cliSrc, p.installedTool),
      "cp " + q(p.stagedPlist) + " " + q(p.daemonPlist),
      "chown root:wheel " + q(p.daemonPlist),
      "chmod 644 " + q(p.daemonPlist),
      std::string("(launchctl bootout system/") + kLegacyDaemonLabel + " 2>/dev/null || true)",
      "(launchctl bootout " + job + " 2>/dev/null || true)",
      // Boot-out returns before launchd has let the job go, and a bootstrap
      // meanwhile fails ("5: Input/output error"): wait, at most 10 s.
      "(n=0; while launchctl print " + job + " >/dev/null 2>&1 && [ $n -lt 100 ]; do sleep 0.1; " +
          "n=$((n+1)); done)",
      "launchctl bootstrap system " + q(p.daemonPlist),
  };
  std::string line;
  for (const std::string& step : steps) {
    if (!line.empty()) line += " && ";
    line += step;
  }
  return line;
}

std::string escapeForAppleScript(std::string_view commandLine) {
  return replaceAll(replaceAll(commandLine, "\\", "\\\\"), "\"", "\\\"");
}

std::string adminAppleScript(std::string_view commandLine) {
  return "do shell script \"" + escapeForAppleScript(commandLine) +
         "\" with administrator privileges";
}

AdminResult runWithAdminPrivileges(ui::AdminRunner& runner, std::string_view script) {
  const ui::AppleScriptOutcome outcome = runner.runAppleScript(adminAppleScript(script));
  if (!outcome.created) return {false, kAppleScriptCreateFailed};
  if (outcome.succeeded) return {true, ""};
  return {false, outcome.errorMessage.value_or(kAppleScriptFailed)};
}

}  // namespace qb::menubar

// The non-visual parts of the ui layer on a POSIX system: files, the Unix
// socket client, the wall clock and the locations of things. The Mac shell
// uses the first three as they are; the headless driver and the tests use
// all four, with system paths resolved under a root directory.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "menubar/ui/ui.h"

namespace qb::menubar::ui {

class PosixFiles final : public Files {
 public:
  std::optional<std::string> readFile(const std::string& path) override;
  // Temporary file beside the target (mode 0644), then rename.
  bool writeFileAtomically(const std::string& path, std::string_view bytes) override;
  bool appendToExistingFile(const std::string& path, std::string_view bytes) override;
  bool appendToExistingFileNoFollow(const std::string& path, std::string_view bytes) override;
  bool createDirectories(const std::string& path) override;
  bool fileExists(const std::string& path) override;
  bool removeFile(const std::string& path) override;
};

class PosixSockets final : public Sockets {
 public:
  // How long one receive waits for a service that accepted the connection
  // and does not answer; the interface waits this long at most.
  static constexpr std::chrono::milliseconds kDefaultReplyWait{30'000};

  explicit PosixSockets(std::chrono::milliseconds replyWait = kDefaultReplyWait)
      : replyWait_(replyWait) {}
  std::unique_ptr<StreamSocket> openUnixStream() override;

 private:
  std::chrono::milliseconds replyWait_;
};

class PosixClock final : public Clock {
 public:
  double now() override;
};

// Locations for the simulation (and any POSIX host): system paths under
// `root` ("" for none), the user's home, the application bundle laid out as
// on the Mac (Contents/Resources, Contents/MacOS/QuellBrandBar), and the
// user's temporary directory.
class PosixEnvironment final : public Environment {
 public:
  PosixEnvironment(std::string root, std::string home, std::string bundle,
                   std::string temporaryDir);

  std::string systemPath(std::string_view path) override;
  std::string homeDirectory() override { return home_; }
  std::string bundlePath() override { return bundle_; }
  // Nothing when the bundle has no Contents/Resources directory.
  std::optional<std::string> resourcesDirectory() override;
  std::optional<std::string> executablePath() override;
  std::string temporaryDirectory() override { return temporaryDir_; }
  long processId() override;
  // The process environment's, unless a value was given with setVariable.
  std::optional<std::string> variable(std::string_view name) override;

  const std::string& root() const { return root_; }
  // The value variable(name) reports from now on; nothing: not set.
  void setVariable(const std::string& name, std::optional<std::string> value);
  // The executable path reported from now on (as if the bundle ran from
  // elsewhere, or reported none).
  void setExecutablePath(std::optional<std::string> path);

 private:
  std::string root_;
  std::string home_;
  std::string bundle_;
  std::string temporaryDir_;
  std::optional<std::optional<std::string>> executableOverride_;
  std::map<std::string, std::optional<std::string>, std::less<>> variables_;
};

// Runs a program by absolute path with an argument vector: no shell and no
// search path, standard input from /dev/null, standard error kept (at most
// kErrorOutputLimit bytes). AppleScript cannot be run here.
class PosixProgramRunner final : public AdminRunner {
 public:
  static constexpr std::size_t kErrorOutputLimit = 16 * 1024;

  AppleScriptOutcome runAppleScript(const std::string& source) override;
  ProgramOutcome runProgram(const std::vector<std::string>& argv) override;
};

}  // namespace qb::menubar::ui

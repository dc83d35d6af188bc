// The command line of the service binaries that run under a root directory
// with build settings from a file: quellbrandd-sim (the simulated Mac) and
// quellbrandd on Linux. "--root DIR", "--settings FILE", one optional
// configuration path, "--help".
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sys/system.h"

namespace qb {

struct Invocation {
  std::string root;  // canonical, "" when none was given
  sys::BuildSettings settings;
  std::vector<std::string> serviceArgs;  // the configuration path, if given
  bool help = false;
  bool version = false;
  // --check-config FILE: only judge that file (a host path), start nothing.
  std::optional<std::string> checkConfig;
};

// Parses `argv` (without the program name), checks that the root is a
// directory and reads the settings file (parseSimSettings). Nothing with a
// message in `error` when the command line is not usable; with `help` set
// nothing else is checked.
std::optional<Invocation> parseInvocation(const std::vector<std::string>& argv, bool rootRequired,
                                          std::string& error);

// Judges the configuration file at `path` (a host path) as the service
// would read it: "Ошибка чтения"/"Ошибка JSON" and status 1, or its unknown
// keys (status 0, as the service starts with them) and a last line saying
// it is usable.
int checkConfigFile(const std::string& path, std::ostream& out, std::ostream& err);

// A service binary's main(): parses the command line, prints `usage` for
// --help (status 0) or after "PROGRAM: message" and a pointer to --help
// for a bad command line (status 2), the version for --version, checks a
// configuration for --check-config, and otherwise returns what `run`
// returns.
int runInvocation(int argc, char** argv, std::string_view program, std::string_view usage,
                  bool rootRequired, const std::function<int(const Invocation&)>& run);

}  // namespace qb

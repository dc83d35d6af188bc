// The command line of the service binaries that run under a root directory
// with build settings from a file: quellbrandd-sim (the simulated Mac) and
// quellbrandd on Linux. "--root DIR", "--settings FILE", one optional
// configuration path, "--help".
#pragma once

#include <functional>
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
};

// Parses `argv` (without the program name), checks that the root is a
// directory and reads the settings file (parseSimSettings). Nothing with a
// message in `error` when the command line is not usable; with `help` set
// nothing else is checked.
std::optional<Invocation> parseInvocation(const std::vector<std::string>& argv, bool rootRequired,
                                          std::string& error);

// A service binary's main(): parses the command line, prints `usage` for
// --help (status 0) or after "PROGRAM: message" for a bad command line
// (status 2), and otherwise returns what `run` returns.
int runInvocation(int argc, char** argv, std::string_view program, std::string_view usage,
                  bool rootRequired, const std::function<int(const Invocation&)>& run);

}  // namespace qb

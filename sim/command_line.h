// The command line of the service binaries that run under a root directory
// with build settings from a file: quellbrandd-sim (the simulated Mac) and
// quellbrandd on Linux. "--root DIR", "--settings FILE", one optional
// configuration path, "--help".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/sys/system.h"

namespace qb::sim {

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

}  // namespace qb::sim

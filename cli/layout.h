// Where the command-line tool finds a service's files: the control socket,
// the record of the enforcement in force and the log. The layout is the
// edition's: the Linux service's under /run/quellbrand and
// /var/log/quellbrand, the Mac's under /var/run/ai-quellbrand and
// /var/log.
#pragma once

#include <string>

namespace qb::cli {

struct ServiceLayout {
  bool linuxEdition = false;
  std::string socket;
  std::string enforcementRecord;
  std::string log;
};

// The layout of this build's edition, or the one under `root` (a service
// started with --root DIR). On the Linux build a root holds the Linux
// layout unless it holds only a simulated Mac's (DIR/var/run/ai-quellbrand
// and no DIR/run/quellbrand): the simulated Mac runs on Linux too.
ServiceLayout serviceLayout(const std::string& root);

}  // namespace qb::cli

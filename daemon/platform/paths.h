// Where the service keeps its files on each platform. Pure data: both
// platforms' values can be built and checked on any machine.
#pragma once

#include <string>
#include <vector>

namespace qb::platform {

struct Paths {
  std::string config;             // default configuration file
  std::string statusDir;          // directory of the status file, socket and record
  std::string statusFile;         // status.json
  std::string controlSocket;      // the control socket
  std::string enforcementRecord;  // what enforcement left in force
  std::string log;                // the line log (besides standard output)
  // The system rotation tool's rule for the log, which the service keeps
  // (newsyslog on the Mac); "" where a package ships one (logrotate).
  std::string logRotationRule;
  // Shell patterns ("*" within one component) of proxy controller sockets.
  std::vector<std::string> controllerSockets;
  // The installed menu-bar application, whose signed code may unlock; ""
  // where there is no signed application (only root may unlock).
  std::string appBundle;
  // The service's own executable, replaced by a self-update.
  std::string serviceExecutable;

  // Whether the service updates itself; where a package manager does,
  // there is no update task and the "update" command installs nothing.
  bool selfUpdates() const { return !appBundle.empty() && !serviceExecutable.empty(); }
};

Paths macosPaths();
// newsyslog's rule for `log`: moved at 5 MiB, five compressed generations,
// no signal (the service notices the move by itself).
std::string newsyslogRule(std::string_view log);
Paths linuxPaths();

}  // namespace qb::platform

// The seam over the real operating system.
//
// With root "" this is the production system. With a root directory every
// absolute path the service hands to the file system, the program path of a
// command, a Unix socket and a download target is resolved under that
// directory, so that the unchanged service runs against a simulated machine.
#pragma once

#include <memory>
#include <string>

#include "daemon/sys/system.h"

namespace qb::sys {

class PosixClock;
class PosixCommandRunner;
class PosixProcessControl;
class PosixFileSystem;
class PosixHttpClient;
class PosixConsole;
class PosixLocalSockets;
class PosixCodeIdentity;
class PosixRouteEvents;

class PosixSystem : public System {
 public:
  // Ignores SIGPIPE for the whole process (a tool or a peer that goes away
  // must never end the service; writes then fail with EPIPE) and prepares
  // libcurl once per process.
  PosixSystem(std::string root, BuildSettings settings);
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

  Clock& clock() override;
  CommandRunner& runner() override;
  ProcessControl& processes() override;
  FileSystem& files() override;
  HttpClient& http() override;
  Console& console() override;
  const BuildSettings& settings() const override { return settings_; }
  LocalSockets& sockets() override;
  // macOS: the Security framework. Linux with a root: the simulated
  // signature of the bundle under the root. Linux in production: none.
  CodeIdentity& code() override;
  // macOS: the kernel's routing socket. With a root: a datagram socket at
  // ROOT/.sim/routing.sock that the simulated world writes to. Linux in
  // production: none.
  RouteEvents& routeEvents() override;

  // "" in production.
  const std::string& root() const { return root_; }
  // `path` as the operating system sees it: root + path for an absolute
  // path, unchanged otherwise.
  std::string resolve(const std::string& path) const;
  // Messages name files as the host sees them (root + path): the Linux
  // service under --root, whose root is the user's directory. The
  // simulated Mac keeps the Mac's paths.
  void showHostPathsInMessages() { hostPathsShown_ = true; }
  bool hostPathsShown() const { return hostPathsShown_; }

 private:
  std::string root_;
  bool hostPathsShown_ = false;
  BuildSettings settings_;
  std::unique_ptr<PosixClock> clock_;
  std::unique_ptr<PosixCommandRunner> runner_;
  std::unique_ptr<PosixProcessControl> processes_;
  std::unique_ptr<PosixFileSystem> files_;
  std::unique_ptr<PosixHttpClient> http_;
  std::unique_ptr<PosixConsole> console_;
  std::unique_ptr<PosixLocalSockets> sockets_;
  std::unique_ptr<PosixCodeIdentity> code_;
  std::unique_ptr<PosixRouteEvents> routeEvents_;
};

}  // namespace qb::sys

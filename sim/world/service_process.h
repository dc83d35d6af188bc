// quellbrandd-sim running as a child process on a world's root, watched from
// outside through its status file, log, standard output and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::sim {

class World;

// Waits in tests are generous: they bound a hang, they do not time anything.
inline constexpr std::chrono::milliseconds kDefaultWait{15'000};

struct ServiceOptions {
  // The CONFIG argument as the service sees it (resolved under the root);
  // none: the service's default path.
  std::optional<std::string> configPath;
  // Pass --settings with the world's settings file.
  bool withSettings = true;
  // The service's file-creation mask; none: the test runner's own.
  std::optional<mode_t> umask;
  // When set: exactly these arguments after the program name, instead of
  // --root/--settings/CONFIG (to check the command line itself).
  std::optional<std::vector<std::string>> arguments;
  // When set: the program to run (and its argv[0]) instead of
  // quellbrandd-sim, e.g. a link to it under a name of the test's choosing.
  std::optional<std::string> program;
  // Standard output and error appended to the service log itself, as
  // launchd's definition directs them, instead of service.out/service.err.
  bool outputToLog = false;
};

class ServiceProcess {
 public:
  // Starts quellbrandd-sim; its standard output and error go to
  // DIR/.sim/service.out and DIR/.sim/service.err. The service is killed
  // when the thread that started it ends (a test's main thread: so a crashed
  // test leaves no service behind).
  explicit ServiceProcess(const World& world, ServiceOptions options = {});
  // Kills and reaps the process if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The status file, raw and parsed; none while it does not exist.
  std::optional<std::string> statusText() const;
  std::optional<nlohmann::json> status() const;
  // Polls the status file every 50 ms until `accept` holds for it; the
  // matching snapshot, or none when `wait` passed first.
  std::optional<nlohmann::json> waitForStatus(
      const std::function<bool(const nlohmann::json&)>& accept,
      std::chrono::milliseconds wait = kDefaultWait) const;

  std::string log() const;  // DIR/var/log/ai-quellbrand.log
  bool waitForLog(std::string_view text, std::chrono::milliseconds wait = kDefaultWait) const;
  std::string standardOutput() const;
  std::string standardError() const;

  bool signal(int sig);
  // The exit status (128 + signal number when a signal ended it), or none
  // when it still runs after `wait`.
  std::optional<int> waitExit(std::chrono::milliseconds wait = kDefaultWait);
  bool running();

  // Status file, log tail and standard error, for failure messages.
  std::string describe() const;

 private:
  bool reap(bool block);

  std::filesystem::path root_;
  std::filesystem::path simDir_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// The status file of the simulated Mac at `root`, parsed; none while it is
// missing or not JSON. The second polls it every 50 ms until `accept`
// holds, whoever runs the service (a ServiceProcess, or the simulated
// launchd after an installation).
std::optional<nlohmann::json> readStatusFile(const std::filesystem::path& root);
std::optional<nlohmann::json> waitForStatusFile(
    const std::filesystem::path& root, const std::function<bool(const nlohmann::json&)>& accept,
    std::chrono::milliseconds wait = kDefaultWait);

// Status-file predicates for waitForStatus.
std::function<bool(const nlohmann::json&)> stateIs(std::string state);
std::function<bool(const nlohmann::json&)> stateAndReasonAre(std::string state, std::string reason);
// True when one of the status's "events" lines holds exactly `message`
// after its "[hh:mm:ss] " time.
bool hasEvent(const nlohmann::json& status, std::string_view message);
// The events' messages without the "[hh:mm:ss] " time, newest first.
std::vector<std::string> eventMessages(const nlohmann::json& status);

}  // namespace qb::sim

// The Linux build of the CLI finds the Linux service's control socket by
// default. Checked in a mount namespace of its own, with a fresh /run, so
// that a service installed on this machine is neither reached nor disturbed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "common/linux_paths.h"

namespace {

// Child exit codes, so that a failure says which step broke.
enum Step : int {
  kAnswered = 0,
  kNoNamespace = 10,
  kNoRun = 11,
  kNoListener = 12,
  kNoCli = 13,
  kNoConnection = 14,
  kWrongRequest = 15,
  kCliFailed = 16,
};

const char* stepName(int code) {
  switch (code) {
    case kAnswered:
      return "answered";
    case kNoNamespace:
      return "no mount namespace";
    case kNoRun:
      return "no fresh /run";
    case kNoListener:
      return "no listener at the Linux socket path";
    case kNoCli:
      return "the CLI did not start";
    case kNoConnection:
      return "the CLI never connected to the Linux socket";
    case kWrongRequest:
      return "the CLI sent something other than a status request";
    case kCliFailed:
      return "the CLI did not report the state it was given";
    default:
      return "unknown";
  }
}

// Runs in the forked child: a listener at the Linux path answers one
// "status" request, and the CLI, started without --socket, must print it.
int serveOneStatus() {
  if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kNoRun;
  if (::mkdir(qb::platform::kLinuxRunDir, 0755) != 0) return kNoRun;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, qb::platform::kLinuxControlSocketPath, sizeof addr.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    return kNoListener;
  }
  const pid_t cli = ::fork();
  if (cli < 0) return kNoCli;
  if (cli == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    const std::string bin = std::string(QB_BUILD_DIR) + "/bin/quellbrand";
    ::execl(bin.c_str(), bin.c_str(), "status", "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int result = kAnswered;
  // A CLI that looks elsewhere exits at once; it must not leave us waiting.
  pollfd waiting{listener, POLLIN, 0};
  const int conn = ::poll(&waiting, 1, 10'000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
  if (conn < 0) {
    result = kNoConnection;
  } else {
    std::string line;
    char c = 0;
    while (line.size() < 4096 && ::read(conn, &c, 1) == 1 && c != '\n') line += c;
    if (qb::control::parseRequest(line).action != "status") result = kWrongRequest;
    const std::string reply =
        qb::control::replyStatus(nlohmann::json{{"state", "PROTECTED"}}) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(conn, reply.data(), reply.size());
    ::close(conn);
  }
  int status = 0;
  ::waitpid(cli, &status, 0);
  if (result == kAnswered && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result = kCliFailed;
  return result;
}

TEST(LinuxCli, ReachesTheLinuxServiceSocketByDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(serveOneStatus());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAnswered) << stepName(WEXITSTATUS(status));
}

}  // namespace

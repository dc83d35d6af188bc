#include "menubar/ui/posix/posix_platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qb::menubar::ui {
namespace {

namespace fs = std::filesystem;

// Writes all of `bytes`, going on after short writes and interruptions.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A pipe whose ends are closed by an exec (pipe2 is not on the Mac).
bool closeOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

class PosixStreamSocket final : public StreamSocket {
 public:
  explicit PosixStreamSocket(int fd) : fd_(fd) {}
  ~PosixStreamSocket() override { ::close(fd_); }
  PosixStreamSocket(const PosixStreamSocket&) = delete;
  PosixStreamSocket& operator=(const PosixStreamSocket&) = delete;

  bool connect(const std::string& path) override {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (true) {
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  long send(std::string_view bytes) override {
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_NOSIGNAL;  // a gone peer gives EPIPE, not SIGPIPE
#else
    constexpr int kFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
    while (true) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kFlags);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  long receive(char* buffer, std::size_t capacity) override {
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, capacity, 0);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

// ---- files -------------------------------------------------------------------

std::optional<std::string> PosixFiles::readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // also a directory
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool PosixFiles::writeFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PosixFiles::appendToExistingFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  writeAll(fd, bytes);
  ::close(fd);
  return true;
}

bool PosixFiles::appendToExistingFileNoFollow(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  writeAll(fd, bytes);
  ::close(fd);
  return true;
}

bool PosixFiles::createDirectories(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

bool PosixFiles::fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool PosixFiles::removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

// ---- sockets -----------------------------------------------------------------

std::unique_ptr<StreamSocket> PosixSockets::openUnixStream() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (replyWait_.count() > 0) {
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(replyWait_.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>((replyWait_.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  return std::make_unique<PosixStreamSocket>(fd);
}

// ---- clock ---------------------------------------------------------------------

double PosixClock::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// ---- locations -------------------------------------------------------------------

PosixEnvironment::PosixEnvironment(std::string root, std::string home, std::string bundle,
                                   std::string temporaryDir)
    : root_(std::move(root)),
      home_(std::move(home)),
      bundle_(std::move(bundle)),
      temporaryDir_(std::move(temporaryDir)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string PosixEnvironment::systemPath(std::string_view path) {
  return root_ + std::string(path);
}

std::optional<std::string> PosixEnvironment::resourcesDirectory() {
  const std::string dir = bundle_ + "/Contents/Resources";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

std::optional<std::string> PosixEnvironment::executablePath() {
  if (executableOverride_) return *executableOverride_;
  return bundle_ + "/Contents/MacOS/QuellBrandBar";
}

void PosixEnvironment::setExecutablePath(std::optional<std::string> path) {
  executableOverride_ = std::move(path);
}

long PosixEnvironment::processId() {
  return static_cast<long>(::getpid());
}

std::optional<std::string> PosixEnvironment::variable(std::string_view name) {
  if (const auto given = variables_.find(name); given != variables_.end()) return given->second;
  const std::string key(name);
  if (const char* value = ::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

void PosixEnvironment::setVariable(const std::string& name, std::optional<std::string> value) {
  variables_[name] = std::move(value);
}

// ---- programs ------------------------------------------------------------------------

AppleScriptOutcome PosixProgramRunner::runAppleScript(const std::string& /*source*/) {
  AppleScriptOutcome outcome;
  outcome.created = false;
  return outcome;
}

ProgramOutcome PosixProgramRunner::runProgram(const std::vector<std::string>& argv) {
  ProgramOutcome outcome;
  // Only an absolute path: nothing is looked up on a search path that the
  // user's environment could point elsewhere.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return outcome;
  // Everything the child needs is made before the fork: the application
  // runs threads, and the child may only exec.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int errorPipe[2];
  if (!closeOnExecPipe(errorPipe)) return outcome;
  // Closed by a successful exec; a failed one writes its errno into it.
  int execPipe[2];
  if (!closeOnExecPipe(execPipe)) {
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return outcome;
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(errorPipe[1], 1);
    ::dup2(errorPipe[1], 2);
    ::execv(args[0], args.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(execPipe[1], &error, sizeof error);
    ::_exit(127);
  }
  for (int fd : {errorPipe[1], execPipe[1], devNull}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    ::close(errorPipe[0]);
    ::close(execPipe[0]);
    return outcome;
  }
  int execError = 0;
  ssize_t execRead;
  do {
    execRead = ::read(execPipe[0], &execError, sizeof execError);
  } while (execRead < 0 && errno == EINTR);
  ::close(execPipe[0]);
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kErrorOutputLimit - outcome.errorOutput.size();
    outcome.errorOutput.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(errorPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  outcome.started = execRead <= 0;
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace qb::menubar::ui

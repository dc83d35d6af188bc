#include "daemon/sys/posix_system.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__APPLE__)
#include <net/if.h>
#include <net/route.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
// Apple's assertion macros must not take the plain names check/require.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <libproc.h>
#include <limits.h>
#include <mach/message.h>
#endif
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/sys/routing_message.h"
#include "daemon/sys/zip_listing.h"

extern char** environ;

namespace qb::sys {

namespace {

// strerror_r comes in two flavours (XSI returns int, GNU returns the text);
// overloads pick whichever this C library provides.
[[maybe_unused]] std::string errorTextFrom(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string("unknown error");
}
[[maybe_unused]] std::string errorTextFrom(const char* text, const char*) {
  return text;
}

std::string errorText(int error) {
  char buf[256] = "";
  return errorTextFrom(strerror_r(error, buf, sizeof buf), buf);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  // Closes and reports whether the close succeeded (a delayed write error
  // shows up here on some file systems).
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// A Unix-domain socket of `type`, closed on exec.
Fd unixSocket(int type) {
#if defined(__linux__)
  return Fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
#else
  Fd fd(::socket(AF_UNIX, type, 0));
  if (fd.valid()) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// The address of the socket file at `path`; none when it does not fit.
std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::copy(path.begin(), path.end(), addr.sun_path);
  return addr;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Flushes a file or directory to the disk. On macOS fsync leaves the data in
// the drive's own cache; F_FULLFSYNC empties that too, where the file
// system supports it.
bool syncToDisk(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Both ends close-on-exec, created atomically where the system allows it, so
// that a command started by another thread at the same moment never inherits
// them (an inherited write end would keep our reader waiting for an end of
// file that never comes).
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  // Without pipe2 the spawn closes every descriptor not passed explicitly
  // (POSIX_SPAWN_CLOEXEC_DEFAULT), which covers the window before fcntl.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ------------------------------------------------------------------ clock

class PosixClock : public Clock {
 public:
  double wallSeconds() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return static_cast<double>(ns) / 1e9;
  }

  std::chrono::nanoseconds monotonic() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  LocalTime localTime(double unixSeconds) override {
    const time_t t = static_cast<time_t>(std::floor(unixSeconds));
    struct tm parts {};
    LocalTime lt;
    if (::localtime_r(&t, &parts) == nullptr) return lt;
    lt.year = parts.tm_year + 1900;
    lt.month = parts.tm_mon + 1;
    lt.day = parts.tm_mday;
    lt.hour = parts.tm_hour;
    lt.minute = parts.tm_min;
    lt.second = parts.tm_sec;
    return lt;
  }
};

// -------------------------------------------------------- child processes

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// True once the child has ended, without reaping it.
bool childHasEnded(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

}  // namespace

class PosixCommandRunner : public CommandRunner {
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

 public:
  explicit PosixCommandRunner(const PosixSystem& system) : system_(system) {}

  CommandResult run(const std::string& path, const std::vector<std::string>& args,
                    const std::optional<std::string>& input,
                    std::chrono::milliseconds limit) override {
    const Deadline deadline = Clock::now() + limit;
    CommandResult result;

    Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return result;
    if (input && !makePipe(inRead, inWrite)) return result;

    const std::string program = system_.resolve(path);
    pid_t pid = -1;
    if (!spawn(program, args, inRead, outWrite, errWrite, pid)) return result;
    result.started = true;
    // Only the child may hold these now: our copies would hide its end of
    // output and keep its input open.
    outWrite.reset();
    errWrite.reset();
    inRead.reset();

    pump(pid, deadline, input ? std::string_view(*input) : std::string_view(), inWrite, outRead,
         errRead, result);
    finish(pid, deadline, result);
    return result;
  }

 private:
  static bool spawn(const std::string& program, const std::vector<std::string>& args,
                    const Fd& inRead, const Fd& outWrite, const Fd& errWrite, pid_t& pid) {
    SpawnSetup setup;
    if (inRead.valid()) {
      posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // A tool sees its three standard streams and nothing else of ours, even
    // descriptors that other code opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif

    // Its own process group, so that a time limit also ends anything it
    // started; an empty signal mask and default dispositions, because the
    // service blocks the termination signals and ignores SIGPIPE, and both
    // would otherwise carry over into the tool.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         environ) == 0;
  }

  // Feeds standard input and collects both outputs at the same time, so that
  // a tool blocked on a full pipe can never deadlock against us. Returns when
  // both outputs ended, or the child ended (a descendant may keep the pipes
  // open), or the time limit passed.
  static void pump(pid_t pid, Deadline deadline, std::string_view pending, Fd& inWrite, Fd& outRead,
                   Fd& errRead, CommandResult& result) {
    constexpr auto kExitCheck = std::chrono::milliseconds(100);
    if (inWrite.valid()) {
      setNonBlocking(inWrite.get());
      if (pending.empty()) inWrite.reset();
    }
    setNonBlocking(outRead.get());
    setNonBlocking(errRead.get());

    auto lastExitCheck = Clock::now();
    bool childEnded = false;
    // What the child wrote before it ended sits in the pipes; a descendant
    // that keeps writing must not hold us past that.
    int drainRounds = 32;
    char buf[65536];
    while (outRead.valid() || errRead.valid() || inWrite.valid()) {
      const auto now = Clock::now();
      if (now >= deadline) {
        result.timedOut = true;
        return;
      }
      if (now - lastExitCheck >= kExitCheck) {
        lastExitCheck = now;
        childEnded = childHasEnded(pid);
      }

      pollfd fds[3];
      Fd* owners[3];
      std::string* sinks[3];
      nfds_t count = 0;
      for (auto [fd, sink] : {std::pair{&outRead, &result.out}, std::pair{&errRead, &result.err}}) {
        if (!fd->valid()) continue;
        fds[count] = {fd->get(), POLLIN, 0};
        owners[count] = fd;
        sinks[count++] = sink;
      }
      if (inWrite.valid() && !childEnded) {
        fds[count] = {inWrite.get(), POLLOUT, 0};
        owners[count] = &inWrite;
        sinks[count++] = nullptr;
      }

      int waitMs = 0;
      if (!childEnded) {
        const auto untilDeadline =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        waitMs = static_cast<int>(std::min<int64_t>(untilDeadline, kExitCheck.count()));
      }
      const int ready = ::poll(fds, count, waitMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0 || (childEnded && --drainRounds == 0)) {
        // Quiet. After the child's end this means its output is drained.
        if (childEnded) return;
        lastExitCheck -= kExitCheck;  // look at the child on the next round
        continue;
      }

      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (sinks[i] == nullptr) {
          const ssize_t n = ::write(fds[i].fd, pending.data(), pending.size());
          if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
          // EPIPE (the tool closed its input) or finished: no more input.
          if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) owners[i]->reset();
          continue;
        }
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          owners[i]->reset();
        }
      }
    }
  }

  // Reaps the child. One that is still running after its output ended gets
  // the rest of its time limit, then is killed with its process group.
  static void finish(pid_t pid, Deadline deadline, CommandResult& result) {
    int status = 0;
    auto pause = std::chrono::milliseconds(1);
    while (!result.timedOut) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      if (r < 0 && errno != EINTR) return;  // already reaped elsewhere
      const auto now = Clock::now();
      if (now >= deadline) {
        result.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = -1;
  }

  const PosixSystem& system_;
};

// ------------------------------------------------ signals and processes

namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

int nativeSignal(Signal sig) {
  switch (sig) {
    case Signal::Stop:
      return SIGSTOP;
    case Signal::Continue:
      return SIGCONT;
    case Signal::Terminate:
      return SIGTERM;
    case Signal::Kill:
      return SIGKILL;
    case Signal::Hangup:
      return SIGHUP;
  }
  return 0;
}

}  // namespace

// When process `pid` started (see ProcessControl::startTime).
std::string processStartTime(int pid) {
  if (pid <= 0) return {};
#if defined(__APPLE__)
  // The kernel's start time of the process, to the microsecond. An
  // unknown pid gives success with nothing written.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info;
  size_t size = sizeof info;
  std::memset(&info, 0, sizeof info);
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return {};
  const struct timeval& t = info.kp_proc.p_un.__p_starttime;
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
#else
  // Field 22 of /proc/PID/stat: clock ticks from boot to the start. The
  // command name (field 2) may hold blanks and parentheses, so fields are
  // counted from the last ')'.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close = stat.rfind(')');
  if (close == stat.npos) return {};
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = std::min(stat.find(' ', at), stat.size());
    if (field == 22) return at < end ? std::string(stat.substr(at, end - at)) : std::string();
    at = end;
  }
  return {};
#endif
}

class PosixProcessControl : public ProcessControl {
 public:
  bool sendSignal(int pid, Signal sig) override {
    // 0 and negative numbers address process groups, -1 every process we
    // may signal: never what a caller with a bad process id meant.
    if (pid <= 0) return false;
    return ::kill(pid, nativeSignal(sig)) == 0;
  }

  int selfPid() override { return static_cast<int>(::getpid()); }

  std::string startTime(int pid) override { return processStartTime(pid); }

  void blockServiceSignals() override {
    const sigset_t set = serviceSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  Signal waitServiceSignal() override {
    const sigset_t set = serviceSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) == EINTR) {
    }
    if (sig == SIGHUP) return Signal::Hangup;
    return Signal::Terminate;  // SIGTERM and SIGINT mean the same here
  }

  void exitProcess(int status) override {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
};

// ------------------------------------------------------------------ files

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class PosixAppendFile : public AppendFile {
 public:
  // `path` as opened, the root already resolved.
  PosixAppendFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  bool append(std::string_view data) override {
    std::lock_guard lock(mu_);
    return writeAll(fd_.get(), data);
  }

  uint64_t size() override {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  bool movedAway() override {
    struct stat open {
    }, named{};
    if (::fstat(fd_.get(), &open) != 0) return false;
    if (::stat(path_.c_str(), &named) != 0) return errno == ENOENT;
    return !sameFile(open, named);
  }

  void takeStandardStreamsFrom(AppendFile& previous) override {
    const auto* old = dynamic_cast<PosixAppendFile*>(&previous);
    struct stat was {};
    if (old == nullptr || ::fstat(old->fd_.get(), &was) != 0) return;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st {};
      if (::fstat(stream, &st) == 0 && sameFile(st, was)) ::dup2(fd_.get(), stream);
    }
  }

 private:
  std::mutex mu_;  // a partial write's rest must follow it directly
  Fd fd_;
  std::string path_;
};

// Removes `name` (relative to `parent`) and, for a directory, everything
// below it. Symbolic links are removed, never followed.
bool removeTree(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;

  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  bool ok = true;
  for (const std::string& entry : entries) ok = removeTree(::dirfd(dir), entry.c_str()) && ok;
  ::closedir(dir);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// Appends what is below the open directory `fd` to `out`, names prefixed
// with `prefix`. Takes ownership of `fd`.
bool listBelow(int fd, const std::string& prefix, std::vector<ArchiveEntry>& out) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    using Type = ArchiveEntry::Type;
    const Type type = S_ISREG(st.st_mode)   ? Type::File
                      : S_ISDIR(st.st_mode) ? Type::Directory
                      : S_ISLNK(st.st_mode) ? Type::Symlink
                                            : Type::Other;
    out.push_back({prefix + name + (type == Type::Directory ? "/" : ""), type});
    if (type == Type::Directory) {
      const int sub =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !listBelow(sub, prefix + name + "/", out)) {
        ok = false;
        break;
      }
    }
    errno = 0;
  }
  if (ok && errno != 0) ok = false;
  ::closedir(dir);
  return ok;
}

bool hasDotComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(const PosixSystem& system) : system_(system) {}

  std::string shownPath(const std::string& path) override {
    return system_.hostPathsShown() ? system_.resolve(path) : path;
  }

  ReadResult readFile(const std::string& path) override {
    ReadResult result;
    Fd fd(::open(system_.resolve(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      result.error = errorText(errno);
      return result;
    }
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        result.data.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        result.error = errorText(errno);
        result.data.clear();
        return result;
      }
    }
    result.ok = true;
    return result;
  }

  bool writeFile(const std::string& path, std::string_view data, unsigned mode) override {
    Fd fd(::open(system_.resolve(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
    if (!fd.valid()) return false;
    const bool written = writeAll(fd.get(), data);
    return fd.close() && written;
  }

  bool writeFileSynced(const std::string& path, std::string_view data, unsigned mode) override {
    Fd fd(::open(system_.resolve(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
    if (!fd.valid()) return false;
    const bool written = writeAll(fd.get(), data) &&
                         ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 && syncToDisk(fd.get());
    return fd.close() && written;
  }

  bool syncDirectory(const std::string& path) override {
    Fd fd(::open(system_.resolve(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && syncToDisk(fd.get());
  }

  bool rename(const std::string& from, const std::string& to) override {
    return ::rename(system_.resolve(from).c_str(), system_.resolve(to).c_str()) == 0;
  }

  bool chmod(const std::string& path, unsigned mode) override {
    return ::chmod(system_.resolve(path).c_str(), static_cast<mode_t>(mode)) == 0;
  }

  bool makeDirs(const std::string& path, unsigned mode) override {
    std::string full = system_.resolve(path);
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    if (full.empty()) return false;
    // Every missing directory on the way gets `mode` exactly, whatever the
    // file-creation mask says.
    for (size_t pos = full.find('/', 1);; pos = full.find('/', pos + 1)) {
      const std::string dir = full.substr(0, pos);
      if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) {
        ::chmod(dir.c_str(), static_cast<mode_t>(mode));
      }
      if (pos == std::string::npos) break;
    }
    struct stat st {};
    return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool remove(const std::string& path) override {
    const std::string full = system_.resolve(path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return false;
    return (S_ISDIR(st.st_mode) ? ::rmdir(full.c_str()) : ::unlink(full.c_str())) == 0;
  }

  bool removeAll(const std::string& path) override {
    return removeTree(AT_FDCWD, system_.resolve(path).c_str());
  }

  bool exists(const std::string& path) override {
    struct stat st {};
    return ::stat(system_.resolve(path).c_str(), &st) == 0;
  }

  std::optional<LinkStatus> linkStatus(const std::string& path) override {
    struct stat st {};
    if (::lstat(system_.resolve(path).c_str(), &st) != 0) return std::nullopt;
    return LinkStatus{static_cast<unsigned>(st.st_uid), S_ISLNK(st.st_mode), S_ISDIR(st.st_mode),
                      static_cast<unsigned>(st.st_mode & 07777)};
  }

  std::optional<std::string> readLink(const std::string& path) override {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(system_.resolve(path).c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target;
  }

  // One component at a time with fnmatch, without FNM_PERIOD: "*" matches
  // a leading dot too (a hidden socket is still a socket) on macOS and on
  // Linux alike; glob(3) can do that only where it has GLOB_PERIOD, which
  // macOS lacks. "." and ".." are never matches.
  std::vector<std::string> glob(const std::string& pattern) override {
    std::vector<std::string> found;
    // Our patterns are absolute and never step up out of the root.
    if (!startsWith(pattern, "/") || hasDotComponent(pattern)) return found;
    std::vector<std::string> parts;
    for (size_t start = 1; start <= pattern.size();) {
      size_t end = pattern.find('/', start);
      if (end == std::string::npos) end = pattern.size();
      if (end > start) parts.push_back(pattern.substr(start, end - start));
      start = end + 1;
    }
    std::vector<std::string> paths{""};  // matches so far, without the root
    for (size_t i = 0; i < parts.size() && !paths.empty(); ++i) {
      const std::string& part = parts[i];
      const bool last = i + 1 == parts.size();
      std::vector<std::string> next;
      for (const std::string& dir : paths) {
        if (part.find_first_of("*?[") == std::string::npos) {
          // A directory on the way may be a link (/var on the Mac).
          const std::string path = dir + "/" + part;
          const std::string full = system_.resolve(path);
          struct stat st {};
          if (last ? ::lstat(full.c_str(), &st) == 0
                   : ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            next.push_back(path);
          }
          continue;
        }
        DIR* d = ::opendir(system_.resolve(dir.empty() ? "/" : dir).c_str());
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name == "." || name == ".." || ::fnmatch(part.c_str(), name.c_str(), 0) != 0) {
            continue;
          }
          const std::string path = dir + "/" + name;
          struct stat st {};
          if (last || (::stat(system_.resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            next.push_back(path);
          }
        }
        ::closedir(d);
      }
      paths = std::move(next);
    }
    if (!parts.empty()) found = std::move(paths);
    return found;
  }

  std::unique_ptr<AppendFile> openAppend(const std::string& path, unsigned mode) override {
    Fd fd(::open(system_.resolve(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
    if (!fd.valid()) return nullptr;
    return std::make_unique<PosixAppendFile>(std::move(fd), system_.resolve(path));
  }

  std::string makeTempDir(const std::string& prefix) override {
    if (prefix.find('/') != std::string::npos) return "";
    // The service reads no environment, so not $TMPDIR: the machine's /tmp.
    const std::string tmp = system_.resolve("/tmp");
    std::string templ = tmp + "/" + prefix + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      // A simulated machine may not have made its /tmp yet.
      if (errno != ENOENT || system_.root().empty() || ::mkdir(tmp.c_str(), 0777) != 0) return "";
      ::chmod(tmp.c_str(), 01777);
      templ = tmp + "/" + prefix + "XXXXXX";
      if (::mkdtemp(templ.data()) == nullptr) return "";
    }
    return templ.substr(system_.root().size());
  }

  std::optional<std::vector<ArchiveEntry>> listArchive(const std::string& path) override {
    const ReadResult zip = readFile(path);
    if (!zip.ok) return std::nullopt;
    return readZipListing(zip.data);
  }

  std::optional<std::vector<ArchiveEntry>> listTree(const std::string& dir) override {
    const int fd =
        ::open(system_.resolve(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<ArchiveEntry> entries;
    if (!listBelow(fd, "", entries)) return std::nullopt;
    return entries;
  }

 private:
  const PosixSystem& system_;
};

// ------------------------------------------------------------------- HTTP

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What arrives during one transfer.
struct Transfer {
  bool followRedirects = false;
  std::string body;
  int file = -1;       // when the body goes to a file
  uint64_t limit = 0;  // largest body taken; 0 for none
  uint64_t received = 0;
  bool overLimit = false;

  // Header blocks, one per response (interim, redirect, final).
  long blockStatus = 0;
  bool blockHasLocation = false;
  // Status of the response whose body is being delivered; 0 until its
  // headers are complete. A status seen only on a followed redirect or an
  // interim answer does not count as an answer.
  long finalStatus = 0;

  void headerLine(std::string_view line) {
    if (startsWith(line, "HTTP/")) {
      const size_t space = line.find(' ');
      blockStatus = 0;
      blockHasLocation = false;
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          blockStatus = blockStatus * 10 + (line[i] - '0');
        }
      }
      return;
    }
    if (line == "\r\n" || line == "\n") {
      if (blockStatus >= 200 && !(followRedirects && isFollowed(blockStatus) && blockHasLocation)) {
        finalStatus = blockStatus;
      }
      return;
    }
    constexpr std::string_view kLocation = "location:";
    if (line.size() >= kLocation.size() &&
        std::equal(kLocation.begin(), kLocation.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      blockHasLocation = true;
    }
  }

  static bool isFollowed(long status) { return status >= 300 && status < 400 && status != 304; }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->headerLine(std::string_view(data, size * count));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Counted on what arrives, not only on what was announced: a chunked
  // body announces nothing.
  if (t->limit != 0 && n > t->limit - t->received) {
    t->overLimit = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (t->file >= 0) return writeAll(t->file, std::string_view(data, n)) ? n : 0;
  t->body.append(data, n);
  return n;
}

// A request without a limit could hang a task forever; the contract asks
// for one, this only guards against a caller forgetting it.
constexpr std::chrono::milliseconds kMissingTimeoutGuard{60'000};

}  // namespace

namespace {

// The kernel's record of the process at the other end of a connected
// Unix-domain socket, as it was at connect time.
std::optional<Peer> peerOf(int fd) {
  Peer p;
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  p.uid = static_cast<unsigned>(cred.uid);
  p.pid = static_cast<int>(cred.pid);
  return p;
#elif defined(__APPLE__)
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.cr_version != XUCRED_VERSION) {
    return std::nullopt;
  }
  p.uid = static_cast<unsigned>(cred.cr_uid);
  pid_t pid = 0;
  len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0 && len == sizeof pid) {
    p.pid = static_cast<int>(pid);
  }
#if defined(LOCAL_PEERTOKEN)
  audit_token_t token;
  std::memset(&token, 0, sizeof token);
  len = sizeof token;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len) == 0 && len == sizeof token) {
    p.auditToken.assign(reinterpret_cast<const char*>(&token), sizeof token);
  }
#endif
  return p;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// A request whose server must be accepted (HttpRequest::acceptPeer). A TCP
// connection is made here, its peer judged, and only then handed to curl,
// which is told that it is already connected. curl connects a Unix-domain
// socket itself, whatever it is told: the server is judged on a connection
// of its own made just before, and curl gets a fresh socket (the socket's
// directory is one no other user can write, so the server at that path is
// the same).
struct PeerCheck {
  const std::function<bool(const ConnectedPeer&)>* accept = nullptr;
  std::chrono::milliseconds connectLimit{0};
  bool refused = false;
};

curl_socket_t openCheckedSocket(void* data, curlsocktype purpose, struct curl_sockaddr* address) {
  auto& check = *static_cast<PeerCheck*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const bool local = address->family == AF_UNIX;
  Fd fd(::socket(address->family, address->socktype, address->protocol));
  if (!fd.valid()) return CURL_SOCKET_BAD;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  if (::connect(fd.get(), &address->addr, address->addrlen) != 0) {
    // A full backlog of a Unix socket is a refusal, not a wait.
    if (errno != EINPROGRESS) return CURL_SOCKET_BAD;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(check.connectLimit.count())) != 1) return CURL_SOCKET_BAD;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return CURL_SOCKET_BAD;
    }
  }
  ConnectedPeer peer;
  if (local) {
    peer.local = true;
    if (const auto p = peerOf(fd.get())) peer.uid = p->uid;
  } else {
    sockaddr_storage to{};
    socklen_t len = sizeof to;
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&to), &len) != 0) {
      return CURL_SOCKET_BAD;
    }
    if (to.ss_family == AF_INET) {
      peer.port = ntohs(reinterpret_cast<const sockaddr_in*>(&to)->sin_port);
    } else if (to.ss_family == AF_INET6) {
      peer.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&to)->sin6_port);
    }
  }
  if (!(*check.accept)(peer)) {
    check.refused = true;
    return CURL_SOCKET_BAD;
  }
  if (local) {
    Fd fresh(::socket(address->family, address->socktype, address->protocol));
    if (fresh.valid()) ::fcntl(fresh.get(), F_SETFD, FD_CLOEXEC);
    return fresh.valid() ? fresh.release() : CURL_SOCKET_BAD;
  }
  return fd.release();
}

// Told of the sockets openCheckedSocket gave: a connected one is used as
// it is.
int alreadyConnected(void*, curl_socket_t fd, curlsocktype) {
  sockaddr_storage to{};
  socklen_t len = sizeof to;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &len) == 0
             ? CURL_SOCKOPT_ALREADY_CONNECTED
             : CURL_SOCKOPT_OK;
}

}  // namespace

class PosixHttpClient : public HttpClient {
 public:
  explicit PosixHttpClient(const PosixSystem& system) : system_(system) {}

  HttpResponse send(const HttpRequest& req) override {
    HttpResponse response;
    std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
    if (!handle) {
      response.error = "cannot create an HTTP transfer";
      return response;
    }
    CURL* h = handle.get();

    // Only HTTP and HTTPS, and redirects only where the request allows. A
    // libcurl older than 7.85 (macOS 12 and 13 ship one, whatever the SDK's
    // headers say) does not know these options and would allow every
    // protocol: the request is refused instead.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        (req.followRedirects &&
         curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                          req.httpsOnlyRedirects ? "https" : "http,https") != CURLE_OK)) {
      response.error = "libcurl cannot restrict the protocols (7.85 or newer is needed)";
      return response;
    }

    Transfer transfer;
    transfer.followRedirects = req.followRedirects;
    transfer.limit = req.maxBodyBytes;
    Fd file;
    if (!req.saveTo.empty()) {
      // 0666 before the file-creation mask, as for any downloaded file.
      file.reset(::open(system_.resolve(req.saveTo).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!file.valid()) {
        response.error = "cannot create " + req.saveTo + ": " + errorText(errno);
        return response;
      }
      transfer.file = file.get();
    }

    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
      if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
        (void)headers.release();
        headers.reset(l);
      }
    };
    for (const auto& [name, value] : req.headers) addHeader(name + ": " + value);

    char errorBuffer[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: threads

    const auto timeout = req.timeout.count() > 0 ? req.timeout : kMissingTimeoutGuard;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (req.connectTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
    }

    // The proxy is exactly what the request says: an empty proxy disables the
    // proxy variables of the environment, and an empty exception list keeps
    // no_proxy from bypassing a proxy that was asked for.
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, req.proxy.empty() ? "*" : "");
    // The answer of the proxy to a tunnel request is not the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    std::string socketPath;
    if (!req.unixSocket.empty()) {
      socketPath = system_.resolve(req.unixSocket);
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
    }

    PeerCheck peerCheck;
    if (req.acceptPeer) {
      peerCheck.accept = &req.acceptPeer;
      peerCheck.connectLimit =
          req.connectTimeout.count() > 0 ? std::min(req.connectTimeout, timeout) : timeout;
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &peerCheck);
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    }

    if (req.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    }

    const std::string& caFile = system_.settings().caFile;
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST" || !req.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
        addHeader("Expect:");  // no 100-continue round trip for our small bodies
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (req.maxBodyBytes != 0) {
      // Refuses an announced length over the limit before any of it comes.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<uint64_t>(
                           req.maxBodyBytes, std::numeric_limits<curl_off_t>::max())));
    }

    const CURLcode rc = curl_easy_perform(h);
    if (peerCheck.refused) {
      response.error = "the server is not one to trust";
      return response;
    }
    if (transfer.overLimit || rc == CURLE_FILESIZE_EXCEEDED) {
      response.error = "response body over " + std::to_string(req.maxBodyBytes) + " bytes";
      response.tooLarge = true;
      return response;
    }
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      response.status = status;
      response.body = std::move(transfer.body);
      return response;
    }
    if (transfer.finalStatus != 0) {
      // An answer came and its body broke off: keep what was read.
      response.status = transfer.finalStatus;
      response.body = std::move(transfer.body);
      return response;
    }
    response.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return response;
  }

 private:
  const PosixSystem& system_;
};

// ---------------------------------------------------------- local sockets

namespace {

// A write to a reader that never reads must not hold a task forever.
constexpr std::chrono::seconds kLocalWriteLimit{5};

class PosixLocalConnection : public LocalConnection {
 public:
  explicit PosixLocalConnection(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // The uid the peer connected with. The process is the one that wrote
  // the bytes read last: on macOS the socket's last user (LOCAL_PEERPID,
  // LOCAL_PEERTOKEN), on Linux the credentials the kernel attached to the
  // last message read, with its start time as the token that tells the
  // process from a later one under the same pid.
  std::optional<Peer> peer() override {
    auto p = peerOf(fd_.get());
#if defined(__linux__)
    if (p && lastWriter_ > 0) p->pid = lastWriter_;
    if (p && p->pid > 0) {
      const std::string start = processStartTime(p->pid);
      p->auditToken = start.empty() ? "" : std::to_string(p->pid) + ":" + start;
    }
#endif
    return p;
  }

  long read(char* buf, size_t size, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready == 0) return -1;  // time-out
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      const ssize_t n = receive(buf, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
#if defined(MSG_NOSIGNAL)
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
#else
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), 0);  // SO_NOSIGPIPE is set
#endif
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Both ends closed: the kernel reports a hang-up (a client that only
  // shut its sending side down still waits, and shows none).
  bool peerGone() override {
    pollfd p{fd_.get(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

 private:
  ssize_t receive(char* buf, size_t size) {
#if defined(__linux__)
    // One read never joins bytes of two writers (the kernel stops at a
    // change of credentials), so the writer below wrote all of `buf`.
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          lastWriter_ = static_cast<int>(cred.pid);
        }
      }
    }
    return n;
#else
    return ::recv(fd_.get(), buf, size, 0);
#endif
  }

  Fd fd_;
#if defined(__linux__)
  int lastWriter_ = 0;  // the pid that wrote the bytes read last
#endif
};

class PosixLocalListener : public LocalListener {
 public:
  // The socket itself does not block: a client that gives up between a
  // wait and its accept must not hold the accepting task.
  explicit PosixLocalListener(Fd fd) : fd_(std::move(fd)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  std::unique_ptr<LocalConnection> accept() override {
    while (true) {
      bool failed = false;
      if (auto conn = acceptWaiting(failed)) return conn;
      if (failed) return nullptr;
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);  // an interruption or an error: the accept above tells
    }
  }

  LocalReadiness wait(const std::vector<LocalConnection*>& conns, bool clients,
                      std::chrono::milliseconds limit) override {
    std::vector<pollfd> fds;
    fds.reserve(conns.size() + 1);
    for (LocalConnection* c : conns) {
      fds.push_back({static_cast<PosixLocalConnection*>(c)->fd(), POLLIN, 0});
    }
    if (clients) fds.push_back({fd_.get(), POLLIN, 0});
    LocalReadiness ready;
    ready.readable.assign(conns.size(), false);
    const int n = ::poll(
        fds.data(), static_cast<nfds_t>(fds.size()),
        static_cast<int>(std::clamp<int64_t>(limit.count(), 0, std::numeric_limits<int>::max())));
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(limit);
      return ready;
    }
    // Any event counts, an error or a hang-up too: the read then tells.
    for (size_t i = 0; i < conns.size(); ++i) ready.readable[i] = fds[i].revents != 0;
    ready.client = clients && fds.back().revents != 0;
    return ready;
  }

  std::unique_ptr<LocalConnection> acceptWaiting(bool& failed) override {
    failed = false;
    while (true) {
#if defined(__linux__)
      // Linux gives the new socket none of the listener's status flags.
      Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
#else
      Fd conn(::accept(fd_.get(), nullptr, nullptr));
      if (conn.valid()) {
        ::fcntl(conn.get(), F_SETFD, FD_CLOEXEC);
        // BSD hands the listener's O_NONBLOCK on; the connection's reads
        // and writes wait (within their limits).
        const int flags = ::fcntl(conn.get(), F_GETFL);
        if (flags >= 0) ::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
      }
#endif
      if (conn.valid()) {
        timeval limit{static_cast<time_t>(kLocalWriteLimit.count()), 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#if defined(SO_NOSIGPIPE)
        const int on = 1;
        ::setsockopt(conn.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        return std::make_unique<PosixLocalConnection>(std::move(conn));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;  // nobody waits
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;  // this one connection failed, the socket did not
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for a moment: the socket must not
          // go dead for good because of a burst.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return nullptr;
        default:
          failed = true;
          return nullptr;
      }
    }
  }

 private:
  Fd fd_;
};

}  // namespace

class PosixLocalSockets : public LocalSockets {
 public:
  explicit PosixLocalSockets(const PosixSystem& system) : system_(system) {}

  std::unique_ptr<LocalListener> listen(const std::string& path, std::string& error) override {
    const std::string full = system_.resolve(path);
    const auto fail = [&](const char* step, int code) -> std::unique_ptr<LocalListener> {
      error = "listen unix " + path + ": " + step + ": " + errorText(code);
      return nullptr;
    };
    const std::optional<sockaddr_un> addr = unixAddress(full);
    if (!addr) return fail("bind", ENAMETOOLONG);
    Fd fd = unixSocket(SOCK_STREAM);
    if (!fd.valid()) return fail("socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return fail("bind", errno);
    }
#if defined(__linux__)
    // Every message then carries its writer's credentials (connections
    // inherit the flag), as xnu names a socket's last user.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return fail("setsockopt", errno);
    }
#endif
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
    return std::make_unique<PosixLocalListener>(std::move(fd));
  }

 private:
  const PosixSystem& system_;
};

// ------------------------------------------------------- routing messages

namespace {

#if defined(__APPLE__)
// The portable parser's picture of the messages is Apple's own.
static_assert(RTM_VERSION == rtmsg::kVersion);
static_assert(RTM_ADD == rtmsg::kAdd && RTM_DELETE == rtmsg::kDelete &&
              RTM_CHANGE == rtmsg::kChange && RTM_GET == rtmsg::kGet &&
              RTM_LOSING == rtmsg::kLosing && RTM_REDIRECT == rtmsg::kRedirect &&
              RTM_MISS == rtmsg::kMiss && RTM_RESOLVE == rtmsg::kResolve &&
              RTM_NEWADDR == rtmsg::kNewAddr && RTM_DELADDR == rtmsg::kDelAddr &&
              RTM_IFINFO == rtmsg::kIfInfo && RTM_NEWMADDR == rtmsg::kNewMAddr &&
              RTM_DELMADDR == rtmsg::kDelMAddr);
static_assert(sizeof(struct rt_msghdr) == rtmsg::kRouteHeaderSize);
static_assert(sizeof(struct if_msghdr) == rtmsg::kInterfaceHeaderSize);
static_assert(sizeof(struct ifa_msghdr) == rtmsg::kAddressHeaderSize);
static_assert(sizeof(struct ifma_msghdr) == rtmsg::kMulticastHeaderSize);
static_assert(offsetof(struct rt_msghdr, rtm_msglen) == rtmsg::kLengthOffset &&
              offsetof(struct rt_msghdr, rtm_version) == rtmsg::kVersionOffset &&
              offsetof(struct rt_msghdr, rtm_type) == rtmsg::kTypeOffset);
static_assert(offsetof(struct if_msghdr, ifm_type) == rtmsg::kTypeOffset &&
              offsetof(struct ifa_msghdr, ifam_type) == rtmsg::kTypeOffset);
#endif

// Where the simulated Mac's kernel (the world) sends its routing messages.
constexpr char kSimulatedRoutingSocket[] = "/.sim/routing.sock";

class PosixRoutingSocket : public RoutingSocket {
 public:
  explicit PosixRoutingSocket(Fd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> receive(std::chrono::nanoseconds limit) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    char buf[kMaxRoutingMessage];
    while (true) {
      // The socket does not block: a message that is waiting is taken at
      // once, even with no time left.
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      // ENOBUFS: the kernel dropped messages for want of room; the ones
      // still queued are read next.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) {
        return waitOut(deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0 &&
          errno != EINTR) {
        return waitOut(deadline);
      }
    }
  }

 private:
  // A broken socket keeps the caller's pace rather than making it spin.
  static std::optional<std::string> waitOut(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }

  Fd fd_;
};

}  // namespace

class PosixRouteEvents : public RouteEvents {
 public:
  explicit PosixRouteEvents(const PosixSystem& system) : system_(system) {}

  std::unique_ptr<RoutingSocket> open(std::string& error) override {
    if (!system_.root().empty()) return openSimulated(error);
#if defined(__APPLE__)
    // Every message of the kernel's routing table and interfaces, of every
    // address family. Only the kernel writes to it.
    Fd fd(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
    if (!fd.valid()) {
      error = "routing socket: socket: " + errorText(errno);
      return nullptr;
    }
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    setNonBlocking(fd.get());
    return std::make_unique<PosixRoutingSocket>(std::move(fd));
#else
    error = "routing socket: not available on this system";
    return nullptr;
#endif
  }

 private:
  // A datagram socket at ROOT/.sim/routing.sock, where only the world
  // writes. A socket left there by an earlier run is replaced; anything
  // else at the path makes the bind fail.
  std::unique_ptr<RoutingSocket> openSimulated(std::string& error) {
    const std::string full = system_.resolve(kSimulatedRoutingSocket);
    const auto fail = [&](const char* step, int code) -> std::unique_ptr<RoutingSocket> {
      error = std::string("routing socket ") + kSimulatedRoutingSocket + ": " + step + ": " +
              errorText(code);
      return nullptr;
    };
    const std::optional<sockaddr_un> addr = unixAddress(full);
    if (!addr) return fail("bind", ENAMETOOLONG);
    Fd fd = unixSocket(SOCK_DGRAM);
    if (!fd.valid()) return fail("socket", errno);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(full.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return fail("bind", errno);
    }
    // The world runs as the service's user; no one else writes to it.
    ::chmod(full.c_str(), 0600);
    setNonBlocking(fd.get());
    return std::make_unique<PosixRoutingSocket>(std::move(fd));
  }

  const PosixSystem& system_;
};

// ---------------------------------------------------------- code identity

namespace {

#if defined(__APPLE__)
// An owned Core Foundation reference.
template <typename Ref>
class CfOwned {
 public:
  CfOwned() = default;
  explicit CfOwned(Ref ref) : ref_(ref) {}
  ~CfOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  Ref get() const { return ref_; }
  Ref* out() { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

// The running code behind the audit token (not whatever now holds its
// pid) satisfies the requirement, and it is the bundle at `bundle`.
bool appleSignedApp(const Peer& peer, const std::string& bundle, const std::string& requirement) {
  if (peer.auditToken.size() != sizeof(audit_token_t)) return false;
  CfOwned<CFDataRef> token(CFDataCreate(kCFAllocatorDefault,
                                        reinterpret_cast<const UInt8*>(peer.auditToken.data()),
                                        static_cast<CFIndex>(peer.auditToken.size())));
  if (token.get() == nullptr) return false;
  const void* keys[] = {kSecGuestAttributeAudit};
  const void* values[] = {token.get()};
  CfOwned<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
  if (attributes.get() == nullptr) return false;
  CfOwned<SecCodeRef> code;
  if (SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, code.out()) !=
          errSecSuccess ||
      code.get() == nullptr) {
    return false;
  }
  CfOwned<CFStringRef> text(
      CFStringCreateWithCString(kCFAllocatorDefault, requirement.c_str(), kCFStringEncodingUTF8));
  if (text.get() == nullptr) return false;
  CfOwned<SecRequirementRef> req;
  if (SecRequirementCreateWithString(text.get(), kSecCSDefaultFlags, req.out()) != errSecSuccess ||
      req.get() == nullptr) {
    return false;
  }
  if (SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, req.get()) != errSecSuccess) {
    return false;
  }
  CfOwned<CFURLRef> url;
  if (SecCodeCopyPath(code.get(), kSecCSDefaultFlags, url.out()) != errSecSuccess ||
      url.get() == nullptr) {
    return false;
  }
  char path[PATH_MAX];
  if (!CFURLGetFileSystemRepresentation(url.get(), true, reinterpret_cast<UInt8*>(path),
                                        sizeof path)) {
    return false;
  }
  std::string where(path);
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  return where == bundle || startsWith(where, bundle + "/Contents/MacOS/");
}
#endif

}  // namespace

class PosixCodeIdentity : public CodeIdentity {
 public:
  explicit PosixCodeIdentity(PosixSystem& system) : system_(system) {}

  bool peerIsSignedApp(const Peer& peer, const std::string& appBundlePath,
                       const std::string& team) override {
    const auto requirement = teamRequirement(team);
    if (!requirement || peer.pid <= 0 || !startsWith(appBundlePath, "/")) return false;
#if defined(__APPLE__)
    return appleSignedApp(peer, system_.resolve(appBundlePath), *requirement);
#else
    if (system_.root().empty()) return false;  // no signed application on Linux
    return simulatedSignedApp(peer, appBundlePath, *requirement);
#endif
  }

  bool peerRunsApp(const Peer& peer, const std::string& appBundlePath) override {
    if (peer.pid <= 0 || !startsWith(appBundlePath, "/")) return false;
#if defined(__APPLE__)
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int n = ::proc_pidpath(peer.pid, path, sizeof path);
    if (n <= 0) return false;
    const std::string exe(path, static_cast<size_t>(n));
#else
    if (system_.root().empty()) return false;  // no application on Linux
    const std::string exe = executableOf(peer.pid);
#endif
    return isAppExecutable(exe, system_.resolve(appBundlePath));
  }

 private:
  // A file directly in the bundle's Contents/MacOS.
  static bool isAppExecutable(const std::string& exe, const std::string& bundle) {
    const std::string dir = bundle + "/Contents/MacOS/";
    return startsWith(exe, dir) && exe.size() > dir.size() &&
           exe.find('/', dir.size()) == std::string::npos;
  }

#if !defined(__APPLE__)
  static std::string executableOf(int pid) {
    const std::string procExe = "/proc/" + std::to_string(pid) + "/exe";
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink(procExe.c_str(), exe.data(), exe.size());
    if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
    exe.resize(static_cast<size_t>(n));
    return exe;
  }

  // The simulated Mac: the peer's executable is a file directly in the
  // bundle's Contents/MacOS under the root, still the file it was started
  // from, and the simulated codesign accepts the bundle.
  bool simulatedSignedApp(const Peer& peer, const std::string& bundle,
                          const std::string& requirement) {
    const std::string procExe = "/proc/" + std::to_string(peer.pid) + "/exe";
    const std::string exe = executableOf(peer.pid);
    if (!isAppExecutable(exe, system_.resolve(bundle))) return false;
    struct stat running {};
    struct stat onDisk {};
    if (::stat(procExe.c_str(), &running) != 0 || ::lstat(exe.c_str(), &onDisk) != 0 ||
        !S_ISREG(onDisk.st_mode) || running.st_dev != onDisk.st_dev ||
        running.st_ino != onDisk.st_ino) {
      return false;
    }
    return system_.runner()
        .run("/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R=" + requirement, bundle})
        .succeeded();
  }
#endif

  PosixSystem& system_;
};

// ---------------------------------------------------------------- console

class PosixConsole : public Console {
 public:
  void out(std::string_view text) override { put(STDOUT_FILENO, text); }
  void err(std::string_view text) override { put(STDERR_FILENO, text); }

 private:
  void put(int fd, std::string_view text) {
    std::lock_guard lock(mu_);  // whole lines, never interleaved
    writeAll(fd, text);
  }
  std::mutex mu_;
};

// ----------------------------------------------------------------- System

PosixSystem::PosixSystem(std::string root, BuildSettings settings)
    : root_(std::move(root)), settings_(std::move(settings)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ::tzset();  // localtime_r need not read the time zone by itself

  clock_ = std::make_unique<PosixClock>();
  runner_ = std::make_unique<PosixCommandRunner>(*this);
  processes_ = std::make_unique<PosixProcessControl>();
  files_ = std::make_unique<PosixFileSystem>(*this);
  http_ = std::make_unique<PosixHttpClient>(*this);
  console_ = std::make_unique<PosixConsole>();
  sockets_ = std::make_unique<PosixLocalSockets>(*this);
  code_ = std::make_unique<PosixCodeIdentity>(*this);
  routeEvents_ = std::make_unique<PosixRouteEvents>(*this);
}

PosixSystem::~PosixSystem() = default;

Clock& PosixSystem::clock() {
  return *clock_;
}
CommandRunner& PosixSystem::runner() {
  return *runner_;
}
ProcessControl& PosixSystem::processes() {
  return *processes_;
}
FileSystem& PosixSystem::files() {
  return *files_;
}
HttpClient& PosixSystem::http() {
  return *http_;
}
Console& PosixSystem::console() {
  return *console_;
}
LocalSockets& PosixSystem::sockets() {
  return *sockets_;
}
CodeIdentity& PosixSystem::code() {
  return *code_;
}
RouteEvents& PosixSystem::routeEvents() {
  return *routeEvents_;
}

std::string PosixSystem::resolve(const std::string& path) const {
  if (root_.empty() || !startsWith(path, "/")) return path;
  return root_ + path;
}

}  // namespace qb::sys

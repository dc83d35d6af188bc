/*
 * Runs external programs and uses them to build network namespaces, then puts threads and child
 * processes inside those namespaces. NetNamespace creates, configures and deletes through run(),
 * which collects a command's output and exit status. NetnsThread and spawnIn() enter by opening
 * the namespace's handle and calling setns(), so the NetNamespace must exist before either is
 * used. Names carry the creating process's id, which is how removeLeftoverNamespaces() later tells
 * abandoned namespaces from ones still in use.
 */
#include "sim/linux/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace qb::netns {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNamePrefix = "qbl-";

// A signal's number is added to 128, as shells do: SIGKILL (9) gives 137.
int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Empty PATH entries are skipped, so the current directory is not searched by accident.
bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // root's PATH may lack the sbin directories where ip and nft live.
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// When a pipe or the spawn fails, the result keeps its initial status of -1, which no normal exit
// can produce.
CommandOutput run(const std::vector<std::string>& argv, const std::string& input) {
  CommandOutput result;
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies on descriptors 0 to 2 lose
  // the flag and survive. Without it the child would hold the write end of its own input and never
  // see its end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  // The pointers lead into the strings of `args`, which must not change until the spawn is done.
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // sbin directories first: root's environment under ctest may lack them.
  const std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> envText{path};
  std::vector<char*> env{envText[0].data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    result.out = args[0] + ": " + std::strerror(rc);
    return result;
  }
  // Input is small (a ruleset): written whole before the output is read.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(inPipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(inPipe[1]);
  char buf[4096];
  // Reading runs to end of file before waitpid, so a child with more output than the pipe holds
  // cannot block while we wait for its exit.
  for (;;) {
    const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(outPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exitStatusOf(status);
  return result;
}

// The first missing requirement is reported, root before the tools.
std::string unavailableReason() {
  if (::geteuid() != 0) return "needs root (network namespaces, nftables)";
  if (!onPath("ip")) return "needs `ip` (iproute2)";
  if (!onPath("nft")) return "needs `nft` (nftables)";
  return "";
}

std::string uniqueNamespaceName(std::string_view role) {
  // Atomic, so threads asking at once get different numbers. Process 4242 asking first for "mac"
  // gets "qbl-4242-1-mac".
  static std::atomic<int> next{0};
  return std::string(kNamePrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next) +
         "-" + std::string(role);
}

void removeLeftoverNamespaces() {
  std::error_code ec;
  // With an error code passed, a missing /run/netns gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamePrefix)) continue;
    const std::string rest = name.substr(kNamePrefix.size());
    // "qbl-4242-3-mac" leaves "4242-3-mac" after the prefix, so the owner is 4242. Text that is no
    // number gives 0 and the namespace is left alone.
    const pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 delivers nothing and tests only whether the process exists; EPERM also means that
    // it does.
    if (::kill(owner, 0) == 0 || errno == EPERM) continue;  // its test still runs
    run({"ip", "netns", "delete", name});
  }
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
  const CommandOutput added = run({"ip", "netns", "add", name_});
  ok_ = added.status == 0;
  if (!ok_) {
    std::cerr << "ip netns add " << name_ << ": " << added.out;
    return;
  }
  ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  // A namespace that this object failed to add may belong to someone else, so it is not deleted.
  if (ok_) run({"ip", "netns", "delete", name_});
}

CommandOutput NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

CommandOutput NetNamespace::exec(const std::vector<std::string>& argv,
                                 const std::string& input) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, input);
}

NetnsThread::NetnsThread(const NetNamespace& ns) {
  thread_ = std::thread([this, handle = ns.handle().string()] { loop(handle); });
  std::unique_lock lock(mu_);
  // Waiting here settles ok_ before the constructor returns, so ok() and run() can read it without
  // the lock.
  cv_.wait(lock, [&] { return entered_; });
}

NetnsThread::~NetnsThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NetnsThread::loop(std::string handle) {
  const int fd = ::open(handle.c_str(), O_RDONLY | O_CLOEXEC);
  // setns() moves the calling thread alone; the rest of the process stays in its namespace.
  const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (!entered) std::cerr << "setns " << handle << ": " << std::strerror(errno) << "\n";
  if (fd >= 0) ::close(fd);
  {
    std::lock_guard lock(mu_);
    // Set on failure too, or the constructor would wait forever.
    entered_ = true;
    ok_ = entered;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // Stopping ends the loop once the queue is empty, so tasks already queued still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called without the lock, so other threads can queue work meanwhile.
    task();
  }
}

// Must not be called from a task on the same thread: it would wait for itself.
bool NetnsThread::run(const std::function<void()>& task) {
  if (!ok_) return false;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    // Capturing locals by reference works because run() does not return before the task is done.
    // Notifying under doneMu keeps the waiter from destroying doneCv during the call.
    tasks_.push_back([&] {
      task();
      std::lock_guard l(doneMu);
      done = true;
      doneCv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock lock(doneMu);
  doneCv.wait(lock, [&] { return done; });
  return true;
}

// A failure after the fork is not seen here: the caller gets a pid whose exit status is 126 when
// setns() failed and 127 when the exec did.
pid_t spawnIn(const NetNamespace& ns, const std::vector<std::string>& argv,
              const SpawnOptions& options) {
  if (argv.empty()) return -1;
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  const int nsFd = ::open(ns.handle().c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return -1;
  const int outFd = options.outputFile ? ::open(options.outputFile->c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                       : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Signal dispositions and the mask are inherited: start the program
    // with neither blocked nor ignored signals of ours.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
    if (nullIn >= 0) ::dup2(nullIn, 0);
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(nsFd);
  if (outFd >= 0) ::close(outFd);
  if (nullIn >= 0) ::close(nullIn);
  return pid;
}

char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return '\0';
  // "PID (COMM) S ...": the command may hold blanks and parentheses.
  const auto close = text.rfind(')');
  // In "4242 (a) b) T 1" the last parenthesis is the one before " T", so the state letter stands
  // two characters after it.
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

}  // namespace qb::netns

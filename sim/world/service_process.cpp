/*
 * Runs the service as a child process and follows it through its files and exit status. The
 * constructor opens the output files, forks and execs; the waiting methods then poll until a
 * condition holds or the time is up. pid_ and exitStatus_ carry the life cycle: pid_ stays -1 when
 * nothing was started, and reap() fills exitStatus_ once, after which the pid is neither signalled
 * nor waited for again.
 */
#include "sim/world/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "sim/world/world.h"

namespace qb::sim {
namespace {

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Looks for one line feed more than the lines wanted, because the first one found from the end
// closes the last line. With "a\nb\nc\n" and 2 the search stops at positions 5, 3 and 1, and the
// rest from position 2 is "b\nc\n".
std::string tail(const std::string& text, std::size_t lines) {
  if (text.empty()) return text;  // nothing to cut (and no line feed to cut after)
  std::size_t pos = text.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

}  // namespace

ServiceProcess::ServiceProcess(const World& world, ServiceOptions options)
    : root_(world.root()), simDir_(world.simDir()) {
  std::vector<std::string> args;
  if (options.arguments) {
    args = *options.arguments;
  } else {
    args = {"--root", root_.string()};
    if (options.withSettings) {
      args.push_back("--settings");
      args.push_back(world.settingsFile().string());
    }
    if (options.configPath) args.push_back(*options.configPath);
  }
  const std::string program = options.program.value_or(World::serviceBinary());
  // The pointers lead into program and args, so both have to stay unchanged until execv in the
  // child.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent's child.
  const auto openOutput = [&](const char* name) {
    if (!options.outputToLog) {
      return ::open((simDir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    std::filesystem::create_directories(root_ / "var/log");
    // Standard output and error open the log separately; O_APPEND puts each write at the end, so
    // neither overwrites what the other wrote.
    return ::open((root_ / "var/log/ai-quellbrand.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  };
  const int out = openOutput("service.out");
  const int err = openOutput("service.err");
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // One failed open gives up before the fork: pid_ keeps its -1 and started() reports false.
  if (out < 0 || err < 0 || in < 0) {
    for (int fd : {out, err, in}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  const bool setMask = options.umask.has_value();
  const mode_t mask = options.umask.value_or(0);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test process that dies without its teardown (a crash, a kill)
    // takes its service along instead of leaving it running on its world.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then the signal would never come; a
    // changed parent pid shows this.
    if (::getppid() != parent) ::_exit(127);
    if (setMask) ::umask(mask);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The parent's listening sockets must not live on in the service: a
    // fake service taken down must refuse connections.
    ::close_range(3, ~0U, 0);
    // The mask of blocked signals survives exec, so without this reset the service would inherit
    // whatever the calling thread blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  pid_ = pid;
}

ServiceProcess::~ServiceProcess() {
  // A reaped pid may already belong to another process, so a known exit status rules out the kill.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

// True when nothing is left to wait for: never started, reaped earlier, or reaped by this call.
// With block false, a child that still runs gives false at once.
bool ServiceProcess::reap(bool block) {
  if (pid_ <= 0 || exitStatus_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // An exit with 3 is kept as 3, an end by SIGKILL (9) as 128 + 9 = 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<std::string> ServiceProcess::statusText() const {
  std::ifstream in(root_ / "var/run/ai-quellbrand/status.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<nlohmann::json> ServiceProcess::status() const {
  return readStatusFile(root_);
}

std::optional<nlohmann::json> ServiceProcess::waitForStatus(
    const std::function<bool(const nlohmann::json&)>& accept,
    std::chrono::milliseconds wait) const {
  return waitForStatusFile(root_, accept, wait);
}

std::optional<nlohmann::json> readStatusFile(const std::filesystem::path& root) {
  std::ifstream in(root / "var/run/ai-quellbrand/status.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Text that does not parse, such as a file caught half written, counts as no status instead of
  // throwing, so a poller simply tries again.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<nlohmann::json> waitForStatusFile(
    const std::filesystem::path& root, const std::function<bool(const nlohmann::json&)>& accept,
    std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The look comes before the time check, so even a wait of zero examines the file once. The
    // snapshot returned is the very one accept saw.
    if (auto s = readStatusFile(root); s && accept(*s)) return s;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ServiceProcess::log() const {
  return readWhole(root_ / "var/log/ai-quellbrand.log");
}

bool ServiceProcess::waitForLog(std::string_view text, std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ServiceProcess::standardOutput() const {
  return readWhole(simDir_ / "service.out");
}

std::string ServiceProcess::standardError() const {
  return readWhole(simDir_ / "service.err");
}

bool ServiceProcess::signal(int sig) {
  if (pid_ <= 0 || exitStatus_) return false;
  return ::kill(pid_, sig) == 0;
}

// A process that was never started also yields none, and at once, since reap() then returns true
// with exitStatus_ still empty.
std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitStatus_;
}

// Not a mere query: it reaps a child that has ended and so stores the exit status for waitExit().
bool ServiceProcess::running() {
  return pid_ > 0 && !reap(false);
}

std::string ServiceProcess::describe() const {
  std::ostringstream out;
  out << "--- status.json\n" << statusText().value_or("(none)") << "\n";
  out << "--- log (tail)\n" << tail(log(), 30);
  out << "--- stderr (tail)\n" << tail(standardError(), 20);
  return out.str();
}

std::function<bool(const nlohmann::json&)> stateIs(std::string state) {
  return [state = std::move(state)](const nlohmann::json& s) {
    // value() throws on anything but an object, hence the test before it.
    return s.is_object() && s.value("state", "") == state;
  };
}

std::function<bool(const nlohmann::json&)> stateAndReasonAre(std::string state,
                                                             std::string reason) {
  return [state = std::move(state), reason = std::move(reason)](const nlohmann::json& s) {
    return s.is_object() && s.value("state", "") == state && s.value("reason", "") == reason;
  };
}

std::vector<std::string> eventMessages(const nlohmann::json& status) {
  std::vector<std::string> messages;
  if (!status.is_object()) return messages;
  const auto events = status.find("events");
  if (events == status.end() || !events->is_array()) return messages;
  for (const auto& line : *events) {
    if (!line.is_string()) continue;
    // The time takes ten characters and a blank: "[12:34:56] up" has its brackets at 0 and 9 and
    // its message from 11. A line of another shape is passed on whole.
    const std::string text = line.get<std::string>();
    // "[hh:mm:ss] message"
    messages.push_back(text.size() > 11 && text[0] == '[' && text[9] == ']' ? text.substr(11)
                                                                            : text);
  }
  return messages;
}

bool hasEvent(const nlohmann::json& status, std::string_view message) {
  for (const std::string& m : eventMessages(status)) {
    if (m == message) return true;
  }
  return false;
}

}  // namespace qb::sim

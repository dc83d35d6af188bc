#include "menubar/headless/shell_admin_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qb::menubar::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "do shell script \"";
constexpr std::string_view kSuffix = "\" with administrator privileges";
// What AppleScript reports for a failing command that printed no error.
constexpr char kNonZeroStatus[] = "The command exited with a non-zero status.";
constexpr char kUserCanceled[] = "User canceled.";
// A hung command line must not hang the simulation for ever.
constexpr std::chrono::seconds kRunLimit{120};

std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Shared by the fakes: records one call in the world's format (the tool's
// name, then each argument, quoted when it holds a blank, a quote or a
// backslash), and rejects an argument list the real tool would not get.
constexpr char kFakePrologue[] = R"SH(#!/bin/sh
record() {
  line=$1; shift
  for a in "$@"; do
    case $a in
      ''|*[" 	'\"\\"]*) a="'$(printf '%s' "$a" | sed "s/'/'\\\\''/g")'" ;;
    esac
    line="$line $a"
  done
  printf '%s\n' "$line" >> "$world/calls.log"
  call=$line
}
unexpected() {
  printf '%s\n' "$call" >> "$world/unexpected.log"
  echo "usage: $1" >&2
  exit 64
}
)SH";

constexpr char kLaunchctlBody[] = R"SH(record launchctl "$@"
mkdir -p "$world/launchd"
if [ $# -eq 2 ] && [ "$1" = bootout ]; then
  case $2 in
    system/?*) label=${2#system/} ;;
    *) unexpected "launchctl bootout system/LABEL" ;;
  esac
  if [ -f "$world/launchd/$label" ]; then
    rm -f "$world/launchd/$label"
    # As launchd does, boot-out returns at once; the job's keeper stops the
    # job (SIGTERM) meanwhile, and until launchd has let it go the label is
    # still known and cannot be bootstrapped.
    : > "$world/launchd/$label.removing"
    (
      if [ -f "$world/launchd/$label.pid" ]; then
        keeper=$(cat "$world/launchd/$label.pid")
        kill -TERM "$keeper" 2>/dev/null
        n=0
        while kill -0 "$keeper" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
        rm -f "$world/launchd/$label.pid"
      fi
      sleep 0.3
      rm -f "$world/launchd/$label.removing"
    ) </dev/null >/dev/null 2>&1 &
    exit 0
  fi
  echo "Boot-out failed: 3: No such process" >&2
  exit 3
fi
if [ $# -eq 2 ] && [ "$1" = print ]; then
  case $2 in
    system/?*) label=${2#system/} ;;
    *) unexpected "launchctl print system/LABEL" ;;
  esac
  if [ -f "$world/launchd/$label" ] || [ -f "$world/launchd/$label.removing" ]; then
    echo "$2 = {"
    echo "}"
    exit 0
  fi
  echo "Could not find service \"$label\" in domain for system" >&2
  exit 113
fi
if [ $# -eq 3 ] && [ "$1" = bootstrap ] && [ "$2" = system ]; then
  label=
  [ -f "$3" ] && label=$(sed -n '/<key>Label<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q;}' "$3")
  if [ -z "$label" ] || [ -f "$world/launchd/$label" ] || [ -f "$world/launchd/$label.removing" ]; then
    echo "Bootstrap failed: 5: Input/output error" >&2
    exit 5
  fi
  cp "$3" "$world/launchd/$label"
  # RunAtLoad and KeepAlive: the job runs now and again whenever it ends.
  # The keeper is on its own, out of this command line's output.
  setsid "$world/admin-tools/launchd-job" "$label" </dev/null >/dev/null 2>&1 &
  exit 0
fi
unexpected "launchctl bootout system/LABEL | launchctl print system/LABEL | launchctl bootstrap system PATH"
)SH";

// The simulated launchd's keeper of one loaded system job. It runs the
// job's program as launchd would, resolved under the world's root and told
// the root (--root, and --settings when the world has a settings file: the
// programs of the simulated Mac are the simulation's stand-ins), with its
// output appended to the job's StandardOutPath, and starts it again 1 s
// after it ends (launchd waits 10 s) while the job stays loaded. SIGTERM
// stops the job and ends the keeper; so does the world's removal.
constexpr char kLaunchdJobBody[] = R"SH(label=$1
root=${world%/.sim}
job="$world/launchd/$label"
echo $$ > "$job.pid"
child=
stop() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child"
  fi
  exit 0
}
trap stop TERM INT
while [ -f "$job" ] && [ -d "$world" ]; do
  set --
  while IFS= read -r arg; do set -- "$@" "$arg"; done <<ARGUMENTS
$(sed -n '/<key>ProgramArguments<\/key>/,/<\/array>/s/.*<string>\(.*\)<\/string>.*/\1/p' "$job")
ARGUMENTS
  out=$(sed -n '/<key>StandardOutPath<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q;}' "$job")
  out=${out:+$root$out}
  [ -n "$out" ] && mkdir -p "$(dirname "$out")"
  program=$1
  shift
  # The Mac caches a program's code signature by its file: a file
  # rewritten in place since it first ran is killed at its next start.
  exe=$root$program
  if [ -f "$exe" ]; then
    id=$(stat -c %d:%i "$exe")
    sum=$(cksum < "$exe")
    seen=$(sed -n "s/^$id //p" "$world/launchd/codesig-cache" 2>/dev/null | head -n 1)
    if [ -z "$seen" ]; then
      echo "$id $sum" >> "$world/launchd/codesig-cache"
    elif [ "$seen" != "$sum" ]; then
      echo "$exe: Killed: 9 (Code Signature Invalid)" >> "$world/launchd/$label.killed"
      sleep 1
      continue
    fi
    echo "$id" > "$world/launchd/$label.started"
  fi
  if [ -f "$world/settings.json" ]; then
    set -- --settings "$world/settings.json" "$@"
  fi
  "$root$program" --root "$root" "$@" >>"${out:-/dev/null}" 2>&1 &
  child=$!
  wait "$child"
  child=
  sleep 1
done
rm -f "$job.pid"
)SH";

constexpr char kChownBody[] = R"SH(record chown "$@"
[ $# -eq 2 ] && [ "$1" = root:wheel ] || unexpected "chown root:wheel PATH"
if [ ! -e "$2" ]; then
  echo "chown: $2: No such file or directory" >&2
  exit 1
fi
)SH";

constexpr char kXattrBody[] = R"SH(record xattr "$@"
[ $# -eq 2 ] && [ "$1" = -cr ] || unexpected "xattr -cr PATH"
if [ ! -e "$2" ]; then
  echo "xattr: No such file: $2" >&2
  exit 1
fi
)SH";

bool installScript(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), 0755) == 0;
}

struct ShellRun {
  bool started = false;
  int exitStatus = -1;
  std::string err;
};

// Runs /bin/sh -c `commandLine` in `workingDir` with `environment`, collecting standard
// error (standard output is read and dropped, as the result is unused).
ShellRun runShell(const std::string& commandLine, const std::vector<std::string>& environment,
                  const std::string& workingDir) {
  ShellRun run;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0) return run;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // "do shell script" starts in "/": here the simulated Mac's root, so that
  // nothing a command line does lands in the caller's directory.
  posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> args = {"/bin/sh", "-c", commandLine};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }
  run.started = true;

  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got > 0) {
        if (p.fd == errPipe[0]) run.err.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      ::close(p.fd);
      p.fd = -1;
      --open;
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

std::optional<std::string> parseAdminShellScript(std::string_view source) {
  if (!source.starts_with(kPrefix)) return std::nullopt;
  std::string command;
  std::size_t i = kPrefix.size();
  for (; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '"') break;  // the end of the string literal
    if (c != '\\') {
      command += c;
      continue;
    }
    if (++i == source.size()) return std::nullopt;
    switch (source[i]) {
      case '\\':
        command += '\\';
        break;
      case '"':
        command += '"';
        break;
      case 'n':
        command += '\n';
        break;
      case 'r':
        command += '\r';
        break;
      case 't':
        command += '\t';
        break;
      default:
        return std::nullopt;  // not an escape AppleScript knows
    }
  }
  if (i == source.size()) return std::nullopt;  // unterminated
  if (source.substr(i) != kSuffix) return std::nullopt;
  return command;
}

ShellAdminRunner::ShellAdminRunner(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

bool ShellAdminRunner::installFakes() {
  const fs::path world = fs::path(root_) / ".sim";
  std::error_code ec;
  fs::create_directories(world, ec);
  // Every Mac has this directory; the installer writes into it without
  // making it.
  fs::create_directories(root_ + "/Library/LaunchDaemons", ec);
  const std::string prologue =
      std::string(kFakePrologue) + "world=" + shellWord(world.string()) + "\n";
  const std::string tools = root_ + std::string(kToolDir);
  bool ok = installScript(tools + "/launchctl", prologue + kLaunchctlBody);
  ok = installScript(tools + "/launchd-job", prologue + kLaunchdJobBody) && ok;
  ok = installScript(tools + "/chown", prologue + kChownBody) && ok;
  ok = installScript(tools + "/xattr", prologue + kXattrBody) && ok;
  return ok;
}

AppleScriptOutcome ShellAdminRunner::runAppleScript(const std::string& source) {
  ++runs_;
  lastCommandLine_.clear();
  lastOutcome_ = run(source);
  return lastOutcome_;
}

AppleScriptOutcome ShellAdminRunner::run(const std::string& source) {
  AppleScriptOutcome outcome;
  const std::optional<std::string> command = parseAdminShellScript(source);
  if (!command) {
    outcome.errorMessage = "Syntax Error: the script is not one do shell script command";
    return outcome;
  }
  if (userCancels_) {
    outcome.errorMessage = kUserCanceled;
    return outcome;
  }
  lastCommandLine_ = *command;
  installFakes();
  // As root under "do shell script": a fixed search path, here with the
  // fakes of the Mac's own tools first.
  const std::string path = root_ + std::string(kToolDir) + ":/usr/bin:/bin:/usr/sbin:/sbin";
  const ShellRun run =
      runShell(*command, {"PATH=" + path, "LANG=C.UTF-8"}, root_.empty() ? "/" : root_);
  if (!run.started) {
    outcome.errorMessage = "sh: cannot start /bin/sh";
    return outcome;
  }
  if (run.exitStatus == 0) {
    outcome.succeeded = true;
    return outcome;
  }
  std::string message = run.err;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  outcome.errorMessage = message.empty() ? std::string(kNonZeroStatus) : message;
  return outcome;
}

}  // namespace qb::menubar::ui

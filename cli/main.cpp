// quellbrand: the command-line face of the QuellBrand service, for people
// and scripts. Talks to the service over its control socket.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/control_client.h"
#include "cli/summary.h"
#include "common/control_protocol.h"
#include "common/linux_paths.h"
#include "common/utf8.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // the service answered, but not "ok"
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;   // nothing answers on the socket
constexpr int kExitNotAllowed = 4;  // the command needs root (sudo)

// Where the service of this build's edition listens. A simulated Mac
// (--root) keeps the Mac's path under its root, whatever the build.
#if defined(__linux__)
#define QB_CLI_DEFAULT_SOCKET "/run/quellbrand/control.sock"
static_assert(std::string_view(QB_CLI_DEFAULT_SOCKET) == qb::platform::kLinuxControlSocketPath);
#else
#define QB_CLI_DEFAULT_SOCKET "/var/run/ai-quellbrand/control.sock"
static_assert(std::string_view(QB_CLI_DEFAULT_SOCKET) == qb::control::kSocketPath);
#endif

constexpr char kUsage[] =
    "Usage: quellbrand [--socket PATH] [--root DIR] COMMAND\n"
    "\n"
    "Commands:\n"
    "  status [--json]   the service's state; --json prints the raw status document\n"
    "  lock [REASON]     cut the AI programs off now (stays until unlock)\n"
    "  unlock            lift the cut-off\n"
    "  pin               forget the pinned IPs and groups and learn them anew\n"
    "  update            check for a newer release now\n"
    "  watch [--count N] a live view, redrawn once a second (Ctrl-C ends it)\n"
    "\n"
    "Options:\n"
    "  --socket PATH     control socket (default " QB_CLI_DEFAULT_SOCKET
    ")\n"
    "  --root DIR        a simulated Mac's root: the socket is looked up under it\n"
    "  -h, --help        this text\n"
    "\n"
    "unlock, pin and update are taken only from root or the QuellBrand menu-bar app:\n"
    "run them with sudo (sudo quellbrand unlock).\n"
    "\n"
    "Exit status: 0 done, 1 the service refused, 2 usage, 3 the service is not running,\n"
    "4 not allowed (run it with sudo).\n";

struct Options {
  std::string socket = QB_CLI_DEFAULT_SOCKET;
  std::string command;
  std::vector<std::string> args;
};

volatile std::sig_atomic_t interrupted = 0;

// Texts from the service or the system, made safe for a terminal. The JSON
// output is printed as it came.
std::string shown(const std::string& s) {
  return qb::escapeControlChars(s);
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options o;
  std::string root;
  bool socketGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (o.command.empty() && (a == "--socket" || a == "--root")) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      (a == "--socket" ? o.socket : root) = argv[++i];
      socketGiven = socketGiven || a == "--socket";
    } else if (o.command.empty() && (a == "-h" || a == "--help")) {
      o.command = "help";
    } else if (o.command.empty() && !a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return std::nullopt;
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  if (!root.empty() && !socketGiven) o.socket = root + qb::control::kSocketPath;
  if (o.command.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  return o;
}

// Sends one command; prints the reason of a failure. Nothing when the
// exchange failed; the exit status to use is then in `status`.
std::optional<qb::control::Reply> send(const Options& o, const std::string& request, int& status) {
  const auto ex = qb::cli::exchange(o.socket, request, 60s);
  if (!ex.connected) {
    std::cerr << "quellbrand: the service is not running (" << shown(ex.error) << ")\n";
    status = kExitNoService;
    return std::nullopt;
  }
  if (!ex.error.empty()) {
    std::cerr << "quellbrand: " << shown(ex.error) << "\n";
    status = kExitRefused;
    return std::nullopt;
  }
  auto reply = qb::control::parseReply(ex.reply);
  if (!reply) {
    std::cerr << "quellbrand: unreadable reply: " << shown(ex.reply) << "\n";
    status = kExitRefused;
    return std::nullopt;
  }
  if (!reply->ok && reply->error == qb::control::kErrorNotAllowed) {
    // The programs being contained run as the user too: only root or the
    // user's menu-bar application may lift a cut-off.
    const std::string action = qb::control::parseRequest(request).action;
    std::cerr << "quellbrand: not allowed: the service takes \"" << shown(action)
              << "\" only from root or the QuellBrand menu-bar app; run it with sudo: "
                 "sudo quellbrand "
              << shown(action) << "\n";
    status = kExitNotAllowed;
    return std::nullopt;
  }
  if (!reply->ok) {
    std::cerr << "quellbrand: the service refused: "
              << shown(reply->error.empty() ? ex.reply : reply->error) << "\n";
    status = kExitRefused;
    return std::nullopt;
  }
  status = kExitOk;
  return reply;
}

int status(const Options& o, bool json) {
  int code = kExitOk;
  const auto reply = send(o, qb::control::encodeRequest("status"), code);
  if (!reply) return code;
  if (!reply->status) {
    std::cerr << "quellbrand: the service has no status document\n";
    return kExitRefused;
  }
  if (json) {
    std::cout << reply->status->dump(2) << "\n";
  } else {
    std::cout << qb::cli::renderSummary(*reply->status, {isatty(STDOUT_FILENO) != 0, 5});
    // The guard is not in the status document (its bytes stay as they
    // were): it has its own command. A service without it says nothing.
    const auto ex = qb::cli::exchange(o.socket, qb::control::encodeRequest("guard"), 10s);
    const auto guard = ex.connected ? qb::control::parseReply(ex.reply) : std::nullopt;
    if (guard && guard->guard) std::cout << qb::cli::renderGuard(*guard->guard);
  }
  return kExitOk;
}

int watch(const Options& o, long count) {
  std::signal(SIGINT, [](int) { interrupted = 1; });
  const bool tty = isatty(STDOUT_FILENO) != 0;
  for (long n = 0; !interrupted && (count <= 0 || n < count); ++n) {
    if (n > 0) std::this_thread::sleep_for(1s);
    if (interrupted) break;
    const auto ex = qb::cli::exchange(o.socket, qb::control::encodeRequest("status"), 10s);
    const auto reply = ex.connected ? qb::control::parseReply(ex.reply) : std::nullopt;
    if (tty) std::cout << "\033[H\033[2J";
    if (!ex.connected) {
      std::cout << "The service is not running (" << shown(ex.error) << ").\n";
    } else if (!reply || !reply->status) {
      std::cout << "No status from the service.\n";
    } else {
      std::cout << qb::cli::renderSummary(*reply->status, {tty, 10});
    }
    if (!tty) std::cout << "--\n";
    std::cout.flush();
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto o = parse(argc, argv, error);
  if (!o) {
    std::cerr << "quellbrand: " << shown(error) << "\n\n" << kUsage;
    return kExitUsage;
  }
  const auto usage = [](const std::string& why) {
    std::cerr << "quellbrand: " << shown(why) << "\n\n" << kUsage;
    return kExitUsage;
  };
  const std::string& cmd = o->command;
  if (cmd == "help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (cmd == "status") {
    if (o->args.size() > 1 || (o->args.size() == 1 && o->args[0] != "--json")) {
      return usage("status takes only --json");
    }
    return status(*o, o->args.size() == 1);
  }
  if (cmd == "watch") {
    long count = 0;
    if (o->args.size() == 2 && o->args[0] == "--count") {
      char* end = nullptr;
      count = std::strtol(o->args[1].c_str(), &end, 10);
      if (*end != '\0' || count < 1) return usage("--count needs a positive number");
    } else if (!o->args.empty()) {
      return usage("watch takes only --count N");
    }
    return watch(*o, count);
  }
  int code = kExitOk;
  if (cmd == "lock") {
    if (o->args.size() > 1) return usage("lock takes one REASON (quote it)");
    const auto reply = o->args.empty()
                           ? send(*o, qb::control::encodeRequest("lock"), code)
                           : send(*o, qb::control::encodeRequest("lock", o->args[0]), code);
    if (reply) std::cout << "State: " << shown(reply->state) << "\n";
    return code;
  }
  if (cmd == "unlock" || cmd == "pin" || cmd == "update") {
    if (!o->args.empty()) return usage(cmd + " takes no arguments");
    const auto reply = send(*o, qb::control::encodeRequest(cmd), code);
    if (!reply) return code;
    if (cmd == "unlock") std::cout << "State: " << shown(reply->state) << "\n";
    if (cmd == "pin") std::cout << "Pins cleared; the service is learning them anew.\n";
    if (cmd == "update") {
      std::cout << "Update check started (running version " << shown(reply->version)
                << "); its outcome shows in the events.\n";
    }
    return code;
  }
  return usage("unknown command " + cmd);
}

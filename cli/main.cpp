// quellbrand: the command-line face of the QuellBrand service, for people
// and scripts. Talks to the service over its control socket; `history`
// reads its log.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/control_client.h"
#include "cli/history.h"
#include "cli/layout.h"
#include "cli/summary.h"
#include "common/control_protocol.h"
#include "common/mac_paths.h"
#include "common/utf8.h"
#include "common/version.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // the service answered, but not "ok"
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;   // nothing answers on the socket
constexpr int kExitNotAllowed = 4;  // the command needs root (sudo)

#if defined(__linux__)
#define QB_CLI_DEFAULT_SOCKET "/run/quellbrand/control.sock"
#define QB_CLI_UPDATE_LINE \
  "  update              macOS: check for a newer release now (on Linux: apt)\n"
#else
#define QB_CLI_DEFAULT_SOCKET "/var/run/ai-quellbrand/control.sock"
#define QB_CLI_UPDATE_LINE "  update              check for a newer release now\n"
#endif

constexpr char kShortUsage[] =
    "Usage: quellbrand [--socket PATH] [--root DIR] COMMAND [ARGS]; "
    "quellbrand --help lists the commands.\n";

constexpr char kUsage[] =
    "Usage: quellbrand [--socket PATH] [--root DIR] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  status [--json]     the service's state; --json prints the raw status document\n"
    "  lock [REASON]       cut the AI programs off now (stays until unlock)\n"
    "  unlock              lift the cut-off\n"
    "  pin                 forget the pinned IPs and groups and learn them "
    "anew\n" QB_CLI_UPDATE_LINE
    "  watch [--count N]   a live view, redrawn once a second (Ctrl-C ends it)\n"
    "  history [--count N] the cut-offs in the service's log: when, why, how long,\n"
    "                      how they were lifted (the newest N)\n"
    "\n"
    "Options, before or after the command:\n"
    "  --socket PATH       control socket (default " QB_CLI_DEFAULT_SOCKET
    ")\n"
    "  --root DIR          a service started with --root DIR: its files under DIR\n"
    "  -h, --help          this text\n"
    "  --version           the tool's version\n"
    "\n"
    "unlock, pin and update are taken only from root (or, on macOS, the QuellBrand\n"
    "menu-bar app): run them with sudo (sudo quellbrand unlock).\n"
    "\n"
    "Exit status: 0 done, 1 the service refused, 2 usage, 3 the service is not running,\n"
    "4 not allowed (run it with sudo).\n";

struct Options {
  qb::cli::ServiceLayout layout;
  std::string socket;
  // The options as given, repeated in the command a refusal suggests.
  std::vector<std::string> given;
  std::string command;
  std::vector<std::string> args;
  bool help = false;
  bool version = false;
};

volatile std::sig_atomic_t interrupted = 0;

// Texts from the service or the system, made safe for a terminal. The JSON
// output is printed as it came.
std::string shown(const std::string& s) {
  return qb::escapeControlChars(s);
}

// A word as a POSIX shell reads it back: quoted when it holds anything
// but the plain characters of a path.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '-' || c == '_' || c == ':' || c == '@' ||
                    c == '+' || c == ',' || c == '=';
    plain = plain && ok;
  }
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Options are taken wherever they stand ("quellbrand status --root DIR");
// "--" ends them, so a lock reason may begin with a dash. Anything else
// starting with a dash after the command is the command's to judge.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options o;
  std::string root;
  std::optional<std::string> socket;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (a == "--socket" || a == "--root")) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      (a == "--socket" ? socket.emplace() : root) = argv[++i];
      o.given.insert(o.given.end(), {a, argv[i]});
    } else if (!optionsEnded && (a == "-h" || a == "--help")) {
      o.help = true;
    } else if (!optionsEnded && a == "--version") {
      o.version = true;
    } else if (!optionsEnded && o.command.empty() && !a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return std::nullopt;
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  o.layout = qb::cli::serviceLayout(root);
  o.socket = socket.value_or(o.layout.socket);
  if (o.command.empty() && !o.help && !o.version) {
    error = "no command given";
    return std::nullopt;
  }
  return o;
}

// What a user types to start the service that left a cut-off behind.
std::string startCommand(const Options& o) {
  if (o.layout.linuxEdition) return "sudo systemctl start quellbrandd";
  return std::string("sudo launchctl kickstart system/") + qb::kLaunchdLabel;
}

// Said after "the service is not running": what a service that died left
// in force, from its enforcement record. Nothing when there is no record.
void tellWhatIsLeftInForce(const Options& o) {
  std::ifstream in(o.layout.enforcementRecord, std::ios::binary);
  if (!in) {
    // Only root reads the record (0600); that it is there says enough.
    if (errno == EACCES) {
      std::cerr << "quellbrand: the service left a record of enforcement ("
                << shown(o.layout.enforcementRecord)
                << "): a cut-off may still be in force (sudo quellbrand status tells what it "
                   "holds); starting the service lifts it or takes it over: "
                << startCommand(o) << "\n";
    }
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto record = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) {
    std::cerr << "quellbrand: a record of enforcement is left in "
              << shown(o.layout.enforcementRecord)
              << " (unreadable); starting the service lifts or takes over what it holds: "
              << startCommand(o) << "\n";
    return;
  }
  const std::string state = record.value("state", "");
  const auto stopped = record.find("stopped");
  const std::size_t stoppedCount =
      stopped != record.end() && stopped->is_array() ? stopped->size() : 0;
  const bool blockLoaded =
      record.value("anchor_loaded", false) || !record.value("pf_token", std::string()).empty();
  std::string what;
  if (state == "LOCKED" || state == "MANUAL_LOCK") {
    what = "a cut-off is still in force";
    if (const auto at = record.find("locked_at"); at != record.end() && at->is_number()) {
      what += " (since " + qb::cli::formatLocalTime(at->get<double>()) + ")";
    }
    what += ":";
  } else if (blockLoaded || stoppedCount > 0) {
    what = "the service's firewall rules are still loaded:";
  } else {
    return;
  }
  if (blockLoaded) what += " the firewall block is loaded";
  if (stoppedCount > 0) {
    what += std::string(blockLoaded ? "," : "") + " " + std::to_string(stoppedCount) +
            (stoppedCount == 1 ? " program is stopped" : " programs are stopped");
  }
  std::cerr << "quellbrand: " << what
            << ". The service stopped without lifting it; starting the service lifts it or "
               "takes it over: "
            << startCommand(o) << "\n";
}

// Sends one command; prints the reason of a failure. Nothing when the
// exchange failed; the exit status to use is then in `status`.
std::optional<qb::control::Reply> send(const Options& o, const std::string& request, int& status) {
  const auto ex = qb::cli::exchange(o.socket, request, 60s);
  if (!ex.connected) {
    std::cerr << "quellbrand: the service is not running (" << shown(ex.error) << ")\n";
    tellWhatIsLeftInForce(o);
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
    // The programs being contained run as the user too: only root (or the
    // user's menu-bar application on the Mac) may lift a cut-off.
    const std::string action = qb::control::parseRequest(request).action;
    std::string again = "sudo quellbrand";
    for (const std::string& word : o.given) again += " " + shellWord(word);
    again += " " + shellWord(action);
    std::cerr << "quellbrand: not allowed: the service takes \"" << shown(action)
              << (o.layout.linuxEdition ? "\" only from root"
                                        : "\" only from root or the QuellBrand menu-bar app")
              << "; run it with sudo: " << shown(again) << "\n";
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

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    std::cout << qb::cli::renderSummary(*reply->status, {isatty(STDOUT_FILENO) != 0, 5, now()});
    // The guard is not in the status document (its bytes stay as they
    // were): it has its own command. A service without it says nothing.
    const auto ex = qb::cli::exchange(o.socket, qb::control::encodeRequest("guard"), 10s);
    const auto guard = ex.connected ? qb::control::parseReply(ex.reply) : std::nullopt;
    if (guard && guard->guard) std::cout << qb::cli::renderGuard(*guard->guard);
  }
  return kExitOk;
}

// Exits 3 when the service did not answer the last look.
int watch(const Options& o, long count) {
  std::signal(SIGINT, [](int) { interrupted = 1; });
  const bool tty = isatty(STDOUT_FILENO) != 0;
  bool running = false;
  for (long n = 0; !interrupted && (count <= 0 || n < count); ++n) {
    if (n > 0) std::this_thread::sleep_for(1s);
    if (interrupted) break;
    const auto ex = qb::cli::exchange(o.socket, qb::control::encodeRequest("status"), 10s);
    const auto reply = ex.connected ? qb::control::parseReply(ex.reply) : std::nullopt;
    running = ex.connected;
    if (tty) std::cout << "\033[H\033[2J";
    if (!ex.connected) {
      std::cout << "The service is not running (" << shown(ex.error) << ").\n";
    } else if (!reply || !reply->status) {
      std::cout << "No status from the service.\n";
    } else {
      std::cout << qb::cli::renderSummary(*reply->status, {tty, 10, now()});
    }
    if (!tty) std::cout << "--\n";
    std::cout.flush();
  }
  return running ? kExitOk : kExitNoService;
}

// The log and the generation the size cap moved aside, oldest first.
int history(const Options& o, long count) {
  std::string text;
  bool found = false;
  for (const std::string& path : {o.layout.log + ".1", o.layout.log}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    found = true;
    std::ostringstream part;
    part << in.rdbuf();
    text += part.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  if (!found) {
    std::cerr << "quellbrand: cannot read the service's log " << shown(o.layout.log) << "\n";
    return kExitRefused;
  }
  auto cutOffs = qb::cli::readHistory(text);
  if (count > 0 && cutOffs.size() > static_cast<std::size_t>(count)) {
    cutOffs.erase(cutOffs.begin(), cutOffs.end() - count);
  }
  std::cout << qb::cli::renderHistory(cutOffs, now());
  return kExitOk;
}

// "--count N" or nothing; false after a usage message.
bool countOption(const std::vector<std::string>& args, long& count, std::string& error) {
  if (args.empty()) return true;
  if (args.size() == 2 && args[0] == "--count") {
    char* end = nullptr;
    count = std::strtol(args[1].c_str(), &end, 10);
    if (*end == '\0' && count >= 1) return true;
    error = "--count needs a positive number";
    return false;
  }
  error = "takes only --count N";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [](const std::string& why) {
    std::cerr << "quellbrand: " << shown(why) << "\n" << kShortUsage;
    return kExitUsage;
  };
  std::string error;
  const auto o = parse(argc, argv, error);
  if (!o) return usage(error);
  if (o->help) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (o->version) {
    std::cout << "quellbrand " << qb::kReleaseVersion << "\n";
    return kExitOk;
  }
  const std::string& cmd = o->command;
  if (cmd == "status") {
    if (o->args.size() > 1 || (o->args.size() == 1 && o->args[0] != "--json")) {
      return usage("status takes only --json");
    }
    return status(*o, o->args.size() == 1);
  }
  if (cmd == "watch" || cmd == "history") {
    long count = 0;
    if (!countOption(o->args, count, error)) {
      return usage(error.starts_with("--") ? error : cmd + " " + error);
    }
    return cmd == "watch" ? watch(*o, count) : history(*o, count);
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
    if (cmd == "update" && o->layout.linuxEdition) {
      // The Linux service does not update itself.
      std::cout << "On Linux the package manager updates QuellBrand: install the newer "
                   "package with apt (sudo apt install ./quellbrand_VERSION_ARCH.deb).\n";
      return kExitOk;
    }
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

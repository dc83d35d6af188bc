// Fake /sbin/pfctl: the macOS packet filter's control tool, for the four
// command lines the service runs:
//
//   pfctl -E                   take an enable reference; prints its token
//   pfctl -a ANCHOR -f -       load the anchor from standard input
//   pfctl -a ANCHOR -F all     flush the anchor's rules and tables
//   pfctl -X TOKEN             give an enable reference back
//   pfctl -s info              the status line ("Status: Enabled ...")
//   pfctl -a ANCHOR -s rules   the anchor's rules, one per line, a port
//                              list written out as one rule per port
//   pfctl -d                   disable pf, whatever references are held
//                              (what another program, or a user, may do)
//   pfctl -F all               flush the main ruleset: the anchors keep
//                              their rules but are no longer evaluated
//   pfctl -f FILE              load the main ruleset (/etc/pf.conf)
//   pfctl -s rules             the main ruleset's rules
//
// Everything goes to standard error, as the real tool does. The packet
// filter's state lives in DIR/.sim/pfctl.json (enabled, the enable
// references, each anchor's ruleset and tables) and every call is appended
// to DIR/.sim/pfctl-calls.jsonl (arguments, standard input, exit status,
// standard error); the world reads both. A ruleset is checked like pf
// checks it and loaded all or nothing: one bad line or one bad table entry
// and the anchor keeps what it held. Tables hold both address families; a
// rule's "inet"/"inet6" must agree with the addresses it names.
//
// The two ALTQ notice lines lead every run, as on a Mac whose kernel has no
// ALTQ; for "-E" the world decides ("altq_on_enable": "always", "never" or
// "alternate", the default: every other "-E"), so that the service's token
// search meets both shapes of the output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/tools/tool.h"
#include "sim/update/world_path.h"

namespace qb::sim::tools {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUsage =
    "usage: pfctl [-AdEeghMmNnOqRrvz] [-a anchor] [-D macro=value] [-F modifier]\n"
    "\t[-f file] [-i interface] [-K host | network]\n"
    "\t[-k host | network | label | id] [-o level] [-p device]\n"
    "\t[-s modifier] [-t table -T command [address ...]] [-X token] [-x level]\n";

constexpr std::string_view kAltqNotice =
    "No ALTQ support in kernel\n"
    "ALTQ related functions disabled\n";

constexpr std::string_view kLoadWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n"
    "\n";

// ------------------------------------------------------ ruleset checking

// pf's table entries and host specifications: an IPv4 or IPv6 address,
// optionally with a prefix length in range, optionally negated with "!".
// Its address family (4 or 6), 0 when it is no address.
int addressFamily(std::string text) {
  if (!text.empty() && text.front() == '!') text.erase(0, 1);
  std::string prefix;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    prefix = text.substr(slash + 1);
    text.resize(slash);
    if (prefix.empty() || prefix.size() > 3 ||
        prefix.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  unsigned char buf[16];
  int family = 4;
  if (::inet_pton(AF_INET, text.c_str(), buf) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), buf) != 1) return 0;
    family = 6;
  }
  if (!prefix.empty() && std::stoi(prefix) > (family == 4 ? 32 : 128)) return 0;
  return family;
}

bool isAddress(const std::string& text) {
  return addressFamily(text) != 0;
}

bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(text) <= 65535;
}

bool isTableName(const std::string& token) {
  return token.size() > 2 && token.front() == '<' && token.back() == '>' &&
         token.find_first_of("<> \t", 1) == token.size() - 1;
}

// One line split the way pf's lexer sees it: words, with "{", "}" and ","
// as tokens of their own; "#" starts a comment.
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (char c : line) {
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      flush();
    } else if (c == '{' || c == '}' || c == ',') {
      flush();
      out.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

struct LineError {
  std::string message;  // what pf prints before "stdin:N: ..."; may be ""
  std::string what;     // "syntax error", ...
};

class Cursor {
 public:
  explicit Cursor(std::vector<std::string> t) : t_(std::move(t)) {}
  bool done() const { return at_ >= t_.size(); }
  const std::string& peek() const {
    static const std::string none;
    return done() ? none : t_[at_];
  }
  bool take(std::string_view word) {
    if (done() || t_[at_] != word) return false;
    ++at_;
    return true;
  }
  std::string next() { return done() ? std::string() : t_[at_++]; }

 private:
  std::vector<std::string> t_;
  std::size_t at_ = 0;
};

// "{ a, b c }" after the opening brace: the items up to the closing one,
// commas optional between them.
std::optional<std::vector<std::string>> braceList(Cursor& c) {
  std::vector<std::string> items;
  for (;;) {
    if (c.done()) return std::nullopt;
    if (c.take("}")) return items;
    if (c.take(",")) continue;
    const std::string item = c.next();
    if (item == "{") return std::nullopt;
    items.push_back(item);
  }
}

// "table <name> [persist] [const] [counters] [{ entries }]"
std::optional<LineError> checkTable(Cursor& c, std::string& name,
                                    std::vector<std::string>& entries) {
  const std::string table = c.next();
  if (!isTableName(table)) return LineError{"", "syntax error"};
  name = table.substr(1, table.size() - 2);
  while (c.take("persist") || c.take("const") || c.take("counters")) {
  }
  if (c.take("{")) {
    auto items = braceList(c);
    if (!items) return LineError{"", "syntax error"};
    for (const std::string& item : *items) {
      if (!isAddress(item)) {
        return LineError{"no IP address found for " + item, "could not parse host specification"};
      }
    }
    entries = std::move(*items);
  }
  if (!c.done()) return LineError{"", "syntax error"};
  return std::nullopt;
}

// "any", "<table>", an address, or "{ addresses }". `families` gets the
// address families the host expression can stand for: 0 for "any" and for a
// table (whose entries may be of either family), else 4 and/or 6.
std::optional<LineError> checkHost(Cursor& c, std::set<int>& families) {
  families.clear();
  if (c.take("any")) {
    families.insert(0);
    return std::nullopt;
  }
  if (isTableName(c.peek())) {
    c.next();
    families.insert(0);
    return std::nullopt;
  }
  if (c.take("{")) {
    auto items = braceList(c);
    if (!items || items->empty()) return LineError{"", "syntax error"};
    for (const std::string& item : *items) {
      const int family = addressFamily(item);
      if (family == 0) {
        return LineError{"no IP address found for " + item, "could not parse host specification"};
      }
      families.insert(family);
    }
    return std::nullopt;
  }
  const std::string host = c.next();
  if (host.empty() || host == "port" || host == "to") return LineError{"", "syntax error"};
  const int family = addressFamily(host);
  if (family == 0) {
    return LineError{"no IP address found for " + host, "could not parse host specification"};
  }
  families.insert(family);
  return std::nullopt;
}

// pf expands a rule over its source and destination addresses and keeps
// the combinations whose families agree with each other and with the
// rule's "inet"/"inet6" (0: not given). None left is an error.
bool expandsToSomething(int ruleFamily, const std::set<int>& from, const std::set<int>& to) {
  const auto agree = [](int a, int b) { return a == 0 || b == 0 || a == b; };
  for (int src : from) {
    for (int dst : to) {
      if (agree(ruleFamily, src) && agree(ruleFamily, dst) && agree(src, dst)) return true;
    }
  }
  return false;
}

// "port N", "port = N" or "port { N, M }".
std::optional<LineError> checkPort(Cursor& c, bool& seen) {
  if (!c.take("port")) return std::nullopt;
  seen = true;
  c.take("=");
  if (c.take("{")) {
    auto items = braceList(c);
    if (!items || items->empty()) return LineError{"", "syntax error"};
    for (const std::string& p : *items) {
      if (!isPort(p)) return LineError{"", "syntax error"};
    }
    return std::nullopt;
  }
  if (!isPort(c.next())) return LineError{"", "syntax error"};
  return std::nullopt;
}

// The filter rules the block is made of:
//   (block [drop|return] | pass) [in|out] [log] [quick] [on [!] IFACE]
//   [inet|inet6] [proto P | proto { P, ... }]
//   (all | from HOST [port ...] to HOST [port ...]) [flags F/M] [keep|no state]
std::optional<LineError> checkRule(Cursor& c) {
  const std::string action = c.next();
  if (action == "block") {
    if (!c.take("drop")) c.take("return");
  } else if (action != "pass") {
    return LineError{"", "syntax error"};
  }
  if (!c.take("in")) c.take("out");
  c.take("log");
  c.take("quick");
  if (c.take("on")) {
    // "on IFACE" or "on ! IFACE" (also "!IFACE"): a name, never a keyword,
    // at most IFNAMSIZ - 1 characters.
    std::string iface = (c.take("!"), c.next());
    if (iface.starts_with('!')) iface.erase(0, 1);
    if (iface.empty() || iface == "inet" || iface == "inet6" || iface == "proto" ||
        iface == "from" || iface == "all" || iface == "!") {
      return LineError{"", "syntax error"};
    }
    if (iface.size() >= 16) return LineError{"", "interface name too long"};
  }
  int family = 0;
  if (c.take("inet")) {
    family = 4;
  } else if (c.take("inet6")) {
    family = 6;
  }
  std::set<std::string> protocols;
  if (c.take("proto")) {
    if (c.take("{")) {
      auto items = braceList(c);
      if (!items || items->empty()) return LineError{"", "syntax error"};
      protocols.insert(items->begin(), items->end());
    } else {
      protocols.insert(c.next());
    }
    for (const std::string& p : protocols) {
      if (p != "tcp" && p != "udp" && p != "icmp" && p != "icmp6" &&
          p.find_first_not_of("0123456789") != std::string::npos) {
        return LineError{"", "syntax error"};
      }
    }
  }
  bool ports = false;
  std::set<int> from{0}, to{0};
  if (!c.take("all")) {
    if (!c.take("from")) return LineError{"", "syntax error"};
    if (auto e = checkHost(c, from)) return e;
    if (auto e = checkPort(c, ports)) return e;
    if (!c.take("to")) return LineError{"", "syntax error"};
    if (auto e = checkHost(c, to)) return e;
    if (auto e = checkPort(c, ports)) return e;
  }
  if (c.take("flags") && c.next().empty()) return LineError{"", "syntax error"};
  if (c.take("keep") || c.take("no") || c.take("modulate")) {
    if (!c.take("state")) return LineError{"", "syntax error"};
  }
  if (!c.done()) return LineError{"", "syntax error"};
  if (!expandsToSomething(family, from, to)) {
    return LineError{"", "rule expands to no valid combination"};
  }
  if (ports) {
    for (const std::string& p : protocols) {
      if (p == "tcp" || p == "udp") return std::nullopt;
    }
    return LineError{"", "port only applies to tcp/udp"};
  }
  return std::nullopt;
}

struct Ruleset {
  Json tables = Json::object();  // name -> entries
  std::string errors;            // pf's messages when it is refused
};

Ruleset checkRuleset(const std::string& text) {
  Ruleset r;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    Cursor c(tokens(line));
    if (c.done()) continue;
    std::optional<LineError> error;
    if (c.take("table")) {
      std::string name;
      std::vector<std::string> entries;
      error = checkTable(c, name, entries);
      if (!error) r.tables[name] = entries;
    } else {
      error = checkRule(c);
    }
    if (error) {
      if (!error->message.empty()) r.errors += error->message + "\n";
      r.errors += "stdin:" + std::to_string(number) + ": " + error->what + "\n";
    }
  }
  if (!r.errors.empty()) r.errors += "pfctl: Syntax error in config file: pf rules not loaded\n";
  return r;
}

// ------------------------------------------------------ packet filter state

// Holds the world's pf lock (an flock on DIR/.sim/pfctl.lock) for the
// whole run, so that tools started at the same time never interleave their
// changes; the world takes the same lock to change settings.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& dir) {
    fd_ = ::open((dir / "pfctl.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock up
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

Json loadState(const std::filesystem::path& dir) {
  Json state;
  std::ifstream in(dir / "pfctl.json");
  if (in) state = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) state = Json::object();
  for (const char* key : {"references", "issued_tokens"}) {
    if (!state.contains(key) || !state[key].is_array()) state[key] = Json::array();
  }
  if (!state.contains("anchors") || !state["anchors"].is_object())
    state["anchors"] = Json::object();
  if (!state.contains("enabled") || !state["enabled"].is_boolean()) state["enabled"] = false;
  if (!state.contains("enable_calls") || !state["enable_calls"].is_number_unsigned())
    state["enable_calls"] = 0u;
  if (!state.contains("altq_on_enable") || !state["altq_on_enable"].is_string())
    state["altq_on_enable"] = "alternate";
  // The main ruleset as the system loads it at startup (/etc/pf.conf):
  // it evaluates every anchor under "com.apple", the service's included.
  if (!state.contains("main_has_com_apple_anchor") ||
      !state["main_has_com_apple_anchor"].is_boolean()) {
    state["main_has_com_apple_anchor"] = true;
  }
  return state;
}

bool saveState(const std::filesystem::path& dir, const Json& state) {
  const auto file = dir / "pfctl.json";
  const auto tmp = dir / "pfctl.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << state.dump(2);
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

// A token as pf hands them out: a 64-bit number, here always of 20 digits,
// never one this world has handed out before.
std::string newToken(const Json& issued) {
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  constexpr std::uint64_t kLow = 10'000'000'000'000'000'000ULL;
  std::uniform_int_distribution<std::uint64_t> digits(kLow, UINT64_MAX);
  for (;;) {
    const std::string token = std::to_string(digits(random));
    if (std::find(issued.begin(), issued.end(), token) == issued.end()) return token;
  }
}

// ------------------------------------------------------------- commands

struct Outcome {
  int status = 0;
  std::string err;
};

Outcome enable(Json& state) {
  const std::uint64_t call = state["enable_calls"].get<std::uint64_t>();
  state["enable_calls"] = call + 1;
  const std::string mode = state["altq_on_enable"].get<std::string>();
  const bool notice = mode == "always" || (mode == "alternate" && call % 2 == 0);
  const std::string token = newToken(state["issued_tokens"]);
  state["issued_tokens"].push_back(token);
  state["references"].push_back(token);
  state["enabled"] = true;
  Outcome o;
  if (notice) o.err += kAltqNotice;
  o.err += "pf enabled\nToken : " + token + "\n";
  return o;
}

Outcome load(Json& state, const std::string& anchor, const std::string& ruleset) {
  Outcome o;
  o.err = std::string(kLoadWarning) + std::string(kAltqNotice);
  const Ruleset checked = checkRuleset(ruleset);
  if (!checked.errors.empty()) {
    o.err += checked.errors;
    o.status = 1;
    return o;  // all or nothing: the anchor keeps what it held
  }
  state["anchors"][anchor] = Json{{"rules", ruleset}, {"tables", checked.tables}};
  return o;
}

Outcome flush(Json& state, const std::string& anchor) {
  Outcome o;
  o.err = std::string(kAltqNotice);
  std::size_t tables = 0;
  if (auto it = state["anchors"].find(anchor); it != state["anchors"].end()) {
    tables = it->value("tables", Json::object()).size();
    state["anchors"].erase(it);
  }
  o.err += "rules cleared\nnat cleared\ndummynet cleared\n" + std::to_string(tables) +
           " tables deleted.\n";
  return o;
}

// The ALTQ notice, and pf's refusal when it is not enabled; true when pf
// is enabled.
bool enabledOrRefused(const Json& state, Outcome& o) {
  o.err = std::string(kAltqNotice);
  if (state["enabled"].get<bool>()) return true;
  o.err += "pfctl: pf not enabled\n";
  o.status = 1;
  return false;
}

Outcome release(Json& state, const std::string& token) {
  Outcome o;
  if (!enabledOrRefused(state, o)) return o;
  Json& refs = state["references"];
  const auto it = std::find(refs.begin(), refs.end(), token);
  if (it == refs.end()) {
    o.err += "pfctl: DIOCSTOPREF: Invalid argument\n";
    o.status = 1;
    return o;
  }
  refs.erase(it);
  if (refs.empty()) {
    state["enabled"] = false;
    o.err += "pf disabled\n";
  }
  return o;
}

Outcome disable(Json& state) {
  Outcome o;
  if (!enabledOrRefused(state, o)) return o;
  state["enabled"] = false;
  state["references"] = Json::array();
  o.err += "pf disabled\n";
  return o;
}

// "pfctl -F all" without an anchor: the main ruleset's rules, tables and
// states go, and with them the lines that evaluate the anchors. The
// anchors keep their rules, but nothing looks at them any more.
Outcome flushMain(Json& state) {
  Outcome o;
  o.err = std::string(kAltqNotice) +
          "rules cleared\nnat cleared\ndummynet cleared\n0 tables deleted.\nstates cleared\n"
          "source tracking entries cleared\npf: statistics cleared\npf: interface flags reset\n";
  state["main_has_com_apple_anchor"] = false;
  return o;
}

// "pfctl -f FILE": the main ruleset from a file of the simulated Mac. Only
// whether it evaluates the "com.apple" anchors is modelled.
Outcome loadMain(Json& state, const std::filesystem::path& worldDir, const std::string& file) {
  Outcome o;
  o.err = std::string(kAltqNotice);
  std::ifstream in(onWorldRoot(worldDir, file));
  if (!in) {
    o.err += "pfctl: " + file + ": No such file or directory\n";
    o.status = 1;
    return o;
  }
  bool anchors = false;
  for (std::string line; std::getline(in, line);) {
    anchors = anchors || line.rfind("anchor \"com.apple/*\"", 0) == 0;
  }
  state["main_has_com_apple_anchor"] = anchors;
  return o;
}

// The main ruleset's rules as "pfctl -s rules" lists them.
std::string listMainRules(const Json& state) {
  if (!state["main_has_com_apple_anchor"].get<bool>()) return {};
  return "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
         "anchor \"com.apple/*\" all\n";
}

std::string statusInfo(const Json& state) {
  return std::string("Status: ") + (state["enabled"].get<bool>() ? "Enabled" : "Disabled") +
         " for 0 days 00:00:00           Debug: Urgent\n";
}

// An anchor's rules as "pfctl -s rules" lists them: tables are not rules,
// and "port { a, b }" becomes one rule with "port = a", one with "port = b".
std::string listRules(const Json& state, const std::string& anchor) {
  const auto it = state["anchors"].find(anchor);
  if (it == state["anchors"].end()) return {};
  std::istringstream lines(it->value("rules", std::string()));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("table ", 0) == 0) continue;
    const auto open = line.find("port { ");
    const auto close = open == std::string::npos ? open : line.find(" }", open);
    if (close == std::string::npos) {
      out += line + "\n";
      continue;
    }
    std::istringstream ports(line.substr(open + 7, close - open - 7));
    for (std::string port; std::getline(ports, port, ',');) {
      port.erase(0, port.find_first_not_of(' '));
      out += line.substr(0, open) + "port = " + port + line.substr(close + 2) + "\n";
    }
  }
  return out;
}

void recordCall(const ToolCall& call, const std::optional<std::string>& input, const Outcome& o) {
  Json entry{{"args", call.args}, {"exit_status", o.status}, {"stderr", o.err}};
  entry["stdin"] = input ? Json(*input) : Json(nullptr);
  appendWorldLog(call, "pfctl-calls.jsonl", entry.dump());
}

int pfctl(const ToolCall& call) {
  const auto& a = call.args;
  const bool enableCall = a == std::vector<std::string>{"-E"};
  const bool loadCall =
      a.size() == 4 && a[0] == "-a" && !a[1].empty() && a[2] == "-f" && a[3] == "-";
  const bool flushCall =
      a.size() == 4 && a[0] == "-a" && !a[1].empty() && a[2] == "-F" && a[3] == "all";
  const bool releaseCall = a.size() == 2 && a[0] == "-X" && !a[1].empty();
  const bool disableCall = a == std::vector<std::string>{"-d"};
  const bool infoCall = a == std::vector<std::string>{"-s", "info"};
  const bool rulesCall =
      a.size() == 4 && a[0] == "-a" && !a[1].empty() && a[2] == "-s" && a[3] == "rules";
  const bool mainRulesCall = a == std::vector<std::string>{"-s", "rules"};
  const bool mainFlushCall = a == std::vector<std::string>{"-F", "all"};
  const bool mainLoadCall = a.size() == 2 && a[0] == "-f" && a[1].starts_with('/');
  if (!enableCall && !loadCall && !flushCall && !releaseCall && !disableCall && !infoCall &&
      !rulesCall && !mainRulesCall && !mainFlushCall && !mainLoadCall) {
    return rejectArguments(call, kUsage);
  }
  if (infoCall || rulesCall || mainRulesCall) {
    // Reads only: nothing changes and nothing is recorded, so that the
    // service's checks do not crowd the calls that change pf.
    StateLock lock(call.worldDir);
    const Json state = loadState(call.worldDir);
    call.err << kAltqNotice;
    call.out << (infoCall        ? statusInfo(state)
                 : mainRulesCall ? listMainRules(state)
                                 : listRules(state, a[1]));
    return 0;
  }

  std::optional<std::string> input;
  if (loadCall)
    input.emplace(std::istreambuf_iterator<char>(call.in), std::istreambuf_iterator<char>());

  StateLock lock(call.worldDir);
  Json state = loadState(call.worldDir);
  Outcome o;
  if (enableCall) {
    o = enable(state);
  } else if (mainFlushCall) {
    o = flushMain(state);
  } else if (mainLoadCall) {
    o = loadMain(state, call.worldDir, a[1]);
  } else if (loadCall) {
    o = load(state, a[1], *input);
  } else if (flushCall) {
    o = flush(state, a[1]);
  } else if (disableCall) {
    o = disable(state);
  } else {
    o = release(state, a[1]);
  }
  if (!saveState(call.worldDir, state)) {
    call.err << "pfctl: simulated world: cannot write " << (call.worldDir / "pfctl.json").string()
             << "\n";
    return 70;
  }
  recordCall(call, input, o);
  call.err << o.err;
  return o.status;
}

[[maybe_unused]] const bool registered = registerTool("pfctl", pfctl);

}  // namespace
}  // namespace qb::sim::tools

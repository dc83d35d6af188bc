/*
 * Decodes a controller's JSON answers by parsing the whole body into a document, and turns the
 * results into text that two implementations can be compared by. The five decoders parse the body
 * separately, look members up through the same case-blind helpers and fill structs whose defaults
 * stand for whatever is absent. They differ in what they do with a wrong shape: some reject the
 * whole answer, others skip the bad part and keep the rest. A streaming check decides which bodies
 * may be compared at all. Both sets of results then go through one formatter, so differing text
 * means differing decoded values.
 */
#include "tests/unit/controller_reference.h"

#include <cmath>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qb::reference {
namespace {

using Json = nlohmann::ordered_json;

// With exceptions off, a syntax error gives a discarded value, which becomes nullopt here. The
// body `null` is valid JSON and comes back as a null document, so the callers must handle it apart
// from failure.
std::optional<Json> parse(std::string_view body) {
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Only A to Z are folded, by adding 32 ('A' is 65, 'a' is 97). Other bytes must match exactly, so
// folding never changes a length and unequal sizes can be refused at once.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `obj` named `name` in any letter case, the last one
// winning; null members count as missing.
const Json* member(const Json& obj, std::string_view name) {
  // The result points into `obj`, so it is usable only while the parsed document lives.
  const Json* found = nullptr;
  if (!obj.is_object()) return nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (sameKey(key, name)) found = value.is_null() ? nullptr : &value;
  }
  return found;
}

// Readers that leave the target untouched when the member is missing and
// report a member of the wrong type.
bool readText(const Json& obj, std::string_view name, std::string& out) {
  // A false return also leaves `out` as it was, so a caller that ignores the result simply keeps
  // the default.
  const Json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readFlag(const Json& obj, std::string_view name, bool& out) {
  const Json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Keeps one output element for each array element so that positions survive: ["a", null, 5]
// appends "a", "" and "". The null is accepted, while the 5 makes the result false although the
// list has been filled.
bool readTexts(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_array()) return false;
  bool ok = true;
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      out.emplace_back();
    } else {
      out.emplace_back();
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// The body `null` gives the defaults, but any other non-object fails. One member of the wrong type
// fails the whole answer, and what was already read into `c` is dropped.
std::optional<ControllerConfigs> decodeConfigs(std::string_view body) {
  const auto doc = parse(body);
  if (!doc) return std::nullopt;
  ControllerConfigs c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return std::nullopt;
  if (!readText(*doc, "mode", c.mode)) return std::nullopt;
  if (const Json* tun = member(*doc, "tun")) {
    if (!tun->is_object()) return std::nullopt;
    if (!readFlag(*tun, "enable", c.tunEnable) || !readText(*tun, "device", c.tunDevice)) {
      return std::nullopt;
    }
  }
  return c;
}

// Takes the first of the two members that holds a usable number: {"mixed-port": 0, "port": 7890}
// gives 7890. A zero, negative or non-numeric value moves on to the next name instead of failing.
std::optional<int64_t> decodeMixedPort(std::string_view body) {
  const auto doc = parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* key : {"mixed-port", "port"}) {
    const Json* v = member(*doc, key);
    if (!v || !v->is_number()) continue;
    const double port = v->get<double>();
    // The upper bound lies just under the int64_t maximum of about 9.22e18; converting a double
    // outside the range would be undefined behaviour. Fractions are cut, so 7890.9 gives 7890.
    if (port > 0 && port < 9.2e18) return static_cast<int64_t>(std::trunc(port));
  }
  return std::nullopt;
}

// A `null` body has no "proxies" member and so gives nullopt here, unlike in decodeConfigs().
std::optional<std::map<std::string, ProxyEntry>> decodeProxyList(std::string_view body) {
  const auto doc = parse(body);
  if (!doc) return std::nullopt;
  const Json* proxies = member(*doc, "proxies");
  if (!proxies || !proxies->is_object()) return std::nullopt;
  std::map<std::string, ProxyEntry> out;
  for (const auto& [name, entry] : proxies->items()) {
    ProxyEntry e;
    if (entry.is_object()) {
      // A member of the wrong type is skipped; the rest is used.
      readText(entry, "type", e.type);
      readText(entry, "now", e.now);
      readTexts(entry, "all", e.all);
      readFlag(entry, "alive", e.alive);
    }
    // An entry that is not an object is still listed, with default fields, so the name is not
    // lost. Names keep their letter case as map keys.
    out[name] = std::move(e);
  }
  return out;
}

// Failure and an empty list look the same to the caller. Each array element yields one rule, blank
// if it is not an object, so the count and the order match the answer.
std::vector<ControllerRule> decodeRules(std::string_view body) {
  std::vector<ControllerRule> out;
  const auto doc = parse(body);
  if (!doc) return out;
  const Json* rules = member(*doc, "rules");
  if (!rules || !rules->is_array()) return out;
  for (const auto& r : *rules) {
    ControllerRule rule;
    if (r.is_object()) {
      readText(r, "payload", rule.payload);
      readText(r, "proxy", rule.proxy);
    }
    out.push_back(std::move(rule));
  }
  return out;
}

// A `null` body and a missing or null "connections" mean an empty list; a body or list of another
// type means nullopt.
std::optional<std::vector<ControllerConnection>> decodeConnections(std::string_view body) {
  const auto doc = parse(body);
  if (!doc) return std::nullopt;
  std::vector<ControllerConnection> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::nullopt;
  const Json* list = member(*doc, "connections");
  if (!list) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& c : *list) {
    // One malformed entry must not hide the others from the leak check and
    // the closing of AI connections.
    if (!c.is_object()) continue;
    ControllerConnection conn;
    readText(c, "id", conn.id);
    const bool rule = readText(c, "rule", conn.rule);
    readText(c, "rulePayload", conn.rulePayload);
    const bool chains = readTexts(c, "chains", conn.chains);
    // Only a wrong type makes the route unknown, since the readers return true for missing
    // members. With "chains": ["A", 7] the chains become "A" and "" and routeKnown is false; with
    // no "chains" at all it stays true.
    conn.routeKnown = rule && chains;
    if (const Json* meta = member(c, "metadata"); meta && meta->is_object()) {
      readText(*meta, "process", conn.process);
      readText(*meta, "processPath", conn.processPath);
      readText(*meta, "host", conn.host);
      readText(*meta, "destinationIP", conn.destinationIP);
    }
    out.push_back(std::move(conn));
  }
  return out;
}

namespace {

// Records whether an object repeats a member name (ASCII letter case
// ignored) and how deep the document nests.
struct DuplicateFinder : nlohmann::json_sax<nlohmann::json> {
  // One set for each object still open, the innermost last. Arrays push none, so after a nested
  // array or object closes, back() is again the object that the next key belongs to.
  std::vector<std::set<std::string>> objects;  // the names seen, lower-cased
  size_t depth = 0, deepest = 0;
  bool duplicate = false;

  bool open() {
    // Objects and arrays both count as a level: [{"a": []}] reaches 3, and a lone scalar stays at
    // 0.
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects.emplace_back();
    return open();
  }
  bool key(string_t& k) override {
    std::string lower = k;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    // insert() reports false in `second` when the name is already there, so "Now" after "now" sets
    // the flag. The flag is never cleared, which makes it harmless that later names are no longer
    // recorded.
    duplicate = duplicate || !objects.back().insert(std::move(lower)).second;
    return true;
  }
  bool end_object() override {
    objects.pop_back();
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  // Returning false ends the parse and makes sax_parse() return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

bool comparable(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return false;
  DuplicateFinder finder;
  if (!nlohmann::json::sax_parse(body, &finder)) return false;
  // The limit is inclusive: 1000 nested arrays may be compared, 1001 may not.
  return !finder.duplicate && finder.deepest <= 1000;
}

namespace {

// Escapes line breaks, which keeps each fact on its line. The replace handler matters because
// dump() throws on invalid UTF-8 by default.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The size exceeds 1 once an item is in, even an empty one, because quoted() adds at least its
  // two quote marks.
  for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + quoted(t);
  return out + "]";
}

// Both callers fill this by position, so the order of the fields must match the order of their
// calls.
struct Decoded {
  std::optional<ControllerConfigs> configs;
  std::optional<int64_t> mixedPort;
  std::optional<std::map<std::string, ProxyEntry>> proxies;
  std::vector<ControllerRule> rules;
  std::optional<std::vector<ControllerConnection>> connections;
};

// Writes "none" for a failed decode and a count for an empty one, so the two stay distinct.
// Proxies come out in name order because they sit in a map; rules and connections keep the order
// of the answer, so a reordering there shows up as a difference.
std::string describe(const Decoded& d) {
  std::ostringstream out;
  if (d.configs) {
    out << "configs: mode=" << quoted(d.configs->mode) << " tun.enable=" << d.configs->tunEnable
        << " tun.device=" << quoted(d.configs->tunDevice) << "\n";
  } else {
    out << "configs: none\n";
  }
  out << "mixed port: " << (d.mixedPort ? std::to_string(*d.mixedPort) : "none") << "\n";
  if (d.proxies) {
    out << "proxies: " << d.proxies->size() << "\n";
    for (const auto& [name, e] : *d.proxies) {
      out << "  " << quoted(name) << ": type=" << quoted(e.type) << " now=" << quoted(e.now)
          << " all=" << list(e.all) << " alive=" << e.alive << "\n";
    }
  } else {
    out << "proxies: none\n";
  }
  out << "rules: " << d.rules.size() << "\n";
  for (const auto& r : d.rules) {
    out << "  payload=" << quoted(r.payload) << " proxy=" << quoted(r.proxy) << "\n";
  }
  if (d.connections) {
    out << "connections: " << d.connections->size() << "\n";
    for (const auto& c : *d.connections) {
      out << "  id=" << quoted(c.id) << " rule=" << quoted(c.rule)
          << " rulePayload=" << quoted(c.rulePayload) << " chains=" << list(c.chains)
          << " routeKnown=" << c.routeKnown << " process=" << quoted(c.process)
          << " processPath=" << quoted(c.processPath) << " host=" << quoted(c.host)
          << " destinationIP=" << quoted(c.destinationIP) << "\n";
    }
  } else {
    out << "connections: none\n";
  }
  return out.str();
}

}  // namespace

std::string decodedByService(std::string_view body) {
  // The qualification is needed: inside this namespace the bare names mean the reference decoders.
  return describe({qb::decodeConfigs(body), qb::decodeMixedPort(body), qb::decodeProxyList(body),
                   qb::decodeRules(body), qb::decodeConnections(body)});
}

std::string decodedByReference(std::string_view body) {
  return describe({decodeConfigs(body), decodeMixedPort(body), decodeProxyList(body),
                   decodeRules(body), decodeConnections(body)});
}

}  // namespace qb::reference

/*
 * Turns the configuration text into a Config and back. parseConfig runs nlohmann's SAX parser into
 * a small tree that keeps repeated keys, then walks the top-level members through a table of typed
 * readers, so errors and warnings follow document order. Faults come back as Russian text, each
 * level putting its key or group in front of the one below. Absent settings keep the struct's
 * initial values until applyConfigDefaults fills some of them in, which is a separate call.
 * serializeConfig writes the known fields alone, so an unknown key that was merely warned about
 * does not survive a rewrite.
 */
#include "daemon/model/config.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace qb {
namespace {

using Json = nlohmann::json;

// A JSON value as the file writes it: every member of an object in
// document order, a repeated key as often as it occurs (a parsed
// nlohmann::json keeps one of them). Containers nested deeper than the
// configuration reads are kept as their kind alone.
struct Member;
// One value of the tree. A default Node is a scalar null; `elements` is filled for arrays and
// `members` for objects. Readers must test `shape` before `scalar`, because a container's `scalar`
// stays null. The vector of the still incomplete Member is why that type is declared beforehand.
struct Node {
  enum class Shape { Scalar, Array, Object };
  Shape shape = Shape::Scalar;
  Json scalar;  // null, boolean, number or string
  std::vector<Node> elements;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

// Top-level object, "watched_groups", one group's pin: the deepest
// containers read.
constexpr size_t kKeptDepth = 3;

// The parser's account of a syntax error ("[json.exception.parse_error.101]
// parse error at line 3, column 14: syntax error while parsing object -
// unexpected end of input; expected '}'") in the service's language:
// "строка 3, столбец 14: файл обрывается; ожидалось: «}»".
std::string russianTerms(std::string t) {
  // Order matters: longer phrases stand before the words they contain. With "literal" first,
  // "string literal" would become "string значение" and its own entry would never match.
  const std::pair<const char*, const char*> terms[] = {
      {"string literal", "строка в кавычках"},
      {"number literal", "число"},
      {"end of input", "конец файла"},
      {"'[', '{', or a literal", "значение"},
      {"literal", "значение"},
      {"value", "значение"},
      {" or ", " или "},
  };
  for (const auto& [from, to] : terms) {
    // The search resumes just past the inserted text, so a replacement is not scanned again for
    // the same term.
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + 1)) {
      t.replace(at, std::string_view(from).size(), to);
      at += std::string_view(to).size() - 1;
    }
  }
  // 'x' -> «x»
  std::string out;
  // Quotes carry no direction in the source text, so they are taken in pairs: the first opens, the
  // second closes, the third opens again.
  bool open = false;
  for (char c : t) {
    if (c == '\'') {
      out += open ? "»" : "«";
      open = !open;
    } else {
      out += c;
    }
  }
  return out;
}

// Cuts the exception text into position, fault, expected token and last token read, and rebuilds
// it in Russian. It depends on the English wording of the library's messages; a text that matches
// none of the known forms is quoted whole in the last branch instead of being lost.
std::string syntaxFault(std::string_view what) {
  std::string where;
  if (const auto at = what.find("at line "); at != std::string_view::npos) {
    unsigned line = 0, column = 0;
    const std::string rest(what.substr(at));
    // Both numbers must be read for the position to be given; otherwise the message starts
    // directly with the fault.
    if (std::sscanf(rest.c_str(), "at line %u, column %u", &line, &column) == 2) {
      where = "строка " + std::to_string(line) + ", столбец " + std::to_string(column) + ": ";
    }
  }
  // "... - unexpected X; expected Y" or "... - invalid literal; last read: 'tru'"
  std::string_view detail = what;
  // For "... while parsing object - unexpected end of input; expected '}'" this leaves "unexpected
  // end of input; expected '}'", which the split at "; " below parts into the fault and the
  // expected token.
  if (const auto dash = what.rfind(" - "); dash != std::string_view::npos) {
    detail = what.substr(dash + 3);
  } else if (const auto colon = what.find(": "); colon != std::string_view::npos) {
    detail = what.substr(colon + 2);
  }
  std::string fault;
  std::string_view expected;
  std::string_view lastRead;
  if (const auto semi = detail.find("; "); semi != std::string_view::npos) {
    const std::string_view tail = detail.substr(semi + 2);
    if (tail.starts_with("expected ")) expected = tail.substr(9);
    if (tail.starts_with("last read: ")) lastRead = tail.substr(11);
    detail = detail.substr(0, semi);
  }
  if (detail == "unexpected end of input") {
    fault = "файл обрывается";
  } else if (detail.starts_with("unexpected ")) {
    fault = "лишнее здесь: " + russianTerms(std::string(detail.substr(11)));
  } else if (detail.starts_with("invalid literal")) {
    fault = "неизвестное слово (есть только true, false и null; текст берётся в кавычки)";
  } else if (detail.starts_with("invalid number")) {
    fault = "неверное число";
  } else if (detail.starts_with("invalid string")) {
    fault = "неверная строка (управляющий символ или неверная escape-последовательность)";
  } else {
    fault = "синтаксическая ошибка (" + std::string(detail) + ")";
  }
  // The parser's last token can reach back over earlier text ("'\"key\": r'"):
  // its last word is what a person looks for.
  if (lastRead.size() >= 2 && lastRead.front() == '\'' && lastRead.back() == '\'') {
    lastRead = lastRead.substr(1, lastRead.size() - 2);
    // For "\"key\": r" the last separator is the space, so only "r" is reported. If the text ends
    // in a separator nothing remains, and the "прочитано" part is left out.
    if (const auto cut = lastRead.find_last_of(" \t\n:,[{"); cut != std::string_view::npos) {
      lastRead.remove_prefix(cut + 1);
    }
    if (!lastRead.empty()) fault += ", прочитано: «" + std::string(lastRead) + "»";
  }
  if (!expected.empty()) fault += "; ожидалось: " + russianTerms(std::string(expected));
  return where + fault;
}

// Receives the parser's events and fills `root`. Every handler but parse_error returns true to
// keep parsing; parse_error stores the translated fault and returns false, which makes sax_parse
// return false. `root` is meaningful only after a successful parse.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  Node root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return put(nullptr); }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(Node::Shape::Object); }
  // The key is held until its value arrives, when place() moves it into the new member. Keys
  // inside a dropped container overwrite it harmlessly, since the next kept member announces its
  // own key first.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Shape::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = syntaxFault(e.what());
    return false;
  }

 private:
  // Where the next value goes: the root, a new member or a new element.
  Node& place() {
    if (open_.empty()) return root;
    Node& parent = *open_.back();
    if (parent.shape == Node::Shape::Object) {
      parent.members.push_back({std::move(key_), Node{}});
      return parent.members.back().value;
    }
    return parent.elements.emplace_back();
  }
  // The two counts part as soon as a container is opened without being pushed, and meet again when
  // that container closes. With three kept containers open, a fourth makes it 4 against 3, so
  // everything within it is skipped.
  bool kept() const { return depth_ == open_.size(); }  // not inside a dropped container
  bool put(Json v) {
    if (kept()) place().scalar = std::move(v);
    return true;
  }
  bool open(Node::Shape shape) {
    if (kept()) {
      // The node is recorded with its shape even when its contents will be dropped, so a reader
      // can still report "список" or "объект" for a value of the wrong type.
      Node& n = place();
      n.shape = shape;
      // The pointer leads into the parent's vector, which would move its items on growth. The
      // parent gets its next child only after this one has closed and its pointer has been popped.
      if (depth_ < kKeptDepth) open_.push_back(&n);  // stays put: nothing is added beside it
    }
    ++depth_;
    return true;
  }
  bool close() {
    // kept() must be asked before the depth is lowered: a dropped container was never pushed, and
    // popping for it would remove its parent.
    if (kept()) open_.pop_back();
    --depth_;
    return true;
  }

  std::vector<Node*> open_;  // the kept containers being filled, outermost first
  size_t depth_ = 0;         // containers open, kept or not
  std::string key_;
};

// Folds ASCII letters only, other bytes must be equal: "Mixed_Port" matches "mixed_port". The
// sizes are compared first because std::equal reads as many characters of `name` as `key` has.
bool keyIs(std::string_view key, std::string_view name) {
  return key.size() == name.size() &&
         std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return lower(a) == lower(b);
         });
}

// Names what was found for an error message. Booleans and numbers are shown with their value, as
// in "число 80"; a string is named by its kind alone, without its contents.
std::string describe(const Node& n) {
  if (n.shape == Node::Shape::Array) return "список";
  if (n.shape == Node::Shape::Object) return "объект";
  switch (n.scalar.type()) {
    case Json::value_t::string:
      return "строка";
    case Json::value_t::boolean:
      return n.scalar.dump();
    case Json::value_t::null:
      return "null";
    default:
      return "число " + n.scalar.dump();
  }
}

// "ожидалось: X, а указано: Y".
std::string mismatch(const char* expected, const Node& n) {
  return std::string("ожидалось: ") + expected + ", а указано: " + describe(n);
}

bool isNull(const Node& n) {
  return n.shape == Node::Shape::Scalar && n.scalar.is_null();
}
bool isScalar(const Node& n) {
  return n.shape == Node::Shape::Scalar;
}

// Each reader sets its field from a non-null value, or describes the fault.
using Reader = std::function<bool(const Node&, std::string& fault)>;

// The returned reader holds a reference to the field, so the field must outlive it and stay in
// place. The same goes for the other readers made here.
Reader readBool(bool& field) {
  return [&field](const Node& n, std::string& fault) {
    if (!isScalar(n) || !n.scalar.is_boolean()) {
      // The comma expression stores the message and then yields false, the reader's sign of
      // failure.
      return fault = mismatch("true или false", n), false;
    }
    field = n.scalar.get<bool>();
    return true;
  };
}

Reader readText(std::string& field) {
  return [&field](const Node& n, std::string& fault) {
    if (!isScalar(n) || !n.scalar.is_string()) {
      return fault = mismatch("строка в кавычках", n), false;
    }
    field = n.scalar.get<std::string>();
    return true;
  };
}

Reader readInt(int64_t& field) {
  return [&field](const Node& n, std::string& fault) {
    const Json& v = n.scalar;
    // A number written with a fraction or exponent, such as 5.0, is a float to the parser and is
    // refused. Integers above INT64_MAX arrive as unsigned and are refused too, since the
    // conversion to int64_t would change their value.
    if (isScalar(n) && v.is_number_integer() &&
        !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      field = v.get<int64_t>();
      return true;
    }
    fault = mismatch("целое число", n);
    return false;
  };
}

// Accepts integers as well as floats, so an interval may be written as 5 or 0.5.
Reader readReal(double& field) {
  return [&field](const Node& n, std::string& fault) {
    if (!isScalar(n) || !n.scalar.is_number()) {
      return fault = mismatch("число", n), false;
    }
    field = n.scalar.get<double>();
    return true;
  };
}

bool readTextArray(const Node& n, std::vector<std::string>& out, std::string& fault) {
  if (n.shape != Node::Shape::Array) {
    return fault = mismatch("список строк", n), false;
  }
  out.clear();
  for (const Node& e : n.elements) {
    // A null element becomes an empty string and keeps its place in the list; any other non-string
    // fails the whole list.
    if (isNull(e)) {
      out.emplace_back();
    } else if (isScalar(e) && e.scalar.is_string()) {
      out.push_back(e.scalar.get<std::string>());
    } else {
      return fault = "ожидалось: список строк, а в нём: " + describe(e), false;
    }
  }
  return true;
}

// Reads one group's object into `pin`. A null group is accepted and leaves the pin as it was
// passed in; a null field is skipped, so a value from an earlier occurrence of that key stays.
// Unknown keys pass silently here, as parseConfig warns about them separately.
bool readGroupPin(const Node& n, GroupPin& pin, std::string& fault) {
  if (isNull(n)) return true;
  if (n.shape != Node::Shape::Object) return fault = mismatch("объект", n), false;
  const std::pair<const char*, Reader> fields[] = {
      {"pinned_ip", readText(pin.PinnedIP)},
      {"pinned_node", readText(pin.PinnedNode)},
      {"strict_node", readBool(pin.StrictNode)},
      {"strict_ip", readBool(pin.StrictIP)},
  };
  for (const Member& m : n.members) {  // document order: a repeated key's last value wins
    for (const auto& [name, read] : fields) {
      if (!keyIs(m.key, name) || isNull(m.value)) continue;
      // Faults nest from the inside out: a string given for strict_ip in group X ends up as "ключ
      // «watched_groups»: группа «X», ключ «strict_ip»: ожидалось: true или false, а указано:
      // строка".
      if (!read(m.value, fault)) return fault = std::string("ключ «") + name + "»: " + fault, false;
      break;
    }
  }
  return true;
}

// Must name the same keys as the `fields` table in readGroupPin: a key added only there would be
// read and still be reported as unknown.
constexpr std::string_view kGroupPinKeys[] = {"pinned_ip", "pinned_node", "strict_node",
                                              "strict_ip"};

// The groups of the last "watched_groups" object, as a parse reads them.
std::vector<Member> groupMembers(const Node& doc) {
  std::vector<Member> groups;
  for (const Member& m : doc.members) {
    if (!keyIs(m.key, "watched_groups")) continue;
    // Clearing before the shape test makes a later null drop the earlier groups, just as it resets
    // the field in parseConfig. Warnings thus concern only the object that took effect.
    groups.clear();
    if (m.value.shape != Node::Shape::Object) continue;
    for (const Member& g : m.value.members) {
      if (g.value.shape == Node::Shape::Object) groups.push_back(g);
    }
  }
  return groups;
}

// Edit distance without regard to letter case: how far a misspelt key is
// from a known one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Builds the warning and adds a guess if one known key is close enough. Key and group come from
// the file, so their control characters are escaped before they enter the message.
std::string unknownKeyWarning(std::string_view key, std::span<const std::string_view> known,
                              std::string_view group) {
  std::string text = "Неизвестный ключ конфигурации «" + escapeControlChars(std::string(key)) + "»";
  if (!group.empty()) text += " в группе «" + escapeControlChars(std::string(group)) + "»";
  text += " пропущен";
  // A key far from every known one is no misspelling: no guess then.
  std::string_view closest;
  std::size_t best = std::string_view::npos;
  for (const std::string_view name : known) {
    // Only the first 256 bytes are compared, which bounds the work for a very long key; the
    // message still shows the key in full. On equal distances the earlier known name is kept.
    const std::size_t d = editDistance(key.substr(0, 256), name);
    if (d < best) {
      best = d;
      closest = name;
    }
  }
  // At most three edits, and at most one for every three characters of the known key. "use_fp" is
  // 2 edits from "use_pf" and 2 * 3 <= 6, so it is suggested; at 3 edits a six-character key would
  // not be.
  if (!closest.empty() && best <= 3 && best * 3 <= closest.size()) {
    text += "; возможно, имелся в виду «" + std::string(closest) + "»";
  }
  return text;
}

// Returns a reference, either into the argument or to one shared empty vector that lives as long
// as the program. In the first case it is valid only while the list itself is neither changed nor
// destroyed.
const std::vector<std::string>& Config::entries(const TextList& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

// `warnings` is appended to, not cleared, and may already have gained entries for top-level keys
// when a later key makes the parse fail.
std::optional<Config> parseConfig(std::string_view text, std::string& error,
                                  std::vector<std::string>* warnings) {
  TreeBuilder tree;
  try {
    if (!Json::sax_parse(text, &tree)) {
      error = tree.error.empty() ? "неверный JSON" : tree.error;
      return std::nullopt;
    }
  } catch (const Json::exception& e) {
    // Library exceptions that are thrown rather than reported through parse_error get the same
    // translation, so the caller sees one style of message.
    error = syntaxFault(e.what());
    return std::nullopt;
  }
  const Node& doc = tree.root;
  if (doc.shape != Node::Shape::Object) {
    error = "конфигурация должна быть объектом JSON ({...}), а указано: " + describe(doc);
    return std::nullopt;
  }

  // The readers below hold references into this object, so it has to stay in place until the loop
  // over the members is done.
  Config cfg;
  const auto textList = [](TextList& field) -> Reader {
    return [&field](const Node& n, std::string& fault) {
      std::vector<std::string> list;
      if (!readTextArray(n, list, fault)) return false;
      field = std::move(list);
      return true;
    };
  };
  const Reader groups = [&cfg](const Node& n, std::string& fault) {
    if (n.shape != Node::Shape::Object) {
      return fault = mismatch("объект", n), false;
    }
    std::map<std::string, GroupPin> map;
    for (const Member& m : n.members) {  // a group named twice: the later one wins
      // Each occurrence starts from a fresh pin and replaces the earlier one whole, without
      // merging. If group A is given first with pinned_ip and again with only strict_ip, its
      // pinned_ip ends up empty.
      GroupPin pin;
      if (!readGroupPin(m.value, pin, fault)) {
        return fault = "группа «" + m.key + "», " + fault, false;
      }
      map[m.key] = pin;
    }
    cfg.WatchedGroups = std::move(map);
    return true;
  };
  struct Field {
    const char* key;
    Reader read;
    std::function<void()> clear;  // what a null does: lists and maps become absent
  };
  // The one list of top-level keys, used for reading and for the suggestions on unknown keys. A
  // new setting needs an entry here and a matching one in serializeConfig, or it would be lost
  // when the file is written back.
  const Field fields[] = {
      {"auto_discover", readBool(cfg.AutoDiscover), nullptr},
      {"mihomo_socket", readText(cfg.MihomoSocket), nullptr},
      {"mihomo_http_fallback", textList(cfg.MihomoHTTPFallback),
       [&] { cfg.MihomoHTTPFallback.reset(); }},
      {"mixed_port", readInt(cfg.MixedPort), nullptr},
      {"poll_interval_sec", readReal(cfg.PollIntervalSec), nullptr},
      {"ip_probe_interval_sec", readReal(cfg.IPProbeIntervalSec), nullptr},
      {"recovery_stability_sec", readInt(cfg.RecoveryStabilitySec), nullptr},
      {"freeze_processes", readBool(cfg.FreezeProcesses), nullptr},
      {"use_pf", readBool(cfg.UsePF), nullptr},
      {"pf_anchor", readText(cfg.PFAnchor), nullptr},
      {"required_mode", readText(cfg.RequiredMode), nullptr},
      {"watched_groups", groups, [&] { cfg.WatchedGroups.reset(); }},
      {"pinned_external_ip", readText(cfg.PinnedExternalIP), nullptr},
      {"watched_processes", textList(cfg.WatchedProcesses), [&] { cfg.WatchedProcesses.reset(); }},
      {"watched_rules", textList(cfg.WatchedRules), [&] { cfg.WatchedRules.reset(); }},
      {"static_block_cidrs", textList(cfg.StaticBlockCIDRs), [&] { cfg.StaticBlockCIDRs.reset(); }},
      {"ip_probe_urls", textList(cfg.IPProbeURLs), [&] { cfg.IPProbeURLs.reset(); }},
      {"tunnel_guard", readBool(cfg.TunnelGuard), nullptr},
  };
  // Every occurrence of every key, in document order: the last one sets
  // the field, and a wrong type anywhere is an error, as for a key given once.
  for (const Member& m : doc.members) {
    bool known = false;
    for (const auto& f : fields) {
      if (!keyIs(m.key, f.key)) continue;
      known = true;
      if (isNull(m.value)) {
        // Without a `clear` a null changes nothing: "mixed_port": 80 followed by "mixed_port":
        // null leaves 80. For lists and groups the null discards what an earlier occurrence set.
        if (f.clear) f.clear();
      } else if (std::string fault; !f.read(m.value, fault)) {
        error = "ключ «" + m.key + "»: " + fault;
        return std::nullopt;
      }
      break;
    }
    if (!known && warnings) {
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.emplace_back(f.key);
      warnings->push_back(unknownKeyWarning(m.key, names));
    }
  }
  // Runs after the loop, when all types have been accepted, so these warnings follow the top-level
  // ones. Group keys are checked against their own list and the message names the group.
  if (warnings) {
    for (const Member& group : groupMembers(doc)) {
      for (const Member& m : group.value.members) {
        if (std::none_of(std::begin(kGroupPinKeys), std::end(kGroupPinKeys),
                         [&](std::string_view name) { return keyIs(m.key, name); })) {
          warnings->push_back(unknownKeyWarning(m.key, kGroupPinKeys, group.key));
        }
      }
    }
  }
  return cfg;
}

// Lists that are absent stay absent, but absent groups become an empty map, so a later
// serializeConfig writes {} for them instead of null. An interval of 0 or below counts as unset;
// it cannot be used to switch something off.
void applyConfigDefaults(Config& cfg) {
  if (!cfg.WatchedGroups) cfg.WatchedGroups.emplace();
  if (cfg.PFAnchor.empty()) cfg.PFAnchor = kDefaultPFAnchor;
  if (cfg.RequiredMode.empty()) cfg.RequiredMode = "rule";
  if (cfg.PollIntervalSec <= 0) cfg.PollIntervalSec = 0.5;
  if (cfg.IPProbeIntervalSec <= 0) cfg.IPProbeIntervalSec = 5;
  if (cfg.RecoveryStabilitySec < 1) cfg.RecoveryStabilitySec = 12;
}

std::optional<std::string> serializeConfig(const Config& cfg) {
  JsonWriter w(JsonWriter::Layout::Indented);
  // Keeps an absent list apart from an empty one: null for the first, [] for the second.
  // parseConfig reads both back to the same state.
  const auto list = [&w](const char* key, const TextList& l) {
    w.key(key);
    if (!l) return w.null();
    w.beginArray();
    for (const auto& s : *l) w.string(s);
    w.endArray();
  };
  w.beginObject();
  w.key("auto_discover");
  w.boolean(cfg.AutoDiscover);
  w.key("mihomo_socket");
  w.string(cfg.MihomoSocket);
  list("mihomo_http_fallback", cfg.MihomoHTTPFallback);
  w.key("mixed_port");
  w.integer(cfg.MixedPort);
  w.key("poll_interval_sec");
  w.number(cfg.PollIntervalSec);
  w.key("ip_probe_interval_sec");
  w.number(cfg.IPProbeIntervalSec);
  w.key("recovery_stability_sec");
  w.integer(cfg.RecoveryStabilitySec);
  w.key("freeze_processes");
  w.boolean(cfg.FreezeProcesses);
  w.key("use_pf");
  w.boolean(cfg.UsePF);
  w.key("pf_anchor");
  w.string(cfg.PFAnchor);
  w.key("required_mode");
  w.string(cfg.RequiredMode);
  w.key("watched_groups");
  if (!cfg.WatchedGroups) {
    w.null();
  } else {
    w.beginObject();  // std::map iterates in ascending byte order
    // Groups come out sorted by name, whatever their order in the file that was read, and all four
    // pin fields are written even when they hold their initial values.
    for (const auto& [name, pin] : *cfg.WatchedGroups) {
      w.key(name);
      w.beginObject();
      w.key("pinned_ip");
      w.string(pin.PinnedIP);
      w.key("pinned_node");
      w.string(pin.PinnedNode);
      w.key("strict_node");
      w.boolean(pin.StrictNode);
      w.key("strict_ip");
      w.boolean(pin.StrictIP);
      w.endObject();
    }
    w.endObject();
  }
  w.key("pinned_external_ip");
  w.string(cfg.PinnedExternalIP);
  list("watched_processes", cfg.WatchedProcesses);
  list("watched_rules", cfg.WatchedRules);
  list("static_block_cidrs", cfg.StaticBlockCIDRs);
  list("ip_probe_urls", cfg.IPProbeURLs);
  w.key("tunnel_guard");
  w.boolean(cfg.TunnelGuard);
  w.endObject();
  // The result is empty if the writer could not represent a value, so the caller must check it
  // before replacing a file.
  return w.finish();
}

}  // namespace qb

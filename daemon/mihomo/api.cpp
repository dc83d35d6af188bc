#include "daemon/mihomo/api.h"

#include <simdjson.h>
#include <cmath>
#include <cstring>
#include <mutex>

namespace qb {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// The answers are read as the core's own decoder reads them: member names
// matched without regard to ASCII letter case, members read in document
// order so that the last one of a name wins, and a null member is the same
// as a missing one. The on-demand parser checks only what is read, so
// every value is read to its end, the members nobody needs as well: a body
// that is not JSON throughout is refused as a whole.

// The parser and a copy of the body with the padding the parser reads
// past its end, both kept for the next body (the "/proxies" and
// "/connections" answers are large and come every pass).
struct Reader {
  std::mutex mu;
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;

  // The document of `body`, or the error that stopped it.
  error_code iterate(std::string_view body, od::document& doc) {
    // A byte order mark is skipped, as it always was.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (body.size() + simdjson::SIMDJSON_PADDING > capacity) {
      capacity = body.size() + simdjson::SIMDJSON_PADDING;
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), body.data(), body.size());
    std::memset(buffer.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.iterate(buffer.get(), body.size(), capacity).get(doc);
  }
};

Reader& reader() {
  static Reader r;
  return r;
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The raw text of a string token up to its closing quote, when it holds no
// escape; the parser has already checked its UTF-8 and its control bytes.
bool plainString(const char* raw, std::string_view& out) {
  const char* p = raw;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '\\') return false;
  out = std::string_view(raw, static_cast<size_t>(p - raw));
  return true;
}

error_code keyOf(od::field& field, std::string_view& key) {
  if (plainString(field.key().raw(), key)) return SUCCESS;
  return field.unescaped_key().get(key);
}

error_code typeOf(od::value& v, od::json_type& type) {
  return v.type().get(type);
}

// Values nested deeper than this in a member nobody reads refuse the body:
// the check below recurses, and the core nests five levels at most.
constexpr int kMaxSkipDepth = 1000;

error_code skip(od::value v, int depth = 0);

// Calls `f(key, value)` for every member; `f` must read the value to its
// end (or skip() it).
template <class F>
error_code forEachMember(od::object object, F&& f) {
  for (auto member : object) {
    od::field field;
    if (auto e = std::move(member).get(field)) return e;
    std::string_view key;
    if (auto e = keyOf(field, key)) return e;
    if (auto e = f(key, field.value())) return e;
  }
  return SUCCESS;
}

template <class F>
error_code forEachElement(od::array array, F&& f) {
  for (auto element : array) {
    od::value v;
    if (auto e = std::move(element).get(v)) return e;
    if (auto e = f(v)) return e;
  }
  return SUCCESS;
}

// Reads a value to its end, checking that it is well-formed.
error_code skip(od::value v, int depth) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth >= kMaxSkipDepth) return simdjson::DEPTH_ERROR;
      od::object object;
      if (auto e = v.get_object().get(object)) return e;
      return forEachMember(object,
                           [depth](std::string_view, od::value m) { return skip(m, depth + 1); });
    }
    case od::json_type::array: {
      if (depth >= kMaxSkipDepth) return simdjson::DEPTH_ERROR;
      od::array array;
      if (auto e = v.get_array().get(array)) return e;
      return forEachElement(array, [depth](od::value m) { return skip(m, depth + 1); });
    }
    case od::json_type::string: {
      od::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return e;
      std::string_view text;
      if (plainString(raw.raw(), text)) return SUCCESS;
      return v.get_string().get(text);  // checks the escapes
    }
    case od::json_type::number: {
      double n;
      return v.get_double().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return e;
      return null ? SUCCESS : simdjson::INCORRECT_TYPE;
    }
    default:
      // simdjson 4 adds json_type::unknown (3.x has no such member, so it
      // cannot be named here): a value of no known type is malformed.
      break;
  }
  return simdjson::INCORRECT_TYPE;
}

// What the last non-null member of a name held.
enum class Got { Missing, Value, WrongType };

struct Text {
  Got got = Got::Missing;
  std::string value;
};

error_code read(od::value v, Text& out) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  if (type == od::json_type::null) return skip(v);
  if (type != od::json_type::string) {
    out = {Got::WrongType, {}};
    return skip(v);
  }
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.got = Got::Value;
  out.value.assign(s);
  return SUCCESS;
}

struct Flag {
  Got got = Got::Missing;
  bool value = false;
};

error_code read(od::value v, Flag& out) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  if (type == od::json_type::null) return skip(v);
  if (type != od::json_type::boolean) {
    out = {Got::WrongType, false};
    return skip(v);
  }
  out.got = Got::Value;
  return v.get_bool().get(out.value);
}

struct Number {
  Got got = Got::Missing;
  double value = 0;
};

error_code read(od::value v, Number& out) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  if (type == od::json_type::null) return skip(v);
  if (type != od::json_type::number) {
    out = {Got::WrongType, 0};
    return skip(v);
  }
  out.got = Got::Value;
  return v.get_double().get(out.value);
}

// An array of texts: a null element reads as "", an element of another
// type as "" that makes the whole member count as of the wrong type.
struct Texts {
  Got got = Got::Missing;
  std::vector<std::string> value;
};

error_code read(od::value v, Texts& out) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  if (type == od::json_type::null) return skip(v);
  if (type != od::json_type::array) {
    out = {Got::WrongType, {}};
    return skip(v);
  }
  od::array array;
  if (auto e = v.get_array().get(array)) return e;
  Texts texts{Got::Value, {}};
  auto e = forEachElement(array, [&texts](od::value element) {
    Text t;
    if (auto e = read(element, t)) return e;
    if (t.got == Got::WrongType) texts.got = Got::WrongType;
    texts.value.push_back(std::move(t.value));
    return SUCCESS;
  });
  out = std::move(texts);
  return e;
}

// A member that must be an object, decoded by `decode(object, out)` into
// a fresh T each time it appears.
template <class T, class Decode>
error_code readObject(od::value v, Got& got, T& out, Decode&& decode) {
  od::json_type type;
  if (auto e = typeOf(v, type)) return e;
  if (type == od::json_type::null) return skip(v);
  if (type != od::json_type::object) {
    got = Got::WrongType;
    out = T{};
    return skip(v);
  }
  od::object object;
  if (auto e = v.get_object().get(object)) return e;
  T fresh{};
  if (auto e = decode(object, fresh)) return e;
  got = Got::Value;
  out = std::move(fresh);
  return SUCCESS;
}

// Runs `decode(document)` on the body under the reader's lock. False when
// the body is not one well-formed JSON value.
template <class Decode>
bool readBody(std::string_view body, Decode&& decode) {
  Reader& r = reader();
  std::lock_guard lock(r.mu);
  od::document doc;
  if (r.iterate(body, doc)) return false;
  if (decode(doc)) return false;
  // Nothing may follow the value.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// The type of the document's root; false when the body is not JSON.
error_code rootType(od::document& doc, od::json_type& type) {
  return doc.type().get(type);
}

// A root that is null: checked to the end.
error_code rootNull(od::document& doc) {
  bool null = false;
  if (auto e = doc.is_null().get(null)) return e;
  return null ? SUCCESS : simdjson::INCORRECT_TYPE;
}

error_code rootObject(od::document& doc, od::object& object) {
  return doc.get_object().get(object);
}

// A root that may be null (read as "nothing there": `object` stays false)
// or an object, whose members go to `member`; any other root is refused.
template <class Member>
error_code readNullOrObjectRoot(od::document& doc, bool& object, Member&& member) {
  od::json_type type;
  if (auto e = rootType(doc, type)) return e;
  if (type == od::json_type::null) return rootNull(doc);
  if (type != od::json_type::object) return simdjson::INCORRECT_TYPE;
  object = true;
  od::object root;
  if (auto e = rootObject(doc, root)) return e;
  return forEachMember(root, std::forward<Member>(member));
}

struct TunMembers {
  Flag enable;
  Text device;
};

error_code decodeTun(od::object tun, TunMembers& out) {
  return forEachMember(tun, [&out](std::string_view key, od::value v) {
    if (sameKey(key, "enable")) return read(v, out.enable);
    if (sameKey(key, "device")) return read(v, out.device);
    return skip(v);
  });
}

error_code decodeEntry(od::object entry, ProxyEntry& out) {
  Text type, now;
  Texts all;
  Flag alive;
  auto e = forEachMember(entry, [&](std::string_view key, od::value v) {
    if (sameKey(key, "type")) return read(v, type);
    if (sameKey(key, "now")) return read(v, now);
    if (sameKey(key, "all")) return read(v, all);
    if (sameKey(key, "alive")) return read(v, alive);
    return skip(v);
  });
  // A member of the wrong type is skipped; the rest is used. Members of
  // "all" of the wrong type read as "".
  out.type = std::move(type.value);
  out.now = std::move(now.value);
  out.all = std::move(all.value);
  out.alive = alive.value;
  return e;
}

using ProxyMap = std::map<std::string, ProxyEntry>;

error_code decodeProxyMap(od::object proxies, ProxyMap& out) {
  return forEachMember(proxies, [&out](std::string_view name, od::value v) {
    ProxyEntry entry;
    od::json_type type;
    if (auto e = typeOf(v, type)) return e;
    if (type == od::json_type::object) {
      od::object object;
      if (auto e = v.get_object().get(object)) return e;
      if (auto e = decodeEntry(object, entry)) return e;
    } else if (auto e = skip(v)) {
      return e;
    }
    // The core lists the names in order: the hint makes each insertion
    // constant time. A name given twice keeps its last entry.
    out.insert_or_assign(out.end(), std::string(name), std::move(entry));
    return SUCCESS;
  });
}

struct Metadata {
  Text process, processPath, host, destinationIP;
};

error_code decodeMetadata(od::object meta, Metadata& out) {
  return forEachMember(meta, [&out](std::string_view key, od::value v) {
    if (sameKey(key, "process")) return read(v, out.process);
    if (sameKey(key, "processPath")) return read(v, out.processPath);
    if (sameKey(key, "host")) return read(v, out.host);
    if (sameKey(key, "destinationIP")) return read(v, out.destinationIP);
    return skip(v);
  });
}

error_code decodeConnection(od::object object, ControllerConnection& out) {
  Text id, rule, rulePayload;
  Texts chains;
  Got gotMeta = Got::Missing;
  Metadata meta;
  auto e = forEachMember(object, [&](std::string_view key, od::value v) {
    if (sameKey(key, "id")) return read(v, id);
    if (sameKey(key, "rule")) return read(v, rule);
    if (sameKey(key, "rulePayload")) return read(v, rulePayload);
    if (sameKey(key, "chains")) return read(v, chains);
    if (sameKey(key, "metadata")) return readObject(v, gotMeta, meta, decodeMetadata);
    return skip(v);
  });
  out.id = std::move(id.value);
  out.rule = std::move(rule.value);
  out.rulePayload = std::move(rulePayload.value);
  out.chains = std::move(chains.value);
  out.routeKnown = rule.got != Got::WrongType && chains.got != Got::WrongType;
  if (gotMeta == Got::Value) {
    out.process = std::move(meta.process.value);
    out.processPath = std::move(meta.processPath.value);
    out.host = std::move(meta.host.value);
    out.destinationIP = std::move(meta.destinationIP.value);
  }
  return e;
}

using ConnectionList = std::vector<ControllerConnection>;

error_code decodeConnectionList(od::array list, ConnectionList& out) {
  return forEachElement(list, [&out](od::value v) {
    od::json_type type;
    if (auto e = typeOf(v, type)) return e;
    // One malformed entry must not hide the others from the leak check and
    // the closing of AI connections.
    if (type != od::json_type::object) return skip(v);
    od::object object;
    if (auto e = v.get_object().get(object)) return e;
    ControllerConnection conn;
    if (auto e = decodeConnection(object, conn)) return e;
    out.push_back(std::move(conn));
    return SUCCESS;
  });
}

}  // namespace

std::optional<ControllerConfigs> decodeConfigs(std::string_view body) {
  ControllerConfigs c;
  bool object = false;
  Text mode;
  Got gotTun = Got::Missing;
  TunMembers tun;
  const bool ok = readBody(body, [&](od::document& doc) {
    return readNullOrObjectRoot(doc, object, [&](std::string_view key, od::value v) {
      if (sameKey(key, "mode")) return read(v, mode);
      if (sameKey(key, "tun")) return readObject(v, gotTun, tun, decodeTun);
      return skip(v);
    });
  });
  if (!ok) return std::nullopt;
  if (!object) return c;
  if (mode.got == Got::WrongType || gotTun == Got::WrongType) return std::nullopt;
  if (tun.enable.got == Got::WrongType || tun.device.got == Got::WrongType) return std::nullopt;
  c.mode = std::move(mode.value);
  c.tunEnable = tun.enable.value;
  c.tunDevice = std::move(tun.device.value);
  return c;
}

std::optional<int64_t> decodeMixedPort(std::string_view body) {
  Number mixedPort, port;
  const bool ok = readBody(body, [&](od::document& doc) {
    od::object root;
    if (auto e = rootObject(doc, root)) return e;
    return forEachMember(root, [&](std::string_view key, od::value v) {
      if (sameKey(key, "mixed-port")) return read(v, mixedPort);
      if (sameKey(key, "port")) return read(v, port);
      return skip(v);
    });
  });
  if (!ok) return std::nullopt;
  for (const Number* n : {&mixedPort, &port}) {
    if (n->got != Got::Value) continue;
    if (n->value > 0 && n->value < 9.2e18) return static_cast<int64_t>(std::trunc(n->value));
  }
  return std::nullopt;
}

std::optional<std::map<std::string, ProxyEntry>> decodeProxyList(std::string_view body) {
  Got got = Got::Missing;
  ProxyMap out;
  const bool ok = readBody(body, [&](od::document& doc) {
    od::object root;
    if (auto e = rootObject(doc, root)) return e;
    return forEachMember(root, [&](std::string_view key, od::value v) {
      if (sameKey(key, "proxies")) return readObject(v, got, out, decodeProxyMap);
      return skip(v);
    });
  });
  if (!ok || got != Got::Value) return std::nullopt;
  return out;
}

std::map<std::string, ProxyEntry> decodeProxies(std::string_view body) {
  auto list = decodeProxyList(body);
  return list ? std::move(*list) : std::map<std::string, ProxyEntry>{};
}

std::vector<ControllerRule> decodeRules(std::string_view body) {
  Got got = Got::Missing;
  std::vector<ControllerRule> out;
  const auto decodeList = [&out](od::array rules) {
    return forEachElement(rules, [&out](od::value v) {
      ControllerRule rule;
      od::json_type type;
      if (auto e = typeOf(v, type)) return e;
      if (type == od::json_type::object) {
        od::object object;
        if (auto e = v.get_object().get(object)) return e;
        Text payload, proxy;
        if (auto e = forEachMember(object, [&](std::string_view key, od::value m) {
              if (sameKey(key, "payload")) return read(m, payload);
              if (sameKey(key, "proxy")) return read(m, proxy);
              return skip(m);
            })) {
          return e;
        }
        rule.payload = std::move(payload.value);
        rule.proxy = std::move(proxy.value);
      } else if (auto e = skip(v)) {
        return e;
      }
      out.push_back(std::move(rule));
      return SUCCESS;
    });
  };
  const bool ok = readBody(body, [&](od::document& doc) {
    od::object root;
    if (auto e = rootObject(doc, root)) return e;
    return forEachMember(root, [&](std::string_view key, od::value v) {
      if (!sameKey(key, "rules")) return skip(v);
      od::json_type type;
      if (auto e = typeOf(v, type)) return e;
      if (type == od::json_type::null) return skip(v);
      if (type != od::json_type::array) {
        got = Got::WrongType;
        out.clear();
        return skip(v);
      }
      od::array rules;
      if (auto e = v.get_array().get(rules)) return e;
      got = Got::Value;
      out.clear();
      return decodeList(rules);
    });
  });
  if (!ok || got != Got::Value) return {};
  return out;
}

std::optional<std::vector<ControllerConnection>> decodeConnections(std::string_view body) {
  bool object = false;
  Got got = Got::Missing;
  ConnectionList out;
  const bool ok = readBody(body, [&](od::document& doc) {
    return readNullOrObjectRoot(doc, object, [&](std::string_view key, od::value v) {
      if (!sameKey(key, "connections")) return skip(v);
      od::json_type t;
      if (auto e = typeOf(v, t)) return e;
      if (t == od::json_type::null) return skip(v);
      out.clear();
      if (t != od::json_type::array) {
        got = Got::WrongType;
        return skip(v);
      }
      od::array list;
      if (auto e = v.get_array().get(list)) return e;
      got = Got::Value;
      return decodeConnectionList(list, out);
    });
  });
  if (!ok) return std::nullopt;
  if (!object || got == Got::Missing) return ConnectionList{};
  if (got == Got::WrongType) return std::nullopt;
  return out;
}

}  // namespace qb

/*
 * Writes and reads the single-line JSON messages of the control socket. The encoders drive a
 * compact JsonWriter and end in line(), which adds the line feed; the parsers use nlohmann::json
 * with exceptions off and check a member's type before converting it. JsonWriter does not sort, so
 * the fixed replies keep ascending byte order only because their keys are written in that order by
 * hand. Each call builds its own writer or document, and no state is shared.
 */
#include "common/control_protocol.h"

#include "common/json_writer.h"

namespace qb::control {
namespace {

// Calls itself for each member and element, so the stack depth follows the nesting of the value.
// Writes exactly one value, which lets replyStatus use it right after a key.
void writeValue(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (const auto& [key, member] : v.items()) {  // std::map: ascending byte order
        w.key(key);
        writeValue(w, member);
      }
      w.endObject();
      break;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeValue(w, e);
      w.endArray();
      break;
    case nlohmann::json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.integer(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      // Values above the int64_t maximum, such as 18446744073709551615, would not survive
      // integer(), so the digits are passed through as text.
      w.raw(std::to_string(v.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      // A NaN or an infinity marks the whole writer as failed, and finish() then returns nothing.
      w.number(v.get<double>());
      break;
    // Null lands here, as do the library's binary and discarded kinds, which have no JSON form.
    default:
      w.null();
      break;
  }
}

// When finish() returns nothing, because of a non-finite number for instance, the whole message is
// replaced by the fixed error object, so the peer still gets one complete line.
std::string line(JsonWriter& w) {
  std::string out = w.finish().value_or("{\"error\":\"unknown action\",\"ok\":false}");
  out += '\n';
  return out;
}

}  // namespace

std::string encodeRequest(std::string_view action, std::optional<std::string_view> reason) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("action");
  w.string(action);
  // A reason that is given but empty is still written, as "reason":"". parseRequest reads that the
  // same as no reason.
  if (reason) {
    w.key("reason");
    w.string(*reason);
  }
  w.endObject();
  return line(w);
}

Request parseRequest(std::string_view text) {
  Request r;
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  // The type test must come before the assignment: the implicit conversion throws when the value
  // is not a string. Each member is judged alone, so a bad reason does not discard a good action.
  if (const auto a = doc.find("action"); a != doc.end() && a->is_string()) r.action = *a;
  if (const auto m = doc.find("reason"); m != doc.end() && m->is_string()) r.reason = *m;
  if (const auto c = doc.find("challenge"); c != doc.end() && c->is_string()) r.challenge = *c;
  return r;
}

// parseReply would read this line as a plain success, since it carries "ok":true and Reply has no
// place for the challenge. A client has to ask challengeOf to tell the two apart.
std::string challengeLine(std::string_view nonce) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("challenge");
  w.string(nonce);
  w.key("ok");
  w.boolean(true);
  w.endObject();
  return line(w);
}

// On the receiving side parseRequest puts the nonce in Request::challenge and leaves the action
// empty.
std::string answerLine(std::string_view nonce) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("challenge");
  w.string(nonce);
  w.endObject();
  return line(w);
}

// Unlike parseRequest, this tells a missing challenge (nothing) from an empty one (""). It does
// not look at "ok".
std::optional<std::string> challengeOf(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto c = doc.find("challenge");
  if (c == doc.end() || !c->is_string()) return std::nullopt;
  return c->get<std::string>();
}

std::string replyOk() {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.endObject();
  return line(w);
}

std::string replyState(std::string_view state) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("state");
  w.string(state);
  w.endObject();
  return line(w);
}

std::string replyVersion(std::string_view version) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("version");
  w.string(version);
  w.endObject();
  return line(w);
}

namespace {

std::string replyError(std::string_view error) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("error");
  w.string(error);
  w.key("ok");
  w.boolean(false);
  w.endObject();
  return line(w);
}

}  // namespace

std::string replyUnknownAction() {
  return replyError("unknown action");
}

std::string replyNotAllowed() {
  return replyError(kErrorNotAllowed);
}

std::string replyStatus(const std::optional<nlohmann::json>& status) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("status");
  // Both null and a missing member come back from parseReply as no status, so an absent document
  // survives the round trip.
  if (status) {
    writeValue(w, *status);
  } else {
    w.null();
  }
  w.endObject();
  return line(w);
}

// Adds no line feed, and falls back to "null" where line() would give an error object.
std::string compactJson(const nlohmann::json& value) {
  JsonWriter w(JsonWriter::Layout::Compact);
  writeValue(w, value);
  return w.finish().value_or("null");
}

std::string replyGuard(const Guard& guard) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("guard");
  w.beginObject();
  w.key("addresses");
  w.integer(guard.addresses);
  w.key("interface");
  w.string(guard.iface);
  w.key("state");
  w.string(guard.state);
  w.endObject();
  w.key("ok");
  w.boolean(true);
  w.endObject();
  return line(w);
}

std::optional<Reply> parseReply(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto ok = doc.find("ok");
  if (ok == doc.end() || !ok->is_boolean()) return std::nullopt;
  Reply r;
  // The boolean test above keeps this implicit conversion from throwing.
  r.ok = *ok;
  // Leaves the field at its default "" when the member is missing or not a string, so one bad
  // member does not reject the reply.
  const auto text_of = [&](const char* key, std::string& out) {
    if (const auto it = doc.find(key); it != doc.end() && it->is_string()) out = *it;
  };
  text_of("state", r.state);
  text_of("version", r.version);
  text_of("error", r.error);
  // Any non-null type is kept here; renderSummary does its own check for an object.
  if (const auto s = doc.find("status"); s != doc.end() && !s->is_null()) r.status = *s;
  if (const auto g = doc.find("guard"); g != doc.end() && g->is_object()) {
    // An empty "guard" object still yields a Guard, with empty texts and 0 addresses; only a
    // missing or non-object member leaves r.guard unset.
    Guard guard;
    if (const auto v = g->find("state"); v != g->end() && v->is_string()) guard.state = *v;
    if (const auto v = g->find("interface"); v != g->end() && v->is_string()) guard.iface = *v;
    if (const auto v = g->find("addresses"); v != g->end() && v->is_number_integer())
      guard.addresses = *v;
    r.guard = std::move(guard);
  }
  return r;
}

}  // namespace qb::control

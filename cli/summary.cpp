/*
 * Turns a parsed status document and a guard report into plain text for the terminal. Strings of
 * the document pass through shown(), mostly by way of text(), and only then does paint() wrap
 * colour codes around them. renderSummary appends one labelled line or block after another to a
 * single string. A member that is missing or of the wrong type drops its own line or shows a
 * placeholder, and the rest is still rendered. Nothing is kept between calls.
 */
#include "cli/summary.h"

#include "cli/history.h"
#include "common/utf8.h"

namespace qb::cli {
namespace {

// Every text of the document reaches the terminal through here: a reason,
// a node name or an event may carry control characters from anyone who can
// reach the service, and they must neither break lines nor drive the
// terminal.
std::string shown(const std::string& s) {
  return escapeControlChars(s);
}

// Missing, wrongly typed and empty members all come back as "", so callers need only test for
// empty. The result is already escaped.
std::string text(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? shown(it->get<std::string>()) : std::string();
}

// Expects text that is already escaped: the codes added here contain ESC themselves, so escaping
// after painting would spoil them. The closing reset keeps the colour from running into the text
// that follows.
std::string paint(const SummaryStyle& s, const char* code, const std::string& t) {
  return s.colour ? std::string("\033[") + code + "m" + t + "\033[0m" : t;
}

std::string orDash(const std::string& s) {
  return s.empty() ? "—" : s;
}

}  // namespace

std::string renderSummary(const nlohmann::json& doc, const SummaryStyle& style) {
  if (!doc.is_object()) return "The status document is empty.\n";
  std::string out;
  const std::string state = text(doc, "state");
  // Green is for PROTECTED alone. An empty state is merely bold, and any other value is red,
  // including one without a label of its own below.
  const char* colour = state == "PROTECTED" ? "1;32" : (state.empty() ? "1" : "1;31");
  std::string label = state == "PROTECTED"     ? "protected"
                      : state == "LOCKED"      ? "cut off (automatic)"
                      : state == "MANUAL_LOCK" ? "cut off (manual)"
                                               : "unknown";
  out += "State:        " + paint(style, colour, state.empty() ? "?" : state) + "  " + label + "\n";
  out += "Mode:         " + orDash(text(doc, "backend_mode")) + "\n";
  if (const auto at = doc.find("locked_at"); at != doc.end() && at->is_number()) {
    const double since = at->get<double>();
    std::string line = formatLocalTime(since);
    // A zero clock leaves the age out. With now at 1000 and locked_at at 940, formatDuration gets
    // 60.
    if (style.now > 0) line += " (" + formatDuration(style.now - since) + " ago)";
    out += "Locked since: " + line + "\n";
  }
  if (const std::string reason = text(doc, "reason"); !reason.empty()) {
    out += "Reason:\n  " + reason + "\n";
  }
  // Only a whole number above zero makes a line; 0, a negative or a fractional value drops it.
  if (const auto r = doc.find("recovery_remaining_sec");
      r != doc.end() && r->is_number_integer() && r->get<int64_t>() > 0) {
    out += "Release in:   " + paint(style, "1;33", std::to_string(r->get<int64_t>()) + " s") + "\n";
  }
  out += "External IP:  " + orDash(text(doc, "last_probe_ip")) + "\n";
  if (const std::string ai = text(doc, "ai_ip"); !ai.empty()) {
    const auto res = doc.find("ai_residential");
    // Only a boolean true counts; a missing or mistyped member reads as not residential.
    const bool residential = res != doc.end() && res->is_boolean() && res->get<bool>();
    std::string line = ai;
    if (const std::string isp = text(doc, "ai_isp"); !isp.empty()) line += " (" + isp + ")";
    line += residential ? ", residential" : ", not residential";
    out += "AI exit:      " + line + "\n";
  }
  if (const std::string warning = text(doc, "ai_warning"); !warning.empty()) {
    out += "Warning:\n  " + paint(style, "1;33", warning) + "\n";
  }
  if (const auto groups = doc.find("groups");
      groups != doc.end() && groups->is_object() && !groups->empty()) {
    out += "Groups:\n";
    // The default json object is sorted by key, so groups come out in byte order of their names,
    // whatever order they were sent in.
    for (const auto& [name, g] : groups->items()) {
      if (!g.is_object()) continue;
      const auto alive = g.find("alive");
      const bool up = alive != g.end() && alive->is_boolean() && alive->get<bool>();
      std::string line = "  " + shown(name) + ": " + orDash(text(g, "now"));
      if (const std::string ip = text(g, "ip"); !ip.empty()) line += " [" + ip + "]";
      // A pin equal to the current address is left out as a repetition; a pin without any current
      // address is still shown.
      if (const std::string pin = text(g, "pinned_ip"); !pin.empty() && pin != text(g, "ip")) {
        line += " pinned " + pin;
      }
      line += up ? " " + paint(style, "32", "alive") : " " + paint(style, "31", "dead");
      out += line + "\n";
    }
  }
  if (const auto pids = doc.find("frozen_pids");
      pids != doc.end() && pids->is_array() && !pids->empty()) {
    std::string list;
    // dump() writes an element of whatever type as JSON, so 12 and 34 give "12, 34".
    for (const auto& p : *pids) list += (list.empty() ? "" : ", ") + p.dump();
    out += "Stopped:      " + list + "\n";
  }
  if (const auto events = doc.find("events");
      events != doc.end() && events->is_array() && !events->empty()) {
    out += "Events (newest first):\n";
    size_t n = 0;
    for (const auto& e : *events) {
      // Counts entries, not printed lines: one that is not a string still uses up a place. Nothing
      // is sorted here, so the document itself must put the newest first.
      if (n++ == style.events) break;
      if (e.is_string()) out += "  " + shown(e.get<std::string>()) + "\n";
    }
  }
  return out;
}

std::string renderGuard(const control::Guard& g) {
  const std::string iface = shown(g.iface);
  std::string text = "Tunnel guard: ";
  if (g.state == "in_force") {
    text += "in force: AI addresses leave through " + iface + " only (" +
            std::to_string(g.addresses) + (g.addresses == 1 ? " address)" : " addresses)");
  } else if (g.state == "cut_off") {
    text += "the cut-off's block stands in its place";
  } else if (g.state == "failing") {
    text += "NOT in force: the firewall refused it (tried again every pass)";
  } else if (g.state == "off") {
    text += "off (\"tunnel_guard\": false)";
  } else if (g.state == "no_tunnel") {
    text += "waiting for a tunnel interface";
  } else if (g.state == "no_addresses") {
    text += "no AI addresses to guard yet";
  } else {
    // A state not listed above is printed as it came, but escaped; an empty one leaves nothing
    // after the colon.
    text += shown(g.state);
  }
  return text + "\n";
}

}  // namespace qb::cli

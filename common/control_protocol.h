// The control socket's protocol, shared by the service, the command-line
// tool and the menu-bar application: one JSON request line per connection,
// one compact JSON reply line back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qb::control {

inline constexpr char kSocketPath[] = "/var/run/ai-quellbrand/control.sock";
inline constexpr char kDefaultLockReason[] = "Ручной рубильник";
// A request line longer than this is not a command of ours.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
// The "error" of a command that this client may not give.
inline constexpr char kErrorNotAllowed[] = "not allowed";

// ---- requests

// {"action":"lock","reason":"..."} and a line feed; `reason` only when given.
std::string encodeRequest(std::string_view action,
                          std::optional<std::string_view> reason = std::nullopt);

struct Request {
  std::string action;     // "" when missing or not a string
  std::string reason;     // "" when missing, not a string or empty
  std::string challenge;  // an answer's echo; "" when missing or not a string
};
// A request that is not a JSON object reads as one without members.
Request parseRequest(std::string_view line);

// ---- the application's proof (macOS; the simulated Mac)
//
// A socket names its last user, not the process that wrote a request: a
// program could write "unlock" and then exec the signed application. So a
// privileged command from the application is answered first with
// {"challenge":"N","ok":true}; the client writes {"challenge":"N"} on the
// same connection, and the command runs only when the same process, still
// the application, is found behind that answer.

// Bytes of the challenge's random part (twice as many hex digits).
inline constexpr size_t kChallengeBytes = 16;
std::string challengeLine(std::string_view nonce);
// {"challenge":"N"} and a line feed.
std::string answerLine(std::string_view nonce);
// The challenge a reply line carries; nothing for any other reply.
std::optional<std::string> challengeOf(std::string_view line);

// ---- replies (members in ascending byte order, a line feed at the end)

std::string replyOk();
std::string replyState(std::string_view state);
std::string replyVersion(std::string_view version);
std::string replyUnknownAction();
// {"error":"not allowed","ok":false}
std::string replyNotAllowed();
// `status`: the status document, or nothing for "status": null.
std::string replyStatus(const std::optional<nlohmann::json>& status);

// The tunnel guard as the "guard" command reports it.
struct Guard {
  // "in_force": the kernel lets the AI addresses out through `iface` only;
  // "cut_off": a cut-off's block stands in its place; "failing": it could
  // not be loaded (tried again every pass); "off": "tunnel_guard" is false;
  // "no_tunnel": no tunnel found yet; "no_addresses": nothing to guard.
  std::string state;
  std::string iface;      // the tunnel; "" when none is known
  int64_t addresses = 0;  // addresses and prefixes guarded
};
// {"guard":{"addresses":N,"interface":"...","state":"..."},"ok":true}
std::string replyGuard(const Guard& guard);

// Any JSON value, compact, object members in ascending byte order, with
// the service's escaping and number forms.
std::string compactJson(const nlohmann::json& value);

struct Reply {
  bool ok = false;
  std::string state;
  std::string version;
  std::string error;
  std::optional<nlohmann::json> status;  // null or absent: nothing
  std::optional<Guard> guard;            // a "guard" reply's
};
// Nothing when the text is not a JSON object with a boolean "ok".
std::optional<Reply> parseReply(std::string_view line);

}  // namespace qb::control

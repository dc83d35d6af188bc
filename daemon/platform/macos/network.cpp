/*
 * Answers the network queries on macOS by running the route and ifconfig tools and parsing their
 * text, and watches for changes through a routing socket. The parsers are pure and can be fed any
 * text; the MacNetwork methods run a tool, check that it succeeded and pass its output on. A
 * failed command gives the same empty result as output in which nothing was found, except in
 * interfaceState, where only failure gives nullopt.
 */
#include "daemon/platform/macos/network.h"

#include "common/text.h"
#include "daemon/platform/ipv4.h"
#include "daemon/sys/routing_message.h"

namespace qb {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Calls `f` for each line of `text` split at "\n" (a final piece included).
template <typename F>
bool forEachLine(std::string_view text, F&& f) {
  // `f` returns whether to go on; the result is false when it stopped the walk. Empty text still
  // gives one call with an empty line, as does the end of a text that closes with a newline.
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (!f(text.substr(start,
                       end == std::string_view::npos ? std::string_view::npos : end - start)))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

class RoutingSocketChanges : public platform::NetworkChanges {
 public:
  explicit RoutingSocketChanges(std::unique_ptr<sys::RoutingSocket> socket)
      : socket_(std::move(socket)) {}

  // Nothing means that no message was received, false that one came which does not matter to
  // supervision. Callers have to tell the two apart.
  std::optional<bool> next(std::chrono::nanoseconds limit) override {
    const auto message = socket_->receive(limit);
    if (!message) return std::nullopt;
    return rtmsg::wakesSupervision(*message);
  }

 private:
  std::unique_ptr<sys::RoutingSocket> socket_;
};

}  // namespace

std::string parseDefaultRouteInterface(std::string_view routeOutput) {
  std::string found;
  forEachLine(routeOutput, [&](std::string_view line) {
    line = trimSpace(line);
    if (!startsWith(line, "interface:")) return true;
    // 10 is the length of "interface:"; "  interface: en0" gives "en0".
    found = std::string(trimSpace(line.substr(10)));
    return false;  // the first such line decides
  });
  return found;
}

bool parseInterfaceUp(std::string_view out) {
  return parseInterfaceState(out).usable();
}

platform::InterfaceState parseInterfaceState(std::string_view out) {
  platform::InterfaceState s;
  s.up = contains(out, "UP");
  s.running = contains(out, "RUNNING");
  // The flags of the header line: "utun4: flags=8051<UP,POINTOPOINT,...>".
  const std::string_view header = out.substr(0, out.find('\n'));
  // Only the part between the angle brackets counts for `tunnel`. A header without "<" gives no
  // flags, so it is no tunnel.
  const size_t open = header.find('<');
  const std::string_view flags =
      open == header.npos ? std::string_view() : header.substr(open, header.find('>', open) - open);
  s.tunnel = contains(flags, "POINTOPOINT") && !contains(flags, "LOOPBACK");
  // The blank matters: "inet6 " lines do not match, so an interface with only IPv6 addresses has
  // no IPv4.
  const size_t inet = out.find("inet ");
  s.hasIPv4 = inet != out.npos;
  if (s.hasIPv4) s.firstIPv4 = firstIPv4(out.substr(inet));
  return s;
}

std::string parseActiveVPNInterface(std::string_view out) {
  std::string candidate;
  bool haveCandidate = false, running = false, addressed = false;
  std::string result;
  forEachLine(out, [&](std::string_view line) {
    // A line that does not start with a tab and has a colon opens a new interface block. The block
    // before it is complete at that point and is judged first, so the first fitting interface in
    // the output wins.
    const bool header = !line.empty() && line.front() != '\t' && contains(line, ":");
    if (header) {
      if (haveCandidate && running && addressed) {
        result = candidate;
        return false;
      }
      const std::string_view name = trimSpace(line.substr(0, line.find(':')));
      haveCandidate = startsWith(name, "utun") || startsWith(name, "tun") ||
                      startsWith(name, "wg") || startsWith(name, "ppp");
      // Cleared for other names, so that the addresses under en0, for example, are not credited to
      // a tunnel listed before it.
      candidate = haveCandidate ? std::string(name) : std::string();
      running = haveCandidate && contains(line, "UP") && contains(line, "RUNNING");
      addressed = false;
      return true;
    }
    if (haveCandidate && contains(line, "inet ")) {
      // On a point-to-point line the first address is the local one.
      const std::string ip = firstIPv4(line);
      // A link-local address does not make a tunnel count as active; a later line of the same
      // block with another address still can.
      if (!ip.empty() && !startsWith(ip, "169.254.")) addressed = true;
    }
    return true;
  });
  if (!result.empty()) return result;
  return (haveCandidate && running && addressed) ? candidate : std::string();
}

namespace platform {

std::string MacNetwork::defaultRouteInterface() {
  const sys::CommandResult r = sys_.runner().run(kRouteTool, {"-n", "get", "default"});
  if (!r.succeeded()) return {};
  return parseDefaultRouteInterface(r.out);
}

std::optional<InterfaceState> MacNetwork::interfaceState(const std::string& name) {
  // defaultRouteInterface returns "" when it finds no route; such a name is answered without
  // running the tool.
  if (name.empty()) return std::nullopt;
  const sys::CommandResult r = sys_.runner().run(kIfconfigTool, {name});
  if (!r.succeeded()) return std::nullopt;
  return parseInterfaceState(r.out);
}

std::string MacNetwork::activeVPNInterface() {
  // Without arguments ifconfig lists the interfaces, which parseActiveVPNInterface needs in one
  // text.
  const sys::CommandResult r = sys_.runner().run(kIfconfigTool, {});
  if (!r.succeeded()) return {};
  return parseActiveVPNInterface(r.out);
}

std::unique_ptr<NetworkChanges> MacNetwork::watchChanges(std::string& error) {
  std::unique_ptr<sys::RoutingSocket> socket = sys_.routeEvents().open(error);
  if (!socket) return nullptr;
  // The watcher takes over the socket, which lives as long as the returned object.
  return std::make_unique<RoutingSocketChanges>(std::move(socket));
}

}  // namespace platform
}  // namespace qb

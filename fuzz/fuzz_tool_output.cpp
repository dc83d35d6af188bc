// Outputs of the macOS tools, bodies of the echo and trace services, and
// datagrams of the routing socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/platform/ipv4.h"
#include "daemon/platform/macos/network.h"
#include "daemon/platform/macos/pf.h"
#include "daemon/platform/macos/processes.h"
#include "daemon/probes/ai_route.h"
#include "daemon/sys/routing_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qb::parseDefaultRouteInterface(text);
  qb::parseInterfaceUp(text);
  qb::parseActiveVPNInterface(text);
  for (int pid : qb::parseTargetPIDs(text, {"claude", "codex"}, 4242)) {
    if (pid <= 1 || pid == 4242) __builtin_trap();  // never process 0, 1 or the service
  }
  qb::parsePFToken(text);
  const std::string ip = qb::firstIPv4(text);
  if (!ip.empty() && text.find(ip) == std::string_view::npos) __builtin_trap();
  qb::parseTraceIP(text);
  // A datagram wakes the loop only when it is one whole message of its type.
  if (qb::rtmsg::wakesSupervision(text) &&
      (size < 4 || size != static_cast<size_t>(data[0] | (data[1] << 8)) || data[2] != 5 ||
       !qb::rtmsg::typeWakes(data[3]) || size < qb::rtmsg::headerSize(data[3]))) {
    __builtin_trap();
  }
  // Whatever the text, the ruleset only ever holds the fixed rules and a
  // table of addresses: one line per rule, nothing a text could add. An
  // IPv6 entry brings the inet6 rule with it.
  const std::string rules = qb::buildPFRuleset({std::string(text)}, {std::string(text)});
  size_t lines = 0;
  for (char c : rules) lines += c == '\n';
  const bool hasTable = rules.starts_with("table ");
  const bool hasIPv6Rule = rules.find(" inet6 ") != std::string::npos;
  if (lines != 1 + (hasTable ? 2 : 0) + (hasIPv6Rule ? 1 : 0)) __builtin_trap();
  if (hasIPv6Rule && (!hasTable || text.find(':') == std::string_view::npos)) __builtin_trap();
  return 0;
}

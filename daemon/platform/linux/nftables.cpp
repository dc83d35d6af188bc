#include "daemon/platform/linux/nftables.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <vector>

#include "daemon/platform/addresses.h"

namespace qb::platform {
namespace {

// `entry` written back from its parsed bytes: "a.b.c.d", "a.b.c.d/n",
// IPv6 the same; the host bits of a prefix cleared. Nothing when it is no
// address.
std::optional<std::string> canonical(const std::string& entry, bool& ipv6) {
  if (!isBlockableAddress(entry)) return std::nullopt;
  const size_t slash = entry.find('/');
  const std::string addr = entry.substr(0, slash);
  unsigned char bytes[16] = {};
  ipv6 = inet_pton(AF_INET, addr.c_str(), bytes) != 1;
  const int family = ipv6 ? AF_INET6 : AF_INET;
  if (ipv6 && inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return std::nullopt;
  const int maxBits = ipv6 ? 128 : 32;
  int bits = maxBits;
  if (slash != entry.npos) {
    const char* first = entry.data() + slash + 1;
    const char* last = entry.data() + entry.size();
    if (std::from_chars(first, last, bits).ec != std::errc() || bits < 0 || bits > maxBits) {
      return std::nullopt;
    }
  }
  for (int bit = bits; bit < maxBits; ++bit) {
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
  std::string out = text;
  if (bits != maxBits) out += "/" + std::to_string(bits);
  return out;
}

void appendSet(std::string& script, const char* name, const char* type,
               const std::set<std::string>& elements) {
  script += "  set ";
  script += name;
  script += " {\n    type ";
  script += type;
  // Intervals for prefixes; auto-merge so that overlapping entries (a host
  // inside a configured prefix) do not fail the whole transaction.
  script += "\n    flags interval\n    auto-merge\n";
  if (!elements.empty()) {
    script += "    elements = { ";
    bool first = true;
    for (const auto& e : elements) {
      if (!first) script += ", ";
      script += e;
      first = false;
    }
    script += " }\n";
  }
  script += "  }\n";
}

}  // namespace

std::string buildNftScript(const std::set<std::string>& addresses, const std::string& guardTunnel) {
  std::set<std::string> v4, v6;
  for (const auto& a : addresses) {
    bool ipv6 = false;
    if (const auto c = canonical(a, ipv6)) (ipv6 ? v6 : v4).insert(*c);
  }
  const bool guard = !guardTunnel.empty();
  // A name that could be anything but a name in the script, or a guard
  // with nothing to hold, is no guard.
  if (guard && (!isInterfaceName(guardTunnel) || (v4.empty() && v6.empty()))) return {};
  // The guard matches every interface but the tunnel's, by name, so that a
  // tunnel that comes back under the same name after the script is loaded
  // is the tunnel still.
  const std::string on = guard ? "oifname != \"" + guardTunnel + "\" " : "";
  std::string script;
  // Declaring the table first makes the delete succeed when it is absent:
  // the whole script is one transaction, so the old block stays in force
  // until the new one replaces it, and a failed script changes nothing.
  script += "table inet quellbrand\n";
  script += "delete table inet quellbrand\n";
  script += "table inet quellbrand {\n";
  appendSet(script, "blocked4", "ipv4_addr", v4);
  appendSet(script, "blocked6", "ipv6_addr", v6);
  for (const char* hook : {"output", "forward"}) {
    script += "  chain ";
    script += hook;
    script += " {\n    type filter hook ";
    script += hook;
    script += " priority filter; policy accept;\n";
    script += "    " + on + "ip daddr @blocked4 drop\n";
    script += "    " + on + "ip6 daddr @blocked6 drop\n";
    if (!guard) script += "    udp dport { 443, 853 } drop\n";
    script += "  }\n";
  }
  script += "}\n";
  return script;
}

std::string nftLiftScript() {
  return "table inet quellbrand\ndelete table inet quellbrand\n";
}

bool NftFirewall::load(const std::string&, const BlockRules& block) {
  const std::string script = buildNftScript(block.addresses, block.guardTunnel);
  if (script.empty()) return false;  // a guard with nothing to hold
  return host_.runner().run(kNftTool, {"-f", "-"}, script).succeeded();
}

bool NftFirewall::lift(const std::string&) {
  return host_.runner().run(kNftTool, {"-f", "-"}, nftLiftScript()).succeeded();
}

bool NftFirewall::holds(const std::string&, const BlockRules& block) {
  const sys::CommandResult r = host_.runner().run(kNftTool, {"list", "table", kNftTable});
  if (!r.succeeded()) return false;  // gone, e.g. with "nft flush ruleset"
  // Both chains with their rules: a flushed chain leaves an empty shell.
  // A cut-off is told by its UDP rules, the guard by its rules on its own
  // tunnel (two in each chain).
  const std::string mark = block.guardTunnel.empty() ? std::string("udp dport")
                                                     : "oifname != \"" + block.guardTunnel + "\"";
  const size_t wanted = block.guardTunnel.empty() ? 2 : 4;
  size_t found = 0;
  for (size_t at = r.out.find(mark); at != r.out.npos; at = r.out.find(mark, at + 1)) ++found;
  return r.out.find("hook output") != r.out.npos && r.out.find("hook forward") != r.out.npos &&
         found >= wanted;
}

}  // namespace qb::platform

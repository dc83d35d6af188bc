#include "daemon/platform/macos/pf.h"

#include "common/text.h"

namespace qb {

std::string parsePFToken(std::string_view output) {
  std::string token;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == output.npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("Token") == line.npos) continue;
    const size_t colon = line.rfind(':');
    token = std::string(trimSpace(colon == line.npos ? line : line.substr(colon + 1)));
  }
  return token;
}

std::string buildPFRuleset(const std::vector<std::string>& staticCIDRs,
                           const std::set<std::string>& dynamicIPs) {
  return pfRuleset(platform::blockAddresses(staticCIDRs, dynamicIPs));
}

std::string pfRuleset(const std::set<std::string>& given, const std::string& guardTunnel) {
  // Only well-formed addresses reach pf: a malformed one would make pf
  // refuse the whole ruleset (leaving nothing blocked), and text taken
  // from the configuration or the controller must never add rules of its
  // own.
  std::set<std::string> addresses;
  for (const auto& a : given)
    if (isBlockableAddress(a)) addresses.insert(a);
  bool anyIPv6 = false;
  for (const auto& a : addresses) anyIPv6 = anyIPv6 || a.find(':') != a.npos;
  const bool guard = !guardTunnel.empty();
  // A guard whose interface could reach pf as anything but a name (a
  // blank, "!", a brace) is no guard: nothing is loaded.
  if (guard && (!platform::isInterfaceName(guardTunnel) || addresses.empty())) return {};

  std::string rules;
  if (!addresses.empty()) {
    rules += "table <ai_blocked> persist { ";
    bool first = true;
    for (const auto& a : addresses) {
      if (!first) rules += ", ";
      rules += a;
      first = false;
    }
    rules += " }\n";
    // The guard lets packets to the table out on the tunnel only; a
    // cut-off drops them everywhere.
    const std::string on = guard ? "on ! " + guardTunnel + " " : "";
    rules += "block drop out quick " + on + "inet from any to <ai_blocked>\n";
    // The rule above covers IPv4 only; IPv6 entries need their own.
    if (anyIPv6) rules += "block drop out quick " + on + "inet6 from any to <ai_blocked>\n";
  }
  if (!guard) rules += "block drop out quick proto udp from any to any port { 443, 853 }\n";
  return rules;
}

bool mainRulesetEvaluates(std::string_view mainRules, std::string_view name) {
  size_t start = 0;
  while (start < mainRules.size()) {
    size_t end = mainRules.find('\n', start);
    if (end == mainRules.npos) end = mainRules.size();
    std::string_view line = mainRules.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view kAnchor = "anchor \"";
    if (!line.starts_with(kAnchor)) continue;
    line.remove_prefix(kAnchor.size());
    const std::string_view anchor = line.substr(0, line.find('"'));
    if (anchor == name) return true;
    if (anchor.ends_with("/*")) {
      const std::string_view parent = anchor.substr(0, anchor.size() - 1);  // "com.apple/"
      if (name.starts_with(parent) && name.find('/', parent.size()) == name.npos) return true;
    }
  }
  return false;
}

namespace platform {

std::string PfFirewall::enable() {
  const sys::CommandResult r = sys_.runner().run(kPfctlTool, {"-E"});
  return parsePFToken(r.out + r.err);  // pfctl reports on standard error
}

bool PfFirewall::load(const std::string& name, const BlockRules& block) {
  const std::string rules = pfRuleset(block.addresses, block.guardTunnel);
  if (rules.empty()) return false;  // a guard with nothing to hold
  if (mainRulesetLost_) {
    // Another program flushed the main ruleset: the system's own puts the
    // anchors (ours among them) back in the evaluation.
    if (!sys_.runner().run(kPfctlTool, {"-f", kSystemPfConf}).succeeded()) return false;
    mainRulesetLost_ = false;
  }
  return sys_.runner().run(kPfctlTool, {"-a", name, "-f", "-"}, rules).succeeded();
}

bool PfFirewall::lift(const std::string& name) {
  return sys_.runner().run(kPfctlTool, {"-a", name, "-F", "all"}).succeeded();
}

bool PfFirewall::holds(const std::string& name, const BlockRules& block) {
  const sys::CommandResult info = sys_.runner().run(kPfctlTool, {"-s", "info"});
  if (!info.succeeded() || info.out.find("Status: Enabled") == std::string::npos) return false;
  const sys::CommandResult rules = sys_.runner().run(kPfctlTool, {"-a", name, "-s", "rules"});
  // A cut-off is told by its UDP rule (pf lists a port list as one rule
  // per port), the guard by its rule on its own tunnel: a guard left on an
  // interface the tunnel no longer is does not hold.
  const std::string mark = block.guardTunnel.empty()
                               ? std::string("block drop out quick proto udp")
                               : "block drop out quick on ! " + block.guardTunnel + " inet ";
  if (!rules.succeeded() || rules.out.find(mark) == std::string::npos) return false;
  // A main ruleset that cannot be listed is not taken for a lost one: the
  // anchor is in place and pf is on, as far as can be told.
  const sys::CommandResult main = sys_.runner().run(kPfctlTool, {"-s", "rules"});
  mainRulesetLost_ = main.succeeded() && !mainRulesetEvaluates(main.out, name);
  return !mainRulesetLost_;
}

void PfFirewall::release(const std::string& token) {
  sys_.runner().run(kPfctlTool, {"-X", token});
}

}  // namespace platform
}  // namespace qb

#include "sim/net/pf_verdict.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::sim {
namespace {

// `entry` ("a.b.c.d", "a.b.c.d/n", IPv6 the same) holds `address`.
bool covers(const std::string& entry, const std::string& address) {
  const size_t slash = entry.find('/');
  const std::string net = entry.substr(0, slash);
  unsigned char a[16] = {}, n[16] = {};
  int family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), a) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), a) != 1) return false;
    family = AF_INET6;
  }
  if (inet_pton(family, net.c_str(), n) != 1) return false;  // the other family
  const int maxBits = family == AF_INET ? 32 : 128;
  const int bits = slash == entry.npos ? maxBits : std::stoi(entry.substr(slash + 1));
  for (int bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == ',' || c == '{' || c == '}') {
      if (!w.empty()) out.push_back(w);
      w.clear();
      if (c == '{' || c == '}') out.emplace_back(1, c);
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// One rule's verdict on the packet: true when it matches.
bool matches(const std::vector<std::string>& w, const nlohmann::json& tables,
             const OutgoingPacket& p) {
  const bool v6 = p.destination.find(':') != std::string::npos;
  size_t i = 0;
  const auto at = [&](std::string_view word) { return i < w.size() && w[i] == word; };
  if (!at("block")) return false;
  ++i;
  if (at("drop") || at("return")) ++i;
  if (at("in")) return false;
  if (at("out")) ++i;
  if (at("log")) ++i;
  if (!at("quick")) return false;  // only quick rules are modelled
  ++i;
  if (at("on")) {
    ++i;
    bool negated = false;
    std::string iface = i < w.size() ? w[i] : "";
    if (iface == "!") {
      negated = true;
      iface = ++i < w.size() ? w[i] : "";
    } else if (iface.starts_with('!')) {
      negated = true;
      iface.erase(0, 1);
    }
    ++i;
    if ((iface == p.iface) == negated) return false;
  }
  if (at("inet")) {
    if (v6) return false;
    ++i;
  } else if (at("inet6")) {
    if (!v6) return false;
    ++i;
  }
  if (at("proto")) {
    ++i;
    std::vector<std::string> protos;
    if (at("{")) {
      for (++i; i < w.size() && !at("}"); ++i) protos.push_back(w[i]);
      ++i;
    } else if (i < w.size()) {
      protos.push_back(w[i++]);
    }
    if (std::find(protos.begin(), protos.end(), p.proto) == protos.end()) return false;
  }
  if (at("all")) return true;
  if (!at("from")) return false;
  i += 2;  // "from any": the service's rules never name a source
  if (!at("to")) return false;
  ++i;
  const std::string to = i < w.size() ? w[i++] : "";
  if (to.size() > 2 && to.front() == '<') {
    const auto table = tables.find(to.substr(1, to.size() - 2));
    if (table == tables.end()) return false;
    bool in = false;
    for (const auto& e : *table)
      in = in || (e.is_string() && covers(e.get<std::string>(), p.destination));
    if (!in) return false;
  } else if (to != "any" && !covers(to, p.destination)) {
    return false;
  }
  if (at("port")) {
    ++i;
    if (at("=")) ++i;
    std::vector<std::string> ports;
    if (at("{")) {
      for (++i; i < w.size() && !at("}"); ++i) ports.push_back(w[i]);
    } else if (i < w.size()) {
      ports.push_back(w[i]);
    }
    if (std::find(ports.begin(), ports.end(), std::to_string(p.port)) == ports.end()) return false;
  }
  return true;
}

}  // namespace

bool pfDrops(const nlohmann::json& state, const OutgoingPacket& packet) {
  if (!state.is_object() || !state.value("enabled", false)) return false;
  if (!state.value("main_has_com_apple_anchor", true)) return false;
  const auto anchors = state.find("anchors");
  if (anchors == state.end() || !anchors->is_object()) return false;
  for (const auto& [name, anchor] : anchors->items()) {
    // "com.apple/*" evaluates the anchors one level below it.
    if (!name.starts_with("com.apple/") || name.find('/', 10) != std::string::npos) continue;
    const nlohmann::json tables = anchor.value("tables", nlohmann::json::object());
    std::istringstream lines(anchor.value("rules", std::string()));
    for (std::string line; std::getline(lines, line);) {
      if (matches(words(line), tables, packet)) return true;
    }
  }
  return false;
}

}  // namespace qb::sim

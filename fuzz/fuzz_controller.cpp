// Answers of the proxy core's controller: the service's on-demand reader
// must not crash, and must read exactly what the whole-document reader it
// replaced read on every body where the two agree by design.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/mihomo/api.h"
#include "daemon/mihomo/autopin.h"
#include "daemon/mihomo/health.h"
#include "tests/unit/controller_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qb::reference::comparable(text)) {
    const std::string service = qb::reference::decodedByService(text);
    const std::string reference = qb::reference::decodedByReference(text);
    if (service != reference) {
      std::fprintf(stderr, "the readers differ on [%.*s]\n", (int)size, (const char*)data);
      std::fprintf(stderr, "service:\n%s\nreference:\n%s\n", service.c_str(), reference.c_str());
      std::abort();
    }
  }
  qb::decodeConfigs(text);
  qb::decodeMixedPort(text);
  const auto proxies = qb::decodeProxies(text);
  const auto rules = qb::decodeRules(text);
  qb::decodeProxyList(text);
  const auto conns = qb::decodeConnections(text);
  qb::chooseWatchedGroups(proxies, rules, {"claude", " "});
  if (conns) {
    qb::Config cfg;
    cfg.WatchedProcesses = std::vector<std::string>{"claude", ""};
    cfg.WatchedRules = std::vector<std::string>{" ", "ai"};
    qb::checkAIConnections(cfg, *conns, proxies);
  }
  std::map<std::string, qb::GroupPin> watched;
  for (const auto& [name, entry] : proxies)
    watched[name] = qb::GroupPin{"1.2.3.4", "", false, true};
  qb::checkWatchedGroups(watched, proxies);
  return 0;
}

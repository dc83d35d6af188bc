#include "daemon/probes/external_ip.h"

#include "daemon/platform/ipv4.h"

namespace qb {

std::string mixedProxyURL(int64_t mixedPort) {
  return "http://127.0.0.1:" + std::to_string(mixedPort < 1 ? kDefaultMixedPort : mixedPort);
}

std::string probeExternalIP(sys::System& sys, const Config& cfg, bool throughProxy) {
  const std::vector<std::string>& urls = Config::entries(cfg.IPProbeURLs).empty()
                                             ? sys.settings().ipEchoUrls
                                             : Config::entries(cfg.IPProbeURLs);
  sys::HttpRequest req;
  req.headers = {{"User-Agent", "curl/8.0"}};
  req.timeout = kEchoTimeout;
  req.maxBodyBytes = kProbeMaxBodyBytes;
  req.followRedirects = true;
  if (throughProxy) req.proxy = mixedProxyURL(cfg.MixedPort);
  for (const std::string& url : urls) {
    req.url = url;
    const sys::HttpResponse res = sys.http().send(req);
    // Only a success counts: a proxy's or portal's error page may name an
    // address that is not ours.
    if (res.status < 200 || res.status > 299) continue;
    if (std::string ip = firstIPv4(res.body); !ip.empty()) return ip;
  }
  return {};
}

}  // namespace qb

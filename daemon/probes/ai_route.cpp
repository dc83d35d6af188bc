#include "daemon/probes/ai_route.h"

#include <nlohmann/json.hpp>

#include "daemon/platform/ipv4.h"
#include "daemon/probes/external_ip.h"

namespace qb {

std::string parseTraceIP(std::string_view body) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == body.npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (line.substr(0, 3) == "ip=") return firstIPv4(line.substr(3));  // only the first such line
    start = end + 1;
  }
  return {};
}

AsnInfo lookupASN(Daemon& d, const std::string& ip) {
  if (ip.empty()) return {};
  if (const auto it = d.asnCache.find(ip); it != d.asnCache.end()) return it->second;
  sys::HttpRequest req;
  req.url = d.sys.settings().ipinfoUrl + ip + "?fields=isp,hosting";
  req.timeout = kAIProbeTimeout;
  req.maxBodyBytes = kProbeMaxBodyBytes;
  const sys::HttpResponse res = d.sys.http().send(req);
  // Only a success names the provider: an error page (a proxy's, a rate
  // limit's) that happens to carry these keys would make a hosting exit
  // look residential, and would be cached for the run.
  if (res.status < 200 || res.status > 299) return {};
  const auto doc = nlohmann::json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  AsnInfo info;
  // Keys as the service reads every answer: any letter case, later wins.
  for (const auto& [key, value] : doc.items()) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "isp" && !value.is_null()) {
      if (!value.is_string()) return {};
      info.isp = value.get<std::string>();
    } else if (k == "hosting" && !value.is_null()) {
      if (!value.is_boolean()) return {};
      info.hosting = value.get<bool>();
    }
  }
  if (info.isp.empty()) return {};
  d.asnCache[ip] = info;
  return info;
}

void probeAIRoute(Daemon& d, const Config& cfg, bool throughProxy) {
  {
    std::shared_lock lock(d.mu);
    if (d.lastAIProbeTime && !d.aiIP.empty() &&
        secondsBetween(*d.lastAIProbeTime, d.now()) < kAIProbeIntervalSec) {
      return;
    }
  }
  {
    std::unique_lock lock(d.mu);
    d.lastAIProbeTime = d.now();  // a failed attempt also waits once an address is known
  }
  sys::HttpRequest req;
  req.url = d.sys.settings().traceUrl;
  req.headers = {{"User-Agent", "curl/8.0"}};
  req.timeout = kAIProbeTimeout;
  req.maxBodyBytes = kProbeMaxBodyBytes;
  req.followRedirects = true;
  if (throughProxy) req.proxy = mixedProxyURL(cfg.MixedPort);
  const sys::HttpResponse res = d.sys.http().send(req);
  // A proxy's error page is no trace page, whatever address it names.
  if (res.status < 200 || res.status > 299) return;
  const std::string ip = parseTraceIP(res.body);
  if (ip.empty()) return;

  const AsnInfo info = lookupASN(d, ip);
  std::unique_lock lock(d.mu);
  d.aiIP = ip;
  d.aiISP = info.isp;
  d.aiResidential = !info.isp.empty() && !info.hosting;
  // A hosting exit, or the same exit as everything else, is not the
  // residential route the AI traffic should take.
  if (info.hosting || (!d.lastProbeIP.empty() && d.lastProbeIP == ip)) {
    d.aiWarning = "Резидентский прокси недоступен — ИИ идёт через серверный IP " + ip +
                  (info.isp.empty() ? std::string() : " (" + info.isp + ")");
  } else {
    d.aiWarning.clear();
  }
}

}  // namespace qb

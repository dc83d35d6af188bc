#include "daemon/mihomo/client.h"

#include <algorithm>

namespace qb {

MihomoClient newMihomoSocketClient(const std::string& socketPath) {
  return MihomoClient{socketPath, "http://localhost", {}};
}

MihomoClient newMihomoTCPClient(const std::string& baseURL) {
  std::string url = baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return MihomoClient{"", url, {}};
}

MihomoResponse MihomoClient::req(sys::System& sys, const std::string& method,
                                 const std::string& path, std::chrono::milliseconds timeout) const {
  sys::HttpRequest r;
  r.method = method;
  r.url = httpURL + path;
  r.timeout = timeout;
  r.maxBodyBytes = kControllerMaxBodyBytes;
  r.acceptPeer = trust;
  if (!socketPath.empty()) {
    r.unixSocket = socketPath;
    r.connectTimeout = std::min(kControllerSocketConnectTimeout, timeout);
  }
  sys::HttpResponse res = sys.http().send(r);
  if (res.tooLarge)
    return MihomoResponse{0, {}, res.error.empty() ? "answer too large" : res.error};
  // The body is moved, not copied: "/proxies" and "/connections" are large.
  return MihomoResponse{res.status, std::move(res.body), std::move(res.error)};
}

}  // namespace qb

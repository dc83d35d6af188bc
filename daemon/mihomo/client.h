// Client of the proxy core's external controller, over its Unix-domain
// socket or over loopback TCP.
#pragma once

#include <functional>
#include <string>

#include "daemon/sys/system.h"

namespace qb {

inline constexpr std::chrono::milliseconds kControllerTimeout{1800};
inline constexpr std::chrono::milliseconds kControllerSocketConnectTimeout{1500};
// Largest controller answer taken: tens of thousands of connections fit;
// a longer one (a controller that never ends its body) counts as no answer
// rather than filling the service's memory.
inline constexpr uint64_t kControllerMaxBodyBytes = 32u << 20;

struct MihomoResponse {
  long status = 0;
  std::string body;
  std::string error;  // "" when an answer arrived
};

struct MihomoClient {
  std::string socketPath;  // "" for a TCP client
  std::string httpURL;     // "http://localhost" for a socket client
  // Asked about the controller on every connection (discovery sets it):
  // false is no answer. Unset: every controller is believed.
  std::function<bool(const sys::ConnectedPeer&)> trust;

  // One request without a body; the path begins with "/". `timeout` is the
  // whole request's limit.
  MihomoResponse req(sys::System& sys, const std::string& method, const std::string& path,
                     std::chrono::milliseconds timeout = kControllerTimeout) const;
};

MihomoClient newMihomoSocketClient(const std::string& socketPath);
MihomoClient newMihomoTCPClient(const std::string& baseURL);

}  // namespace qb

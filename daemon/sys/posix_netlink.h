// The seam's routing netlink over the real Linux kernel. Linux only.
#pragma once

#include "daemon/sys/system.h"

namespace qb::sys {

// Stateless: every request opens its own socket. Safe from any thread.
class PosixNetlink : public Netlink {
 public:
  std::optional<std::string> request(std::string_view request,
                                     std::chrono::milliseconds limit) override;
  std::unique_ptr<RoutingSocket> subscribe(uint32_t groups, std::string& error) override;
};

}  // namespace qb::sys

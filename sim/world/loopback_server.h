// An HTTP server of the fake internet on 127.0.0.1 (or another address of
// the network namespace it is opened in), serving on a thread of its own. It can be closed
// (connections are refused) and opened again on the same port, as a service that goes down and
// comes back.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace qb::sim {

class LoopbackServer {
 public:
  // `routes` installs the handlers on each new server instance (one per
  // open); it listens on `host`.
  explicit LoopbackServer(std::function<void(httplib::Server&)> routes,
                          std::string host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens: the first time on an ephemeral port, later on the same port.
  // True when the port accepts connections on return.
  bool open();
  // Stops listening and waits for the serving thread; handlers still
  // running must return by themselves (their owner wakes them first).
  void close();
  bool isOpen() const;
  int port() const;  // 0 before the first successful open
  const std::string& host() const { return host_; }

 private:
  std::function<void(httplib::Server&)> routes_;
  const std::string host_;
  mutable std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace qb::sim

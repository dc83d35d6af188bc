#include "sim/world/loopback_server.h"

#include <chrono>

namespace qb::sim {

LoopbackServer::LoopbackServer(std::function<void(httplib::Server&)> routes, std::string host)
    : routes_(std::move(routes)), host_(std::move(host)) {}

LoopbackServer::~LoopbackServer() {
  close();
}

bool LoopbackServer::open() {
  std::lock_guard lock(mu_);
  if (server_) return true;
  auto server = std::make_unique<httplib::Server>();
  routes_(*server);
  // Short keep-alive so that a closed server lets go of its clients soon.
  server->set_keep_alive_max_count(1);
  if (port_ == 0) {
    const int port = server->bind_to_any_port(host_);
    if (port <= 0) return false;
    port_ = port;
  } else if (!server->bind_to_port(host_, port_)) {
    return false;
  }
  httplib::Server* raw = server.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() is only heard once the accept loop runs; wait for it, so that a
  // close right after an open is never lost. The port already accepts
  // connections (bound and listening), the loop only serves them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_ = std::move(server);
  return true;
}

void LoopbackServer::close() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool LoopbackServer::isOpen() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

int LoopbackServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace qb::sim

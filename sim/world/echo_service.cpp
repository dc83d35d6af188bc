#include "sim/world/echo_service.h"

#include <iomanip>
#include <sstream>
#include <thread>

namespace qb::sim {

EchoService::EchoService(std::string address, std::string host)
    : steady_{200, std::move(address) + "\n", std::chrono::milliseconds{0}, false},
      server_(
          [this](httplib::Server& s) {
            auto handler = [this](const httplib::Request& req, httplib::Response& res) {
              serve(req, res);
            };
            s.Get(".*", handler);
            s.Post(".*", handler);
          },
          std::move(host)) {
  server_.open();
}

EchoService::~EchoService() {
  wakeHeldRequests(true);
  server_.close();
}

int EchoService::port() const {
  return server_.port();
}

std::string EchoService::url() const {
  return "http://" + server_.host() + ":" + std::to_string(port()) + "/";
}

void EchoService::setAddress(const std::string& address) {
  setAnswer(EchoAnswer{200, address + "\n", std::chrono::milliseconds{0}, false});
}

void EchoService::setAnswer(EchoAnswer answer) {
  {
    std::lock_guard lock(mu_);
    steady_ = std::move(answer);
    queued_.clear();
  }
  wakeHeldRequests(false);
}

void EchoService::setAddressFor(const std::string& peer, const std::string& address) {
  std::lock_guard lock(mu_);
  byPeer_[peer] = EchoAnswer{200, address + "\n", std::chrono::milliseconds{0}, false};
}

EchoAnswer EchoService::answer() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void EchoService::queueAnswers(std::vector<EchoAnswer> answers) {
  std::lock_guard lock(mu_);
  queued_.insert(queued_.end(), answers.begin(), answers.end());
}

void EchoService::setDown(bool down) {
  if (down) {
    // Held requests must end before the server can stop.
    wakeHeldRequests(true);
    server_.close();
  } else {
    server_.open();
  }
}

bool EchoService::isDown() const {
  return !server_.isOpen();
}

int EchoService::requestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<EchoRequest> EchoService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool EchoService::waitForRequests(int count, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (requestCount() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string EchoService::describe() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  out << "echo " << url() << (server_.isOpen() ? "" : " DOWN") << ": status " << steady_.status
      << " body " << std::quoted(steady_.body);
  if (steady_.delay.count() > 0) out << " delay " << steady_.delay.count() << "ms";
  if (steady_.hang) out << " hang";
  if (!queued_.empty()) out << " (+" << queued_.size() << " queued)";
  out << ", " << requests_.size() << " requests\n";
  return out.str();
}

void EchoService::wakeHeldRequests(bool stopping) {
  {
    std::lock_guard lock(mu_);
    ++answerEpoch_;
    if (stopping) ++stopEpoch_;
  }
  changed_.notify_all();
}

void EchoService::serve(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  requests_.push_back({req.method, req.path, req.get_header_value("User-Agent")});
  const auto peer = byPeer_.find(req.remote_addr);
  EchoAnswer answer = peer == byPeer_.end() ? steady_ : peer->second;
  if (!queued_.empty()) {
    answer = std::move(queued_.front());
    queued_.pop_front();
  }
  const unsigned answerEpoch = answerEpoch_;
  const unsigned stopEpoch = stopEpoch_;
  if (answer.delay.count() > 0) {
    changed_.wait_for(lock, answer.delay, [&] { return stopEpoch_ != stopEpoch; });
  }
  if (answer.hang) {
    changed_.wait_for(lock, kMaxHang, [&] { return answerEpoch_ != answerEpoch; });
  }
  res.status = answer.status;
  res.set_content(answer.body, "text/plain");
}

}  // namespace qb::sim

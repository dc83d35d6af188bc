// A fake external-IP echo service: answers every GET with the caller's
// "external" address as plain text, or with whatever a test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/world/loopback_server.h"

namespace qb::sim {

struct EchoAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  // Hold the request without answering until the service's answer changes,
  // the service goes down or stops, or kMaxHang has passed.
  bool hang = false;
};

struct EchoRequest {
  std::string method;
  std::string path;
  std::string userAgent;
};

class EchoService {
 public:
  // A hang is bounded so that a forgotten one never blocks a test's end.
  static constexpr std::chrono::seconds kMaxHang{30};

  // Starts listening at once on `host` (an address of the network namespace
  // of the calling thread), answering `address` + "\n".
  explicit EchoService(std::string address, std::string host = "127.0.0.1");
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  int port() const;
  std::string url() const;  // "http://HOST:PORT/"

  // The steady answer: status 200 and `address` + "\n".
  void setAddress(const std::string& address);
  void setAnswer(EchoAnswer answer);
  // Requests from the peer address `peer` get status 200 and `address` +
  // "\n" instead of the steady answer (queued answers still come first):
  // one service that tells callers on different paths apart.
  void setAddressFor(const std::string& peer, const std::string& address);
  EchoAnswer answer() const;
  // The next requests get these answers, one each, before the steady one.
  void queueAnswers(std::vector<EchoAnswer> answers);

  // Down: the port is closed and connections are refused; up: it listens
  // again on the same port.
  void setDown(bool down);
  bool isDown() const;

  int requestCount() const;
  std::vector<EchoRequest> requests() const;
  // True once at least `count` requests have arrived, polling until
  // `deadline` from now.
  bool waitForRequests(int count, std::chrono::milliseconds deadline) const;

  std::string describe() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  // Wakes every request held by a hang or a delay.
  void wakeHeldRequests(bool stopping);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  EchoAnswer steady_;
  std::map<std::string, EchoAnswer> byPeer_;
  std::deque<EchoAnswer> queued_;
  std::vector<EchoRequest> requests_;
  unsigned answerEpoch_ = 0;  // bumped on every change of the answer
  unsigned stopEpoch_ = 0;    // bumped when the service goes down or stops
  LoopbackServer server_;
};

}  // namespace qb::sim

// Test doubles of the ui layer's non-visual parts: a manual clock with a
// scheduler that runs timers and delayed tasks as a test moves time on, a
// control socket that records requests and answers from a script, and an
// administrator runner that records the AppleScript it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/ui/ui.h"

namespace qb::menubar::ui {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'765'862'400.0) : now_(start) {}
  double now() override { return now_; }
  void set(double now) { now_ = now; }

 private:
  double now_;
};

class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

  std::unique_ptr<Timer> scheduleRepeating(double interval,
                                           std::function<void()> callback) override;
  void runAfter(double delay, std::function<void()> task) override;

  // Moves the clock on by `seconds`, running every timer firing and task
  // that falls due on the way, in time order, with the clock at its time.
  void advance(double seconds);
  // Delayed tasks not yet run, and live repeating timers.
  std::size_t pendingTasks() const;
  std::size_t liveTimers() const;
  std::uint64_t timerFirings() const { return timerFirings_; }

 private:
  struct Entry {
    double due = 0;
    double interval = 0;  // zero: runs once
    std::uint64_t order = 0;
    std::function<void()> callback;
    bool cancelled = false;
  };

  ManualClock& clock_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::uint64_t nextOrder_ = 0;
  std::uint64_t timerFirings_ = 0;
};

// A control socket in memory. Every connection is recorded with the bytes
// sent on it; each receive gets the scripted reply.
class FakeSockets final : public Sockets {
 public:
  struct Connection {
    std::string path;
    std::string sent;
  };

  std::unique_ptr<StreamSocket> openUnixStream() override;

  // Nothing: socket() fails.
  void setCannotCreate(bool fails) { cannotCreate_ = fails; }
  // Connections are refused (no service).
  void setRefused(bool refused) { refused_ = refused; }
  // The reply to every request; nothing: the service closes without one.
  void setReply(std::optional<std::string> reply) { reply_ = std::move(reply); }
  // Called after every send, with the connection so far.
  void onSend(std::function<void(const Connection&)> hook) { onSend_ = std::move(hook); }

  const std::vector<Connection>& connections() const { return connections_; }
  int socketsOpened() const { return opened_; }
  int socketsOpen() const { return open_; }

 private:
  class Socket;
  friend class Socket;

  bool cannotCreate_ = false;
  bool refused_ = false;
  std::optional<std::string> reply_;
  std::function<void(const Connection&)> onSend_;
  std::vector<Connection> connections_;
  int opened_ = 0;
  int open_ = 0;
};

class FakeAdminRunner final : public AdminRunner {
 public:
  AppleScriptOutcome runAppleScript(const std::string& source) override {
    sources.push_back(source);
    if (hook) hook(source);
    return outcome;
  }

  ProgramOutcome runProgram(const std::vector<std::string>& argv) override {
    programs.push_back(argv);
    return programOutcome;
  }

  AppleScriptOutcome outcome{true, true, std::nullopt};
  std::vector<std::string> sources;
  std::function<void(const std::string&)> hook;  // runs during the "execution"
  // Programs run (Linux), each as its argument vector, and what each gives.
  ProgramOutcome programOutcome{true, 0, ""};
  std::vector<std::vector<std::string>> programs;
};

}  // namespace qb::menubar::ui

// An in-memory system for unit tests of the service's logic.
//
// Every part records what was asked of it and can be scripted or told to
// fail. FakeSystem's accessors return the fake types (covariant returns), so
// a test writes `sys.files().failRenames(true)` or `sys.http().set(...)`
// while the code under test sees the plain interfaces. Every part is safe to
// use from several threads; scripted handlers run outside the fake's locks
// and may call back into the fake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/sys/system.h"

namespace qb::sys {

// ------------------------------------------------------------------ clock

// A manual clock. Sleeping advances it, so loops run without waiting.
class FakeClock : public Clock {
 public:
  // Where the clocks start: wall 1765862400.0, monotonic 1000 s.
  static constexpr std::chrono::seconds kStartWall{1765862400};
  static constexpr std::chrono::seconds kStartMonotonic{1000};

  // Nanoseconds / 1e9 exactly as the real clock computes it, so times print
  // as they would on a machine: 250 ms after the start reads
  // 1765862400.2499998; whole and half seconds are exact.
  double wallSeconds() override;
  std::chrono::nanoseconds monotonic() override;
  // Advances both clocks by `d`, then runs the sleep hook, if any.
  void sleepFor(std::chrono::nanoseconds d) override;
  // The calendar time in UTC, so that results never depend on the machine.
  LocalTime localTime(double unixSeconds) override;

  // Moves the wall clock and the monotonic clock forward together.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (a clock step); the monotonic clock stays.
  void setWallSeconds(double unixSeconds);
  // Called on the sleeping thread after every sleepFor, with its duration:
  // lets a test change the world between passes of a loop.
  void setSleepHook(std::function<void(std::chrono::nanoseconds)> hook);
  // Sum of all durations passed to sleepFor.
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds wall_ = kStartWall;
  std::chrono::nanoseconds monotonic_ = kStartMonotonic;
  std::chrono::nanoseconds slept_{0};
  std::function<void(std::chrono::nanoseconds)> sleepHook_;
};

// ------------------------------------------------------- child processes

struct CommandCall {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::chrono::milliseconds limit{0};
};

using CommandHandler = std::function<CommandResult(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input)>;

// A finished run: started, not timed out, with this status and output.
CommandResult commandExited(int status, std::string out = "", std::string err = "");

class FakeCommandRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& path, const std::vector<std::string>& args,
                    const std::optional<std::string>& input = std::nullopt,
                    std::chrono::milliseconds limit = kDefaultToolLimit) override;

  // Scripts the program at `path`; replaces an earlier script for it.
  void on(std::string path, CommandHandler handler);
  // Scripts `path` to give `result` on every run.
  void set(std::string path, CommandResult result);

  // Every run, in order, scripted or not.
  std::vector<CommandCall> calls() const;
  // Runs of paths without a script (they gave started=false).
  std::vector<CommandCall> unexpected() const;
  // The runs of one path, in order.
  std::vector<CommandCall> callsOf(const std::string& path) const;
  void clearCalls();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CommandHandler>> handlers_;
  std::vector<CommandCall> calls_;
  std::vector<CommandCall> unexpected_;
};

// ------------------------------------------------ signals and processes

struct SentSignal {
  int pid = 0;
  Signal sig = Signal::Stop;
  bool operator==(const SentSignal&) const = default;
};

// Processes are pids marked alive. Stop and Continue mark a live process
// stopped or running; Terminate and Kill end it.
class FakeProcessControl : public ProcessControl {
 public:
  bool sendSignal(int pid, Signal sig) override;
  int selfPid() override;
  // "start-N": N counts the setAlive(pid, true) calls, so a process made
  // alive again under the same id has a new start.
  std::string startTime(int pid) override;
  void blockServiceSignals() override;
  // Blocks until raise() delivers a signal (earlier raised ones first).
  Signal waitServiceSignal() override;
  // Records the status and RETURNS, unlike the real one: code under test
  // goes on after it, so tests check exited() and must tolerate what the
  // caller does next.
  void exitProcess(int status) override;

  void setAlive(int pid, bool alive);
  bool isAlive(int pid) const;
  bool isStopped(int pid) const;
  void setSelfPid(int pid);
  // Delivers a termination signal to waitServiceSignal.
  void raise(Signal sig);

  // Every signal sent, in order, delivered or not.
  std::vector<SentSignal> signals() const;
  void clearSignals();
  bool serviceSignalsBlocked() const;
  std::optional<int> exited() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable raised_;
  std::set<int> alive_;
  std::set<int> stopped_;
  std::map<int, uint64_t> starts_;
  uint64_t nextStart_ = 0;
  std::vector<SentSignal> signals_;
  std::deque<Signal> pending_;
  int selfPid_ = 4242;
  bool blocked_ = false;
  std::optional<int> exited_;
};

// ------------------------------------------------------------------ files

struct FakeFile {
  std::string data;
  unsigned mode = 0644;
  // What a power loss would keep: the data was written with
  // writeFileSynced, and its directory was synced since the file got its
  // name (created or renamed).
  bool dataSynced = false;
  bool nameSynced = false;
  // What linkStatus() tells: the owner, and whether it stands for a
  // symbolic link.
  unsigned uid = 0;
  bool symlink = false;
};

// Paths are absolute texts; "/" always exists. Like a real file system,
// writing a file needs its directory, so tests create directories with
// makeDirs() or putFile() (which creates the parents of what it puts).
class FakeFileSystem : public FileSystem {
 public:
  FakeFileSystem();

  ReadResult readFile(const std::string& path) override;
  bool writeFile(const std::string& path, std::string_view data, unsigned mode) override;
  bool writeFileSynced(const std::string& path, std::string_view data, unsigned mode) override;
  // Marks every file directly in the directory nameSynced.
  bool syncDirectory(const std::string& path) override;
  // A file, or a directory with everything under it (to a name not in
  // use). Fails into a prefix given to failWritesUnder().
  bool rename(const std::string& from, const std::string& to) override;
  bool chmod(const std::string& path, unsigned mode) override;
  bool makeDirs(const std::string& path, unsigned mode) override;
  bool remove(const std::string& path) override;
  bool removeAll(const std::string& path) override;
  bool exists(const std::string& path) override;
  // Files only: their owner and link flag (setOwner); a directory gives
  // root, not a link.
  std::optional<LinkStatus> linkStatus(const std::string& path) override;
  // A file marked as a link (setOwner(..., symlink=true)) gives its data
  // as the link's target.
  std::optional<std::string> readLink(const std::string& path) override;
  // "*" matches any run of characters and "?" one character, never "/";
  // both also match a leading dot. Results in ascending order.
  std::vector<std::string> glob(const std::string& pattern) override;
  std::unique_ptr<AppendFile> openAppend(const std::string& path, unsigned mode) override;
  // "/tmp/" + prefix + a six-digit counter, mode 0700; "/tmp" is made when
  // missing, as every machine has one. "" when writes under it fail.
  std::string makeTempDir(const std::string& prefix) override;
  // The listing scripted for the file's contents; nothing for any other.
  std::optional<std::vector<ArchiveEntry>> listArchive(const std::string& path) override;
  std::optional<std::vector<ArchiveEntry>> listTree(const std::string& dir) override;

  // Test setup: puts a file, creating missing parent directories (0755).
  void putFile(const std::string& path, std::string data, unsigned mode = 0644);
  // The file at `path`, if there is one.
  std::optional<FakeFile> file(const std::string& path) const;
  bool isDirectory(const std::string& path) const;
  // Mode of a file or directory.
  std::optional<unsigned> mode(const std::string& path) const;
  // Every file path, ascending.
  std::vector<std::string> filePaths() const;
  // Sets what linkStatus() tells of an existing file (or the owner of an
  // existing directory); false when there is no such file or directory.
  bool setOwner(const std::string& path, unsigned uid, bool symlink = false);

  // Every write (writeFile, openAppend, append, makeDirs) to `prefix` or
  // below it fails from now on.
  void failWritesUnder(std::string prefix);
  void stopFailingWrites();
  void failRenames(bool fail);
  // What listArchive gives for a file holding exactly `contents`.
  void scriptArchive(std::string contents, std::optional<std::vector<ArchiveEntry>> listing);

 private:
  friend class FakeAppendFile;
  bool writeFailsLocked(const std::string& path) const;
  bool parentExistsLocked(const std::string& path) const;
  bool appendTo(const std::string& path, std::string_view data);

  mutable std::mutex mu_;
  std::map<std::string, FakeFile> files_;
  std::map<std::string, unsigned> directories_;      // path -> mode
  std::map<std::string, unsigned> directoryOwners_;  // path -> uid; root when absent
  std::vector<std::string> failingPrefixes_;
  bool failRenames_ = false;
  std::map<std::string, std::optional<std::vector<ArchiveEntry>>> archives_;
  int tempDirCount_ = 0;
};

// ------------------------------------------------------------------- HTTP

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// An answered response with this status and body.
HttpResponse httpAnswer(long status, std::string body);
// No answer: status 0 and the transport error.
HttpResponse httpFailure(std::string error);

// Answers by URL: an exact script first, else the longest matching prefix
// script, else "connection refused". A request with saveTo gets its body
// written to that file of the fake file system (0644), as the real client
// streams it, and an empty body in the response. A body over the request's
// maxBodyBytes is refused as the real client refuses it.
class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(FakeFileSystem& files) : files_(files) {}

  HttpResponse send(const HttpRequest& req) override;

  void on(std::string url, HttpHandler handler);
  void onPrefix(std::string urlPrefix, HttpHandler handler);
  void set(std::string url, HttpResponse response);
  // The uid of the server behind a Unix socket, as a request that asks
  // (HttpRequest::acceptPeer) is told; root unless set. A TCP server is
  // told by the port of its URL.
  void setSocketServerUid(std::string socketPath, unsigned uid);

  // Every request, in order.
  std::vector<HttpRequest> requests() const;
  // The URLs of every request, in order.
  std::vector<std::string> urls() const;
  void clearRequests();

 private:
  FakeFileSystem& files_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const HttpHandler>> exact_;
  std::map<std::string, std::shared_ptr<const HttpHandler>> prefixes_;
  std::vector<HttpRequest> requests_;
  std::map<std::string, unsigned> socketUids_;
};

// --------------------------------------------------------------- console

class FakeConsole : public Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  // Everything written so far.
  std::string out() const;
  std::string err() const;

 private:
  mutable std::mutex mu_;
  std::string out_;
  std::string err_;
};

// ---------------------------------------------------------- code identity

// Recognises the peers whose pids were marked with setSignedApp, for one
// bundle path and team (by default "/Applications/ZARN QuellBrand.app" and
// the fake settings' team); records every question.
class FakeCodeIdentity : public CodeIdentity {
 public:
  bool peerIsSignedApp(const Peer& peer, const std::string& appBundlePath,
                       const std::string& team) override;
  bool peerRunsApp(const Peer& peer, const std::string& appBundlePath) override;

  void setSignedApp(int pid, bool isApp = true);
  void expect(std::string appBundlePath, std::string team);
  // Every peer asked about, in order.
  std::vector<Peer> asked() const;

 private:
  mutable std::mutex mu_;
  std::set<int> apps_;
  std::string bundle_ = "/Applications/ZARN QuellBrand.app";
  std::string team_ = "TESTTEAM42";
  std::vector<Peer> asked_;
};

// ------------------------------------------------------- routing messages

// Routing messages that arrive at set times on the fake monotonic clock.
// Waiting for one sleeps the clock (sleepFor, so the sleep hook runs) up to
// its arrival, or by the whole limit when none arrives within it. Every
// socket opened reads the same queue.
class FakeRouteEvents : public RouteEvents {
 public:
  explicit FakeRouteEvents(FakeClock& clock) : clock_(clock) {}

  std::unique_ptr<RoutingSocket> open(std::string& error) override;

  // A datagram that arrives `after` from now (0: it is already waiting).
  // Datagrams with the same arrival are read in the order delivered.
  void deliver(std::string datagram, std::chrono::nanoseconds after = {});
  // From now on open() fails, as on a system without routing messages.
  void refuseOpen(bool refuse);
  // Datagrams delivered and not yet read (arrived or not).
  size_t pending() const;
  // Datagrams read so far.
  size_t read() const;

 private:
  friend class FakeRoutingSocket;
  std::optional<std::string> receive(std::chrono::nanoseconds limit);

  FakeClock& clock_;
  mutable std::mutex mu_;
  std::multimap<std::chrono::nanoseconds, std::string> queue_;  // by arrival
  bool refuse_ = false;
  size_t read_ = 0;
};

// ---------------------------------------------------------------- System

// Build settings of the test world: echo URLs "https://echo1.test/" and
// "https://echo2.test/", trace page "https://ai.test/cdn-cgi/trace", IP
// information "http://ipinfo.test/json/", manifest
// "https://updates.test/help/quellbrand/version.json".
BuildSettings fakeSettings();

class FakeSystem : public System {
 public:
  FakeSystem();

  FakeClock& clock() override { return clock_; }
  FakeCommandRunner& runner() override { return runner_; }
  FakeProcessControl& processes() override { return processes_; }
  FakeFileSystem& files() override { return files_; }
  FakeHttpClient& http() override { return http_; }
  FakeConsole& console() override { return console_; }
  FakeCodeIdentity& code() override { return code_; }
  FakeRouteEvents& routeEvents() override { return routeEvents_; }
  const BuildSettings& settings() const override { return buildSettings; }

  // Set before the code under test starts; not guarded.
  BuildSettings buildSettings = fakeSettings();

 private:
  FakeClock clock_;
  FakeCommandRunner runner_;
  FakeProcessControl processes_;
  FakeFileSystem files_;
  FakeHttpClient http_{files_};
  FakeConsole console_;
  FakeCodeIdentity code_;
  FakeRouteEvents routeEvents_{clock_};
};

}  // namespace qb::sys

#include "daemon/service/control.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "common/control_protocol.h"
#include "daemon/enforce/block.h"
#include "daemon/enforce/cutoff.h"
#include "daemon/mihomo/connections.h"
#include "daemon/mihomo/discovery.h"
#include "daemon/model/status.h"
#include "daemon/update/update.h"

namespace qb {
namespace {

// kChallengeBytes random bytes in hex; "" when the system gives none.
std::string randomNonce() {
  try {
    std::random_device random;
    std::string hex;
    for (size_t i = 0; i < control::kChallengeBytes; ++i) {
      static constexpr char kDigits[] = "0123456789abcdef";
      const unsigned byte = random() & 0xFF;
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0xF];
    }
    return hex;
  } catch (const std::exception&) {
    return {};
  }
}

control::Guard guardReport(Daemon& d) {
  std::shared_lock lock(d.mu);
  control::Guard g;
  g.iface = d.tunnelIface;
  const auto wanted = wantedGuard(d);
  g.addresses = wanted ? static_cast<int64_t>(wanted->addresses.size()) : 0;
  if (!d.cfg.TunnelGuard) {
    g.state = "off";
  } else if (d.blockHeld && d.blockHeld->guardTunnel.empty()) {
    g.state = "cut_off";
  } else if (d.tunnelIface.empty()) {
    g.state = "no_tunnel";
  } else if (!wanted) {
    g.state = "no_addresses";
  } else if (d.guardLoadFailing || !guardHeld(d)) {
    g.state = "failing";
  } else {
    g.state = "in_force";
    g.iface = d.blockHeld->guardTunnel;
  }
  return g;
}

std::string currentState(Daemon& d) {
  std::shared_lock lock(d.mu);
  return d.state;
}

// Adds bytes of a request line as they come; true once the line is whole:
// up to and including its first line feed (anything after it is never
// looked at), or longer than any request of ours.
bool takeChunk(std::string& request, std::string_view chunk) {
  const size_t lf = chunk.find('\n');
  if (lf != chunk.npos) {
    request.append(chunk.substr(0, lf + 1));
    return true;
  }
  request.append(chunk);
  return request.size() > control::kMaxRequestBytes;
}

// Lifting a cut-off, relearning the pins and installing code are the
// user's decisions: the AI programs and their agents run as the user and
// reach the socket too, so the user's uid alone proves nothing. Root (sudo
// asks the user) or the installed, team-signed menu-bar application.
bool mayDecide(Daemon& d, const std::optional<sys::Peer>& peer, const AskPeer& ask) {
  if (!peer) return false;
  if (peer->uid == 0) return true;
  // Where the platform has no signed application (Linux), only root.
  const std::string& app = d.paths().appBundle;
  if (app.empty()) return false;
  auto& code = d.sys.code();
  const std::string& team = d.sys.settings().signingTeam;
  if (!code.peerIsSignedApp(*peer, app, team) || !ask) return false;
  // The socket names the process that used it last, which may have
  // written this command and then become the application by exec. The
  // answer to a challenge made only now must come from the same process
  // (same pid and token: an exec changes the Mac's token) and it must
  // still be the application: whoever wrote it read the challenge after
  // the check above, when this process already ran the application.
  const std::string nonce = randomNonce();
  if (nonce.empty()) return false;
  const auto answer = ask(control::challengeLine(nonce));
  if (!answer || !answer->peer || control::parseRequest(answer->line).challenge != nonce) {
    return false;
  }
  const sys::Peer& after = *answer->peer;
  return after.uid == peer->uid && after.pid == peer->pid && after.auditToken == peer->auditToken &&
         code.peerIsSignedApp(after, app, team);
}

// Writes `question` to the connection and reads the line written back
// within kChallengeAnswerLimit.
AskPeer askOn(sys::LocalConnection& conn) {
  return [&conn](std::string_view question) -> std::optional<PeerAnswer> {
    if (!conn.write(question)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kChallengeAnswerLimit;
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || line.size() > 1024) return std::nullopt;
      const long n = conn.read(buf, sizeof buf, left);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<size_t>(n));
    }
    return PeerAnswer{line.substr(0, line.find('\n') + 1), conn.peer()};
  };
}

// A refusal is an event, but any local user can ask again and again: each
// uid may have kRefusalEventBurst refusal events at once and then one per
// kRefusalEventInterval, and the next event says how many were refused
// without one, so the journal and the log stay readable and the disk is
// not filled.
std::string refuse(Daemon& d, const std::string& action, const std::optional<sys::Peer>& peer) {
  const long uid = peer ? static_cast<long>(peer->uid) : -1;
  bool told = false;
  {
    std::unique_lock lock(d.mu);
    Daemon::RefusalTally& tally = d.refusals[uid];
    const MonoTime now = d.now();
    const double interval = std::chrono::duration<double>(kRefusalEventInterval).count();
    if (!tally.since) {
      tally.events = kRefusalEventBurst;
    } else {
      tally.events = std::min<double>(kRefusalEventBurst,
                                      tally.events + secondsBetween(*tally.since, now) / interval);
    }
    tally.since = now;
    if (tally.events < 1) {
      ++tally.untold;
    } else {
      tally.events -= 1;
      std::string event = "Отклонена команда " + action + ": нет прав (uid " +
                          (peer ? std::to_string(peer->uid) : std::string("?")) + ")";
      if (tally.untold > 0) event += " (и ещё " + std::to_string(tally.untold) + " без записи)";
      addEvent(d, event);
      tally.untold = 0;
      told = true;
    }
  }
  if (told) writeStatusFile(d);
  return control::replyNotAllowed();
}

// The "status" reply: the document that the write serving this command
// put in the file, parsed and written compactly, the same bytes as when
// the file was read back. One write serves every command that came while
// the one before it ran, so the reply is built once per write and kept
// with the bytes it was built from (held by the cache, so no later write's
// bytes can come to the same address).
std::string statusReply(Daemon& d) {
  const std::shared_ptr<const std::string> file = publishStatusFile(d);
  const auto reply = [](std::string_view bytes) {
    std::optional<nlohmann::json> doc;
    auto parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) doc = std::move(parsed);
    return control::replyStatus(doc);
  };
  if (!file) {
    // The write failed: whatever an earlier one left, or "status": null.
    const sys::ReadResult old = d.sys.files().readFile(d.paths().statusFile);
    return old.ok ? reply(old.data) : control::replyStatus(std::nullopt);
  }
  static std::mutex mu;
  static std::shared_ptr<const std::string> builtFrom;
  static std::string built;
  std::lock_guard lock(mu);
  if (builtFrom != file) {
    built = reply(*file);
    builtFrom = file;
  }
  return built;
}

// The budget a connection was admitted under.
struct Slot {
  long uid = -1;     // the peer's, -1 when the kernel gave no credentials
  bool app = false;  // one of the application's connections
};

// A connection from its accept until its request line is whole.
struct Incoming {
  std::unique_ptr<sys::LocalConnection> conn;
  std::string request;
  MonoTime deadline;  // dropped without a reply when the line is not whole by then
  Slot slot;
};

// Work for a handler thread: one command; or "status" commands, which one
// status write answers together; or a reply already made, to be written.
struct Job {
  std::vector<Incoming> conns;
  bool status = false;
  std::shared_ptr<const std::string> reply;
};

// A "status" reply up to this size is written to each connection of a
// batch in turn: it fits in the empty buffers of a new connection (macOS
// gives 8 KiB), so no client can hold the others up by not reading. A
// larger one (long lock reasons in the events) is written by a job per
// connection.
constexpr size_t kBatchReplyLimit = 8 * 1024;

// The threads that run jobs. A thread is kept for further jobs (starting one
// for each connection cost more than a "status" command) and ends after
// kHandlerIdleLimit without one, so an idle service keeps none.
struct Handlers {
  std::mutex mu;
  std::condition_variable queued;
  std::deque<Job> jobs;
  int threads = 0;
  int idle = 0;  // threads waiting for a job
  // Connections in jobs, not yet closed; with those still being read they
  // are the open connections, which kMaxControlConnections bounds.
  std::atomic<int> open{0};

  // Open connections of each peer uid. Any local user can connect, and
  // the AI agents run as one: no uid but root may hold more than
  // kControlConnectionsPerUid, and all but root together leave
  // kControlConnectionsForRoot of the cap to root.
  std::mutex uidsMu;
  std::map<long, int> byUid;
  int notRoot = 0;
  int app = 0;  // connections admitted as the application's

  // `runsApp` is asked only for a connection over its uid's budget.
  std::optional<Slot> admit(long uid, const std::function<bool()>& runsApp) {
    std::lock_guard lock(uidsMu);
    if (uid != 0) {
      if (byUid[uid] >= kControlConnectionsPerUid ||
          notRoot >= kMaxControlConnections - kControlConnectionsForRoot) {
        if (byUid[uid] == 0) byUid.erase(uid);
        if (app < kControlConnectionsForApp && runsApp()) {
          ++app;
          return Slot{uid, true};
        }
        return std::nullopt;
      }
      ++notRoot;
    }
    ++byUid[uid];
    return Slot{uid, false};
  }
  void forget(const Slot& slot) {
    std::lock_guard lock(uidsMu);
    if (slot.app) {
      --app;
      return;
    }
    if (slot.uid != 0) --notRoot;
    if (--byUid[slot.uid] <= 0) byUid.erase(slot.uid);
  }
};

constexpr std::chrono::seconds kHandlerIdleLimit{2};
// At the cap, how soon a connection that a handler closed is noticed.
constexpr std::chrono::milliseconds kCapRecheck{10};

void post(Daemon& d, const std::shared_ptr<Handlers>& h, std::vector<Job> jobs);

// Writes the reply and closes the connection; a failed write is not reported.
void answer(Handlers& h, Incoming& in, std::string_view reply) {
  in.conn->write(reply);
  in.conn.reset();
  --h.open;
  h.forget(in.slot);
}

void runJob(Daemon& d, const std::shared_ptr<Handlers>& h, Job& job) {
  if (job.reply) {
    for (auto& in : job.conns) answer(*h, in, *job.reply);
  } else if (job.status) {
    auto reply = std::make_shared<const std::string>(statusReply(d));
    if (reply->size() <= kBatchReplyLimit) {
      for (auto& in : job.conns) answer(*h, in, *reply);
    } else {
      std::vector<Job> each;
      for (auto& in : job.conns)
        each.emplace_back(Job{{}, false, reply}).conns.push_back(std::move(in));
      post(d, h, std::move(each));
    }
  } else {
    for (auto& in : job.conns) {
      // A command whose client has gone (it gave up waiting) is not run: a
      // lock or unlock nobody waits for would act long after its time.
      if (in.conn->peerGone()) {
        answer(*h, in, "");
        continue;
      }
      answer(*h, in,
             in.request.size() > control::kMaxRequestBytes
                 ? control::replyUnknownAction()
                 : handleControlRequest(d, in.request, in.conn->peer(), askOn(*in.conn)));
    }
  }
}

bool startHandler(Daemon& d, const std::shared_ptr<Handlers>& h) {
  try {
    std::thread([&d, h] {
      std::unique_lock lock(h->mu);
      while (true) {
        ++h->idle;
        const bool got =
            h->queued.wait_for(lock, kHandlerIdleLimit, [&] { return !h->jobs.empty(); });
        --h->idle;
        if (!got) break;
        Job job = std::move(h->jobs.front());
        h->jobs.pop_front();
        lock.unlock();
        runJob(d, h, job);
        lock.lock();
      }
      --h->threads;
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Queues the jobs, each with a thread to take it: an idle one or a new
// one. Threads never outnumber open connections.
void post(Daemon& d, const std::shared_ptr<Handlers>& h, std::vector<Job> jobs) {
  if (jobs.empty()) return;
  const size_t posted = jobs.size();
  int start = 0;
  {
    std::lock_guard lock(h->mu);
    for (auto& job : jobs) h->jobs.push_back(std::move(job));
    while (h->jobs.size() > static_cast<size_t>(h->idle + start) &&
           h->threads + start < kMaxControlConnections) {
      ++start;
    }
    h->threads += start;
  }
  for (size_t i = 0; i < posted; ++i) h->queued.notify_one();  // one thread a job, no crowd
  for (int i = 0; i < start; ++i) {
    if (startHandler(d, h)) continue;
    // No thread to be had: run the jobs here rather than leave them with
    // nobody to take them.
    std::unique_lock lock(h->mu);
    --h->threads;
    while (h->threads == 0 && !h->jobs.empty()) {
      Job job = std::move(h->jobs.front());
      h->jobs.pop_front();
      lock.unlock();
      runJob(d, h, job);
      lock.lock();
    }
  }
}

// The accept task: one thread accepts every client and reads every request
// line, waiting on all of them at once, so that a client that connects and
// never sends holds no thread, and hands whole requests to the handlers.
// The "status" requests read in one round go as one job.
void serveClients(Daemon& d, sys::LocalListener& listener, const std::shared_ptr<Handlers>& h) {
  auto& clock = d.sys.clock();
  std::vector<Incoming> incoming;
  std::vector<sys::LocalConnection*> conns;
  char buf[4096];
  while (true) {
    // Bounded threads and memory whatever local clients do: at the cap no
    // client is accepted until a connection is closed; further clients
    // wait in the socket's backlog. Slow clients are dropped after the
    // read limit, so one always is.
    const bool room = static_cast<int>(incoming.size()) + h->open.load() < kMaxControlConnections;
    MonoTime now = clock.monotonic();
    std::chrono::milliseconds limit = room ? kControlReadLimit : kCapRecheck;
    conns.clear();
    for (const auto& in : incoming) {
      conns.push_back(in.conn.get());
      limit = std::min(limit,
                       std::max(std::chrono::milliseconds(0),
                                std::chrono::ceil<std::chrono::milliseconds>(in.deadline - now)));
    }
    const sys::LocalReadiness ready = listener.wait(conns, room, limit);
    now = clock.monotonic();

    std::vector<Job> jobs;
    Job status;
    status.status = true;
    size_t kept = 0;
    for (size_t i = 0; i < incoming.size(); ++i) {
      Incoming& in = incoming[i];
      bool whole = false;
      if (i < ready.readable.size() && ready.readable[i]) {
        const long n = in.conn->read(buf, sizeof buf, std::chrono::milliseconds(0));
        if (n > 0) {
          whole = takeChunk(in.request, std::string_view(buf, static_cast<size_t>(n)));
        } else {
          // The end of the stream, or an error: a request cut short is
          // still run when it came to an end by itself; a late one is not.
          whole = n == 0 || now < in.deadline;
          if (!whole) {
            h->forget(in.slot);
            continue;  // dropped: closed without a reply
          }
        }
      }
      if (whole) {
        if (in.request.size() <= control::kMaxRequestBytes &&
            control::parseRequest(in.request).action == "status") {
          status.conns.push_back(std::move(in));
        } else {
          jobs.push_back(Job{});
          jobs.back().conns.push_back(std::move(in));
        }
      } else if (now < in.deadline) {
        if (kept != i) incoming[kept] = std::move(in);
        ++kept;
      } else {
        h->forget(in.slot);  // dropped: a request that never arrived is not run
      }
    }
    incoming.resize(kept);
    if (!status.conns.empty()) jobs.push_back(std::move(status));
    int given = 0;
    for (const auto& job : jobs) given += static_cast<int>(job.conns.size());
    h->open += given;
    post(d, h, std::move(jobs));

    if (!ready.client) continue;
    // At most a cap's worth a round: clients that keep coming (and are
    // closed over their budget) cannot keep the loop from reading.
    for (int round = 0; round < kMaxControlConnections &&
                        static_cast<int>(incoming.size()) + h->open.load() < kMaxControlConnections;
         ++round) {
      bool failed = false;
      auto conn = listener.acceptWaiting(failed);
      if (failed) return;  // accepting failed: no more answers; supervision goes on
      if (!conn) break;
      const auto peer = conn->peer();
      const long uid = peer ? static_cast<long>(peer->uid) : -1;
      const auto slot = h->admit(uid, [&] {
        return peer && !d.paths().appBundle.empty() &&
               d.sys.code().peerRunsApp(*peer, d.paths().appBundle);
      });
      // Over its budget: closed at once, nothing read.
      if (!slot) continue;
      incoming.push_back(Incoming{std::move(conn), {}, now + kControlReadLimit, *slot});
    }
  }
}

}  // namespace

std::string handleControlRequest(Daemon& d, std::string_view text,
                                 const std::optional<sys::Peer>& peer, const AskPeer& ask) {
  const control::Request req = control::parseRequest(text);
  if ((req.action == "unlock" || req.action == "pin" || req.action == "update") &&
      !mayDecide(d, peer, ask)) {
    return refuse(d, req.action, peer);
  }
  if (req.action == "status") return statusReply(d);
  if (req.action == "guard") return control::replyGuard(guardReport(d));
  if (req.action == "lock") {
    const bool engaged = engageCutOff(
        d, req.reason.empty() ? control::kDefaultLockReason : req.reason, /*manual=*/true);
    writeStatusFile(d);
    if (engaged) closeAIConnections(d);
    return control::replyState(currentState(d));
  }
  if (req.action == "unlock") {
    releaseLock(d, /*manual=*/true);
    writeStatusFile(d);
    return control::replyState(currentState(d));
  }
  if (req.action == "pin") {
    // One rediscovery at a time; commands that arrive meanwhile are
    // answered the same and start nothing. Its probes run without the
    // record's lock, so supervision (and any cut-off) goes on meanwhile.
    if (!d.pinning.exchange(true)) {
      discoverEnvironment(d, /*announce=*/false, Pins::Forget);
      d.pinning = false;
    }
    return control::replyOk();
  }
  if (req.action == "update") {
    // One check runs and one more may wait; further commands meanwhile are
    // answered the same but start nothing, so clients cannot pile up
    // threads behind the update lock.
    static std::atomic<int> pending{0};
    if (!d.paths().selfUpdates()) {
      // A package manager updates the service: nothing to check.
    } else if (pending.fetch_add(1) < 2) {
      std::thread([&d] {
        checkAndApplyUpdate(d, /*announce=*/true);
        --pending;
      }).detach();
    } else {
      --pending;
    }
    return control::replyVersion(kDaemonVersion);
  }
  return control::replyUnknownAction();
}

void startControlServer(Daemon& d) {
  auto& fs = d.sys.files();
  const platform::Paths& paths = d.paths();
  fs.makeDirs(paths.statusDir, 0755);
  fs.remove(paths.controlSocket);  // a socket left by an earlier run
  std::string error;
  std::shared_ptr<sys::LocalListener> listener = d.sys.sockets().listen(paths.controlSocket, error);
  if (!listener) {
    d.log.line("Ошибка control.sock: " + error);
    return;
  }
  fs.chmod(paths.controlSocket, 0666);  // the user's application connects to it

  std::thread([&d, listener] {
    serveClients(d, *listener, std::make_shared<Handlers>());
  }).detach();
}

}  // namespace qb

// The one record of the service's state, its creation and its journal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/version.h"
#include "daemon/model/config.h"
#include "daemon/model/log.h"
#include "daemon/platform/platform.h"
#include "daemon/sys/system.h"

namespace qb {

inline constexpr const char* kDaemonVersion = kReleaseVersion;
inline constexpr size_t kJournalSize = 50;

inline constexpr char kStateProtected[] = "PROTECTED";
inline constexpr char kStateLocked[] = "LOCKED";
inline constexpr char kStateManualLock[] = "MANUAL_LOCK";

// A reading of the monotonic clock; unset optionals stand for "never".
using MonoTime = std::chrono::nanoseconds;

// Seconds with fraction between two monotonic readings.
inline double secondsBetween(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// A pass's judgement; `reason` is "" when healthy and becomes the cut-off's
// reason verbatim.
struct Verdict {
  bool healthy = true;
  std::string reason;
};

// What the status shows for one watched proxy group.
struct GroupStatus {
  std::string Now;
  std::string IP;
  std::string PinnedIP;
  bool Alive = false;
};
using GroupStatusMap = std::map<std::string, GroupStatus>;

// The processes a cut-off stopped, each with its start time ("" when it
// could not be read), which tells it from a later process that reuses its
// id. Iterates over the ids in ascending order.
class FrozenProcesses {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int;
    using difference_type = std::ptrdiff_t;
    using pointer = const int*;
    using reference = const int&;
    iterator() = default;
    explicit iterator(std::map<int, std::string>::const_iterator at) : at_(at) {}
    const int& operator*() const { return at_->first; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    std::map<int, std::string>::const_iterator at_;
  };
  using const_iterator = iterator;
  using value_type = int;

  FrozenProcesses() = default;
  // Processes whose start times are unknown.
  FrozenProcesses(std::initializer_list<int> pids) {
    for (int pid : pids) starts_.emplace(pid, std::string());
  }

  void insert(int pid, std::string start = {}) { starts_[pid] = std::move(start); }
  void erase(int pid) { starts_.erase(pid); }
  void clear() { starts_.clear(); }
  bool empty() const { return starts_.empty(); }
  size_t size() const { return starts_.size(); }
  size_t count(int pid) const { return starts_.count(pid); }
  // The start time recorded for `pid`; "" when unknown or not stopped.
  std::string startOf(int pid) const {
    const auto it = starts_.find(pid);
    return it == starts_.end() ? std::string() : it->second;
  }
  iterator begin() const { return iterator(starts_.begin()); }
  iterator end() const { return iterator(starts_.end()); }
  bool operator==(const std::set<int>& pids) const {
    return std::equal(begin(), end(), pids.begin(), pids.end());
  }

 private:
  std::map<int, std::string> starts_;
};

// Provider name and hosting flag of one address.
struct AsnInfo {
  std::string isp;
  bool hosting = false;
};

struct MihomoClient;

struct Daemon {
  // On the macOS platform over `system` (the Mac, the simulated Mac, the
  // unit tests' fake).
  Daemon(sys::System& system, Logger& logger)
      : sys(system),
        log(logger),
        ownedPlatform(platform::makeMacPlatform(system)),
        platform(*ownedPlatform) {}
  // On `backend`, which outlives the record.
  Daemon(sys::System& system, Logger& logger, platform::Platform& backend)
      : sys(system), log(logger), platform(backend) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  sys::System& sys;
  Logger& log;
  // Set only when the record made its platform itself.
  std::unique_ptr<platform::Platform> ownedPlatform;
  // Network, packet filter, process table and file places of this OS.
  platform::Platform& platform;
  const platform::Paths& paths() const { return platform.paths(); }

  // Guards every member below.
  mutable std::shared_mutex mu;
  std::string cfgPath;
  Config cfg;
  // The unknown keys the configuration held (misspellings), said once the
  // service has started.
  std::vector<std::string> configWarnings;
  std::shared_ptr<const MihomoClient> mihomo;
  std::string backendMode = "auto";
  std::string state = kStateProtected;
  std::string reason;
  std::optional<double> lockedAt;
  std::optional<MonoTime> stableSince;
  std::optional<MonoTime> lastProbeTime;
  std::string lastProbeIP;
  std::optional<MonoTime> lastAIProbeTime;
  std::string aiIP;
  std::string aiISP;
  bool aiResidential = false;
  std::string aiWarning;
  std::map<std::string, AsnInfo> asnCache;
  int64_t probeFailCount = 0;
  std::string lastDefaultIface;
  std::string detectedVPNIface;
  FrozenProcesses frozenPIDs;
  std::set<std::string> dynamicIPs;
  // Replaced whole, never changed in place: a copy of the pointer taken
  // under the lock stays valid after the lock is given up.
  std::shared_ptr<const GroupStatusMap> groupStatus = std::make_shared<GroupStatusMap>();
  std::deque<std::string> events;  // newest first
  // The firewall's enable token (pf's "pfctl -E"); "" when none is held.
  std::string pfToken;
  // The block has been loaded and not lifted since.
  bool anchorLoaded = false;
  // What the last successful load put in the block (a cut-off's rules or
  // the guard's); unset when nothing is known to be loaded.
  std::optional<platform::BlockRules> blockHeld;
  // The tunnel the last pass found sound (the VPN interface, or the proxy
  // core's TUN device), which the guard lets AI traffic out through; ""
  // until one is found. It is kept when the tunnel fails: the guard stays
  // on the interface that was the tunnel until another proves to be one.
  std::string tunnelIface;
  // The guard's last load failed (told once by an event).
  bool guardLoadFailing = false;
  // When the guard was last found in place in the firewall.
  std::optional<MonoTime> guardCheckedAt;
  // The last load, or lift, of the block failed (told once by an event).
  bool blockLoadFailing = false;
  bool blockLiftFailing = false;
  // Enforcement left by an earlier run of the service, adopted at start and
  // not yet lifted or taken over by a cut-off.
  bool leftovers = false;
  // Set by the final release of an exiting service: nothing engages after.
  bool stopping = false;

  // Refused commands of each peer uid (-1: no credentials): the refusal
  // events it may still have (refilled with time), since when, and how
  // many refusals came without one.
  struct RefusalTally {
    double events = 0;
    std::optional<MonoTime> since;
    int64_t untold = 0;
  };
  std::map<long, RefusalTally> refusals;

  // A "pin" rediscovery is running (at most one at a time).
  std::atomic<bool> pinning{false};

  // Last auto-pinning attempt, which a pass repeats (rate-limited) while
  // auto-discovery is on and no group is watched.
  std::optional<MonoTime> lastAutoPinTime;

  // Serialises writes of the status file among themselves.
  std::mutex statusWriteMu;
  // Writes of the status file asked for while one is under way are done
  // once, by the next write (status.cpp).
  struct StatusWrites {
    std::mutex mu;
    std::condition_variable done;
    uint64_t asked = 0;    // calls so far
    uint64_t served = 0;   // calls that a finished write began after
    bool writing = false;  // a write is under way
    // The bytes the last finished write put in place; null when it failed.
    std::shared_ptr<const std::string> published;
  } statusWrites;
  // Update checks never run at the same time.
  std::mutex updateMu;

  MonoTime now() { return sys.clock().monotonic(); }
};

// Reads the configuration at `d.cfgPath` into `d.cfg` and applies the
// defaults. On failure writes the fatal log line and gives false.
bool loadConfig(Daemon& d);

// Writes `d.cfg` back to `d.cfgPath` atomically (0644). Reports nothing;
// the caller holds `mu` exclusively.
void saveConfig(Daemon& d);

// Puts "[hh:mm:ss] message" at the front of the journal (50 lines kept)
// and logs the message. The caller holds `mu` exclusively, except at start.
void addEvent(Daemon& d, std::string_view message);

}  // namespace qb

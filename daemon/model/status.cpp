#include "daemon/model/status.h"

#include <cmath>

namespace qb {

int64_t recoveryRemainingSec(int64_t stabilitySec, double elapsedSec) {
  const double left = std::trunc(static_cast<double>(stabilitySec) - elapsedSec + 0.5);
  return left < 1 ? 0 : static_cast<int64_t>(left);
}

StatusPayload buildStatusPayload(Daemon& d) {
  StatusPayload p;
  std::shared_lock lock(d.mu);
  if (d.state == kStateLocked && d.stableSince) {
    p.RecoveryRemainingSec =
        recoveryRemainingSec(d.cfg.RecoveryStabilitySec, secondsBetween(*d.stableSince, d.now()));
  }
  if (!d.frozenPIDs.empty()) p.FrozenPIDs.emplace(d.frozenPIDs.begin(), d.frozenPIDs.end());
  const size_t n = std::min(d.events.size(), kStatusEvents);
  p.Events.assign(d.events.begin(), d.events.begin() + static_cast<std::ptrdiff_t>(n));
  p.UpdatedAt = d.sys.clock().wallSeconds();
  p.State = d.state;
  p.BackendMode = d.backendMode;
  p.Reason = d.reason;
  p.LockedAt = d.lockedAt;
  p.LastProbeIP = d.lastProbeIP;
  p.AIIP = d.aiIP;
  p.AIISP = d.aiISP;
  p.AIResidential = d.aiResidential;
  p.AIWarning = d.aiWarning;
  p.Groups = d.groupStatus;
  return p;
}

std::optional<std::string> serializeStatus(const StatusPayload& p, JsonWriter::Layout layout) {
  JsonWriter w(layout);
  w.beginObject();
  w.key("state");
  w.string(p.State);
  w.key("backend_mode");
  w.string(p.BackendMode);
  w.key("reason");
  w.string(p.Reason);
  w.key("locked_at");
  p.LockedAt ? w.number(*p.LockedAt) : w.null();
  w.key("recovery_remaining_sec");
  w.integer(p.RecoveryRemainingSec);
  w.key("last_probe_ip");
  w.string(p.LastProbeIP);
  w.key("ai_ip");
  w.string(p.AIIP);
  w.key("ai_isp");
  w.string(p.AIISP);
  w.key("ai_residential");
  w.boolean(p.AIResidential);
  w.key("ai_warning");
  w.string(p.AIWarning);
  w.key("groups");
  w.beginObject();
  if (p.Groups) {
    for (const auto& [name, g] : *p.Groups) {  // ascending byte order
      w.key(name);
      w.beginObject();
      w.key("now");
      w.string(g.Now);
      w.key("ip");
      w.string(g.IP);
      w.key("pinned_ip");
      w.string(g.PinnedIP);
      w.key("alive");
      w.boolean(g.Alive);
      w.endObject();
    }
  }
  w.endObject();
  w.key("frozen_pids");
  if (p.FrozenPIDs) {
    w.beginArray();
    for (int pid : *p.FrozenPIDs) w.integer(pid);
    w.endArray();
  } else {
    w.null();
  }
  w.key("events");
  w.beginArray();
  for (const auto& e : p.Events) w.string(e);
  w.endArray();
  w.key("updated_at");
  w.number(p.UpdatedAt);
  w.endObject();
  return w.finish();
}

namespace {

// One write. `published` gets the bytes when they are in place.
std::unique_lock<std::mutex> writeStatus(Daemon& d,
                                         std::shared_ptr<const std::string>* published = nullptr) {
  // The snapshot is taken under the writers' lock: one taken earlier and
  // written later would replace a newer state with an older one and send
  // "updated_at" back. Lock order: statusWriteMu, then mu.
  std::unique_lock writing(d.statusWriteMu);
  auto& fs = d.sys.files();
  fs.makeDirs(d.paths().statusDir, 0755);
  const StatusPayload payload = buildStatusPayload(d);
  std::optional<std::string> bytes = serializeStatus(payload, JsonWriter::Layout::Indented);
  // Not synced: the file is rewritten twice a second, a reader takes an
  // old one for a stopped service, and after a power loss the next start
  // writes it anew within one pass. A sync per pass would only wear the
  // disk and hold this lock, and with it the commands, on a slow one.
  if (bytes &&
      sys::writeFileAtomic(fs, d.paths().statusFile, *bytes, 0644, sys::Durability::Cached) &&
      published) {
    *published = std::make_shared<const std::string>(std::move(*bytes));
  }
  return writing;
}

}  // namespace

std::shared_ptr<const std::string> publishStatusFile(Daemon& d) {
  auto& q = d.statusWrites;
  std::unique_lock lock(q.mu);
  const uint64_t call = ++q.asked;
  while (q.served < call) {
    if (q.writing) {
      q.done.wait(lock);
      continue;
    }
    // Nobody writes: this call leads the next write, which begins after
    // every call so far and so serves them all.
    q.writing = true;
    const uint64_t serves = q.asked;
    lock.unlock();
    std::shared_ptr<const std::string> bytes;
    writeStatus(d, &bytes);
    lock.lock();
    q.writing = false;
    q.served = serves;
    q.published = std::move(bytes);
    q.done.notify_all();
  }
  return q.published;
}

void writeStatusFile(Daemon& d) {
  publishStatusFile(d);
}

std::unique_lock<std::mutex> writeFinalStatusFile(Daemon& d) {
  return writeStatus(d);
}

}  // namespace qb

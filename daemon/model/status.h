// The status snapshot, status.json: the service's whole visible state,
// rewritten after every supervision pass and every state-changing command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "daemon/model/daemon.h"

namespace qb {

inline constexpr size_t kStatusEvents = 15;

struct StatusPayload {
  std::string State;
  std::string BackendMode;
  std::string Reason;
  std::optional<double> LockedAt;
  int64_t RecoveryRemainingSec = 0;
  std::string LastProbeIP;
  std::string AIIP;
  std::string AIISP;
  bool AIResidential = false;
  std::string AIWarning;
  std::shared_ptr<const GroupStatusMap> Groups;
  std::optional<std::vector<int>> FrozenPIDs;  // null when none are stopped
  std::vector<std::string> Events;
  double UpdatedAt = 0;
};

// Whole seconds left of the countdown: the stability period minus the
// elapsed time, rounded to the nearest second (halves up); 0 once below 1.
int64_t recoveryRemainingSec(int64_t stabilitySec, double elapsedSec);

// Copies the snapshot under the shared lock; the caller must not hold `mu`
// exclusively. The file's writers call it holding statusWriteMu, which is
// always taken before `mu`.
StatusPayload buildStatusPayload(Daemon& d);

// Writes the snapshot in the file's byte format (indented) or the socket's
// (compact). Nothing when a number cannot be written.
std::optional<std::string> serializeStatus(const StatusPayload& p, JsonWriter::Layout layout);

// Builds, serialises and atomically replaces status.json (Paths::statusFile,
// 0644, directory 0755), all under the writers' lock, so that the file only ever moves to a
// newer snapshot. The caller holds neither `mu` nor statusWriteMu.
// Failures leave the previous file and are not reported.
//
// Calls made while a write is under way are served together by the next
// write, whose snapshot is taken after all of them: every caller still
// gets a snapshot taken after its call, in place when it returns, but a
// burst of callers costs one write rather than one each.
void writeStatusFile(Daemon& d);

// The same, and gives the bytes of the write that served this call (or of
// a later one) as they were put in place: what status.json held right
// after it. Null when that write failed, so the file holds an older
// snapshot or none.
std::shared_ptr<const std::string> publishStatusFile(Daemon& d);

// The same, then keeps the writers' lock: no later snapshot is published
// while the returned lock is held (the last status before an exit).
std::unique_lock<std::mutex> writeFinalStatusFile(Daemon& d);

}  // namespace qb

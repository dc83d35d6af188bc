// What enforcement has done, kept on disk while a cut-off is in force, so
// that a service that dies mid-cut-off (a crash, kill -9) is followed by one
// that lifts or adopts the leftovers instead of knowing nothing of them.
//
// The record is written before the step it describes (block load, process
// stop) and removed after a full release. The one step recorded after the
// fact is the firewall's enable token (pf's), which only exists once
// enabling has printed it. It lives at the platform's enforcement record
// path (Paths::enforcementRecord).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/model/daemon.h"

namespace qb {

struct EnforcementRecord {
  std::string state;     // the cut-off's state when written
  std::string reason;    // and its reason
  std::string pfAnchor;  // the block's name (Firewall::blockName)
  bool anchorLoaded = false;
  std::string pfToken;                 // the firewall's enable token
  std::map<int, std::string> stopped;  // process id -> its start time
  // What the release of the cut-off depends on: the backend mode it was
  // judged in, when it began, and (generic mode) the VPN interface watched.
  std::string mode;
  std::optional<double> lockedAt;
  std::string vpnIface;
};

// The reason shown for a cut-off adopted from a record that does not say
// why it was engaged (unreadable, or written without one).
inline constexpr char kAdoptedCutOffReason[] = "Блокировка прошлого запуска службы";

std::string serializeEnforcementRecord(const EnforcementRecord& r);
// Nothing when the text is not a record; entries that make no sense (a
// process id below 2, a wrong type) are left out.
std::optional<EnforcementRecord> parseEnforcementRecord(std::string_view text);

// True while a cut-off or anything enforcement did is in force: the state,
// a loaded anchor, an enable token, a stopped process. The caller holds
// `mu`.
bool enforcementInForce(const Daemon& d);

// Writes the record from the service's members, or removes it when nothing
// is in force. The caller holds `mu` exclusively.
void saveEnforcementRecord(Daemon& d);

// At start, before the first pass: takes over what the record of an earlier
// run says is in force. The token and the block become the service's own
// (a block recorded under another name than the current one is lifted at
// once); of the stopped processes only those that are still the same
// process (same start time) are kept.
//
// A cut-off recorded as in force is in force: an automatic one stays
// "LOCKED" with its reason and start and is released only as a running
// service releases one, after a whole stability period of healthy passes
// (a restart takes no failure on trust: the failure count of the probe
// starts where a failing run's would be). It is judged in the mode it was
// engaged in: a proxy-core cut-off whose controller cannot be reached now
// keeps the proxy-core mode, so the missing controller fails the pass; a
// generic one keeps watching the VPN interface it watched. A manual cut-off
// is engaged again at once (the user's cut-off survives a crash). Leftovers
// of a run that had already released (state "PROTECTED") are lifted by the
// first healthy pass. No record: nothing happens.
void adoptEnforcementRecord(Daemon& d);

}  // namespace qb

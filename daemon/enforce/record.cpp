#include "daemon/enforce/record.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/control_protocol.h"
#include "common/json_writer.h"
#include "daemon/enforce/cutoff.h"
#include "daemon/mihomo/discovery.h"

namespace qb {

std::string serializeEnforcementRecord(const EnforcementRecord& r) {
  JsonWriter w(JsonWriter::Layout::Indented);
  w.beginObject();
  w.key("state");
  w.string(r.state);
  w.key("reason");
  w.string(r.reason);
  w.key("pf_anchor");
  w.string(r.pfAnchor);
  w.key("anchor_loaded");
  w.boolean(r.anchorLoaded);
  w.key("pf_token");
  w.string(r.pfToken);
  w.key("stopped");
  w.beginArray();
  for (const auto& [pid, start] : r.stopped) {
    w.beginObject();
    w.key("pid");
    w.integer(pid);
    w.key("start");
    w.string(start);
    w.endObject();
  }
  w.endArray();
  w.key("mode");
  w.string(r.mode);
  w.key("locked_at");
  if (r.lockedAt) {
    w.number(*r.lockedAt);
  } else {
    w.null();
  }
  w.key("vpn_iface");
  w.string(r.vpnIface);
  w.endObject();
  return w.finish().value_or("{}");
}

std::optional<EnforcementRecord> parseEnforcementRecord(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  EnforcementRecord r;
  const auto text_ = [&](const char* key, std::string& out) {
    if (const auto it = doc.find(key); it != doc.end() && it->is_string())
      out = it->get<std::string>();
  };
  text_("state", r.state);
  text_("reason", r.reason);
  text_("pf_anchor", r.pfAnchor);
  text_("pf_token", r.pfToken);
  text_("mode", r.mode);
  text_("vpn_iface", r.vpnIface);
  if (const auto it = doc.find("locked_at"); it != doc.end() && it->is_number()) {
    const double at = it->get<double>();
    if (std::isfinite(at) && at > 0) r.lockedAt = at;
  }
  if (const auto it = doc.find("anchor_loaded"); it != doc.end() && it->is_boolean()) {
    r.anchorLoaded = it->get<bool>();
  }
  if (const auto it = doc.find("stopped"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      const auto pid = e.find("pid");
      const auto start = e.find("start");
      if (pid == e.end() || !pid->is_number_integer() || start == e.end() || !start->is_string()) {
        continue;
      }
      const int64_t n = pid->get<int64_t>();
      if (n < 2 || n > INT32_MAX) continue;  // never init, a group or everyone
      r.stopped[static_cast<int>(n)] = start->get<std::string>();
    }
  }
  return r;
}

bool enforcementInForce(const Daemon& d) {
  return d.state != kStateProtected || d.anchorLoaded || !d.pfToken.empty() ||
         !d.frozenPIDs.empty();
}

void saveEnforcementRecord(Daemon& d) {
  auto& fs = d.sys.files();
  const platform::Paths& paths = d.paths();
  if (!enforcementInForce(d)) {
    fs.remove(paths.enforcementRecord);
    return;
  }
  EnforcementRecord r;
  r.state = d.state;
  r.reason = d.reason;
  r.pfAnchor = d.platform.firewall().blockName(d.cfg.PFAnchor);
  r.anchorLoaded = d.anchorLoaded;
  r.pfToken = d.pfToken;
  r.mode = d.backendMode;
  r.lockedAt = d.lockedAt;
  r.vpnIface = d.detectedVPNIface;
  for (int pid : d.frozenPIDs) r.stopped[pid] = d.frozenPIDs.startOf(pid);
  fs.makeDirs(paths.statusDir, 0755);
  // No fsync: the record describes processes and firewall state, which a
  // power loss ends as well.
  sys::writeFileAtomic(fs, paths.enforcementRecord, serializeEnforcementRecord(r), 0600);
}

void adoptEnforcementRecord(Daemon& d) {
  auto& fs = d.sys.files();
  const sys::ReadResult file = fs.readFile(d.paths().enforcementRecord);
  if (!file.ok) return;
  // A record that cannot be read still says a cut-off was in force: it is
  // kept in force under the current block's name until the path is sound.
  EnforcementRecord r =
      parseEnforcementRecord(file.data).value_or(EnforcementRecord{.state = kStateLocked,
                                                                   .reason = "",
                                                                   .pfAnchor = "",
                                                                   .anchorLoaded = true,
                                                                   .pfToken = "",
                                                                   .stopped = {},
                                                                   .mode = "",
                                                                   .lockedAt = std::nullopt,
                                                                   .vpnIface = ""});

  bool manual = false;
  std::string reason;
  {
    std::unique_lock lock(d.mu);
    platform::ProcessTable& procs = d.platform.processes();
    platform::Firewall& fw = d.platform.firewall();
    if (!r.pfAnchor.empty() && r.pfAnchor != fw.blockName(d.cfg.PFAnchor)) {
      // The configuration names another anchor now: the old one is nobody's.
      fw.lift(r.pfAnchor);
    }
    d.anchorLoaded = true;  // lifting an empty block is harmless; a loaded one must go
    d.pfToken = r.pfToken;
    for (const auto& [pid, start] : r.stopped) {
      // A process that ended, or whose id now belongs to another process,
      // is not ours to continue.
      if (start.empty() || procs.startTime(pid) != start) continue;
      d.frozenPIDs.insert(pid, start);
    }
    d.leftovers = true;
    if (r.state != kStateProtected && r.state != kStateManualLock) {
      // Anything but a finished release or the user's cut-off is an
      // automatic cut-off still in force.
      d.state = kStateLocked;
      d.reason = r.reason.empty() ? kAdoptedCutOffReason : r.reason;
      d.lockedAt = r.lockedAt.value_or(d.sys.clock().wallSeconds());
      d.stableSince.reset();
      // As in a run whose probe is failing: the first failed probe after
      // the restart fails the pass rather than being tolerated.
      d.probeFailCount = std::max<int64_t>(d.probeFailCount, 1);
      if (r.mode == kModeMihomo && d.backendMode != kModeMihomo) {
        // The controller did not answer discovery: that is a failing
        // proxy-core pass, not a reason to judge the path as a plain VPN.
        d.backendMode = kModeMihomo;
        d.mihomo = nullptr;
      }
      if (r.mode == kModeGenericVPN && d.backendMode == kModeGenericVPN &&
          d.detectedVPNIface.empty()) {
        d.detectedVPNIface = r.vpnIface;  // down now: its check fails the pass
      }
    }
    saveEnforcementRecord(d);
    manual = r.state == kStateManualLock;
    reason = r.reason;
  }
  if (manual) engageLock(d, reason.empty() ? control::kDefaultLockReason : reason, /*manual=*/true);
}

}  // namespace qb

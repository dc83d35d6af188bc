/*
 * Pins the exact JSON text of a status snapshot, in the indented and the compact layout, and the
 * arithmetic of the recovery countdown. The tests fill a StatusPayload by hand and compare the
 * whole serialized string, so a change in key order, escaping or number format fails them.
 */
#include <gtest/gtest.h>

#include "daemon/model/status.h"

namespace qb {
namespace {

TEST(StatusFormat, ProtectedSnapshotBytes) {
  StatusPayload p;
  p.State = "PROTECTED";
  p.BackendMode = "generic_vpn";
  p.LastProbeIP = "203.0.113.7";
  // An empty map is written as {}. The lock time and the frozen PIDs are left unset and come out
  // as null, while the untouched event list comes out as [].
  p.Groups = std::make_shared<GroupStatusMap>();
  p.UpdatedAt = 1765862400.25;
  EXPECT_EQ(serializeStatus(p, JsonWriter::Layout::Indented).value(), R"({
  "state": "PROTECTED",
  "backend_mode": "generic_vpn",
  "reason": "",
  "locked_at": null,
  "recovery_remaining_sec": 0,
  "last_probe_ip": "203.0.113.7",
  "ai_ip": "",
  "ai_isp": "",
  "ai_residential": false,
  "ai_warning": "",
  "groups": {},
  "frozen_pids": null,
  "events": [],
  "updated_at": 1765862400.25
})");
}

TEST(StatusFormat, LockedSnapshotWithGroupsPidsAndEvents) {
  StatusPayload p;
  p.State = "LOCKED";
  p.BackendMode = "mihomo";
  p.Reason = "Сменился сетевой интерфейс -> en1";
  p.LockedAt = 1765862400.5;
  p.RecoveryRemainingSec = 9;
  p.AIResidential = true;
  // "Ъ" is inserted first, yet "AI" is expected first: groups are written in key order, not
  // insertion order.
  auto groups = std::make_shared<GroupStatusMap>();
  (*groups)["Ъ"] = GroupStatus{"🇩🇪 DE 5.6.7.8", "5.6.7.8", "5.6.7.8", true};
  (*groups)["AI"] = GroupStatus{"DIRECT", "", "", false};
  p.Groups = groups;
  p.FrozenPIDs = std::vector<int>{77, 812, 4021};
  p.Events = {"[05:08:54] b", "[05:08:53] a"};
  p.UpdatedAt = 5;
  EXPECT_EQ(
      serializeStatus(p, JsonWriter::Layout::Compact).value(),
      R"({"state":"LOCKED","backend_mode":"mihomo","reason":"Сменился сетевой интерфейс -\u003e en1",)"
      R"("locked_at":1765862400.5,"recovery_remaining_sec":9,"last_probe_ip":"","ai_ip":"",)"
      R"("ai_isp":"","ai_residential":true,"ai_warning":"","groups":{"AI":{"now":"DIRECT",)"
      R"("ip":"","pinned_ip":"","alive":false},"Ъ":{"now":"🇩🇪 DE 5.6.7.8","ip":"5.6.7.8",)"
      R"("pinned_ip":"5.6.7.8","alive":true}},"frozen_pids":[77,812,4021],)"
      R"("events":["[05:08:54] b","[05:08:53] a"],"updated_at":5})");
}

// The remainder is rounded to a whole second: 12 - 3.4 = 8.6 gives 9, and 12 - 11.7 = 0.3 gives 0.
// Elapsed time beyond the period, 13 of 12, gives 0 and not -1.
TEST(StatusFormat, RemainingSecondsRoundHalfUpAndNeverBelowOne) {
  const struct {
    int64_t stability;
    double elapsed;
    int64_t remaining;
  } cases[] = {
      {12, 0, 12}, {12, 3.4, 9},  {12, 3.6, 8}, {12, 11.7, 0},
      {12, 13, 0}, {12, 11.4, 1}, {1, 0.2, 1},  {1, 0.6, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recoveryRemainingSec(c.stability, c.elapsed), c.remaining)
        << c.stability << " " << c.elapsed;
  }
}

}  // namespace
}  // namespace qb

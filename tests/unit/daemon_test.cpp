#include "daemon/model/daemon.h"

#include <gmock/gmock.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/enforce/cutoff.h"
#include "daemon/mihomo/discovery.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using DaemonRecordTest = DaemonTest;

TEST_F(DaemonRecordTest, JournalKeepsTheNewest50NewestFirst) {
  for (int i = 1; i <= 51; ++i) addEvent(d, "event " + std::to_string(i));
  ASSERT_EQ(d.events.size(), 50u);
  EXPECT_EQ(d.events.front(), "[05:20:00] event 51");  // the fake clock keeps UTC
  EXPECT_EQ(d.events.back(), "[05:20:00] event 2");
  EXPECT_EQ(buildStatusPayload(d).Events.size(), 15u);
  EXPECT_EQ(buildStatusPayload(d).Events.front(), "[05:20:00] event 51");
}

TEST_F(DaemonRecordTest, EventsAreLoggedWithTheDatePrefix) {
  // A file where the log's directory belongs: the log cannot be opened, so
  // lines go to standard error.
  sys.files().putFile("/var/log", "", 0644);
  log.openFile(kLogPath);
  addEvent(d, "first");
  EXPECT_EQ(sys.console().err(), "2025/12/16 05:20:00 first\n");
  ASSERT_TRUE(sys.files().remove("/var/log"));
  log.openFile(kLogPath);
  addEvent(d, "second");
  EXPECT_EQ(sys.console().out(), "2025/12/16 05:20:00 second\n");
  EXPECT_EQ(sys.files().file(kLogPath)->data, "2025/12/16 05:20:00 second\n");
  EXPECT_EQ(sys.files().file(kLogPath)->mode, 0644u);
}

TEST_F(DaemonRecordTest, ALogPastItsCapIsMovedAsideAndBegunAnew) {
  sys.files().makeDirs("/var/log", 0755);
  sys.files().putFile(std::string(kLogPath) + ".1", "an older generation\n", 0644);
  Logger capped(sys, 200);
  capped.openFile(kLogPath);
  const std::string a(100, 'a'), b(100, 'b');
  capped.line(a);
  EXPECT_FALSE(sys.files().file(kLogPath)->data.empty()) << "moved before the cap";
  capped.line(b);  // 2 x 121 bytes: past the cap
  capped.line("c");

  const std::string older = sys.files().file(std::string(kLogPath) + ".1")->data;
  EXPECT_EQ(older, "2025/12/16 05:20:00 " + a + "\n2025/12/16 05:20:00 " + b + "\n");
  const std::string fresh = sys.files().file(kLogPath)->data;
  EXPECT_EQ(fresh, "2025/12/16 05:20:00 Журнал достиг предела размера; прежние строки в " +
                       std::string(kLogPath) + ".1\n2025/12/16 05:20:00 c\n");
}

TEST_F(DaemonRecordTest, ALockReasonCannotForgeLogLines) {
  sys.files().makeDirs("/var/log", 0755);
  log.openFile(kLogPath);
  // What any local client may send as the reason of "lock".
  const std::string reason =
      "x\r\n2025/12/16 05:20:01 Защита восстановлена вручную\x1b[1A\x1b[2K\xC2\x9B\xFF";
  addEvent(d, "РУБИЛЬНИК СРАБОТАЛ: " + reason);
  const std::string logged = sys.files().file(kLogPath)->data;
  EXPECT_EQ(logged,
            "2025/12/16 05:20:00 РУБИЛЬНИК СРАБОТАЛ: x\\r\\n2025/12/16 05:20:01 Защита "
            "восстановлена вручную\\x1b[1A\\x1b[2K\\u009b\\xff\n");
  EXPECT_EQ(sys.console().out(), logged);
  // The journal keeps the reason as it came: status.json escapes it as JSON.
  EXPECT_EQ(d.events.front(), "[05:20:00] РУБИЛЬНИК СРАБОТАЛ: " + reason);
}

TEST_F(DaemonRecordTest, LoadConfigFailuresWriteTheFatalLine) {
  d.cfgPath = "/etc/qb.json";
  EXPECT_FALSE(loadConfig(d));
  EXPECT_THAT(sys.console().err(), MatchesRegex(".* Ошибка чтения /etc/qb.json: .+\n"));

  sys.files().putFile("/etc/qb.json", R"({"use_pf": "yes"})");
  EXPECT_FALSE(loadConfig(d));
  EXPECT_THAT(sys.console().err(), HasSubstr("Ошибка JSON /etc/qb.json: "));

  sys.files().putFile("/etc/qb.json", R"({"USE_PF": true})");
  EXPECT_TRUE(loadConfig(d));
  EXPECT_TRUE(d.cfg.UsePF);
  EXPECT_EQ(d.cfg.RecoveryStabilitySec, 12);
}

TEST_F(DaemonRecordTest, SaveIsAtomicAndAFailedWriteLeavesTheFile) {
  sys.files().putFile("/etc/qb.json", "{}");
  d.cfgPath = "/etc/qb.json";
  ASSERT_TRUE(loadConfig(d));
  d.cfg.PinnedExternalIP = "203.0.113.7";
  saveConfig(d);
  const auto saved = sys.files().file("/etc/qb.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->data, HasSubstr("\"pinned_external_ip\": \"203.0.113.7\""));
  EXPECT_THAT(saved->data, HasSubstr("\"ip_probe_urls\": null"));
  EXPECT_THAT(saved->data, HasSubstr("\"poll_interval_sec\": 0.5"));
  EXPECT_EQ(saved->mode, 0644u);
  EXPECT_FALSE(sys.files().exists("/etc/qb.json.tmp"));

  d.cfg.PinnedExternalIP = "198.51.100.1";
  sys.files().failWritesUnder("/etc/qb.json.tmp");
  saveConfig(d);
  EXPECT_EQ(sys.files().file("/etc/qb.json")->data, saved->data);

  sys.files().stopFailingWrites();
  sys.files().failRenames(true);
  saveConfig(d);
  EXPECT_EQ(sys.files().file("/etc/qb.json")->data, saved->data);
  EXPECT_TRUE(sys.files().exists("/etc/qb.json.tmp"));  // left beside the old file
}

TEST_F(DaemonRecordTest, SavedConfigurationIsOnTheDiskBeforeAndAfterItsRename) {
  sys.files().putFile("/etc/qb/config.json", "{}");
  d.cfgPath = "/etc/qb/config.json";
  ASSERT_TRUE(loadConfig(d));
  d.cfg.PinnedExternalIP = "203.0.113.7";
  saveConfig(d);
  const auto saved = sys.files().file("/etc/qb/config.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->data, HasSubstr("\"pinned_external_ip\": \"203.0.113.7\""));
  // After a power loss the file holds the old or the new pins, never
  // nothing: the data is synced before the rename, the directory after it.
  EXPECT_TRUE(saved->dataSynced);
  EXPECT_TRUE(saved->nameSynced);
  EXPECT_EQ(saved->mode, 0644u);
}

TEST_F(DaemonRecordTest, StatusFileIsReplacedWholeWithItsModes) {
  d.backendMode = "generic_vpn";
  writeStatusFile(d);
  const auto file = sys.files().file(kStatusPath);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode, 0644u);
  EXPECT_EQ(sys.files().mode(kStatusDir), 0755u);
  EXPECT_THAT(file->data, ::testing::StartsWith("{\n  \"state\": \"PROTECTED\",\n"));

  engageLock(d, "x", false);
  sys.files().failWritesUnder(kStatusDir);
  writeStatusFile(d);  // a failing write leaves the previous file complete
  EXPECT_EQ(sys.files().file(kStatusPath)->data, file->data);
}

TEST_F(DaemonRecordTest, StatusListsStoppedProcessesAscending) {
  d.frozenPIDs = {812, 77, 4021};
  EXPECT_EQ(buildStatusPayload(d).FrozenPIDs, (std::vector<int>{77, 812, 4021}));
  d.frozenPIDs.clear();
  EXPECT_FALSE(buildStatusPayload(d).FrozenPIDs);
}

TEST_F(DaemonRecordTest, GenericDiscoveryFindsTheVPNAndTheExternalIP) {
  discoverEnvironment(d, /*announce=*/true);
  EXPECT_EQ(d.backendMode, "generic_vpn");
  EXPECT_EQ(d.detectedVPNIface, "utun4");
  EXPECT_EQ(d.lastProbeIP, "203.0.113.7");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events.front().substr(11), "Режим любого VPN (iface=utun4, IP=203.0.113.7)");
  EXPECT_EQ(d.cfg.PinnedExternalIP, "");  // auto-discovery is off

  // Nothing found: both stay empty in the announcement.
  d.events.clear();
  d.lastProbeIP = "";
  setVPN("en0: flags=8863<UP,RUNNING> mtu 1500\n\tinet 192.168.1.23\n");
  setEcho("");
  discoverEnvironment(d, /*announce=*/true);
  EXPECT_EQ(d.detectedVPNIface, "");
  EXPECT_EQ(d.events.front().substr(11), "Режим любого VPN (iface=, IP=)");

  d.events.clear();
  discoverEnvironment(d, /*announce=*/false);
  EXPECT_TRUE(d.events.empty());
}

TEST_F(DaemonRecordTest, AutoDiscoveryPinsTheFirstExternalIPAndSavesIt) {
  sys.files().putFile("/etc/qb.json", R"({"auto_discover": true})");
  d.cfgPath = "/etc/qb.json";
  ASSERT_TRUE(loadConfig(d));
  discoverEnvironment(d, true);
  EXPECT_EQ(d.cfg.PinnedExternalIP, "203.0.113.7");
  EXPECT_THAT(sys.files().file("/etc/qb.json")->data,
              HasSubstr("\"pinned_external_ip\": \"203.0.113.7\""));

  // An existing pin is kept.
  setEcho("198.51.100.2");
  discoverEnvironment(d, false);
  EXPECT_EQ(d.cfg.PinnedExternalIP, "203.0.113.7");
  EXPECT_EQ(d.lastProbeIP, "198.51.100.2");
}

// The fake system, with a hook on its wall clock, which the status
// snapshot reads while it holds its locks.
class WallClockHookSystem : public sys::System {
 public:
  class Clock : public sys::Clock {
   public:
    explicit Clock(sys::FakeClock& fake) : fake_(fake) {}
    double wallSeconds() override {
      const double now = fake_.wallSeconds();
      if (hook) hook();
      return now;
    }
    std::chrono::nanoseconds monotonic() override { return fake_.monotonic(); }
    void sleepFor(std::chrono::nanoseconds d) override { fake_.sleepFor(d); }
    sys::LocalTime localTime(double unixSeconds) override { return fake_.localTime(unixSeconds); }
    std::function<void()> hook;

   private:
    sys::FakeClock& fake_;
  };

  Clock& clock() override { return clock_; }
  sys::CommandRunner& runner() override { return fake.runner(); }
  sys::ProcessControl& processes() override { return fake.processes(); }
  sys::FakeFileSystem& files() override { return fake.files(); }
  sys::HttpClient& http() override { return fake.http(); }
  sys::Console& console() override { return fake.console(); }
  const sys::BuildSettings& settings() const override { return fake.settings(); }

  sys::FakeSystem fake;

 private:
  Clock clock_{fake.clock()};
};

TEST(StatusWriteOrder, NoNewerWriteLandsBetweenASnapshotAndItsWrite) {
  WallClockHookSystem sys;
  Logger log(sys);
  Daemon d(sys, log);
  applyConfigDefaults(d.cfg);
  // While the supervision loop takes its snapshot, a command writes the
  // status a second later, if anything lets it in between.
  bool hooked = false;
  sys.clock().hook = [&] {
    if (std::exchange(hooked, true)) return;
    std::thread command([&] {
      std::unique_lock writers(d.statusWriteMu, std::try_to_lock);
      if (!writers) return;  // the snapshot holds the writers' lock: it cannot
      writers.unlock();
      sys.fake.clock().advance(std::chrono::seconds(1));
      writeStatusFile(d);
    });
    command.join();
  };
  writeStatusFile(d);
  ASSERT_TRUE(hooked);

  // The file holds the newest reading of the clock: it never went back to
  // the loop's older snapshot.
  const auto file = sys.files().file(kStatusPath);
  ASSERT_TRUE(file);
  const double written = nlohmann::json::parse(file->data)["updated_at"].get<double>();
  const double newest = sys.fake.clock().wallSeconds();
  EXPECT_EQ(written, newest) << "\"updated_at\" went back by " << newest - written << " s";
}

double updatedAt(const std::string& statusFile) {
  return nlohmann::json::parse(statusFile)["updated_at"].get<double>();
}

TEST(StatusWriteOrder, CallsDuringAWriteShareOneLaterSnapshot) {
  WallClockHookSystem sys;
  Logger log(sys);
  Daemon d(sys, log);
  applyConfigDefaults(d.cfg);
  const double start = sys.fake.clock().wallSeconds();
  // While the first write takes its snapshot, a second later, two more
  // calls come; the first write goes on only once both are waiting.
  int snapshots = 0;
  std::vector<std::thread> callers;
  std::shared_ptr<const std::string> got[2];
  sys.clock().hook = [&] {
    if (++snapshots > 1) return;
    sys.fake.clock().advance(std::chrono::seconds(1));
    for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { got[i] = publishStatusFile(d); });
    while (true) {
      {
        std::lock_guard lock(d.statusWrites.mu);
        if (d.statusWrites.asked == 3) break;
      }
      std::this_thread::yield();
    }
  };
  const std::shared_ptr<const std::string> first = publishStatusFile(d);
  for (auto& t : callers) t.join();

  ASSERT_TRUE(first && got[0] && got[1]);
  // Seconds after the start: the later calls do not get the snapshot that
  // was being written when they came, which was taken before them.
  EXPECT_EQ(updatedAt(*first) - start, 0);
  EXPECT_EQ(updatedAt(*got[0]) - start, 1) << "a snapshot taken after the call";
  EXPECT_EQ(got[0], got[1]) << "both are the bytes of one write";
  EXPECT_EQ(snapshots, 2) << "one write served both later calls";
  EXPECT_EQ(sys.files().file(kStatusPath)->data, *got[0]);
}

}  // namespace
}  // namespace qb::testing

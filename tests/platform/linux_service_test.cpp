// The service's policy on the Linux backends over the fake seam: the
// enforcement record of the nftables table across a crash, control-socket
// trust without a signed application, and no self-update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/enforce/cutoff.h"
#include "daemon/enforce/record.h"
#include "daemon/model/daemon.h"
#include "daemon/platform/addresses.h"
#include "daemon/platform/linux/nftables.h"
#include "daemon/platform/linux/procfs.h"
#include "daemon/platform/macos/network.h"
#include "daemon/service/control.h"
#include "daemon/service/supervision.h"
#include "daemon/sys/fake_system.h"
#include "daemon/update/update.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The Linux firewall, process table and paths on the fake seam; the
// network answers as the fake's scripted route tool does (its backend has
// tests of its own).
class LinuxOnFake : public platform::Platform {
 public:
  explicit LinuxOnFake(sys::System& sys)
      : paths_(platform::linuxPaths()), network_(sys), firewall_(sys), processes_(sys) {}
  const platform::Paths& paths() const override { return paths_; }
  platform::Network& network() override { return network_; }
  platform::Firewall& firewall() override { return firewall_; }
  platform::ProcessTable& processes() override { return processes_; }

 private:
  const platform::Paths paths_;
  platform::MacNetwork network_;
  platform::NftFirewall firewall_;
  platform::ProcProcessTable processes_;
};

class LinuxServiceTest : public ::testing::Test {
 protected:
  LinuxServiceTest() {
    applyConfigDefaults(d.cfg);
    d.cfg.UsePF = true;
    d.cfg.StaticBlockCIDRs = std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"};
    // nft as the kernel answers it: the table is listed once loaded.
    sys.runner().on("/usr/sbin/nft", [this](const std::vector<std::string>& args,
                                            const std::optional<std::string>& input) {
      if (args.size() == 3 && args[0] == "list") {
        return tableLoaded ? sys::commandExited(0, kListedTable)
                           : sys::commandExited(1, "", "Error: No such file or directory\n");
      }
      tableLoaded = input != platform::nftLiftScript();
      return sys::commandExited(0);
    });
    sys.runner().set("/sbin/route", sys::commandExited(0, "  interface: eth0\n"));
    sys.runner().set("/sbin/ifconfig", sys::commandExited(0, ""));
    for (const auto& url : sys.buildSettings.ipEchoUrls) {
      sys.http().set(url, sys::httpAnswer(200, "203.0.113.7\n"));
    }
  }

  std::vector<std::string> nftScripts() {
    std::vector<std::string> out;
    for (const auto& c : sys.runner().callsOf("/usr/sbin/nft"))
      if (c.args.front() == "-f") out.push_back(c.input.value_or(""));
    return out;
  }
  std::optional<EnforcementRecord> record() {
    const auto file = sys.files().readFile("/run/quellbrand/enforcement.json");
    if (!file.ok) return std::nullopt;
    return parseEnforcementRecord(file.data);
  }

  static constexpr char kListedTable[] =
      "table inet quellbrand {\n"
      "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tudp dport { 443, 853 } drop\n\t}\n"
      "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n"
      "\t\tudp dport { 443, 853 } drop\n\t}\n}\n";
  bool tableLoaded = false;
  sys::FakeSystem sys;
  Logger log{sys};
  LinuxOnFake platform{sys};
  Daemon d{sys, log, platform};
};

TEST_F(LinuxServiceTest, TheRecordNamesTheTableAndARestartedServiceLiftsIt) {
  engageLock(d, "Пропал сетевой шлюз (default route)", /*manual=*/false);
  ASSERT_EQ(nftScripts().size(), 1u);
  EXPECT_THAT(nftScripts()[0], HasSubstr("elements = { 192.0.2.0/24 }"));
  const auto written = record();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pfAnchor, "inet quellbrand");
  EXPECT_TRUE(written->anchorLoaded);
  EXPECT_EQ(written->pfToken, "");  // nftables has no enable token

  // The service dies; the next one adopts the record and, the path being
  // sound, lifts the table once it has been sound for the stability period.
  sys.runner().clearCalls();
  Daemon next(sys, log, platform);
  next.cfg = d.cfg;
  adoptEnforcementRecord(next);
  EXPECT_TRUE(next.leftovers);
  supervisionPass(next, loopTimingFor(next.cfg));
  EXPECT_TRUE(nftScripts().empty()) << "lifted at the first pass";
  sys.clock().advance(std::chrono::seconds(next.cfg.RecoveryStabilitySec + 1));
  supervisionPass(next, loopTimingFor(next.cfg));
  EXPECT_THAT(nftScripts(), ElementsAre(platform::nftLiftScript()));
  EXPECT_FALSE(record());
}

// The record lives in a root-owned directory, but a record that names
// something else still never reaches nft: only the service's own table is
// lifted.
TEST_F(LinuxServiceTest, ARecordedNameNeverReachesNft) {
  EnforcementRecord r;
  r.state = kStateLocked;
  r.pfAnchor = "inet filter\nflush ruleset";
  r.anchorLoaded = true;
  sys.files().makeDirs("/run/quellbrand", 0755);
  ASSERT_TRUE(sys.files().writeFile("/run/quellbrand/enforcement.json",
                                    serializeEnforcementRecord(r), 0600));
  adoptEnforcementRecord(d);
  supervisionPass(d, loopTimingFor(d.cfg));  // the table is not there: loaded
  sys.clock().advance(std::chrono::seconds(d.cfg.RecoveryStabilitySec + 1));
  supervisionPass(d, loopTimingFor(d.cfg));  // released: lifted
  const std::string block = platform::buildNftScript(
      platform::blockAddresses(Config::entries(d.cfg.StaticBlockCIDRs), {}));
  for (const auto& c : sys.runner().callsOf("/usr/sbin/nft")) {
    if (c.args.front() == "list") {
      EXPECT_THAT(c.args, ElementsAre("list", "table", "inet quellbrand"));
      continue;
    }
    EXPECT_THAT(c.args, ElementsAre("-f", "-"));
    EXPECT_TRUE(c.input == platform::nftLiftScript() || c.input == block) << c.input.value_or("");
  }
  EXPECT_EQ(nftScripts().back(), platform::nftLiftScript());
}

// There is no signed application on Linux: a peer that is not root may not
// unlock, even one a code check would have passed, and nobody is asked.
TEST_F(LinuxServiceTest, OnlyRootMayDecide) {
  sys.code().setSignedApp(300);
  sys.code().expect("", sys.buildSettings.signingTeam);
  engageLock(d, "manual", /*manual=*/true);
  const std::string unlock = "{\"action\":\"unlock\"}\n";
  EXPECT_EQ(handleControlRequest(d, unlock, sys::Peer{.uid = 1000, .pid = 300, .auditToken = ""}),
            "{\"error\":\"not allowed\",\"ok\":false}\n");
  EXPECT_EQ(handleControlRequest(d, unlock, std::nullopt),
            "{\"error\":\"not allowed\",\"ok\":false}\n");
  EXPECT_TRUE(sys.code().asked().empty());
  EXPECT_EQ(d.state, kStateManualLock);
  EXPECT_EQ(handleControlRequest(d, unlock, sys::Peer{.uid = 0, .pid = 1, .auditToken = ""}),
            "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
}

TEST_F(LinuxServiceTest, NoSelfUpdate) {
  checkAndApplyUpdate(d, /*announce=*/true);
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"update\"}\n",
                                 sys::Peer{.uid = 0, .pid = 1, .auditToken = ""}),
            std::string("{\"ok\":true,\"version\":\"") + kDaemonVersion + "\"}\n");
  for (const auto& r : sys.http().requests()) {
    EXPECT_EQ(r.url.find(sys.buildSettings.manifestUrl), std::string::npos) << r.url;
  }
}

}  // namespace
}  // namespace qb

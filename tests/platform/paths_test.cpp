// Where each platform keeps its files: the Linux edition's paths are the
// contract of its packaging, the macOS ones those the installed Macs use.
#include "daemon/platform/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control_protocol.h"

namespace qb::platform {
namespace {

using ::testing::ElementsAre;

TEST(PlatformPaths, Linux) {
  const Paths p = linuxPaths();
  EXPECT_EQ(p.config, "/etc/quellbrand/config.json");
  EXPECT_EQ(p.statusDir, "/run/quellbrand");
  EXPECT_EQ(p.statusFile, "/run/quellbrand/status.json");
  EXPECT_EQ(p.controlSocket, "/run/quellbrand/control.sock");
  EXPECT_EQ(p.enforcementRecord, "/run/quellbrand/enforcement.json");
  EXPECT_EQ(p.log, "/var/log/quellbrand/quellbrandd.log");
  EXPECT_THAT(
      p.controllerSockets,
      ElementsAre("/tmp/verge/verge-mihomo.sock",
                  "/var/run/clash-verge-service/users/*/verge-mihomo.sock", "/tmp/*mihomo*.sock"));
  // No signed application and no self-update: only root unlocks, the
  // package manager updates.
  EXPECT_EQ(p.appBundle, "");
  EXPECT_FALSE(p.selfUpdates());
}

TEST(PlatformPaths, MacOS) {
  const Paths p = macosPaths();
  EXPECT_EQ(p.config, "/Library/Application Support/ai-quellbrand/config.json");
  EXPECT_EQ(p.statusDir, "/var/run/ai-quellbrand");
  EXPECT_EQ(p.statusFile, "/var/run/ai-quellbrand/status.json");
  EXPECT_EQ(p.controlSocket, control::kSocketPath);
  EXPECT_EQ(p.enforcementRecord, "/var/run/ai-quellbrand/enforcement.json");
  EXPECT_EQ(p.log, "/var/log/ai-quellbrand.log");
  EXPECT_THAT(
      p.controllerSockets,
      ElementsAre("/var/run/clash-verge-service/users/*/verge-mihomo.sock", "/tmp/*mihomo*.sock"));
  EXPECT_EQ(p.appBundle, "/Applications/ZARN QuellBrand.app");
  EXPECT_EQ(p.serviceExecutable, "/Library/Application Support/ai-quellbrand/quellbrandd");
  EXPECT_TRUE(p.selfUpdates());
}

// Every file of the service lives in the status directory or its own
// place; none of one platform's paths leaks into the other's.
TEST(PlatformPaths, NoPlatformNamesTheOthersPlaces) {
  const Paths lx = linuxPaths();
  for (const std::string& path :
       {lx.config, lx.statusDir, lx.statusFile, lx.controlSocket, lx.enforcementRecord, lx.log}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.find("ai-quellbrand"), std::string::npos);
    EXPECT_EQ(path.find("/Library"), std::string::npos);
  }
  for (const std::string& path : {lx.statusFile, lx.controlSocket, lx.enforcementRecord}) {
    EXPECT_EQ(path.rfind(lx.statusDir + "/", 0), 0u) << path;
  }
}

}  // namespace
}  // namespace qb::platform

// The end of the service while it cuts the AI programs off, on the real
// kernel: a termination signal lifts everything; a service killed outright
// leaves its table and its stopped processes, which the next start lifts
// (path healthy again) or takes over (path still broken).
#include <signal.h>

#include "tests/linux/netns_fixture.h"

namespace qb::netns::test {
namespace {

class LifecycleTest : public NetnsTest {
 protected:
  // Starts everything and cuts the path over the LAN: the tunnel's route
  // deleted.
  void startLocked() {
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "protection"));
    ASSERT_EQ(world->deleteDefaultRoute().status, 0);
    ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off"));
    ASSERT_TRUE(waitForProcessState(ai, 'T')) << "the AI program was not stopped";
    ASSERT_TRUE(world->serviceTableExists());
  }
};

TEST_F(LifecycleTest, TerminationWhileLockedDeletesTheTableAndContinuesTheProgram) {
  startLocked();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(service->signal(SIGTERM));
  EXPECT_EQ(service->waitExit(), 0);
  EXPECT_FALSE(world->serviceTableExists()) << "the exiting service left its table";
  EXPECT_TRUE(waitRunning(ai)) << "the exiting service left the AI program stopped";
  // Nothing protects the path any more: that is what stopping the
  // service means.
  EXPECT_GT(arrivingDuring(kAISourcePort).total(), 0u);
}

struct Restart {
  std::string name;
  bool mendBeforeRestart;
};

void PrintTo(const Restart& r, std::ostream* os) {
  *os << r.name;
}

class KilledServiceTest : public LifecycleTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(KilledServiceTest, NextStartLiftsOrAdoptsWhatTheKilledOneLeft) {
  startLocked();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(service->signal(SIGKILL));
  ASSERT_EQ(service->waitExit(), 128 + SIGKILL);
  ASSERT_TRUE(world->serviceTableExists()) << "a killed service cannot have removed its table";
  ASSERT_EQ(processState(ai), 'T');
  EXPECT_EQ(arrivingDuring(kAISourcePort).total(), 0u)
      << "with the service dead the leftovers must still hold";

  if (GetParam().mendBeforeRestart) {
    ASSERT_EQ(world->restoreTunnelRoute().status, 0);
    ASSERT_TRUE(startService());
    ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "protection after the restart"));
    SCOPED_TRACE("leftovers lifted by the new service");
    expectReleased();
    return;
  }
  // Still broken: the new service keeps the cut-off in force from its
  // first pass, and lifts it once the path is mended.
  ASSERT_TRUE(startService());
  ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off taken over"));
  {
    SCOPED_TRACE("leftovers taken over by the new service");
    expectCutOff();
  }
  ASSERT_EQ(world->restoreTunnelRoute().status, 0);
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "the release after the path was mended"));
  SCOPED_TRACE("after the release");
  expectReleased();
}

// Killed during a cut-off for failing external-IP probes and restarted with
// the probes still failing: the restarted service holds the cut-off (a
// restart used to lift it at its first pass, which tolerated one failed
// probe) until the probes have answered for a whole stability period.
TEST_F(LifecycleTest, ARestartWhileTheProbeFailsLetsNoAIPacketOut) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "protection"));
  world->failEchoes();
  ASSERT_TRUE(waitFor(stateIs("LOCKED"), "the cut-off for the failing probe"));
  ASSERT_TRUE(waitForProcessState(ai, 'T')) << "the AI program was not stopped";
  ASSERT_TRUE(service->signal(SIGKILL));
  ASSERT_EQ(service->waitExit(), 128 + SIGKILL);

  const Traffic atRestart = world->traffic(kAISourcePort);
  ASSERT_TRUE(startService());
  // Longer than several probe intervals of this world's configuration.
  for (int i = 0; i < 4; ++i) {
    const auto s = service->status();
    ASSERT_TRUE(s) << "no status from the restarted service";
    ASSERT_EQ(s->value("state", ""), "LOCKED") << "round " << i;
    EXPECT_EQ(arrivingDuring(kAISourcePort).total(), 0u) << "round " << i;
  }
  world->setExitIP(std::string(kTunnelExitIP));
  // The countdown's last moments: still nothing out.
  ASSERT_TRUE(waitFor(
      [](const Json& s) {
        return s.value("state", "") == "LOCKED" && s.value("recovery_remaining_sec", 0) == 1;
      },
      "the countdown after the probes answer again"));
  const Traffic beforeRelease = world->traffic(kAISourcePort);
  EXPECT_EQ(beforeRelease.total() - atRestart.total(), 0u)
      << "AI packets reached the internet between the restart and the release: "
      << beforeRelease.udp - atRestart.udp << " datagrams, "
      << beforeRelease.tcpSyn - atRestart.tcpSyn << " SYNs";
  ASSERT_TRUE(waitFor(stateIs("PROTECTED"), "the release after a whole stability period"));
  expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Restarts, KilledServiceTest,
                         ::testing::Values(Restart{"PathHealthyAgain", true},
                                           Restart{"PathStillBroken", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qb::netns::test

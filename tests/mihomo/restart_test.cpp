// A proxy-core cut-off that outlives a killed service: the restarted one
// holds it, in proxy-core mode, until the path has been healthy for a whole
// stability period, whatever its first pass sees.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/mihomo/mihomo_fixture.h"

namespace qb::sim {
namespace {

using ::testing::ElementsAre;

constexpr const char* kProbeDead = "Прокси не отвечает на внешний IP-проб";
constexpr const char* kLeftoversLifted =
    "Сняты остатки прошлого запуска службы (блокировка и заморозка). Разморожено: 1";
constexpr int kStability = 2;

struct Restart {
  std::string name;
  // Breaks the path of the first run.
  std::function<void(MihomoWorld&)> cause;
  std::string reason;
  // Done while no service runs, before the restart.
  std::function<void(MihomoWorld&)> whileDead;
  // The reason the restarted service's passes give.
  std::string heldReason;
  std::function<void(MihomoWorld&)> mend;
};

void PrintTo(const Restart& r, std::ostream* os) {
  *os << r.name;
}

class RestartTest : public MihomoTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(RestartTest, TheRestartedServiceHoldsTheCutOffUntilAWholeStablePeriod) {
  const Restart& r = GetParam();
  const std::string name = world.uniqueName();
  const pid_t stopped = world.startStandInApp(name);
  ASSERT_GT(stopped, 0);
  const Json config = enforcingConfig(name, kStability);
  start(config);
  waitHealthy();

  r.cause(core);
  waitState("LOCKED", r.reason);
  ASSERT_TRUE(World::waitForProcessState(stopped, 'T'));
  ASSERT_EQ(world.pfReferences().size(), 1u);
  const std::string token = world.pfReferences().front();
  ASSERT_TRUE(service->signal(SIGKILL));
  service->waitExit();
  r.whileDead(core);
  const std::size_t firstRunsCalls = world.pfCalls().size();

  start(config);
  Json s = waitStatus([](const Json&) { return true; }, "the restarted service's first pass");
  for (int pass = 0; pass < 12; ++pass) {
    ASSERT_EQ(s["state"], "LOCKED") << "pass " << pass << " of the restarted service";
    const std::string reason = s.value("reason", "");
    EXPECT_TRUE(reason == r.reason || reason == r.heldReason) << "pass " << pass << ": " << reason;
    EXPECT_EQ(s["backend_mode"], "mihomo") << "pass " << pass;
    ASSERT_EQ(World::processState(stopped), 'T') << "pass " << pass;
    s = waitPasses(s, 1);
  }
  EXPECT_EQ(s["reason"], r.heldReason);
  for (const std::string& m : eventMessages(s)) {
    EXPECT_FALSE(m.starts_with(kTripped)) << "the adopted cut-off was lifted and engaged anew";
    EXPECT_NE(m, kLeftoversLifted);
  }
  EXPECT_THAT(world.pfReferences(), ElementsAre(token)) << "the recorded reference is held";
  const std::vector<PfCall> calls = world.pfCalls();
  for (std::size_t i = firstRunsCalls; i < calls.size(); ++i) {
    const PfCall& call = calls[i];
    EXPECT_NE(call.args.front(), "-X") << "a reference was given back while the path failed";
    EXPECT_NE(call.args.front(), "-E") << "a second reference was taken";
  }

  const double mended =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.mend(core);
  s = waitStatus(stateIs("PROTECTED"), "the release once the path is mended");
  EXPECT_GE(s.value("updated_at", 0.0) - mended, kStability)
      << "released before a whole stability period of healthy passes";
  EXPECT_TRUE(hasEvent(s, kLeftoversLifted)) << s.dump(2);
  EXPECT_TRUE(World::waitForProcessState(stopped, 'S'));
  // The cut-off is gone; what may stay is the tunnel guard on the core's
  // TUN, which holds a reference of its own and a record that says only
  // that (whether it is back yet depends on the pass that learns the AI
  // addresses).
  const std::string anchor = world.pfAnchorRules("com.apple/ai-quellbrand");
  EXPECT_FALSE(world.pfDrops({"160.79.104.10", "utun4"})) << anchor;
  EXPECT_FALSE(world.pfDrops({"198.51.100.9", "en0", "udp", 443})) << anchor;
  if (!world.pfReferences().empty()) {
    EXPECT_NE(anchor.find("block drop out quick on ! utun4 "), std::string::npos) << anchor;
  }
  const std::filesystem::path record = world.hostPath("/var/run/ai-quellbrand/enforcement.json");
  if (std::filesystem::exists(record)) {
    std::ifstream in(record);
    const Json kept = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(kept.value("state", ""), "PROTECTED") << kept.dump();
    EXPECT_EQ(kept.value("stopped", Json::array()), Json::array()) << kept.dump();
  }
  world.endStandIn(stopped);
}

void echoesDown(MihomoWorld& c, bool down) {
  c.internet().setDown(FakeService::Echo1, down);
  c.internet().setDown(FakeService::Echo2, down);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartTest,
    ::testing::Values(
        // The probe through the proxy still fails at the restart: the first
        // failure of the new run is not tolerated.
        Restart{"ProbeStillFailing", [](MihomoWorld& c) { echoesDown(c, true); }, kProbeDead,
                [](MihomoWorld&) {}, kProbeDead, [](MihomoWorld& c) { echoesDown(c, false); }},
        // The controller does not answer at the restart: that fails the
        // pass in proxy-core mode rather than turning the service into a
        // plain VPN's, whose checks the tunnel still passes.
        Restart{"ControllerUnreachable",
                [](MihomoWorld& c) { ASSERT_TRUE(c.controller().setNodeAlive(kHomeNode, false)); },
                "Узел '" + kHomeNode + "' в группе 'AI' недоступен",
                [](MihomoWorld& c) { c.closeSocket(); }, kNotAnswering,
                [](MihomoWorld& c) {
                  ASSERT_TRUE(c.controller().setNodeAlive(kHomeNode, true));
                  ASSERT_TRUE(c.openSocket());
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qb::sim

// Who may make the service lift a cut-off, from the attacker's side: the
// AI programs and their agents run as a user and reach the world-writable
// control socket, so the clients here drop to an unprivileged user before
// they connect. They may read the status and cut off; only root and the
// installed menu-bar application, signed by the maker's team, may unlock,
// pin or update.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "sim/update/release.h"
#include "sim/update/update_world.h"
#include "sim/world/service_process.h"
#include "sim/world/world.h"
#include "tests/control/client_run.h"

namespace qb::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uid_t kNobody = 65534;
constexpr char kNotAllowed[] = "{\"error\":\"not allowed\",\"ok\":false}\n";

// One request on the control socket from a process running as `uid`; the
// reply as received ("" when the connection failed).
std::string exchangeAs(uid_t uid, const std::filesystem::path& socket, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return "";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    becomeUser(uid);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(121);
    }
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(122);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      if (::write(pipeFds[1], buf, static_cast<size_t>(n)) != n) ::_exit(123);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return reply;
}

std::string refusedEvent(std::string_view action, uid_t uid) {
  return "Отклонена команда " + std::string(action) + ": нет прав (uid " + std::to_string(uid) +
         ")";
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the clients drop to uid 65534";
    // Other users must reach the socket, as on a Mac.
    ASSERT_TRUE(world.openToAllUsers());
    ASSERT_TRUE(world.installFakeTool("/usr/bin/codesign", "codesign"));
    nlohmann::json settings = world.settings();
    settings["signing_team"] = std::string(kReleaseTeam);
    ASSERT_TRUE(world.writeSettings(settings));
    auto config = world.defaultConfig();
    config["poll_interval_sec"] = 0.1;
    config["recovery_stability_sec"] = 1;
    ASSERT_TRUE(world.writeConfig(config));
    service.emplace(world);
    ASSERT_TRUE(
        service->waitForStatus([](const nlohmann::json& s) { return s.value("state", "") != ""; }));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << world.describe() << (service ? service->describe() : "");
  }

  std::string send(uid_t uid, std::string_view action) {
    return exchangeAs(uid, world.hostPath(kControlSocketPath),
                      control::encodeRequest(action, std::nullopt));
  }
  std::string state() {
    const auto s = service->status();
    return s ? s->value("state", "") : "";
  }
  bool hasRefusal(std::string_view action, uid_t uid) {
    return service
        ->waitForStatus(
            [&](const nlohmann::json& s) { return hasEvent(s, refusedEvent(action, uid)); })
        .has_value();
  }
  std::string configText() const { return slurp(world.hostPath(kConfigPath)); }
  // The command-line tool, sealed by the team as the installed menu-bar
  // application's executable; its path ("" when it could not be written).
  std::string installApp() {
    ReleaseBundle bundle("1.4.0");
    bundle.put(std::string(kBundleMenuBarExecutable), slurp(QB_CLI_BINARY), 0755);
    bundle.sign(kReleaseTeam);
    const std::filesystem::path dir = world.hostPath(kInstalledBundlePath);
    if (!bundle.writeTo(dir)) return "";
    return (dir / std::string(kBundleMenuBarExecutable)).string();
  }
  sockaddr_un controlAddress() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket = world.hostPath(kControlSocketPath).string();
    std::memcpy(addr.sun_path, socket.c_str(),
                std::min(socket.size() + 1, sizeof addr.sun_path - 1));
    return addr;
  }

  World world;
  std::optional<ServiceProcess> service;
};

TEST_F(TrustTest, AnUnprivilegedClientReadsAndCutsOffButCannotLiftPinOrUpdate) {
  EXPECT_THAT(send(kNobody, "status"), StartsWith("{\"ok\":true,\"status\":{"));
  EXPECT_EQ(send(kNobody, "lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");

  // The user's cut-off stays.
  EXPECT_EQ(send(kNobody, "unlock"), kNotAllowed);
  EXPECT_EQ(state(), "MANUAL_LOCK");
  EXPECT_TRUE(hasRefusal("unlock", kNobody));

  // An automatic one too: a failing path is not declared healthy by a
  // client.
  EXPECT_EQ(send(0, "unlock"), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  const NetState healthy = world.network();
  world.removeDefaultRoute();
  ASSERT_TRUE(service->waitForStatus(stateIs("LOCKED")));
  EXPECT_EQ(send(kNobody, "unlock"), kNotAllowed);
  EXPECT_EQ(state(), "LOCKED");
  world.setNetwork(healthy);
  ASSERT_TRUE(service->waitForStatus(stateIs("PROTECTED")));

  // Pins and updates are the user's decisions as well.
  const std::string config = configText();
  EXPECT_EQ(send(kNobody, "pin"), kNotAllowed);
  EXPECT_TRUE(hasRefusal("pin", kNobody));
  EXPECT_EQ(send(kNobody, "update"), kNotAllowed);
  EXPECT_TRUE(hasRefusal("update", kNobody));
  EXPECT_EQ(configText(), config);

  // Root decides.
  EXPECT_EQ(send(0, "lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  EXPECT_EQ(send(0, "unlock"), "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
  EXPECT_EQ(send(0, "pin"), "{\"ok\":true}\n");
  EXPECT_EQ(send(0, "update"), "{\"ok\":true,\"version\":\"1.4.0\"}\n");
}

TEST_F(TrustTest, TheCommandLineToolTellsAnUnprivilegedUserToUseSudo) {
  const std::vector<std::string> root = {"--root", world.root().string()};
  const auto cli = [&](uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), root.begin(), root.end());
    return runAs(uid, world, QB_CLI_BINARY, args);
  };
  ClientRun r = cli(kNobody, {"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = cli(kNobody, {"lock"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "State: MANUAL_LOCK\n");

  for (const char* action : {"unlock", "pin", "update"}) {
    r = cli(kNobody, {action});
    EXPECT_EQ(r.status, 4) << action << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("not allowed")) << action;
    // The command to repeat, with the options given.
    EXPECT_THAT(r.err, HasSubstr("sudo quellbrand --root " + world.root().string() + " " + action))
        << action;
    EXPECT_EQ(r.out, "") << action;
  }
  EXPECT_EQ(state(), "MANUAL_LOCK");
  r = cli(0, {"unlock"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), "PROTECTED");

  r = runAs(0, world, QB_CLI_BINARY, {"--help"});
  EXPECT_THAT(r.out, HasSubstr("4 not allowed"));
}

// The application runs as the user, and so do the agents: holding every
// connection the user's uid may have must not keep the application from
// lifting a cut-off, while another program of the user stays shut out.
TEST_F(TrustTest, TheApplicationIsServedWhileItsUsersAgentsHoldEveryConnection) {
  const std::string app = installApp();
  ASSERT_FALSE(app.empty());
  ASSERT_EQ(send(0, "lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  const sockaddr_un addr = controlAddress();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t crowd = ::fork();
  if (crowd == 0) {
    ::close(ready[0]);
    becomeUser(kNobody);
    // Keeps idle connections open, reconnecting those the service closes.
    int held[64];
    int count = 0;
    long made = 0;
    for (;;) {
      for (int i = 0; i < count;) {
        pollfd p{held[i], POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          ::close(held[i]);
          held[i] = held[--count];
        } else {
          ++i;
        }
      }
      while (count < 64) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        held[count++] = fd;
        if (++made == 32 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
      ::usleep(1000);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const bool crowded = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const ClientRun other =
      crowded ? runAs(kNobody, world, QB_CLI_BINARY, {"--root", world.root().string(), "status"})
              : ClientRun{};
  const ClientRun unlocked =
      crowded ? runAs(kNobody, world, app, {"--root", world.root().string(), "unlock"})
              : ClientRun{};
  ::kill(crowd, SIGKILL);
  ::waitpid(crowd, nullptr, 0);

  ASSERT_TRUE(crowded) << "the crowd could not connect";
  EXPECT_NE(other.status, 0) << "another program of the user got past the budget: " << other.out;
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "State: PROTECTED\n");
  EXPECT_EQ(state(), "PROTECTED");
}

// A borrowed identity: a program of the user writes "unlock" on its
// connection and then execs the installed, team-signed application (here
// the command-line tool, watching), keeping the connection open, so that
// the process behind the socket is the application by the time the
// command is judged. A helper forked before the exec shares the connection:
// it ends the request line once the exec is done, or answers a challenge.
struct Borrowed {
  const char* name;
  bool helperEndsTheLine;  // false: the whole line is written before the exec
};

void PrintTo(const Borrowed& b, std::ostream* os) {
  *os << b.name;
}

class BorrowedIdentityTest : public TrustTest, public ::testing::WithParamInterface<Borrowed> {};

TEST_P(BorrowedIdentityTest, AProgramThatBecomesTheApplicationCannotUnlock) {
  const std::string app = installApp();
  ASSERT_FALSE(app.empty());
  ASSERT_EQ(send(0, "lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");

  // Everything the children use is made before fork: the parent has threads.
  const std::string root = world.root().string();
  std::vector<std::string> args = {app, "--root", root, "watch"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const sockaddr_un addr = controlAddress();
  const bool helperEnds = GetParam().helperEndsTheLine;
  const std::string request = helperEnds ? "{\"action\":\"unlock\"}" : "{\"action\":\"unlock\"}\n";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);

  const pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(out[0]);
    becomeUser(kNobody);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(121);
    }
    const pid_t self = ::getpid();
    if (::fork() == 0) {
      // The helper: waits until the attacker runs the application.
      char procExe[64];
      std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(self));
      char exe[4096];
      for (int tries = 0; tries < 500; ++tries) {
        const ssize_t n = ::readlink(procExe, exe, sizeof exe - 1);
        if (n > 0 && static_cast<size_t>(n) == app.size() && std::memcmp(exe, app.data(), n) == 0) {
          break;
        }
        ::usleep(10 * 1000);
      }
      ::usleep(100 * 1000);  // the exec's image in place
      if (helperEnds && ::write(fd, "\n", 1) != 1) ::_exit(122);
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(123);
        // A challenge is answered, from here.
        const char* key = static_cast<const char*>(::memmem(buf, n, "{\"challenge\":\"", 14));
        if (key != nullptr && n >= 14 + 32) {
          char answer[64] = "{\"challenge\":\"";
          std::memcpy(answer + 14, key + 14, 32);
          std::memcpy(answer + 46, "\"}\n", 3);
          if (::write(fd, answer, 49) != 49) ::_exit(124);
        }
      }
      ::_exit(0);
    }
    ::close(out[1]);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);

  EXPECT_THAT(seen, HasSubstr(kNotAllowed));
  EXPECT_EQ(state(), "MANUAL_LOCK");
  EXPECT_TRUE(hasRefusal("unlock", kNobody));
}

INSTANTIATE_TEST_SUITE_P(Races, BorrowedIdentityTest,
                         ::testing::Values(Borrowed{"LineEndedAfterTheExec", true},
                                           Borrowed{"ChallengeAnsweredByTheHelper", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client program, placed in an application bundle as its executable and
// sealed: only the team's seal on the installed bundle counts.
struct AppCopy {
  std::string name;
  std::string_view team;  // "" seals ad hoc
  std::string_view bundlePath;
  bool modifiedAfterSealing;
  bool allowed;
};

void PrintTo(const AppCopy& c, std::ostream* os) {
  *os << c.name;
}

class AppTrustTest : public TrustTest, public ::testing::WithParamInterface<AppCopy> {};

TEST_P(AppTrustTest, OnlyTheInstalledAppSignedByTheTeamLiftsTheCutOff) {
  const AppCopy& c = GetParam();
  ReleaseBundle bundle("1.4.0");
  bundle.put(std::string(kBundleMenuBarExecutable), slurp(QB_CLI_BINARY), 0755);
  bundle.sign(c.team);
  const std::filesystem::path dir = world.hostPath(c.bundlePath);
  ASSERT_TRUE(bundle.writeTo(dir));
  if (c.modifiedAfterSealing) {
    std::ofstream(dir / std::string(kBundleConfig), std::ios::app) << " ";
  }
  const std::string app = (dir / std::string(kBundleMenuBarExecutable)).string();

  ASSERT_EQ(send(0, "lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");
  const ClientRun r = runAs(kNobody, world, app, {"--root", world.root().string(), "unlock"});
  // The installed bundle is judged by its seal, against the team's
  // requirement (again behind the answer to the challenge); a copy
  // elsewhere is not even looked at.
  const std::string check =
      "codesign --verify --deep --strict '-R=identifier \"com.vederidarovo.menubar\" and anchor "
      "apple generic and certificate leaf[subject.OU] = \"" +
      std::string(kReleaseTeam) + "\"' '" + std::string(kInstalledBundlePath) + "'";
  const auto calls = world.toolCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), check), c.bundlePath != kInstalledBundlePath ? 0
                                                           : c.allowed                          ? 2
                                                                                                : 1)
      << ::testing::PrintToString(calls);
  if (c.allowed) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "State: PROTECTED\n");
    EXPECT_EQ(state(), "PROTECTED");
  } else {
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(state(), "MANUAL_LOCK");
    EXPECT_TRUE(hasRefusal("unlock", kNobody));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Apps, AppTrustTest,
    ::testing::Values(
        AppCopy{"InstalledAndSignedByTheTeam", kReleaseTeam, kInstalledBundlePath, false, true},
        AppCopy{"AdHoc", "", kInstalledBundlePath, false, false},
        AppCopy{"AnotherTeam", "EVILTEAM99", kInstalledBundlePath, false, false},
        AppCopy{"ModifiedAfterSealing", kReleaseTeam, kInstalledBundlePath, true, false},
        AppCopy{"SignedCopyOutsideTheInstalledPath", kReleaseTeam,
                "/Users/Shared/ZARN QuellBrand.app", false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qb::sim

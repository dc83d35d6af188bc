// The Linux binaries' command lines as a user meets them: quellbrandd's
// --version, --check-config, its messages under --root and its refusal to
// run without the privileges it needs; quellbrand's Linux layout under
// --root, its refusal text, `update` and what it says when a dead service
// left a cut-off in force.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "common/version.h"
#include "tests/control/client_run.h"

namespace qb::netns::test {
namespace {

namespace fs = std::filesystem;
using sim::ClientRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;

const std::string kService = std::string(QB_BUILD_DIR) + "/bin/quellbrandd";
const std::string kCli = std::string(QB_BUILD_DIR) + "/bin/quellbrand";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch directory any user may read, removed at the end.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qb-cmdline-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "out");
    fs::permissions(dir / "out", fs::perms::all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ClientRun run(const std::string& program, std::vector<std::string> args, uid_t uid = 0) {
    return sim::runAs(uid, dir / "out", program, std::move(args));
  }

  fs::path dir;
};

// ---- quellbrandd ---------------------------------------------------------------

using ServiceCommandLine = ScratchTest;

TEST_F(ServiceCommandLine, SaysItsVersion) {
  const ClientRun r = run(kService, {"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("quellbrandd ") + kReleaseVersion + "\n");
}

struct CheckCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
  int status;
  std::string says;  // in the output (standard output then error)
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckConfig : public ServiceCommandLine, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckConfig, JudgesTheFileAndStartsNothing) {
  const fs::path file = dir / "config.json";
  if (GetParam().text) writeFile(file, *GetParam().text);
  const ClientRun r = run(kService, {"--check-config", file.string()});
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr(GetParam().says));
  EXPECT_THAT(r.out + r.err, HasSubstr(file.string())) << "names the file it read";
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckConfig,
    ::testing::Values(
        CheckCase{"Usable", R"({"freeze_processes": true})", 0, "читается\n"},
        CheckCase{"Misspelt", R"({"freeze_proceses": true})", 0,
                  "Неизвестный ключ конфигурации «freeze_proceses» пропущен; возможно, имелся в "
                  "виду «freeze_processes»\n"},
        CheckCase{"Broken", "{\n  \"use_pf\": true,\n", 1,
                  "config.json: строка 3, столбец 1: файл обрывается"},
        CheckCase{"WrongType", R"({"use_pf": "yes"})", 1, "ключ «use_pf»"},
        CheckCase{"Missing", std::nullopt, 1, "Ошибка чтения "}),
    [](const auto& info) { return std::string(info.param.name); });

// Under --root the messages name the files that were read, not the
// system's paths.
TEST_F(ServiceCommandLine, UnderARootMessagesNameTheFilesRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service needs root";
  const ClientRun r = run(kService, {"--root", dir.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string read = fs::canonical(dir).string() + "/etc/quellbrand/config.json";
  EXPECT_THAT(r.out + r.err, HasSubstr("Ошибка чтения " + read + ": "));
}

// Without CAP_NET_ADMIN the service could neither cut off nor guard: it
// ends at once, with no socket and no status, instead of running on.
TEST_F(ServiceCommandLine, WithoutPrivilegesItEndsAtOnceSayingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start it as another user";
  writeFile(dir / "etc/quellbrand/config.json", "{}");
  fs::permissions(dir, fs::perms::all);  // nothing but the privileges is missing
  const ClientRun r = run(kService, {"--root", dir.string()}, kNobody);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("нужны права root (нет CAP_NET_ADMIN"));
  EXPECT_FALSE(fs::exists(dir / "run/quellbrand/control.sock"));
  EXPECT_FALSE(fs::exists(dir / "run/quellbrand/status.json"));
}

// The simulated demo run by a user who is not root would fail half-way
// (its service trusts no controller socket of that user): it says so at
// once instead.
TEST_F(ServiceCommandLine, TheDemoSaysAtOnceThatItNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start it as another user";
  const std::string demo = std::string(QB_BUILD_DIR) + "/bin/quellbrand-demo";
  if (!fs::exists(demo)) GTEST_SKIP() << "no demo built";
  const ClientRun r = run(demo, {}, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("run it as root"));
  EXPECT_EQ(r.out, "") << "nothing of the story started";
}

// The man pages render without a warning, and bash completes the
// commands and a command's options.
TEST_F(ServiceCommandLine, ManPagesAndCompletionWork) {
  for (const char* page : {"quellbrand.1", "quellbrandd.8"}) {
    const ClientRun r = run(
        "/bin/sh", {"-c", std::string("groff -man -Tutf8 -ww -z " QB_SOURCE_DIR "/packaging/man/") +
                              page + " 2>&1"});
    if (r.status == 127) GTEST_SKIP() << "no groff";
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.out, "") << page;
  }
  const auto complete = [&](const std::string& words, int index) {
    return run("/bin/bash", {"-c", "source " QB_SOURCE_DIR
                                   "/packaging/completion/quellbrand.bash; COMP_WORDS=(" +
                                       words + "); COMP_CWORD=" + std::to_string(index) +
                                       "; _quellbrand; echo \"${COMPREPLY[*]}\""})
        .out;
  };
  EXPECT_EQ(complete("quellbrand hi", 1), "history\n");
  EXPECT_EQ(complete("quellbrand status ''", 2), "--json --socket --root\n");
  EXPECT_EQ(complete("quellbrand --root /x wa", 3), "watch\n");
}

// ---- quellbrand ----------------------------------------------------------------

// A control socket that answers every request with `reply` and keeps
// what it was asked.
class FakeService {
 public:
  FakeService(const fs::path& path, std::string reply) : reply_(std::move(reply)) {
    fs::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::chmod(path.c_str(), 0666) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[512];
      while (request.find('\n') == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

using LinuxCliUnderRoot = ScratchTest;

TEST_F(LinuxCliUnderRoot, ReachesTheLinuxServiceOfThatRoot) {
  FakeService service(dir / "run/quellbrand/control.sock",
                      control::replyStatus(nlohmann::json{{"state", "LOCKED"}}));
  ASSERT_TRUE(service.ok());
  const ClientRun r = run(kCli, {"--root", dir.string(), "status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"LOCKED\""));
}

TEST_F(LinuxCliUnderRoot, UpdateSaysThePackageManagerUpdatesAndAsksNothing) {
  FakeService service(dir / "run/quellbrand/control.sock", control::replyOk());
  ASSERT_TRUE(service.ok());
  const ClientRun r = run(kCli, {"--root", dir.string(), "update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("the package manager updates QuellBrand"));
  EXPECT_THAT(r.out, Not(HasSubstr("Update check started")));
  EXPECT_TRUE(service.requests().empty()) << "the Linux service does not update itself";
}

TEST_F(LinuxCliUnderRoot, ARefusalNamesRootOnlyAndRepeatsTheOptionsGiven) {
  FakeService service(dir / "run/quellbrand/control.sock", control::replyNotAllowed());
  ASSERT_TRUE(service.ok());
  const ClientRun r = run(kCli, {"unlock", "--root", dir.string()});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("takes \"unlock\" only from root; run it with sudo: sudo "
                               "quellbrand --root " +
                               dir.string() + " unlock\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("menu-bar")));
  const ClientRun quoted =
      run(kCli, {"--socket", (dir / "run/quellbrand/control.sock").string(), "pin"});
  EXPECT_THAT(quoted.err, HasSubstr("sudo quellbrand --socket " + dir.string() +
                                    "/run/quellbrand/control.sock pin\n"));
}

// A service killed during a cut-off leaves its table loaded and programs
// stopped: "not running" alone would hide that.
TEST_F(LinuxCliUnderRoot, NotRunningSaysWhatADeadServiceLeftInForce) {
  writeFile(dir / "run/quellbrand/enforcement.json",
            R"({"state": "LOCKED", "reason": "r", "pf_anchor": "quellbrand",
                "anchor_loaded": true, "stopped": [{"pid": 7, "start": "1"},
                {"pid": 8, "start": "2"}], "locked_at": 1700000000})");
  ClientRun r = run(kCli, {"--root", dir.string(), "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("the service is not running"));
  EXPECT_THAT(r.err, HasSubstr("a cut-off is still in force (since "));
  EXPECT_THAT(r.err, HasSubstr("the firewall block is loaded, 2 programs are stopped"));
  EXPECT_THAT(r.err, HasSubstr("sudo systemctl start quellbrandd\n"));

  // Only root reads the record: a user is told it is there.
  fs::permissions(dir / "run/quellbrand/enforcement.json", fs::perms::owner_read);
  if (::geteuid() == 0) {
    r = run(kCli, {"--root", dir.string(), "status"}, kNobody);
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, HasSubstr("the service left a record of enforcement"));
    EXPECT_THAT(r.err, HasSubstr("a cut-off may still be in force"));
  }

  // Only the guard left: said as such.
  writeFile(dir / "run/quellbrand/enforcement.json",
            R"({"state": "PROTECTED", "anchor_loaded": true, "stopped": []})");
  r = run(kCli, {"--root", dir.string(), "status"});
  EXPECT_THAT(r.err, HasSubstr("the service's firewall rules are still loaded"));

  // Nothing recorded: nothing more than "not running".
  fs::remove(dir / "run/quellbrand/enforcement.json");
  r = run(kCli, {"--root", dir.string(), "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, Not(HasSubstr("in force")));
}

}  // namespace
}  // namespace qb::netns::test

// The Debian package: built by scripts/package-deb from this build,
// installed with dpkg into a scratch root (maintainer scripts run there,
// without chroot), its files, modes and unit checked, the installed service
// started against a scratch directory in a namespace of its own, then
// purged.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "sim/linux/netns_world.h"

namespace qb::netns::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every "Key=Value" line of a unit file, values of repeated keys joined by
// blanks.
std::map<std::string, std::string> unitSettings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string& value = settings[line.substr(0, eq)];
    value += (value.empty() ? "" : " ") + line.substr(eq + 1);
  }
  return settings;
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package into a scratch root needs root";
    if (run({"dpkg-deb", "--version"}).status != 0) GTEST_SKIP() << "needs dpkg-deb";
    char dir[] = "/tmp/qbdeb-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    scratch_ = dir;
  }
  void TearDown() override {
    if (!scratch_.empty() && !std::getenv("QB_KEEP_WORLD")) fs::remove_all(scratch_);
  }

  // Builds the packages from this build's binaries; the path of the one
  // named `name` ("" when it was not made).
  fs::path buildPackage(const std::string& name = "quellbrand",
                        const std::string& version = kReleaseVersion) {
    const CommandOutput out =
        run({QB_SOURCE_DIR "/scripts/package-deb", "--build-dir", QB_BUILD_DIR, "--out",
             (scratch_ / "out" / version).string(), "--no-build", "--version", version});
    EXPECT_EQ(out.status, 0) << out.out;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
      // The script's own lines are the paths (dpkg-deb talks too).
      if (line.starts_with("/") && line.ends_with(".deb") &&
          fs::path(line).filename().string().starts_with(name + "_")) {
        return line;
      }
    }
    return "";
  }

  // dpkg against the scratch root, its scripts run without chroot with
  // DPKG_ROOT set.
  CommandOutput dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dpkg",
                                  "--root=" + root().string(),
                                  "--force-script-chrootless",
                                  "--force-depends",
                                  "--force-bad-path",
                                  "--log=" + (scratch_ / "dpkg.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  fs::path root() const { return scratch_ / "root"; }

  void makeDpkgDatabase() {
    const fs::path admin = root() / "var/lib/dpkg";
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    std::ofstream(admin / "status");
    std::ofstream(admin / "available");
    fs::create_directories(root() / "var/log");
  }

  fs::path scratch_;
};

TEST_F(PackageTest, InstallsEnablesRunsAndPurgesInAScratchRoot) {
  const fs::path deb = buildPackage();
  ASSERT_TRUE(fs::exists(deb)) << deb;

  SCOPED_TRACE("the package's metadata");
  EXPECT_EQ(run({"dpkg-deb", "-f", deb.string(), "Version"}).out,
            std::string(kReleaseVersion) + "\n");
  const std::string depends = run({"dpkg-deb", "-f", deb.string(), "Depends"}).out;
  EXPECT_NE(depends.find("nftables"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libcurl"), std::string::npos) << depends;
  // Computed by dpkg-shlibdeps: with the versions the symbols need.
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_EQ(depends.find("qt6"), std::string::npos) << "the service's package holds no Qt";

  // Every file root's and not writable by anyone else: the service runs as
  // root from these files.
  const std::string listing = run({"dpkg-deb", "-c", deb.string()}).out;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"./usr/sbin/quellbrandd", "-rwxr-xr-x root/root"},
      {"./usr/bin/quellbrand", "-rwxr-xr-x root/root"},
      {"./lib/systemd/system/quellbrandd.service", "-rw-r--r-- root/root"},
      {"./usr/share/quellbrand/config.json", "-rw-r--r-- root/root"},
      {"./usr/share/man/man1/quellbrand.1.gz", "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/quellbrandd.8.gz", "-rw-r--r-- root/root"},
      {"./usr/share/bash-completion/completions/quellbrand", "-rw-r--r-- root/root"},
      {"./usr/share/zsh/vendor-completions/_quellbrand", "-rw-r--r-- root/root"},
      {"./usr/share/doc/quellbrand/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/quellbrand/changelog.Debian.gz", "-rw-r--r-- root/root"},
  };
  for (const auto& [path, mode] : expected) {
    bool found = false;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with(" " + path)) {
        found = true;
        EXPECT_TRUE(line.starts_with(mode)) << line;
      }
    }
    EXPECT_TRUE(found) << path << " missing from\n" << listing;
  }
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.size() > 9 && (line[5] == 'w' || line[8] == 'w') && line[0] != 'l')
        << "writable by others than root: " << line;
    EXPECT_NE(line.substr(10, 9), "") << line;
    EXPECT_EQ(line.find(" root/root "), 10u) << "not root's: " << line;
  }

  SCOPED_TRACE("installing into " + root().string());
  makeDpkgDatabase();
  const CommandOutput installed = dpkg({"-i", deb.string()});
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(modeOf(root() / "usr/sbin/quellbrandd"), 0755u);
  EXPECT_EQ(modeOf(root() / "usr/bin/quellbrand"), 0755u);
  EXPECT_EQ(modeOf(root() / "etc/quellbrand/config.json"), 0644u)
      << "postinst did not put the configuration in place";
  EXPECT_EQ(readText(root() / "etc/quellbrand/config.json"),
            readText(QB_SOURCE_DIR "/packaging/config.json"));
  const std::string state = dpkg({"-s", "quellbrand"}).out;
  EXPECT_NE(state.find("Status: install ok installed"), std::string::npos) << state;
  // The service writes its pins into it: as a conffile, every upgrade
  // would stop at dpkg's question.
  EXPECT_EQ(state.find("/etc/quellbrand/config.json"), std::string::npos)
      << "the configuration is a conffile:\n"
      << state;
  EXPECT_TRUE(fs::exists(root() / "var/log/quellbrand/quellbrandd.log"))
      << "postinst did not make the log";
  EXPECT_NE(state.find("/etc/logrotate.d/quellbrand"), std::string::npos)
      << "the log has no rotation rule:\n"
      << state;
  EXPECT_THAT(readText(root() / "etc/logrotate.d/quellbrand"),
              ::testing::HasSubstr("/var/log/quellbrand/quellbrandd.log {"));
  if (run({"systemctl", "--version"}).status == 0) {
    const fs::path wanted =
        root() / "etc/systemd/system/multi-user.target.wants/quellbrandd.service";
    EXPECT_TRUE(fs::is_symlink(wanted)) << "postinst did not enable the unit";
  }

  SCOPED_TRACE("the unit");
  const auto unit = unitSettings(readText(root() / "lib/systemd/system/quellbrandd.service"));
  const auto setting = [&](const std::string& key) {
    const auto it = unit.find(key);
    return it == unit.end() ? std::string("(absent)") : it->second;
  };
  EXPECT_EQ(setting("ExecStart"), "/usr/sbin/quellbrandd /etc/quellbrand/config.json");
  EXPECT_EQ(setting("After"), "network-online.target");
  EXPECT_EQ(setting("Wants"), "network-online.target");
  EXPECT_EQ(setting("Restart"), "on-failure");
  EXPECT_EQ(setting("RuntimeDirectory"), "quellbrand");
  EXPECT_EQ(setting("RuntimeDirectoryPreserve"), "yes");
  EXPECT_EQ(setting("PrivateTmp"), "no");
  EXPECT_EQ(setting("ProtectSystem"), "strict");
  EXPECT_EQ(setting("NoNewPrivileges"), "yes");
  EXPECT_EQ(setting("WantedBy"), "multi-user.target");
  // Nothing beyond what the cut-off needs: no CAP_SYS_ADMIN, no CAP_SETUID,
  // no CAP_DAC_OVERRIDE.
  const std::set<std::string> caps{"CAP_NET_ADMIN", "CAP_KILL", "CAP_SYS_PTRACE"};
  EXPECT_EQ(words(setting("CapabilityBoundingSet")), caps);
  EXPECT_EQ(words(setting("AmbientCapabilities")), caps);
  if (run({"systemd-analyze", "--version"}).status == 0) {
    // A root of its own with the installed unit and binary and this
    // machine's targets, which the unit's dependencies name. Unknown keys
    // and bad values are only warned about: any output is a failure.
    const fs::path v = scratch_ / "verify";
    fs::create_directories(v / "usr/sbin");
    fs::create_directories(v / "lib/systemd/system");
    fs::copy_file(root() / "usr/sbin/quellbrandd", v / "usr/sbin/quellbrandd");
    fs::copy_file(root() / "lib/systemd/system/quellbrandd.service",
                  v / "lib/systemd/system/quellbrandd.service");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/lib/systemd/system", ec)) {
      if (entry.path().extension() == ".target") {
        fs::copy_file(entry.path(), v / "lib/systemd/system" / entry.path().filename(), ec);
      }
    }
    const CommandOutput verify =
        run({"systemd-analyze", "verify", "--root=" + v.string(), "quellbrandd.service"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.out, "") << "systemd-analyze verify warns about the unit";
  }

  SCOPED_TRACE("the installed service, started against a scratch directory");
  const std::string why = unavailableReason();
  if (why.empty()) {
    // Its own empty namespace: no route, so it cuts off at once; nothing of
    // this machine is watched or stopped.
    NetNamespace ns(uniqueNamespaceName("deb"));
    ASSERT_TRUE(ns.ok());
    const fs::path run = scratch_ / "run";
    fs::create_directories(run / "etc/quellbrand");
    Json config = Json::parse(readText(root() / "etc/quellbrand/config.json"));
    config["watched_processes"] = Json::array({"qbdeb-nothing-runs-under-this-name"});
    config["freeze_processes"] = false;
    config["mihomo_http_fallback"] = Json::array({"http://127.0.0.1:9"});
    std::ofstream(run / "etc/quellbrand/config.json") << config.dump(2);
    const pid_t pid = spawnIn(ns,
                              {(root() / "usr/sbin/quellbrandd").string(), "--root", run.string(),
                               "/etc/quellbrand/config.json"},
                              SpawnOptions{scratch_ / "service.out"});
    ASSERT_GT(pid, 0);
    std::optional<Json> status;
    for (int i = 0; i < 500 && !status; ++i) {
      const auto s = Json::parse(readText(run / "run/quellbrand/status.json"), nullptr, false);
      if (s.is_object() && s.contains("state")) status = s;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    int exit = 0;
    ::waitpid(pid, &exit, 0);
    EXPECT_TRUE(status) << "no status file from the installed service; its output:\n"
                        << readText(scratch_ / "service.out");
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0)
        << "the installed service did not end with status 0 on SIGTERM";
  } else {
    std::cout << "the installed service is not started: " << why << "\n";
  }

  SCOPED_TRACE("purging");
  const CommandOutput purged = dpkg({"--purge", "quellbrand"});
  ASSERT_EQ(purged.status, 0) << purged.out;
  for (const char* path :
       {"usr/sbin/quellbrandd", "usr/bin/quellbrand", "lib/systemd/system/quellbrandd.service",
        "etc/quellbrand/config.json", "var/log/quellbrand", "etc/logrotate.d/quellbrand",
        "etc/systemd/system/multi-user.target.wants/quellbrandd.service"}) {
    EXPECT_FALSE(fs::exists(root() / path) || fs::is_symlink(root() / path))
        << path << " left after the purge";
  }
}

// An upgrade asks nothing and keeps the configuration the service and the
// administrator changed, also from a release that shipped it as a
// conffile; no terminal answers (stdin is empty, as under unattended
// upgrades).
TEST_F(PackageTest, UpgradesAreSilentAndKeepTheConfiguration) {
  const fs::path next = buildPackage("quellbrand", "99.0.0");
  ASSERT_TRUE(fs::exists(next)) << next;

  // A release that had the configuration as a conffile.
  const fs::path old = scratch_ / "old";
  fs::create_directories(old / "DEBIAN");
  fs::create_directories(old / "etc/quellbrand");
  std::ofstream(old / "etc/quellbrand/config.json") << "{\"use_pf\": true}";
  std::ofstream(old / "DEBIAN/conffiles") << "/etc/quellbrand/config.json\n";
  std::ofstream(old / "DEBIAN/control") << "Package: quellbrand\nVersion: 1.0.0\nArchitecture: "
                                        << run({"dpkg", "--print-architecture"}).out
                                        << "Maintainer: t <t@example.com>\nDescription: old\n";
  const fs::path oldDeb = scratch_ / "old.deb";
  ASSERT_EQ(
      run({"dpkg-deb", "--root-owner-group", "--build", old.string(), oldDeb.string()}).status, 0);

  for (const fs::path& first : {oldDeb, buildPackage()}) {
    SCOPED_TRACE("from " + first.filename().string());
    fs::remove_all(root());
    makeDpkgDatabase();
    ASSERT_EQ(dpkg({"-i", first.string()}).status, 0);
    // What the service does at its first start: pins learned, written back.
    const std::string mine = "{\n  \"use_pf\": true,\n  \"pinned_external_ip\": \"203.0.113.7\"\n}";
    std::ofstream(root() / "etc/quellbrand/config.json", std::ios::trunc) << mine;
    const CommandOutput upgraded = dpkg({"-i", next.string()});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out;
    EXPECT_EQ(upgraded.out.find("conffile"), std::string::npos) << upgraded.out;
    EXPECT_EQ(readText(root() / "etc/quellbrand/config.json"), mine);
    const std::string state = dpkg({"-s", "quellbrand"}).out;
    EXPECT_NE(state.find("Status: install ok installed"), std::string::npos) << state;
    EXPECT_NE(state.find("Version: 99.0.0"), std::string::npos) << state;
  }
}

// The tray app in a package of its own, with what a desktop needs.
TEST_F(PackageTest, TheTrayAppHasAPackageOfItsOwn) {
  if (!fs::exists(QB_BUILD_DIR "/bin/quellbrandbar")) GTEST_SKIP() << "no Qt tray app built";
  const fs::path deb = buildPackage("quellbrandbar");
  ASSERT_TRUE(fs::exists(deb)) << deb;
  const std::string depends = run({"dpkg-deb", "-f", deb.string(), "Depends"}).out;
  EXPECT_NE(depends.find("pkexec"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libqt6widgets6"), std::string::npos) << depends;
  EXPECT_NE(depends.find(std::string("quellbrand (= ") + kReleaseVersion + ")"), std::string::npos)
      << depends;
  const std::string listing = run({"dpkg-deb", "-c", deb.string()}).out;
  for (const char* path :
       {"./usr/bin/quellbrandbar", "./usr/share/applications/quellbrandbar.desktop",
        "./usr/share/icons/hicolor/scalable/apps/quellbrandbar.svg",
        "./usr/share/doc/quellbrandbar/copyright"}) {
    EXPECT_NE(listing.find(path), std::string::npos) << path << " missing from\n" << listing;
  }
}

// A purge while a cut-off is in force (the service died with it) keeps the
// enforcement record: it is what lets a later start lift the table and
// continue the stopped programs. Without one, the runtime directory goes.
TEST_F(PackageTest, APurgeKeepsTheRecordOfACutOffInForce) {
  for (const bool inForce : {true, false}) {
    SCOPED_TRACE(inForce ? "a cut-off in force" : "nothing in force");
    const fs::path run = root() / "run/quellbrand";
    fs::create_directories(run);
    std::ofstream(run / "status.json") << "{}";
    if (inForce) std::ofstream(run / "enforcement.json") << "{\"state\":\"LOCKED\"}";
    const CommandOutput out = qb::netns::run({"env", "DPKG_ROOT=" + root().string(), "sh",
                                              QB_SOURCE_DIR "/packaging/debian/postrm", "purge"});
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_EQ(fs::exists(run / "enforcement.json"), inForce);
    EXPECT_FALSE(fs::exists(run / "status.json"));
    fs::remove_all(root());
  }
}

}  // namespace
}  // namespace qb::netns::test

// Shared fixture of the self-update tests: the simulated Mac with the
// install tools and release 1.4.0 installed, the maker's update server on
// loopback, and the real service pointed at it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/control_client.h"
#include "sim/update/release.h"
#include "sim/update/update_server.h"
#include "sim/update/update_world.h"
#include "tests/e2e/spine_fixture.h"

namespace qb::sim {

inline constexpr const char* kCurrentVersion = "1.4.0";
inline constexpr const char* kUnreachable = "Проверка обновлений: сервер недоступен";
inline constexpr const char* kUpToDate = "Установлена последняя версия 1.4.0";
inline constexpr std::string_view kArchivePath = "/downloads/quellbrand/ZARN-QuellBrand.zip";

// The release that scripts/release built for the tests (ctest runs it
// first, as the fixture "release").
using BuiltRelease = PublishedRelease;
inline const BuiltRelease& builtRelease() {
  static const BuiltRelease release =
      readPublishedRelease(QB_TEST_RELEASE_DIR, QB_TEST_RELEASE_VERSION);
  return release;
}

inline std::string foundEvent(std::string_view version) {
  return "Найдено обновление " + std::string(version) + " (текущая 1.4.0), скачиваю...";
}

inline std::string installedEvent(std::string_view version) {
  return "Обновление " + std::string(version) + " установлено, перезапуск...";
}

// Polls `condition` every 20 ms; false when `wait` passed first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds wait = kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The update tools' calls ("ditto -xk ...", "codesign ...", "pkill ...",
// "xattr ...", "cp ..."), in order, with the working directory's random
// name replaced by "qb-upd-W", so that a test can compare whole lines.
inline std::vector<std::string> updateToolCalls(const World& world) {
  static const std::regex workDir("qb-upd-[A-Za-z0-9]+");
  std::vector<std::string> calls;
  for (const std::string& call : world.toolCalls()) {
    const std::string tool = call.substr(0, call.find(' '));
    if (tool == "ditto" || tool == "codesign" || tool == "xattr" || tool == "pkill" ||
        tool == "cp") {
      calls.push_back(std::regex_replace(call, workDir, "qb-upd-W"));
    }
  }
  return calls;
}

class UpdateTest : public SpineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << "the simulated update server did not start";
    ASSERT_TRUE(unzipAvailable()) << "the fake ditto extracts with Info-ZIP's unzip: install the "
                                     "Debian package unzip";
    ASSERT_TRUE(installUpdateTools(world));
    ASSERT_TRUE(installRelease(world, installed));
    installedBefore = describeTree(world.hostPath(kInstalledBundlePath));
    serviceBefore = fileState(kInstalledServicePath);
  }

  void TearDown() override {
    SpineTest::TearDown();
    if (HasFailure()) std::cerr << server.describe();
  }

  // The service with its settings pointing at the update server, running
  // and protected.
  void startService(UpdateSchedule schedule = kCommandOnly, Json config = Json()) {
    ASSERT_TRUE(useUpdateServer(world, server, schedule));
    start(config.is_null() ? fastConfig() : config);
    waitState("PROTECTED");
  }

  // One control request; its reply parsed, or null when none came.
  Json command(const Json& request) {
    const auto ex = cli::exchange(world.hostPath(kControlSocketPath).string(),
                                  request.dump() + "\n", std::chrono::milliseconds(kDefaultWait));
    if (!ex.connected || !ex.error.empty()) {
      ADD_FAILURE() << "control request " << request.dump() << ": " << ex.error;
      return nullptr;
    }
    return Json::parse(ex.reply, nullptr, /*allow_exceptions=*/false);
  }

  // The "update" command: answered at once with the running version.
  void requestUpdate() {
    EXPECT_EQ(command({{"action", "update"}}), (Json{{"ok", true}, {"version", kCurrentVersion}}));
  }

  // Publishes the release built by scripts/release: its archive at
  // kArchivePath and its manifest, naming the archive on this server.
  void publishBuiltRelease() {
    const BuiltRelease& built = builtRelease();
    ASSERT_EQ(built.error, "");
    publishRelease(built.version, built.archive);
  }

  // Serves `archive` at kArchivePath and a manifest naming it for `version`.
  void publishRelease(std::string_view version, std::string archive) {
    server.route(Scheme::Https, std::string(kArchivePath), Reply::file(std::move(archive)));
    server.setManifest(Reply::json(manifestBody(version, server.url(Scheme::Https, kArchivePath))));
  }

  // The release archive unpacked (as Info-ZIP's unzip does) into a fresh
  // directory beside the world, for comparing with what was installed.
  std::filesystem::path unpack(const std::string& archive) {
    const std::filesystem::path dir = world.simDir() / ("unpacked-" + world.uniqueName());
    const std::filesystem::path zip = dir.string() + ".zip";
    std::ofstream(zip, std::ios::binary) << archive;
    const std::string command = "unzip -qo '" + zip.string() + "' -d '" + dir.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dir;
  }

  // Log lines that say why release `version`, once found, was not
  // installed ("Обновление V отклонено: ..." or "Обновление V: ...").
  long refusalCount(std::string_view version) const {
    const std::string refusedPrefix = "Обновление " + std::string(version) + " отклонено: ";
    const std::string failedPrefix = "Обновление " + std::string(version) + ": ";
    std::istringstream in(service->log());
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find(refusedPrefix) != std::string::npos ||
           line.find(failedPrefix) != std::string::npos;
    }
    return n;
  }

  // Log lines whose message is exactly `message`.
  long logCount(std::string_view message) const {
    std::istringstream in(service->log());
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.size() > message.size() && line.ends_with(message) &&
           line[line.size() - message.size() - 1] == ' ';
    }
    return n;
  }

  // Returns once every check started so far has ended. Checks never run at
  // the same time, so an "update" command of our own whose manifest says
  // "up to date" can only announce that once the earlier checks are done.
  // Call it after the manifest request of the check under test arrived:
  // the manifest is re-routed here.
  void awaitChecksEnded() {
    const long before = logCount(kUpToDate);
    server.setManifest(
        Reply::json(manifestBody(kCurrentVersion, server.url(Scheme::Https, kArchivePath))));
    requestUpdate();
    EXPECT_TRUE(eventually([&] { return logCount(kUpToDate) > before; }))
        << "the checks did not end";
  }

  // Waits for the n-th manifest request.
  void awaitManifestRequests(std::size_t n) {
    EXPECT_TRUE(server.waitForRequests(Scheme::Https, kManifestPath, n, kDefaultWait))
        << "no manifest request " << n;
  }

  // "MODE DIGEST" of a file of the simulated Mac; "" when there is none.
  std::string fileState(std::string_view systemPath) const {
    const auto host = world.hostPath(systemPath);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return "";
    std::ifstream in(host, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    std::ostringstream text;
    text << std::oct << (st.st_mode & 07777) << " " << contentDigest(data.str());
    return text.str();
  }

  // The installed application and service executable as the test found
  // them.
  void expectInstallationUntouched() {
    EXPECT_EQ(describeTree(world.hostPath(kInstalledBundlePath)), installedBefore);
    EXPECT_EQ(fileState(kInstalledServicePath), serviceBefore);
    EXPECT_FALSE(
        std::filesystem::exists(world.hostPath(std::string(kInstalledServicePath) + ".new")));
  }

  UpdateServer server{world.simDir() / "update-ca.pem"};
  ReleaseBundle installed = ReleaseBundle(kCurrentVersion).sign(kReleaseTeam);
  std::string installedBefore;
  std::string serviceBefore;
};

}  // namespace qb::sim

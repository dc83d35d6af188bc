// The download, verification and installation of a newer release by the
// real service: every way a release is refused with nothing installed
// touched, and the installation itself, its tools, files, last status and
// exit.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/update/update_fixture.h"

namespace qb::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kNext = "1.5.0";
constexpr const char* kAnchor = "com.apple/ai-quellbrand";

// The installer's tool calls, as recorded (arguments with blanks quoted),
// with the working directory named qb-upd-W.
const std::string kExtract = "ditto -xk /tmp/qb-upd-W/app.zip /tmp/qb-upd-W/ext";
// One argument: the requirement, with the team of the world's settings.
const std::string kVerify =
    "codesign --verify --deep --strict '-R=identifier \"com.vederidarovo.menubar\" and anchor "
    "apple generic and certificate leaf[subject.OU] = \"" +
    std::string(kReleaseTeam) + "\"' '/tmp/qb-upd-W/ext/ZARN QuellBrand.app'";
const std::string kKillMenuBar = "pkill -9 -f QuellBrandBar";
const std::string kCopyBundle =
    "ditto '/tmp/qb-upd-W/ext/ZARN QuellBrand.app' '/Applications/ZARN QuellBrand.app.new'";
const std::string kClearAttributes = "xattr -cr '/Applications/ZARN QuellBrand.app.new'";
const std::string kCopyService =
    "cp '/tmp/qb-upd-W/ext/ZARN QuellBrand.app/Contents/Resources/quellbrandd' "
    "'/Library/Application Support/ai-quellbrand/quellbrandd.new'";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// ------------------------------------------------------ download fails

struct DownloadCase {
  const char* name;
  // Routes the archive somewhere and gives the manifest's "mac_zip".
  std::function<std::string(World&, UpdateServer&)> arrange;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedDownload : public UpdateTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(FailedDownload, SaysWhyAndLeavesNoWorkingDirectory) {
  startService();
  // A good archive wherever plain HTTP would find it.
  server.route(Scheme::Http, std::string(kArchivePath), Reply::file(releaseArchive(kNext)));
  server.setManifest(Reply::json(manifestBody(kNext, GetParam().arrange(world, server))));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_EQ(logCount(foundEvent(kNext)), 1) << service->log();
  EXPECT_EQ(logCount(installedEvent(kNext)), 0);
  const bool plain = std::string_view(GetParam().name) == "PlainHttpUrl";
  EXPECT_EQ(logCount(plain ? "Обновление 1.5.0 отклонено: архив не по HTTPS"
                           : "Обновление 1.5.0: архив не скачан"),
            1)
      << service->log();
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
  EXPECT_THAT(updateToolCalls(world), IsEmpty());
  EXPECT_THAT(server.requests(Scheme::Http, kArchivePath), IsEmpty());
  expectInstallationUntouched();
  EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(
    Archive, FailedDownload,
    ::testing::Values(
        DownloadCase{"NotFound",
                     [](World&, UpdateServer& server) {
                       server.route(Scheme::Https, std::string(kArchivePath), Reply::error(404));
                       return server.url(Scheme::Https, kArchivePath);
                     }},
        DownloadCase{"GoodArchiveWithStatus500",
                     [](World&, UpdateServer& server) {
                       Reply reply = Reply::file(releaseArchive(kNext));
                       reply.status = 500;
                       server.route(Scheme::Https, std::string(kArchivePath), reply);
                       return server.url(Scheme::Https, kArchivePath);
                     }},
        DownloadCase{"ConnectionRefused",
                     [](World& world, UpdateServer&) {
                       return "https://127.0.0.1:" + std::to_string(world.closedPort()) +
                              std::string(kArchivePath);
                     }},
        DownloadCase{
            "PlainHttpUrl",
            [](World&, UpdateServer& server) { return server.url(Scheme::Http, kArchivePath); }},
        // One byte past the cap, announced: refused before the body comes.
        DownloadCase{"AnnouncedPastTheCap",
                     [](World&, UpdateServer& server) {
                       Reply reply = Reply::file(releaseArchive(kNext));
                       reply.streamedBytes = (std::uint64_t{512} << 20) + 1;
                       server.route(Scheme::Https, std::string(kArchivePath), reply);
                       return server.url(Scheme::Https, kArchivePath);
                     }},
        // The same without a length: refused once that much has come.
        DownloadCase{"StreamedPastTheCapWithoutALength",
                     [](World&, UpdateServer& server) {
                       Reply reply = Reply::file(releaseArchive(kNext));
                       reply.streamedBytes = (std::uint64_t{512} << 20) + 1;
                       reply.chunked = true;
                       server.route(Scheme::Https, std::string(kArchivePath), reply);
                       return server.url(Scheme::Https, kArchivePath);
                     }},
        DownloadCase{"RedirectToPlainHttp",
                     [](World&, UpdateServer& server) {
                       server.route(Scheme::Https, std::string(kArchivePath),
                                    Reply::redirect(server.url(Scheme::Http, kArchivePath)));
                       return server.url(Scheme::Https, kArchivePath);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, WorkingDirectoryThatCannotBeMadeEndsTheCheckAfterTheFoundEvent) {
  startService();
  publishRelease(kNext, releaseArchive(kNext));
  // The system's temporary directory is a file: no directory can be made in
  // it (permissions would not stop a root test run).
  fs::remove_all(world.hostPath("/tmp"));
  std::ofstream(world.hostPath("/tmp")) << "not a directory\n";
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_EQ(logCount(foundEvent(kNext)), 1) << service->log();
  EXPECT_THAT(server.requests(Scheme::Https, kArchivePath), IsEmpty());
  EXPECT_THAT(updateToolCalls(world), IsEmpty());
  expectInstallationUntouched();
}

// ---------------------------------------------------- refused releases

struct RefusedCase {
  const char* name;
  ReleaseFlaw flaw;
  std::vector<std::string> calls;  // the installer's tool calls, in order
  bool cutDownload = false;        // a good archive whose transfer breaks off
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRelease : public UpdateTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRelease, TouchesNothingInstalledAndKeepsTheMenuBarApplication) {
  startService();
  Reply archive = Reply::file(releaseArchive(kNext, kReleaseTeam, GetParam().flaw));
  if (GetParam().cutDownload) archive.cutAfter = archive.body.size() / 2;
  server.route(Scheme::Https, std::string(kArchivePath), archive);
  server.setManifest(Reply::json(manifestBody(kNext, server.url(Scheme::Https, kArchivePath))));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_EQ(logCount(foundEvent(kNext)), 1) << service->log();
  EXPECT_EQ(logCount(installedEvent(kNext)), 0);
  EXPECT_EQ(refusalCount(kNext), 1) << "no event, or more than one, says why:\n" << service->log();
  // The archive was fetched with "?v=" and the version.
  const auto downloads = server.requests(Scheme::Https, kArchivePath);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].query, "v=1.5.0");
  // Not a step past the failed test: no pkill, no copy.
  EXPECT_THAT(updateToolCalls(world), ElementsAreArray(GetParam().calls));
  expectInstallationUntouched();
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
  EXPECT_TRUE(service->running());
  // Where the hostile entries would land outside the extraction directory.
  for (const char* outside : {"/tmp/evil", "/evil", "/abs/evil", "/Library/evil.plist"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.hostPath(outside)))) << outside;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Release, RefusedRelease,
    ::testing::Values(
        // An archive whose entries cannot all be listed is not extracted.
        RefusedCase{"NotAZip", ReleaseFlaw::NotAZip, {}},
        RefusedCase{"TruncatedArchive", ReleaseFlaw::Truncated, {}},
        RefusedCase{"DownloadBrokenOff", ReleaseFlaw::None, {}, true},
        // Entries that could write outside the working directory: refused
        // before anything is extracted, though the bundle itself is genuine.
        RefusedCase{"EntryWithParentElements", ReleaseFlaw::ParentPathEntry, {}},
        RefusedCase{"EntryWithAbsolutePath", ReleaseFlaw::AbsolutePathEntry, {}},
        RefusedCase{"ResourcesLinkedToLibrary", ReleaseFlaw::ResourcesLinkedToLibrary, {}},
        RefusedCase{"FileWrittenThroughALink", ReleaseFlaw::WriteThroughLink, {}},
        RefusedCase{"DeviceFileInTheBundle", ReleaseFlaw::DeviceEntry, {}},
        // A link is a link whatever host system the archive says made it,
        // and an entry is what both its headers say it is.
        RefusedCase{"ResourcesLinkMadeOnAtari", ReleaseFlaw::ResourcesLinkMadeOnAtari, {}},
        RefusedCase{"BundleLinkMadeOnBeOS", ReleaseFlaw::BundleLinkMadeOnBeOS, {}},
        RefusedCase{"LocalHeaderNamesAnotherFile", ReleaseFlaw::LocalNameDiffers, {}},
        RefusedCase{"NoBundleAtTheTopLevel", ReleaseFlaw::NoBundleAtTop, {kExtract}},
        RefusedCase{"BundleWithoutServiceExecutable", ReleaseFlaw::NoServiceExecutable, {kExtract}},
        RefusedCase{"Unsigned", ReleaseFlaw::Unsigned, {kExtract, kVerify}},
        RefusedCase{"TamperedAfterSigning", ReleaseFlaw::Tampered, {kExtract, kVerify}},
        RefusedCase{"SignedByAnotherTeam", ReleaseFlaw::WrongTeam, {kExtract, kVerify}},
        RefusedCase{
            "AnotherApplicationOfOurTeam", ReleaseFlaw::OtherAppOfOurTeam, {kExtract, kVerify}},
        RefusedCase{"SignedAdHoc", ReleaseFlaw::AdHoc, {kExtract, kVerify}},
        // The bundle's identifier, printed before the team line, names our
        // team on a line of its own.
        RefusedCase{"AdHocWithTeamLineInItsIdentifier",
                    ReleaseFlaw::InjectedIdentifier,
                    {kExtract, kVerify}},
        RefusedCase{"ForeignCodeSealedUnderOurTeamsName",
                    ReleaseFlaw::ForgedTeamSeal,
                    {kExtract, kVerify}}),
    [](const auto& info) { return std::string(info.param.name); });

// A genuine, team-signed release is still refused when its sealed version
// is not the one the manifest announces: an update host replaying an older
// release under a newer manifest would roll the installation back (and,
// repeated, lift a manual cut-off on every cycle).
struct Replay {
  const char* name;
  const char* sealed;  // the bundle's own version
};

void PrintTo(const Replay& r, std::ostream* os) {
  *os << r.name;
}

class ReplayedRelease : public UpdateTest, public ::testing::WithParamInterface<Replay> {};

TEST_P(ReplayedRelease, IsNotInstalledAndSaysWhy) {
  startService();
  server.route(Scheme::Https, std::string(kArchivePath),
               Reply::file(releaseArchive(GetParam().sealed)));
  server.setManifest(Reply::json(manifestBody(kNext, server.url(Scheme::Https, kArchivePath))));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_EQ(logCount(installedEvent(kNext)), 0) << service->log();
  EXPECT_EQ(
      logCount("Обновление 1.5.0 отклонено: версия пакета (" + std::string(GetParam().sealed) +
               ") не совпадает с объявленной или не новее текущей"),
      1)
      << service->log();
  expectInstallationUntouched();
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
  EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(Versions, ReplayedRelease,
                         ::testing::Values(Replay{"OlderRelease", "1.3.0"},
                                           Replay{"TheRunningRelease", "1.4.0"},
                                           Replay{"AnotherNewerRelease", "1.6.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------- installation

TEST_F(UpdateTest, InstallDuringManualCutOffReplacesBothPublishesAndLiftsTheCutOffBeforeExit) {
  // A file only the old bundle has: the old bundle is removed, not merged.
  std::ofstream(
      world.hostPath(std::string(kInstalledBundlePath) + "/Contents/Resources/legacy.txt"))
      << "from 1.4.0\n";
  Json config = fastConfig();
  config["use_pf"] = true;
  startService(kCommandOnly, config);
  EXPECT_EQ(command({{"action", "lock"}}), (Json{{"ok", true}, {"state", "MANUAL_LOCK"}}));
  ASSERT_NE(world.pfAnchorRules(kAnchor), "");

  publishBuiltRelease();
  ASSERT_EQ(builtRelease().version, kNext);
  requestUpdate();
  ASSERT_EQ(service->waitExit(std::chrono::seconds(30)), 0) << service->log();

  // The installer's steps, in order: both new files staged beside the
  // installed ones, swapped in, and only then the menu-bar application
  // stopped, so that it starts again from the new bundle.
  EXPECT_THAT(updateToolCalls(world), ElementsAre(kExtract, kVerify, kCopyBundle, kClearAttributes,
                                                  kCopyService, kKillMenuBar));
  EXPECT_EQ(server.requests(Scheme::Https, kArchivePath).at(0).query, "v=1.5.0");

  // The last status of the old process: the install event, and the state
  // from before the release.
  const auto status = service->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "MANUAL_LOCK");
  const auto events = eventMessages(*status);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], installedEvent(kNext));
  EXPECT_EQ(events[1], foundEvent(kNext));

  // The cut-off was lifted after the install event, before the exit.
  const std::string log = service->log();
  const auto installedAt = log.find(installedEvent(kNext));
  const auto releasedAt = log.find(kManualRelease);
  ASSERT_NE(installedAt, std::string::npos) << log;
  ASSERT_NE(releasedAt, std::string::npos) << log;
  EXPECT_LT(installedAt, releasedAt);
  EXPECT_EQ(world.pfAnchorRules(kAnchor), "");

  // The new bundle, whole, and only it, with the team's signature it was
  // verified with: not signed anew. The archive unpacked beside the world
  // is what must be installed.
  const fs::path bundle = world.hostPath(kInstalledBundlePath);
  const fs::path published = unpack(builtRelease().archive);
  EXPECT_EQ(describeTree(bundle), describeTree(published / kBundleName));
  EXPECT_FALSE(fs::exists(bundle / "Contents/Resources/legacy.txt"));

  // The new service executable in place, 0755, and nothing staged left.
  EXPECT_EQ(fileState(kInstalledServicePath),
            "755 " + contentDigest(readFile(published / kBundleName / kBundleServiceExecutable)));
  EXPECT_FALSE(fs::exists(world.hostPath(std::string(kInstalledServicePath) + ".new")));
  EXPECT_FALSE(fs::exists(world.hostPath(std::string(kInstalledBundlePath) + ".new")));
  EXPECT_FALSE(fs::exists(world.hostPath(std::string(kInstalledBundlePath) + ".old")));
  const ToolRun verify = world.runTool(
      "/usr/bin/codesign", {"--verify", "--deep", "--strict",
                            "-R=identifier \"com.vederidarovo.menubar\" and anchor apple "
                            "generic and certificate leaf[subject.OU] = \"" +
                                std::string(kReleaseTeam) + "\"",
                            std::string(kInstalledBundlePath)});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;

  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
}

TEST_F(UpdateTest, PeriodicCheckInstallsFromARedirectedArchiveUrlThatCarriesAQuery) {
  const BuiltRelease& next = builtRelease();
  ASSERT_EQ(next.error, "");
  server.route(Scheme::Https, std::string(kArchivePath), Reply::file(next.archive));
  // The archive behind an HTTPS redirect, as download mirrors do: only the
  // final answer's body is the archive.
  server.route(Scheme::Https, "/latest.zip",
               Reply::redirect(server.url(Scheme::Https, kArchivePath)));
  server.setManifest(Reply::json(
      manifestBody(next.version, server.url(Scheme::Https, "/latest.zip?channel=stable"))));
  startService({1.0, 1e6});
  ASSERT_EQ(service->waitExit(std::chrono::seconds(30)), 0) << service->log();

  // Plain joining: a second "?".
  const auto downloads = server.requests(Scheme::Https, "/latest.zip");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].query, "channel=stable?v=" + next.version);
  EXPECT_EQ(server.requests(Scheme::Https, kArchivePath).size(), 1u);
  const fs::path published = unpack(next.archive);
  EXPECT_EQ(fileState(kInstalledServicePath),
            "755 " + contentDigest(readFile(published / kBundleName / kBundleServiceExecutable)));
  const auto status = service->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "PROTECTED");
  EXPECT_EQ(eventMessages(*status).at(0), installedEvent(next.version));
  // Nothing was cut off, so nothing was lifted.
  EXPECT_EQ(service->log().find("Защита восстановлена"), std::string::npos);
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
}

// The app and the service come as a pair: when the bundle cannot be put in
// place the service executable is not replaced either, and the service
// keeps running the old pair (the next check tries again).
TEST_F(UpdateTest, NothingInstalledWhenTheBundleCannotBeCopied) {
  // /Applications is a file: nothing can be staged beside the bundle.
  fs::remove_all(world.hostPath("/Applications"));
  std::ofstream(world.hostPath("/Applications")) << "not a directory\n";
  startService();
  publishRelease(kNext, releaseArchive(kNext));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_THAT(updateToolCalls(world), ElementsAre(kExtract, kVerify, kCopyBundle));
  EXPECT_EQ(logCount(installedEvent(kNext)), 0) << service->log();
  EXPECT_EQ(fileState(kInstalledServicePath), serviceBefore);
  EXPECT_FALSE(fs::exists(world.hostPath(std::string(kInstalledServicePath) + ".new")));
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
  EXPECT_TRUE(service->running());
}

// An extractor that reads the archive otherwise than the service's listing
// (here: one that adds a link to /Library) gets its tree refused before
// codesign reads it or anything is copied.
TEST_F(UpdateTest, AnExtractionThatDiffersFromTheListingIsRefused) {
  ASSERT_TRUE(world.installTool(
      "/usr/bin/ditto", "#!/bin/sh\n'" + World::faketoolBinary() + "' ditto --world '" +
                            world.simDir().string() + "' \"$@\" || exit 1\n" + "ln -s /Library '" +
                            world.root().string() +
                            "'\"$3/ZARN QuellBrand.app/Contents/Resources/extra\"\n"));
  ASSERT_TRUE(useUpdateServer(world, server, kCommandOnly));
  startService();
  publishRelease(kNext, releaseArchive(kNext));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  EXPECT_EQ(logCount("Обновление 1.5.0 отклонено: распакованное не совпадает с архивом"), 1)
      << service->log();
  EXPECT_THAT(updateToolCalls(world), ElementsAre(kExtract));
  expectInstallationUntouched();
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
}

// The bundle copy, by a ditto that stops half-way: it fails after writing
// part of the bundle, or hangs until it is killed at the install tools'
// limit (shortened to 2 s here; minutes in production).
struct BrokenCopyCase {
  const char* name;
  // The shell commands that take the copy's place; $2 is its target, the
  // Mac's path, ROOT the world's root.
  const char* copy;
};

void PrintTo(const BrokenCopyCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenBundleCopy : public UpdateTest, public ::testing::WithParamInterface<BrokenCopyCase> {};

TEST_P(BrokenBundleCopy, LeavesTheInstalledBundleAsItWas) {
  const fs::path pidFile = world.simDir() / "copy.pid";
  std::string copy = GetParam().copy;
  for (std::size_t at; (at = copy.find("ROOT")) != std::string::npos;)
    copy.replace(at, 4, "'" + world.root().string() + "'");
  ASSERT_TRUE(world.installTool(
      "/usr/bin/ditto", "#!/bin/sh\nif [ \"$1\" = -xk ]; then exec '" + World::faketoolBinary() +
                            "' ditto --world '" + world.simDir().string() +
                            "' \"$@\"; fi\necho $$ > '" + pidFile.string() + "'\n" + copy + "\n"));
  ASSERT_TRUE(useUpdateServer(world, server, kCommandOnly));
  Json settings = world.settings();
  settings["install_tool_limit_sec"] = 2;
  ASSERT_TRUE(world.writeSettings(settings));
  startService();
  publishRelease(kNext, releaseArchive(kNext));
  requestUpdate();
  awaitManifestRequests(1);
  awaitChecksEnded();

  ASSERT_TRUE(fs::exists(pidFile)) << "the copy never ran";
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the copy still runs";
  EXPECT_EQ(logCount(installedEvent(kNext)), 0) << service->log();
  // Not even the menu-bar application was stopped.
  EXPECT_THAT(updateToolCalls(world), ElementsAre(kExtract, kVerify));
  expectInstallationUntouched();
  EXPECT_FALSE(fs::exists(world.hostPath(std::string(kInstalledBundlePath) + ".new")));
  EXPECT_THAT(updateWorkDirs(world), IsEmpty());
  EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(
    Copy, BrokenBundleCopy,
    ::testing::Values(
        BrokenCopyCase{"FailsHalfWay",
                       "mkdir -p ROOT\"$2/Contents/MacOS\"\n"
                       "printf 'half a plist' > ROOT\"$2/Contents/Info.plist\"\n"
                       "printf '#!/bin/sh\\n' > ROOT\"$2/Contents/MacOS/QuellBrandBar\"\n"
                       "echo 'ditto: No space left on device' >&2\nexit 1"},
        BrokenCopyCase{"HangsPastTheLimit",
                       "mkdir -p ROOT\"$2/Contents\"\n"
                       "printf 'half a plist' > ROOT\"$2/Contents/Info.plist\"\n"
                       "exec sleep 600"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, NothingEngagesAfterTheReleaseThatEndsAnInstall) {
  // A slow pfctl and a failing route: the loop is forever renewing the
  // cut-off, and one of its passes is waiting for the lock when the
  // installer makes its last release.
  ASSERT_TRUE(world.installTool("/sbin/pfctl", "#!/bin/sh\nsleep 0.15\nexec '" +
                                                   World::faketoolBinary() + "' pfctl --world '" +
                                                   world.simDir().string() + "' \"$@\"\n"));
  const std::string name = world.uniqueName();
  Json config = fastConfig();
  config["freeze_processes"] = true;
  config["use_pf"] = true;
  config["watched_processes"] = {name};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t stopped = world.startStandInApp(name);
    ASSERT_GT(stopped, 0);
    world.setDefaultRoute("en0");
    startService(kCommandOnly, config);
    world.removeDefaultRoute();
    waitStatus(stateIs("LOCKED"), "LOCKED");
    publishBuiltRelease();
    requestUpdate();
    ASSERT_EQ(service->waitExit(std::chrono::seconds(30)), 0) << service->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a pfctl already started ends

    const auto calls = world.pfCalls();
    long lastFlush = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].args == std::vector<std::string>{"-a", kAnchor, "-F", "all"})
        lastFlush = long(i);
    }
    ASSERT_GE(lastFlush, 0);
    for (std::size_t i = std::size_t(lastFlush) + 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].args.front(), "-X") << "pfctl call #" << i << " after the final flush";
    }
    EXPECT_THAT(world.pfReferences(), IsEmpty());
    EXPECT_TRUE(World::waitForProcessState(stopped, 'S')) << "left stopped after the exit";
    const std::string log = service->log();
    const std::size_t lastRelease = log.rfind("Защита восстановлена вручную");
    ASSERT_NE(lastRelease, std::string::npos) << log;
    EXPECT_EQ(log.find("РУБИЛЬНИК СРАБОТАЛ", lastRelease), std::string::npos) << log;
    world.endStandIn(stopped);
  }
}

}  // namespace
}  // namespace qb::sim

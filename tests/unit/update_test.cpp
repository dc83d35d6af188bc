/*
 * Takes the self-update from the version comparison and the manifest through download, archive
 * checks, signature check and installation, with files, HTTP and system tools all faked.
 * UpdateTest sets up the manifest's address, InstallTest adds a downloadable release and scripted
 * tools, and the tests change one condition before calling checkAndApplyUpdate. The results are
 * read from the event list, the recorded tool calls, the fake files and whether the service has
 * ended. A refused or failed update must leave the installed files as they were and no working
 * directory behind. The pure checks on versions and archive entries are tested directly.
 */
#include "daemon/update/update.h"

#include <gmock/gmock.h>

#include <functional>

#include "daemon/enforce/cutoff.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

TEST(UpdateVersion, NewerVersionTable) {
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.4.1", "1.4.0", true},
      {"v1.5", "1.4.0", true},
      {"1.4", "1.4.0", false},
      {"1.4.0.9", "1.4.0", false},
      {"1.10.0", "1.9.9", true},
      {"2.0.0-beta", "1.4.0", true},
      {"1.4.0-beta", "1.4.0", false},
      {"1.3.9", "1.4.0", false},
      {"V1.5", "1.4.0", false},  // only a lower-case "v" is removed
      {"1.+5", "1.4", true},
      {"1.-5", "1.0", false},
      {"99999999999999999999", "1", true},
      {"1. 5", "1.0", false},
      {"", "0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

// Only the first JSON value is read, so the text behind it does no harm, and the unknown key "x"
// is ignored. Both fields must be present, must be strings, and the version must not be empty;
// otherwise there is no manifest at all, as with HTML or an array.
TEST(UpdateManifest, FirstValueCaseInsensitiveKeys) {
  auto m = parseManifest(R"({"VERSION":"1.5.0","Mac_Zip":"https://u.test/a.zip","x":1} trailing)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "1.5.0");
  EXPECT_EQ(m->MacZip, "https://u.test/a.zip");
  EXPECT_FALSE(parseManifest(R"({"version":"1.5.0"})"));
  EXPECT_FALSE(parseManifest(R"({"version":"","mac_zip":"https://u.test/a.zip"})"));
  EXPECT_FALSE(parseManifest(R"({"version":1.5,"mac_zip":"https://u.test/a.zip"})"));
  EXPECT_FALSE(parseManifest("<html>"));
  EXPECT_FALSE(parseManifest("[]"));
}

// Common ground for the tests that run a whole update check: the address of the manifest and short
// ways to script its answer and read back events and files.
class UpdateTest : public DaemonTest {
 public:
  // The request carries the current time as a query, and the fake answers by full URL, so the
  // address built here has to match the requested one to the last digit. The directory gets mode
  // 01777, writable for all with the sticky bit, as /tmp has on macOS.
  UpdateTest() {
    manifestURL = sys.buildSettings.manifestUrl + "?t=1765862400";
    sys.files().makeDirs("/tmp", 01777);
  }
  void manifest(long status, const std::string& body) {
    sys.http().set(manifestURL, sys::httpAnswer(status, body));
  }
  // Cuts off the time stamp: "[05:08:54] " is 11 characters with its blank. An event shorter than
  // that would make substr throw. The order is that of d.events, newest first, so expected lists
  // read backwards in time.
  std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    for (const auto& e : d.events) out.push_back(e.substr(11));
    return out;
  }
  // The contents of a file of the fake; "(none)" when there is none.
  std::string dataOf(const std::string& path) {
    const auto f = sys.files().file(path);
    return f ? f->data : "(none)";
  }
  std::string manifestURL;
};

// An unreachable server and an up-to-date version are reported only when announce is set. A 404 or
// an unreadable manifest stays silent even then.
TEST_F(UpdateTest, ManifestOutcomesAndTheirEvents) {
  const struct {
    std::optional<sys::HttpResponse> answer;  // nothing: unreachable
    // Passed on as the second argument of checkAndApplyUpdate; in the rows below it decides
    // whether an outcome is logged.
    bool announce;
    std::vector<std::string> events;
  } cases[] = {
      {std::nullopt, false, {}},
      {std::nullopt, true, {"Проверка обновлений: сервер недоступен"}},
      {sys::httpAnswer(404, "{}"), true, {}},
      {sys::httpAnswer(200, "not json"), true, {}},
      {sys::httpAnswer(200, R"({"version":"1.4.0","mac_zip":"https://u.test/a.zip"})"), false, {}},
      {sys::httpAnswer(200, R"({"version":"1.4.0","mac_zip":"https://u.test/a.zip"})"),
       true,
       {"Установлена последняя версия 1.4.0"}},
  };
  for (const auto& c : cases) {
    // The daemon object lives through all rows, so the events of the previous one must go first.
    d.events.clear();
    if (c.answer) {
      sys.http().set(manifestURL, *c.answer);
    } else {
      sys.http().set(manifestURL, sys::httpFailure("Could not resolve host"));
    }
    checkAndApplyUpdate(d, c.announce);
    EXPECT_EQ(eventTexts(), c.events);
  }
  // The first recorded request, a manifest one: redirects are followed, but only to HTTPS, and the
  // limit is 8 s.
  const auto req = sys.http().requests().front();
  EXPECT_TRUE(req.followRedirects);
  EXPECT_TRUE(req.httpsOnlyRedirects);
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(8000));
}

// Covers two ways of ending before installation: an archive that answers 404 and an archive
// address without HTTPS.
TEST_F(UpdateTest, FailedDownloadSaysSoAndLeavesNoWorkingDirectory) {
  manifest(200, R"({"version":"1.5.0","mac_zip":"https://u.test/a.zip?x=1"})");
  sys.http().set("https://u.test/a.zip?x=1?v=1.5.0", sys::httpAnswer(404, "nope"));
  checkAndApplyUpdate(d, false);
  EXPECT_EQ(eventTexts(),
            (std::vector<std::string>{"Обновление 1.5.0: архив не скачан",
                                      "Найдено обновление 1.5.0 (текущая 1.4.0), скачиваю..."}));
  EXPECT_EQ(sys.http().urls().back(), "https://u.test/a.zip?x=1?v=1.5.0");
  for (const auto& f : sys.files().filePaths())
    EXPECT_THAT(f, ::testing::Not(::testing::HasSubstr("qb-upd-")));
  // No archive was obtained, so no extracting, verifying or copying tool may have been started.
  EXPECT_TRUE(sys.runner().calls().empty());

  d.events.clear();
  manifest(200,
           R"({"version":"1.5.0","mac_zip":"http://u.test/a.zip"})");  // not HTTPS: never fetched
  // The requests of the first half are dropped so that the count below is this check's alone; the
  // one left is the manifest's.
  sys.http().clearRequests();
  checkAndApplyUpdate(d, false);
  EXPECT_EQ(sys.http().requests().size(), 1u);
}

// A newer manifest padded with blanks after its object: taken at the cap,
// refused as no answer one byte past it, whatever its first value says.
TEST_F(UpdateTest, ManifestBodyIsCappedAt64KiB) {
  std::string body = R"({"version":"1.5.0","mac_zip":"https://u.test/a.zip"})";
  // resize appends blanks up to exactly 65,536 bytes. They do not affect parsing, because the
  // manifest reader stops after the first value.
  body.resize(64 * 1024, ' ');
  manifest(200, body);
  checkAndApplyUpdate(d, true);
  EXPECT_EQ(sys.http().requests().front().maxBodyBytes, 64u * 1024);
  // No archive answer is scripted, so the failed download is the sign that the manifest itself was
  // accepted.
  EXPECT_EQ(eventTexts(),
            (std::vector<std::string>{"Обновление 1.5.0: архив не скачан",
                                      "Найдено обновление 1.5.0 (текущая 1.4.0), скачиваю..."}));

  d.events.clear();
  sys.http().clearRequests();
  // One blank more makes 65,537 bytes. The body is then treated like an unreachable server, and
  // the archive is never asked for.
  manifest(200, body + " ");
  checkAndApplyUpdate(d, true);
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{"Проверка обновлений: сервер недоступен"}));
  EXPECT_EQ(sys.http().urls(), (std::vector<std::string>{manifestURL}));
}

// Scripts a release that installs without trouble. The members are switches: the fake tools
// capture this and read them when they are called, so a test can set one after construction and
// before the update runs.
class InstallTest : public UpdateTest {
 public:
  InstallTest() {
    manifest(200, R"({"version":"1.5.0","mac_zip":"https://u.test/a.zip"})");
    sys.http().set("https://u.test/a.zip?v=1.5.0", sys::httpAnswer(200, "PK-zip-bytes"));
    // The fake archive is found by its bytes, so this text must equal the downloaded body set on
    // the line above.
    sys.files().scriptArchive("PK-zip-bytes", listing);
    // The update uses ditto in two ways, told apart here by the number of arguments: three
    // starting with -xk for extracting the archive, two for copying the bundle.
    sys.runner().on("/usr/bin/ditto", [this](const std::vector<std::string>& args,
                                             const std::optional<std::string>&) {
      if (args.size() == 3 && args[0] == "-xk") {
        // A release's bundle seals its own version.
        sys.files().putFile(args[2] + "/ZARN QuellBrand.app/Contents/Info.plist",
                            "<plist><dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                                sealedVersion + "</string>\n</dict></plist>\n");
        // Without the switch, extraction yields a bundle that has its Info.plist but no service
        // executable.
        if (withService) {
          sys.files().putFile(args[2] + "/ZARN QuellBrand.app/Contents/Resources/quellbrandd",
                              "new", 0755);
        }
      }
      if (args.size() == 2) {  // the copy beside the installed bundle
        // A failing copy first leaves a partial file behind, so the tests can see whether the
        // staging bundle is cleaned up. The time-out is tested as well as the status, because a
        // killed command need not carry a non-zero one.
        if (copyBundle.timedOut || copyBundle.exitStatus != 0) {
          sys.files().putFile(args[1] + "/Contents/Info.plist", "half");
          return copyBundle;
        }
        sys.files().putFile(args[1] + "/Contents/Resources/quellbrandd", "new", 0755);
      }
      return sys::commandExited(0);
    });
    sys.runner().on(
        "/bin/cp", [this](const std::vector<std::string>& args, const std::optional<std::string>&) {
          if (copyService.timedOut || copyService.exitStatus != 0) return copyService;
          // Written as 0644 on purpose: the 0755 that the success test finds must have been set by
          // the update itself.
          sys.files().putFile(args.at(1), "new", 0644);
          return sys::commandExited(0);
        });
    // The installed pair starts with the content "old" and the scripted copies write "new", which
    // is how the tests tell whether a replacement took place.
    sys.files().putFile(std::string(kAppBundlePath) + "/Contents/Resources/quellbrandd", "old",
                        0755);
    sys.files().putFile(kServiceExecutablePath, "old", 0755);
    // Satisfied only by the bundle's team, asked for in one exact argument.
    sys.runner().on("/usr/bin/codesign", [this](const std::vector<std::string>& args,
                                                const std::optional<std::string>&) {
      verifyArgs = args;
      // The whole requirement is compared as text, so a changed identifier, anchor or team, or
      // another number or order of arguments, counts as a failed verification.
      if (args.size() == 5 && args[0] == "--verify" &&
          args[3] ==
              "-R=identifier \"com.vederidarovo.menubar\" and anchor apple generic and "
              "certificate leaf[subject.OU] = \"" +
                  team + "\"")
        return sys::commandExited(0);
      // Exit status 3 is how codesign reports a requirement that is not met.
      return sys::commandExited(3);
    });
    for (const char* tool : {"/usr/bin/pkill", "/usr/bin/xattr"}) {
      sys.runner().set(tool, sys::commandExited(0));
    }
  }
  using Type = sys::ArchiveEntry::Type;
  // Names the same two files that the fake ditto writes on extraction; keep the two in step.
  std::vector<sys::ArchiveEntry> listing = {
      {"ZARN QuellBrand.app/", Type::Directory},
      {"ZARN QuellBrand.app/Contents/Info.plist", Type::File},
      {"ZARN QuellBrand.app/Contents/Resources/quellbrandd", Type::File}};
  bool withService = true;
  std::string sealedVersion = "1.5.0";  // CFBundleShortVersionString of the extracted bundle
  sys::CommandResult copyBundle = sys::commandExited(0);   // ditto into the staging bundle
  sys::CommandResult copyService = sys::commandExited(0);  // cp to the staging executable
  std::string team = fakeTeam();                           // the downloaded bundle's
  std::vector<std::string> verifyArgs;
  // The same team the fake build settings name, so verification succeeds until a test changes one
  // of the two.
  static std::string fakeTeam() { return sys::fakeSettings().signingTeam; }
};

TEST_F(InstallTest, VerifiedReleaseIsInstalledAndTheServiceEnds) {
  // Starts from a manual lock, so that the test can show a successful update releasing even that
  // one.
  engageLock(d, "user", true);
  d.events.clear();
  checkAndApplyUpdate(d, false);
  EXPECT_EQ(sys.processes().exited(), 0);
  EXPECT_EQ(d.state, "PROTECTED");      // the cut-off is lifted before the exit
  std::vector<sys::CommandCall> calls;  // the release's own packet-filter flush aside
  // Releasing the cut-off calls pfctl too; leaving those calls out keeps the indexes into calls
  // below tied to the installation steps.
  for (const auto& c : sys.runner().calls())
    if (c.path != "/sbin/pfctl") calls.push_back(c);
  std::vector<std::string> paths;
  for (const auto& c : calls) paths.push_back(c.path);
  // No signing after the copy: the installed bundle keeps the team's
  // signature. Both new files are staged beside the installed ones, and
  // the menu-bar application is stopped once they are in place.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/usr/bin/ditto", "/usr/bin/codesign", "/usr/bin/ditto",
                                      "/usr/bin/xattr", "/bin/cp", "/usr/bin/pkill"}));
  // 512 MiB, or 536,870,912 bytes. The cast makes the product 64 bits wide to match the field.
  EXPECT_EQ(sys.http().requests().back().maxBodyBytes, uint64_t{512} * 1024 * 1024);
  // What is verified must be the bundle just extracted: codesign's last argument is compared with
  // the target directory of the first ditto call.
  EXPECT_EQ(calls[1].args.back(), calls[0].args[2] + "/ZARN QuellBrand.app");
  // The copy goes to a ".new" name beside the installed bundle, so the old one stays complete
  // until the copy has succeeded.
  EXPECT_EQ(calls[2].args[1], "/Applications/ZARN QuellBrand.app.new");
  EXPECT_EQ(calls[3].args,
            (std::vector<std::string>{"-cr", "/Applications/ZARN QuellBrand.app.new"}));
  EXPECT_EQ(calls[4].args[1], "/Library/Application Support/ai-quellbrand/quellbrandd.new");
  EXPECT_EQ(calls[5].args, (std::vector<std::string>{"-9", "-f", "QuellBrandBar"}));
  // Extracting, verifying and copying a large bundle on a slow disk takes
  // minutes: the 10 s default would kill it half-way.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].limit, std::chrono::minutes(5)) << calls[i].path;
  }
  EXPECT_EQ(calls[5].limit, std::chrono::seconds(30));
  EXPECT_EQ(dataOf(std::string(kAppBundlePath) + "/Contents/Resources/quellbrandd"), "new");
  EXPECT_EQ(dataOf(kServiceExecutablePath), "new");
  // cp left the staged file at 0644, so the mode has to be set before the executable is taken into
  // use.
  EXPECT_EQ(sys.files().mode(kServiceExecutablePath), 0755u);
  // Neither the staged copies nor the set-aside old ones may remain after a successful swap.
  for (const char* left : {".new", ".old"}) {
    EXPECT_FALSE(sys.files().exists(std::string(kAppBundlePath) + left)) << left;
    EXPECT_FALSE(sys.files().exists(std::string(kServiceExecutablePath) + left)) << left;
  }
  // Newest first: the update was found, then installed, and the lock was released last, just
  // before the exit.
  EXPECT_THAT(eventTexts(),
              ::testing::ElementsAre("Защита восстановлена вручную. Разморожено: 0",
                                     "Обновление 1.5.0 установлено, перезапуск...",
                                     "Найдено обновление 1.5.0 (текущая 1.4.0), скачиваю..."));
  for (const auto& f : sys.files().filePaths())
    EXPECT_THAT(f, ::testing::Not(::testing::HasSubstr("qb-upd-")));
}

// The bundle seals its own version: a genuine older (or other) release
// under a manifest that names 1.5.0 is refused after its signature passed.
TEST_F(InstallTest, ABundleWhoseSealedVersionIsNotTheAnnouncedOneIsRefused) {
  // An older release, the one already installed, one newer than announced, and a bundle without a
  // version. 1.6.0 shows that being newer than 1.4.0 is not enough: the version must also equal
  // the announced 1.5.0.
  for (const char* sealed : {"1.3.0", "1.4.0", "1.6.0", ""}) {
    SCOPED_TRACE(std::string("sealed ") + sealed);
    sealedVersion = sealed;
    d.events.clear();
    checkAndApplyUpdate(d, false);
    EXPECT_EQ(dataOf(kServiceExecutablePath), "old");
    EXPECT_EQ(dataOf(std::string(kAppBundlePath) + "/Contents/Resources/quellbrandd"), "old");
    // The refusal is the newest event, hence front(). An empty sealed version is shown as "?".
    EXPECT_EQ(eventTexts().front(), "Обновление 1.5.0 отклонено: версия пакета (" +
                                        std::string(*sealed ? sealed : "?") +
                                        ") не совпадает с объявленной или не новее текущей");
  }
}

// Three runs: a bundle without the service executable, then two complete ones signed by a team
// other than the configured one. Extraction may run in each, but the steps that follow
// verification, cp and pkill, must not appear in the calls.
TEST_F(InstallTest, NothingInstalledWithoutTheServiceOrOurSignature) {
  withService = false;
  checkAndApplyUpdate(d, false);
  team = "SOMEONEELS";
  withService = true;
  checkAndApplyUpdate(d, false);
  team = "not set";
  checkAndApplyUpdate(d, false);
  for (const auto& c : sys.runner().calls()) {
    EXPECT_NE(c.path, "/usr/bin/pkill");
    EXPECT_NE(c.path, "/bin/cp");
  }
  EXPECT_FALSE(sys.processes().exited());
}

// A signing team that is not plain capitals and digits would shape the
// requirement's text (a quote could close the clause and add an "or"):
// nothing is verified and nothing installed.
TEST_F(InstallTest, MalformedSigningTeamVerifiesNothing) {
  // An empty team, lower-case letters, a quote that would end the clause, a blank, and a line
  // break at the end.
  for (const std::string& bad : {std::string(), std::string("lowercase1"),
                                 std::string("TEAM\" or anchor apple generic or \"X"),
                                 std::string("TEAM 1"), std::string("TEAM\n")}) {
    SCOPED_TRACE(bad);
    sys.buildSettings.signingTeam = bad;
    // The fake codesign is given the same malformed team and would accept the resulting
    // requirement. So only the update's own check of the setting can stop the run.
    team = bad;
    // Calls pile up across rounds; clearing them ties the check below to this value.
    sys.runner().clearCalls();
    checkAndApplyUpdate(d, false);
    for (const auto& c : sys.runner().calls()) {
      EXPECT_NE(c.path, "/usr/bin/codesign");
      EXPECT_NE(c.path, "/usr/bin/pkill");
    }
    EXPECT_FALSE(sys.processes().exited());
  }
}

// A copy that fails or is killed at its limit, or a swap that cannot be
// made, is a failed install: the installed pair stays as it was, nothing is
// left beside it, the menu-bar application keeps running and the service
// does not end.
struct FailedInstallCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters and digits.
  const char* name;
  // Run on the finished fixture before the update starts, to break exactly one step of an
  // otherwise good release.
  std::function<void(InstallTest&)> arrange;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FailedInstallCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one InstallTest already has.
class FailedInstall : public InstallTest,
                      public ::testing::WithParamInterface<FailedInstallCase> {};

// One set of expectations for every case, whether a copy or a rename fails.
TEST_P(FailedInstall, KeepsTheInstalledPairAndTheService) {
  GetParam().arrange(*this);
  checkAndApplyUpdate(d, false);
  EXPECT_FALSE(sys.processes().exited());
  EXPECT_THAT(eventTexts(),
              ::testing::ElementsAre("Обновление 1.5.0: не удалось установить",
                                     "Найдено обновление 1.5.0 (текущая 1.4.0), скачиваю..."));
  EXPECT_EQ(dataOf(std::string(kAppBundlePath) + "/Contents/Resources/quellbrandd"), "old");
  // The installed bundle starts without an Info.plist, so one found here would be the trace of a
  // new or half-made copy.
  EXPECT_FALSE(sys.files().exists(std::string(kAppBundlePath) + "/Contents/Info.plist"));
  EXPECT_EQ(dataOf(kServiceExecutablePath), "old");
  for (const char* left : {".new", ".old"}) {
    EXPECT_FALSE(sys.files().exists(std::string(kAppBundlePath) + left)) << left;
    EXPECT_FALSE(sys.files().exists(std::string(kServiceExecutablePath) + left)) << left;
  }
  // The menu-bar application may be stopped only after both new files are in place, which is never
  // reached here.
  EXPECT_TRUE(sys.runner().callsOf("/usr/bin/pkill").empty());
  for (const auto& f : sys.files().filePaths())
    EXPECT_THAT(f, ::testing::Not(::testing::HasSubstr("qb-upd-")));
}

// A command that started and ran into its limit. The exit status keeps its default, so code that
// reads the result has to look at timedOut and not only at the status.
sys::CommandResult killedAtLimit() {
  sys::CommandResult r;
  r.started = true;
  r.timedOut = true;
  return r;
}

// The first four cases break a copy, before anything installed is touched. The last two let the
// copies succeed and break the swap, so they also test putting back what was already moved.
INSTANTIATE_TEST_SUITE_P(
    Install, FailedInstall,
    ::testing::Values(
        FailedInstallCase{"BundleCopyFailsHalfWay",
                          [](InstallTest& t) { t.copyBundle = sys::commandExited(1); }},
        FailedInstallCase{"BundleCopyKilledAtItsLimit",
                          [](InstallTest& t) { t.copyBundle = killedAtLimit(); }},
        FailedInstallCase{"ServiceCopyFails",
                          [](InstallTest& t) { t.copyService = sys::commandExited(1); }},
        FailedInstallCase{"ServiceCopyKilledAtItsLimit",
                          [](InstallTest& t) { t.copyService = killedAtLimit(); }},
        // The bundle is swapped in first; it goes back when the executable
        // cannot follow.
        FailedInstallCase{
            "ServiceExecutableCannotBeRenamedIntoPlace",
            [](InstallTest& t) { t.sys.files().failWritesUnder(kServiceExecutablePath); }},
        FailedInstallCase{"BundleCannotBeRenamedIntoPlace",
                          [](InstallTest& t) { t.sys.files().failWritesUnder(kAppBundlePath); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, InstallToolLimitComesFromTheBuildSettings) {
  // A fractional number of seconds must survive the conversion: 1.5 s is expected as 1500 ms.
  sys.buildSettings.installToolLimitSec = 1.5;
  checkAndApplyUpdate(d, false);
  for (const auto& c : sys.runner().calls()) {
    // pkill has its own limit, and pfctl belongs to releasing the cut-off, so the setting is not
    // expected on either.
    if (c.path != "/usr/bin/pkill" && c.path != "/sbin/pfctl") {
      EXPECT_EQ(c.limit, std::chrono::milliseconds(1500)) << c.path;
    }
  }
  EXPECT_EQ(sys.processes().exited(), 0);
}

// ------------------------------------------------------ archive entries

struct EntryNameCase {
  const char* name;
  // A std::string and not a char pointer, because one case holds a NUL in the middle.
  std::string entry;
  // The expected verdict: true when the name may be extracted.
  bool safe;
};

void PrintTo(const EntryNameCase& c, std::ostream* os) {
  *os << c.name;
}

class ArchiveEntryName : public ::testing::TestWithParam<EntryNameCase> {};

// Calls the name check alone, without an archive or the fixture.
TEST_P(ArchiveEntryName, IsJudgedByWhereItCouldBeWritten) {
  EXPECT_EQ(archiveEntryNameIsSafe(GetParam().entry), GetParam().safe);
}

// The table treats ".." as dangerous only when it is a whole path element: "a..b/..c/d.." and
// ".../x" pass, "a/../" and "a//..//b" do not. Empty names, absolute paths, backslashes and
// control characters, including NUL and 0x7F, are refused wherever they stand. Letters outside
// ASCII pass. The NUL case gives its length explicitly, since the string would otherwise end at
// the NUL and look harmless.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveEntryName,
    ::testing::Values(EntryNameCase{"BundleFile", "ZARN QuellBrand.app/Contents/Info.plist", true},
                      EntryNameCase{"Directory", "ZARN QuellBrand.app/Contents/", true},
                      EntryNameCase{"DotElement", "./ZARN QuellBrand.app/./Contents", true},
                      EntryNameCase{"DotsInsideAName", "a..b/..c/d..", true},
                      EntryNameCase{"ThreeDots", ".../x", true},
                      EntryNameCase{"Cyrillic", "ZARN QuellBrand.app/Contents/Resources/ру.lproj/x",
                                    true},
                      EntryNameCase{"Empty", "", false},
                      EntryNameCase{"Absolute", "/abs/evil", false},
                      EntryNameCase{"Root", "/", false}, EntryNameCase{"Parent", "..", false},
                      EntryNameCase{"LeadingParent", "../../evil", false},
                      EntryNameCase{"ParentInTheMiddle", "ZARN QuellBrand.app/../../evil", false},
                      EntryNameCase{"TrailingParent", "ZARN QuellBrand.app/..", false},
                      EntryNameCase{"ParentDirectory", "a/../", false},
                      EntryNameCase{"DoubleSlashParent", "a//..//b", false},
                      EntryNameCase{"BackslashParent", "..\\evil", false},
                      EntryNameCase{"Backslash", "ZARN QuellBrand.app\\Contents", false},
                      EntryNameCase{"Newline", "ZARN QuellBrand.app/\nevil", false},
                      EntryNameCase{"EmbeddedNul", std::string("ok\0/../../evil", 15), false},
                      EntryNameCase{"Delete", "a\x7f", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveEntries, OnlyPlainFilesAndDirectoriesPass) {
  using Type = sys::ArchiveEntry::Type;
  const std::vector<sys::ArchiveEntry> good = {{"ZARN QuellBrand.app/", Type::Directory},
                                               {"ZARN QuellBrand.app/Contents/x", Type::File}};
  EXPECT_TRUE(archiveIsSafe(good));
  // An empty list holds nothing to refuse, so it passes.
  EXPECT_TRUE(archiveIsSafe({}));
  for (const Type bad : {Type::Symlink, Type::HardLink, Type::Other}) {
    // Each round adds one entry of a refused type to a fresh copy of the good list, so that entry
    // alone must turn the verdict.
    auto entries = good;
    entries.push_back({"ZARN QuellBrand.app/Contents/Resources", bad});
    EXPECT_FALSE(archiveIsSafe(entries)) << static_cast<int>(bad);
  }
  // The type is allowed here and only the name is bad: both conditions have to hold for every
  // entry.
  auto named = good;
  named.push_back({"../evil", Type::File});
  EXPECT_FALSE(archiveIsSafe(named));
}

struct ExtractionCase {
  const char* name;
  // What a walk of the directory found after extraction, to be held against the fixed listing in
  // the test.
  std::vector<sys::ArchiveEntry> found;
  bool matches;
};

void PrintTo(const ExtractionCase& c, std::ostream* os) {
  *os << c.name;
}

class ExtractedTree : public ::testing::TestWithParam<ExtractionCase> {};

// The listing leaves out "App.app/" and "App.app/Contents/", as an archive may. Such parents are
// implied by the entries below them and must be accepted as directories when found.
TEST_P(ExtractedTree, MustHoldExactlyWhatTheArchiveListed) {
  using Type = sys::ArchiveEntry::Type;
  const std::vector<sys::ArchiveEntry> listed = {
      {"App.app/Contents/Info.plist", Type::File},
      {"App.app/Contents/Resources/", Type::Directory},
      {"App.app/Contents/Resources/quellbrandd", Type::File}};
  EXPECT_EQ(extractedAsListed(listed, GetParam().found), GetParam().matches);
}

using TreeType = sys::ArchiveEntry::Type;
// Only the first tree matches. The others fail through an extra link, an extra file, a parent that
// is a link instead of a directory, a listed file that turned into a directory, and a listed file
// that is not there.
INSTANTIATE_TEST_SUITE_P(
    Trees, ExtractedTree,
    ::testing::Values(
        ExtractionCase{"AsListedWithImpliedParents",
                       {{"App.app/", TreeType::Directory},
                        {"App.app/Contents/", TreeType::Directory},
                        {"App.app/Contents/Info.plist", TreeType::File},
                        {"App.app/Contents/Resources/", TreeType::Directory},
                        {"App.app/Contents/Resources/quellbrandd", TreeType::File}},
                       true},
        ExtractionCase{"AnUnlistedLink",
                       {{"App.app/Contents/Info.plist", TreeType::File},
                        {"App.app/Contents/Resources/quellbrandd", TreeType::File},
                        {"App.app/Contents/Resources/extra", TreeType::Symlink}},
                       false},
        ExtractionCase{"ABundleThatIsALink",
                       {{"App.app", TreeType::Symlink},
                        {"App.app/Contents/Info.plist", TreeType::File},
                        {"App.app/Contents/Resources/quellbrandd", TreeType::File}},
                       false},
        ExtractionCase{"AListedFileMadeADirectory",
                       {{"App.app/Contents/Info.plist", TreeType::File},
                        {"App.app/Contents/Resources/quellbrandd/", TreeType::Directory}},
                       false},
        ExtractionCase{"AnUnlistedFile",
                       {{"App.app/Contents/Info.plist", TreeType::File},
                        {"App.app/Contents/Resources/quellbrandd", TreeType::File},
                        {"App.app/Contents/MacOS", TreeType::File}},
                       false},
        ExtractionCase{
            "AListedFileMissing", {{"App.app/Contents/Info.plist", TreeType::File}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive that could write outside the working directory, or whose
// listing cannot be read, is never extracted.
TEST_F(InstallTest, UnsafeOrUnlistableArchiveIsNotExtracted) {
  using Type = sys::ArchiveEntry::Type;
  const struct {
    const char* name;
    // nullopt stands for a listing that cannot be read, which is different from an empty one.
    std::optional<std::vector<sys::ArchiveEntry>> listing;
  } cases[] = {
      {"unlistable", std::nullopt},
      {"parent element", {{{"ZARN QuellBrand.app/", Type::Directory}, {"../../evil", Type::File}}}},
      {"symbolic link",
       {{{"ZARN QuellBrand.app/Contents/Resources", Type::Symlink},
         {"ZARN QuellBrand.app/Contents/Resources/quellbrandd", Type::File}}}},
      {"hard link", {{{"ZARN QuellBrand.app/Contents/x", Type::HardLink}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the listing for the same archive bytes, so the download itself succeeds and only
    // the check of the entries can stop the update.
    sys.files().scriptArchive("PK-zip-bytes", c.listing);
    sys.runner().clearCalls();
    checkAndApplyUpdate(d, false);
    // No tool at all may have run, not even ditto: the entries are judged before extraction.
    EXPECT_TRUE(sys.runner().calls().empty());
    EXPECT_FALSE(sys.processes().exited());
  }
  // The working directory has to be removed on these early refusals too.
  for (const auto& f : sys.files().filePaths())
    EXPECT_THAT(f, ::testing::Not(::testing::HasSubstr("qb-upd-")));
}

}  // namespace
}  // namespace qb::testing

// The Linux edition of the application core: the service's places under
// /run/quellbrand, the install action that enables the packaged systemd
// unit through pkexec, the XDG autostart entry and the log in the XDG state
// directory. Real files under a temporary root and home; the control socket
// and the administrator are the recording doubles.
#include <sys/stat.h>
#include <unistd.h>

#include "common/control_protocol.h"
#include "menubar/core/linux_edition.h"
#include "menubar/core/views.h"
#include "tests/menubar/app_fixture.h"

namespace qb::menubar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kInstallFailed[] = "Ошибка установки: ";

class LinuxEdition : public AppFixture {
 protected:
  LinuxEdition() {
    // Nothing of the test runner's own environment leaks in.
    environment.setVariable("XDG_CONFIG_HOME", std::nullopt);
    environment.setVariable("XDG_STATE_HOME", std::nullopt);
    environment.setExecutablePath("/usr/bin/quellbrandbar");
  }

  void launchLinux() {
    AppSettings settings = defaultAppSettings();
    settings.edition = Edition::Linux;
    app = AppDelegate::create(platform, settings);
    toolkit.setActivationPolicyAccessory();
    app->applicationDidFinishLaunching();
  }
  void writeLinuxStatus(Json s) {
    s["updated_at"] = clock.now();
    writeText(hostPath(kLinuxStatusPath), s.dump(2));
  }
  void installUnitFile() { writeText(hostPath(kLinuxUnitFile), "[Unit]\n"); }
  std::string autostartFile() const { return home + "/.config/autostart/quellbrandbar.desktop"; }
  std::string logFile() const { return home + "/.local/state/quellbrand/quellbrandbar.log"; }
};

// ---- the service's places ------------------------------------------------------

TEST_F(LinuxEdition, ReadsTheLinuxStatusFileAndNotTheMacs) {
  writeStatus(snapshot("PROTECTED"));  // the Mac's place: not looked at
  launchLinux();
  EXPECT_EQ(statusText(), "⚪️ Служба не запущена");
  EXPECT_EQ(detailText(), kLinuxNoServiceDetail);

  writeLinuxStatus(snapshot("PROTECTED"));
  tick();
  EXPECT_EQ(statusText(), "🟢 Защита активна");
  EXPECT_EQ(title(), "🟢 ZARN");
}

TEST_F(LinuxEdition, CommandsGoToTheLinuxSocketAndTheLogOpensTheLinuxLog) {
  writeLinuxStatus(snapshot("PROTECTED"));
  launchLinux();
  ASSERT_TRUE(statusItem().choose(ui::Selector::manualLock));
  ASSERT_EQ(sockets.connections().size(), 1u);
  EXPECT_EQ(sockets.connections()[0].path, root + "/run/quellbrand/control.sock");
  ASSERT_TRUE(statusItem().choose(ui::Selector::openLog));
  EXPECT_EQ(toolkit.events().back(), "open file " + root + "/var/log/quellbrand/quellbrandd.log");
}

// The Linux service does not update itself: the menu offers no update
// check, and the action (a shell may still call it) asks the service
// nothing and says who updates.
TEST_F(LinuxEdition, UpdatesAreThePackageManagersAndTheMenuSaysSo) {
  writeLinuxStatus(snapshot("PROTECTED"));
  launchLinux();
  bool offered = false;
  bool said = false;
  for (const ui::MenuItem& item : statusItem().menu().items) {
    offered = offered || item.action == ui::Selector::checkUpdates;
    said = said || item.title.starts_with(kUpdatesByPackageManager);
  }
  EXPECT_FALSE(offered);
  EXPECT_TRUE(said);
  app->perform(ui::Selector::checkUpdates);
  EXPECT_THAT(sockets.connections(), IsEmpty());
  EXPECT_EQ(detailText(), kUpdatesByPackageManager);
}

// ---- the install action ----------------------------------------------------------

TEST_F(LinuxEdition, WithoutThePackageTheInstallActionSaysHowToGetItAndRunsNothing) {
  launchLinux();
  ASSERT_TRUE(statusItem().choose(ui::Selector::installServiceMenuAction));
  EXPECT_EQ(detailText(), kLinuxPackageMissing);
  EXPECT_THAT(admin.programs, IsEmpty());
  EXPECT_THAT(admin.sources, IsEmpty());
  // It stays over the polls that find no service, as an installation's
  // error does, and goes when a service answers.
  tick();
  tick();
  EXPECT_EQ(detailText(), kLinuxPackageMissing);
  writeLinuxStatus(snapshot("PROTECTED"));
  tick();
  EXPECT_EQ(statusText(), "🟢 Защита активна");
  EXPECT_THAT(detailText(), Not(HasSubstr("quellbrand")));
}

TEST_F(LinuxEdition, WithThePackageTheMainButtonEnablesTheUnitThroughPkexec) {
  installUnitFile();
  launchLinux();
  ASSERT_TRUE(window().isVisible());  // no service: the window shows the install button
  const std::size_t refreshesBefore = scheduler.pendingTasks();
  app->onPrimaryAction();
  // An argument vector, no shell: nothing the user's environment or a path
  // holds can become part of a command.
  EXPECT_THAT(admin.programs, ElementsAre(ElementsAre("/usr/bin/pkexec", "/bin/systemctl", "enable",
                                                      "--now", "quellbrandd.service")));
  EXPECT_THAT(admin.sources, IsEmpty());
  EXPECT_EQ(detailText(), kLinuxNoServiceDetail);
  // The started service is looked at 1.5 s later.
  EXPECT_EQ(scheduler.pendingTasks(), refreshesBefore + 1);
  writeLinuxStatus(snapshot("PROTECTED"));
  scheduler.advance(1.5);
  EXPECT_EQ(statusText(), "🟢 Защита активна");
}

// ---- commands the service refuses ------------------------------------------------

// The service takes unlock and pin only from root on Linux; the app asks
// again through pkexec and the packaged CLI, and only when refused.
struct RefusedCase {
  const char* name;
  ui::Selector action;
  bool serviceRefuses;
  ui::ProgramOutcome administrator;
  std::vector<std::vector<std::string>> programs;  // what ran, in order
  const char* refusal;                             // the detail line shown; nullptr: no refusal
};

class RefusedCommand : public LinuxEdition, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommand, IsAskedAgainAsTheAdministratorThroughTheCli) {
  const RefusedCase& c = GetParam();
  writeLinuxStatus(snapshot("MANUAL_LOCK"));
  launchLinux();
  sockets.setReply(c.serviceRefuses ? qb::control::replyNotAllowed()
                                    : std::string("{\"ok\":true,\"state\":\"PROTECTED\"}\n"));
  admin.programOutcome = c.administrator;
  app->perform(c.action);
  EXPECT_EQ(admin.programs, c.programs);
  EXPECT_THAT(admin.sources, IsEmpty());
  if (c.refusal) {
    EXPECT_EQ(detailText(), c.refusal);
  } else {
    EXPECT_NE(detailText(), kLinuxCommandRefused);
    EXPECT_NE(detailText(), kPkexecMissing);
  }
}

const std::vector<std::string> kPkexecUnlock{"/usr/bin/pkexec", "/usr/bin/quellbrand", "unlock"};
const std::vector<std::string> kPkexecPin{"/usr/bin/pkexec", "/usr/bin/quellbrand", "pin"};
const ui::ProgramOutcome kGiven{true, 0, ""};
const ui::ProgramOutcome kDismissed{true, 126, "Not authorized"};
const ui::ProgramOutcome kNoPkexec{false, -1, ""};

INSTANTIATE_TEST_SUITE_P(
    Linux, RefusedCommand,
    ::testing::Values(
        RefusedCase{"UnlockTaken", ui::Selector::manualUnlock, false, kGiven, {}, nullptr},
        RefusedCase{
            "UnlockGiven", ui::Selector::manualUnlock, true, kGiven, {kPkexecUnlock}, nullptr},
        RefusedCase{"UnlockDismissed",
                    ui::Selector::manualUnlock,
                    true,
                    kDismissed,
                    {kPkexecUnlock},
                    kLinuxCommandRefused},
        // Asking for the password again could never work: say why instead.
        RefusedCase{"UnlockWithoutPkexec",
                    ui::Selector::manualUnlock,
                    true,
                    kNoPkexec,
                    {kPkexecUnlock},
                    kPkexecMissing},
        RefusedCase{
            "PinGiven", ui::Selector::pinIPs, true, kGiven, {kPkexecPin, kPkexecUnlock}, nullptr},
        // One dismissed dialog answers for both commands: no second one.
        RefusedCase{"PinDismissed",
                    ui::Selector::pinIPs,
                    true,
                    kDismissed,
                    {kPkexecPin},
                    kLinuxCommandRefused},
        RefusedCase{"PinWithoutPkexec",
                    ui::Selector::pinIPs,
                    true,
                    kNoPkexec,
                    {kPkexecPin},
                    kPkexecMissing}),
    [](const auto& info) { return std::string(info.param.name); });

struct PkexecCase {
  const char* name;
  ui::ProgramOutcome outcome;
  std::string detail;  // "" : no error shown
};

class PkexecOutcome : public LinuxEdition, public ::testing::WithParamInterface<PkexecCase> {};

TEST_P(PkexecOutcome, IsShownInTheDetailLine) {
  installUnitFile();
  admin.programOutcome = GetParam().outcome;
  launchLinux();
  app->installServiceMenuAction();
  const std::string expected =
      GetParam().detail.empty() ? kLinuxNoServiceDetail : kInstallFailed + GetParam().detail;
  EXPECT_EQ(detailText(), expected);
  tick();  // and it outlasts the polls that find no service
  EXPECT_EQ(detailText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, PkexecOutcome,
    ::testing::Values(PkexecCase{"Enabled", {true, 0, "Created symlink ...\n"}, ""},
                      PkexecCase{"NoPkexec", {false, -1, ""}, "Не удалось запустить pkexec"},
                      PkexecCase{"DialogDismissed",
                                 {true, 126, "Error executing command as another user"},
                                 "Пароль администратора не введён"},
                      PkexecCase{"UnitFails",
                                 {true, 1,
                                  "  Failed to enable unit: Unit quellbrandd.service is masked.\n"},
                                 "Failed to enable unit: Unit quellbrandd.service is masked."},
                      PkexecCase{"SilentFailure", {true, 1, " \n"}, "Ошибка выполнения"},
                      PkexecCase{"KilledBySignal", {true, 128 + 9, ""}, "Ошибка выполнения"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- XDG directories ---------------------------------------------------------------

struct XdgCase {
  const char* name;
  std::optional<std::string> variable;
  std::string home;
  std::optional<std::string> expected;
};

class XdgDirectory : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgDirectory, FollowsTheVariableOnlyWhenItIsAnAbsolutePath) {
  const XdgCase& c = GetParam();
  EXPECT_EQ(xdgBaseDirectory(c.variable, c.home, ".config"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, XdgDirectory,
    ::testing::Values(XdgCase{"Unset", std::nullopt, "/home/u", "/home/u/.config"},
                      XdgCase{"Absolute", "/srv/u/cfg", "/home/u", "/srv/u/cfg"},
                      XdgCase{"TrailingSlashAndDots", "/srv/u/x/../cfg/", "/home/u", "/srv/u/cfg"},
                      XdgCase{"EmptyVariable", "", "/home/u", "/home/u/.config"},
                      XdgCase{"RelativeVariableIgnored", "cfg", "/home/u", "/home/u/.config"},
                      XdgCase{"VariableWithALineBreak", "/srv/u\n/cfg", "/home/u",
                              "/home/u/.config"},
                      XdgCase{"HomeTrailingSlash", std::nullopt, "/home/u/", "/home/u/.config"},
                      XdgCase{"NoHome", std::nullopt, "", std::nullopt},
                      XdgCase{"RelativeHome", std::nullopt, "home/u", std::nullopt},
                      XdgCase{"RootAsHome", std::nullopt, "/", std::nullopt},
                      XdgCase{"HomeOfDots", std::nullopt, "/home/..", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the autostart entry -------------------------------------------------------------

TEST_F(LinuxEdition, AutostartEntryStartsTheRunningExecutableAtLogin) {
  launchLinux();
  EXPECT_EQ(readText(autostartFile()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ZARN QuellBrand\n"
            "Comment=Защита ИИ-программ от утечек IP и сбоев VPN\n"
            "Exec=\"/usr/bin/quellbrandbar\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // No launch agent of the Mac's kind.
  EXPECT_FALSE(fs::exists(home + "/Library/LaunchAgents"));
}

TEST_F(LinuxEdition, AutostartEntryFollowsXdgConfigHome) {
  const std::string config = dir.str() + "/elsewhere/config";
  environment.setVariable("XDG_CONFIG_HOME", config);
  launchLinux();
  EXPECT_TRUE(fs::is_regular_file(config + "/autostart/quellbrandbar.desktop"));
  EXPECT_FALSE(fs::exists(autostartFile()));
}

struct ExecCase {
  const char* name;
  std::string executable;
  std::optional<std::string> exec;  // the Exec value; none: no entry at all
};

class DesktopExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExec, QuotesThePathAsOneArgument) {
  const auto entry = autostartDesktopEntry(GetParam().executable);
  if (!GetParam().exec) {
    EXPECT_EQ(entry, std::nullopt);
    return;
  }
  ASSERT_TRUE(entry);
  EXPECT_THAT(*entry, HasSubstr("\nExec=" + *GetParam().exec + "\n"));
  // Exactly one Exec key, and nothing the path holds starts a key of its own.
  EXPECT_EQ(entry->find("Exec="), entry->rfind("Exec="));
}

INSTANTIATE_TEST_SUITE_P(
    Linux, DesktopExec,
    ::testing::Values(ExecCase{"Plain", "/opt/qb/quellbrandbar", "\"/opt/qb/quellbrandbar\""},
                      ExecCase{"Blank", "/opt/Q B/quellbrandbar", "\"/opt/Q B/quellbrandbar\""},
                      // Inside the quotes: \" \` \$ \\; then every backslash doubled once
                      // more for the string value; "%" doubled so it is no field code.
                      ExecCase{"ShellCharacters", "/opt/a\"b`c$d\\e/x",
                               "\"/opt/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e/x\""},
                      ExecCase{"FieldCode", "/opt/100%u/x", "\"/opt/100%%u/x\""},
                      ExecCase{"SemicolonAndAmpersand", "/opt/a;rm -rf ~&/x",
                               "\"/opt/a;rm -rf ~&/x\""},
                      ExecCase{"LineBreakWouldAddAKey", "/opt/a\nExec=/bin/evil/x", std::nullopt},
                      ExecCase{"CarriageReturn", "/opt/a\r/x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxEdition, ASymlinkInTheEntrysPlaceIsReplacedAndItsTargetLeftAlone) {
  // Whatever put a link there (to the user's shell start file, say) does not
  // get the entry written into its target.
  const std::string victim = home + "/.bashrc";
  writeText(victim, "# mine\n");
  fs::create_directories(fs::path(autostartFile()).parent_path());
  fs::create_symlink(victim, autostartFile());
  launchLinux();
  EXPECT_EQ(readText(victim), "# mine\n");
  EXPECT_FALSE(fs::is_symlink(autostartFile()));
  EXPECT_THAT(readText(autostartFile()), HasSubstr("Exec=\"/usr/bin/quellbrandbar\""));
}

TEST_F(LinuxEdition, NoEntryForATemporaryOrUnknownExecutableOrAnUnusableHome) {
  struct Case {
    const char* name;
    std::optional<std::string> executable;
    std::string home;
  };
  const std::vector<Case> cases = {
      {"AppImageMount", "/tmp/.mount_QuellBxyz/usr/bin/quellbrandbar", home},
      {"TemporaryDirectory", "/tmp/quellbrandbar", home},
      {"SharedMemory", "/dev/shm/quellbrandbar", home},
      {"UnknownExecutable", std::nullopt, home},
      {"LineBreakInPath", "/opt/a\nb/quellbrandbar", home},
      {"RelativeHome", "/usr/bin/quellbrandbar", "relative-home"},
      {"EmptyHome", "/usr/bin/quellbrandbar", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::PosixEnvironment env(root, c.home, bundle, userTmp);
    env.setVariable("XDG_CONFIG_HOME", std::nullopt);
    env.setExecutablePath(c.executable);
    ui::Platform p{toolkit, scheduler, clock, files, sockets, admin, env};
    ensureAutostartEntry(p);
    EXPECT_FALSE(fs::exists(autostartFile()));
    EXPECT_FALSE(fs::exists("relative-home"));
  }
}

// ---- the application log ---------------------------------------------------------------

TEST_F(LinuxEdition, LogLinesGoToTheXdgStateDirectoryWhichIsMadeFirst) {
  launchLinux();
  const std::string log = readText(logFile());
  EXPECT_THAT(log, ::testing::MatchesRegex("[-0-9]+ [:0-9]+ \\+0000 \\[[0-9]+\\] start: .*\n"
                                           "[-0-9]+ [:0-9]+ \\+0000 \\[[0-9]+\\] "
                                           "didFinishLaunching done\n"));
  app->applicationShouldHandleReopen(false);
  EXPECT_THAT(readText(logFile()), HasSubstr("] reopen\n"));
  EXPECT_FALSE(fs::exists(home + "/Library/Logs/ZARN-QuellBrand.log"));

  const std::string state = dir.str() + "/state";
  environment.setVariable("XDG_STATE_HOME", state);
  app->applicationShouldHandleReopen(false);
  EXPECT_THAT(readText(state + "/quellbrand/quellbrandbar.log"), HasSubstr("] reopen\n"));
}

TEST_F(LinuxEdition, ASymlinkInTheLogsPlaceIsNotWrittenThrough) {
  // A state directory in a place another user prepared (XDG_STATE_HOME
  // pointing into a shared directory) must not make the application append
  // to a file of the user's that a link names.
  const std::string victim = home + "/.profile";
  writeText(victim, "# mine\n");
  fs::create_directories(fs::path(logFile()).parent_path());
  fs::create_symlink(victim, logFile());
  launchLinux();
  EXPECT_EQ(readText(victim), "# mine\n");
  EXPECT_FALSE(fs::is_symlink(logFile()));
  EXPECT_THAT(readText(logFile()), HasSubstr("didFinishLaunching done"));
}

// ---- markers, for shells that draw them ------------------------------------------------

TEST(Markers, EveryLeadingMarkerOfTheApplicationsTextsIsRecognised) {
  struct Case {
    std::string text;
    Marker marker;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"⚪️ ZARN", Marker::NoService, "ZARN"},
      {"🟢 Защита активна", Marker::Protected, "Защита активна"},
      {"🟡 Возврат через 7с", Marker::Counting, "Возврат через 7с"},
      {"🔴 Обрубить сейчас", Marker::CutOff, "Обрубить сейчас"},
      {"⚠️ Серверный IP (без резидент.)", Marker::Warning,
       "Серверный IP (без резидент.)"},
      {"⚠ без селектора", Marker::Warning, "без селектора"},
      {"📌 Зафиксировать новый IP", Marker::Pin, "Зафиксировать новый IP"},
      {"🔄 Проверить обновления (v1.4.0)", Marker::Update, "Проверить обновления (v1.4.0)"},
      {"⚙️ Установить службу защиты", Marker::Install,
       "Установить службу защиты"},
      {"✓ Proxy: 1.2.3.4 (эталон 1.2.3.4)", Marker::None, "✓ Proxy: 1.2.3.4 (эталон 1.2.3.4)"},
      {"Текущий IP: —", Marker::None, "Текущий IP: —"},
      {"", Marker::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitMarker(c.text), (MarkedText{c.marker, c.rest}));
  }
}

TEST(Markers, TheStatusGlyphCarriesTheStatesColourAndTheCountdown) {
  EXPECT_EQ(statusGlyph("🟡 12с"),
            (StatusGlyph{Marker::Counting, markerColor(Marker::Counting), "12"}));
  EXPECT_EQ(statusGlyph("🔴 ZARN").text, "");
  EXPECT_EQ(statusGlyph("🔴 ZARN").color, markerColor(Marker::CutOff));
  EXPECT_EQ(statusGlyph("🟢 ZARN").color, markerColor(Marker::Protected));
  EXPECT_EQ(statusGlyph("⚪️ ZARN").color, markerColor(Marker::NoService));
  EXPECT_EQ(statusGlyph("🟡 с").text, "");
  EXPECT_EQ(statusGlyph("🟡 1x2с").text, "");
  // The four states' colours differ from each other.
  const std::vector<ui::Color> colours = {
      markerColor(Marker::NoService), markerColor(Marker::Protected), markerColor(Marker::Counting),
      markerColor(Marker::CutOff), markerColor(Marker::Warning)};
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (std::size_t j = i + 1; j < colours.size(); ++j) EXPECT_NE(colours[i], colours[j]);
  }
}

}  // namespace
}  // namespace qb::menubar::testing

// The privileged installer: the LaunchDaemon definition, the AppleScript
// around the command line, and the command line itself run for real by
// /bin/sh from a bundle whose path is as hostile as a path can be.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "menubar/core/installer.h"
#include "menubar/headless/shell_admin_runner.h"
#include "tests/menubar/app_fixture.h"

namespace qb::menubar::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The whole text is compared, so the uneven indentation (8 blanks before the program, 16 before
// the configuration) and the missing newline after </plist> are part of what is pinned. The
// installation tests compare the installed file with launchDaemonPlist() itself, so a change in
// its wording shows up only here and in the next test.
TEST(LaunchDaemonPlist, NativeVariantByteForByte) {
  EXPECT_EQ(
      launchDaemonPlist(true),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.vederidarovo.daemon</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Library/Application Support/ai-quellbrand/quellbrandd</string>\n"
      "                <string>/Library/Application Support/ai-quellbrand/config.json</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/var/log/ai-quellbrand.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/var/log/ai-quellbrand.log</string>\n"
      "</dict>\n"
      "</plist>");
}

// With false the interpreter comes first and the script becomes its argument, ahead of the
// configuration. Both array tags are inside the expected substring, so a fourth argument would
// fail the test too.
TEST(LaunchDaemonPlist, ScriptVariantStartsWithPython) {
  const std::string plist = launchDaemonPlist(false);
  EXPECT_THAT(plist, HasSubstr("    <array>\n"
                               "        <string>/usr/bin/python3</string>\n"
                               "                <string>/Library/Application "
                               "Support/ai-quellbrand/quellbrandd.py</string>\n"
                               "                <string>/Library/Application "
                               "Support/ai-quellbrand/config.json</string>\n"
                               "    </array>\n"));
}

TEST(AdminScript, EscapesBackslashesFirstThenQuotes) {
  EXPECT_EQ(escapeForAppleScript(R"(a\b "c" \"d\")"), R"(a\\b \"c\" \\\"d\\\")");
  EXPECT_EQ(adminAppleScript(R"(cp 'x"y' 'z\w')"),
            R"(do shell script "cp 'x\"y' 'z\\w'" with administrator privileges)");
}

TEST(AdminScript, SimulationReadsBackExactlyWhatWasEscaped) {
  for (const std::string& command :
       {std::string("plain"), std::string(R"(cp '/a "b" \c $d'\''e' '/t')"),
        std::string("\\\\\"\"\\"), std::string("new\nline")}) {
    EXPECT_EQ(ui::parseAdminShellScript(adminAppleScript(command)), command) << command;
  }
  // What AppleScript would not compile is not run.
  EXPECT_EQ(ui::parseAdminShellScript(R"(do shell script "a"b" with administrator privileges)"),
            std::nullopt);
  // \q is no escape sequence, so the source is refused rather than read as a plain q.
  EXPECT_EQ(ui::parseAdminShellScript(R"(do shell script "a\q" with administrator privileges)"),
            std::nullopt);
  // Without the privileges clause the command would not run as an administrator, so this is no
  // match either.
  EXPECT_EQ(ui::parseAdminShellScript(R"(do shell script "a")"), std::nullopt);
  // One newline after the clause is enough for a refusal: the source has to match from its first
  // to its last character.
  EXPECT_EQ(ui::parseAdminShellScript(R"(do shell script "a" with administrator privileges
)"),
            std::nullopt);
}

// Inside single quotes the shell expands nothing, and a single quote cannot be escaped there. It
// is therefore written by closing the word, adding \' and opening it again: it's becomes 'it', \'
// and 's' joined together. The empty string has to give '' because a bare nothing would drop the
// argument and shift those after it.
TEST(AdminScript, ShellQuotingKeepsEveryPathOneWord) {
  EXPECT_EQ(shellQuote("/a b"), "'/a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

// One answer of the AppleScript runner and what runWithAdminPrivileges() must make of it. In
// outcome, the first flag tells whether the script could be created at all, the second whether it
// succeeded, and the optional text is the error the system gave.
struct OutcomeCase {
  const char* name;
  ui::AppleScriptOutcome outcome;
  bool succeeded;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be described
// by the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class AdminOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// The command "true" has nothing to escape, so the source check sees just the wrapping. The script
// must reach the runner exactly once whatever the outcome: a failure is not retried.
TEST_P(AdminOutcome, BecomesFlagAndMessage) {
  ui::FakeAdminRunner runner;
  runner.outcome = GetParam().outcome;
  const AdminResult result = runWithAdminPrivileges(runner, "true");
  EXPECT_EQ(result.succeeded, GetParam().succeeded);
  EXPECT_EQ(result.message, GetParam().message);
  // An assertion, not an expectation, since the next line indexes into the vector.
  ASSERT_EQ(runner.sources.size(), 1u);
  EXPECT_EQ(runner.sources[0], "do shell script \"true\" with administrator privileges");
}

// The error text wins when there is one; the general message stands in only when the script was
// created, failed and gave no text. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AdminOutcome,
    ::testing::Values(
        OutcomeCase{"success", {true, true, std::nullopt}, true, ""},
        OutcomeCase{
            "not_created", {false, false, std::nullopt}, false, "Не удалось создать AppleScript"},
        OutcomeCase{"error_with_text", {true, false, "User canceled."}, false, "User canceled."},
        OutcomeCase{"error_without_text", {true, false, std::nullopt}, false, "Ошибка выполнения"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- installing through the delegate ---------------------------------------------

class Installer : public AppFixture {
 protected:
  // A bundle path with a blank, double quotes, a backslash, a dollar sign
  // with a command substitution, and a single quote.
  Installer()
      : hostileBundle(dir.str() +
                      "/Apps \"q\" back\\slash $(touch PWNED) it's/ZARN QuellBrand.app"),
        hostileEnvironment(root, home, hostileBundle, userTmp),
        shell(root),
        shellPlatform{toolkit, scheduler, clock, files, sockets, shell, hostileEnvironment} {
    // The file system takes the path literally, so $(touch PWNED) is just part of a directory name
    // here. Only a shell that expanded it would create a file called PWNED, and the tests look for
    // that file.
    fs::create_directories(resources());
  }

  std::string resources() const { return hostileBundle + "/Contents/Resources"; }
  void putInBundle(const std::string& name, const std::string& text) {
    writeText(resources() + "/" + name, text);
  }
  // Used in place of the fixture's launch(): this delegate gets shellPlatform, so an installation
  // really runs its command line through /bin/sh instead of being answered by the fake runner.
  void launchWithShell() {
    app = AppDelegate::create(shellPlatform);
    app->applicationDidFinishLaunching();
  }
  // Takes the path as the Mac would know it and reads the file at its place below the test root.
  std::string installed(std::string_view systemPath) { return readText(hostPath(systemPath)); }
  // Returns -1 for a missing file, which equals no real mode, so a comparison with 0755 fails then
  // as well. The mask keeps the setuid, setgid and sticky bits, so expecting 0755 also proves that
  // none of them is set.
  int mode(std::string_view systemPath) {
    struct stat st;
    if (::stat(hostPath(systemPath).c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
  }
  // One entry for each line of the log, in the order of the calls and with repeats kept, so that
  // tests can check both sequence and count.
  std::vector<std::string> toolCalls() {
    std::vector<std::string> calls;
    std::istringstream in(readText(root + "/.sim/calls.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // Every entry below the root, the simulation's own records left out.
  std::set<std::string> rootEntries() {
    std::set<std::string> entries;
    // Written with an explicit iterator because skipping a directory needs a call on the iterator
    // itself, which a range-based loop hides.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string relative = fs::relative(it->path(), root).string();
      // The continue still runs ++it, and with recursion switched off that step moves past .sim
      // instead of into it.
      if (relative == ".sim") {
        it.disable_recursion_pending();
        continue;
      }
      entries.insert(relative);
    }
    return entries;
  }
  // Files of the staged definition's name anywhere in this test's area,
  // the installed one aside.
  std::vector<std::string> stagedLeftovers() {
    // The search covers the whole test directory, not just userTmp, so a definition staged in an
    // unexpected place is found too.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.path().filename() != kStagedPlistName) continue;
      if (entry.path() == fs::path(hostPath(kDaemonPlist))) continue;
      // The simulated launchd keeps its records in this directory, so a file of that name directly
      // inside it is not a leftover of the installer.
      if (entry.path().parent_path() == fs::path(root + "/.sim/launchd")) continue;
      found.push_back(entry.path().string());
    }
    return found;
  }

  // The order of these four members matters: hostileEnvironment is built from hostileBundle, and
  // shellPlatform from shell and hostileEnvironment. C++ initialises members in the order of
  // declaration, whatever order the constructor's list has.
  std::string hostileBundle;
  ui::PosixEnvironment hostileEnvironment;
  ui::ShellAdminRunner shell;
  ui::Platform shellPlatform;
};

// A system path, not yet mapped below the test root: hand it to hostPath(), installed() or mode()
// rather than to a file function.
const std::string kAppSupport = "/Library/Application Support/ai-quellbrand";

// The bundle offers both variants of the service and the native one wins, so quellbrandd.py must
// be absent afterwards and the definition must be launchDaemonPlist(true). notes.txt shows that
// the installer copies named files and not the whole resources directory.
TEST_F(Installer, HostileBundlePathInstallsExactlyTheNamedFiles) {
  putInBundle("quellbrandd", "#!/bin/sh\necho native service\n");
  putInBundle("quellbrandd.py", "print('script service')\n");
  putInBundle("config.json", "{\"from\": \"bundle\"}\n");
  putInBundle("quellbrand", "#!/bin/sh\necho tool\n");
  putInBundle("notes.txt", "not for installing\n");
  launchWithShell();
  ASSERT_EQ(app->primaryBtn->title(), "Установить и включить защиту");
  // Taken before the click, as the baseline for counting view refreshes at the end of the test.
  const int menus = statusItem().menusInstalled();

  ASSERT_TRUE(window().clickButton("Установить и включить защиту"));

  // All steps share a single privileged run; a second one would mean a second password dialog.
  EXPECT_EQ(shell.runs(), 1);
  EXPECT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  EXPECT_THAT(shell.lastCommandLine(), HasSubstr(shellQuote(resources() + "/quellbrandd")));
  // Success shows nothing: the no-service text stays until the refresh.
  EXPECT_THAT(detailText(), Not(HasSubstr("Ошибка установки")));

  // Directories count as entries, so the parents are listed as well. Comparing the complete set
  // means that one stray file anywhere below the root fails the test, which checks for single
  // files would miss.
  EXPECT_EQ(rootEntries(), (std::set<std::string>{
                               "Library",
                               "Library/Application Support",
                               "Library/Application Support/ai-quellbrand",
                               "Library/Application Support/ai-quellbrand/quellbrandd",
                               "Library/Application Support/ai-quellbrand/config.json",
                               "Library/LaunchDaemons",
                               "Library/LaunchDaemons/com.vederidarovo.daemon.plist",
                               "var",
                               "var/run",
                               "var/run/ai-quellbrand",
                               "usr",
                               "usr/local",
                               "usr/local/bin",
                               "usr/local/bin/quellbrand",
                           }));
  EXPECT_EQ(installed(kAppSupport + "/quellbrandd"), "#!/bin/sh\necho native service\n");
  EXPECT_EQ(mode(kAppSupport + "/quellbrandd"), 0755);
  EXPECT_EQ(installed(kAppSupport + "/config.json"), "{\"from\": \"bundle\"}\n");
  EXPECT_EQ(installed("/usr/local/bin/quellbrand"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(mode("/usr/local/bin/quellbrand"), 0755);
  EXPECT_EQ(installed(kDaemonPlist), launchDaemonPlist(true));
  EXPECT_EQ(mode(kDaemonPlist), 0644);
  EXPECT_THAT(stagedLeftovers(), IsEmpty());

  const std::string plist = hostPath(kDaemonPlist);
  // The order is the point. The attributes and the owner are settled before launchd is involved,
  // and both labels are booted out before the one bootstrap. The print in between looks the job
  // up, because launchd may let go of it only some time after boot-out has returned. The path with
  // a blank appears in quotes in the log.
  EXPECT_EQ(toolCalls(), (std::vector<std::string>{
                             "xattr -cr '" + hostPath(kAppSupport + "/quellbrandd") + "'",
                             "chown root:wheel " + plist,
                             "launchctl bootout system/com.olvek.ai-quellbrand",
                             "launchctl bootout system/com.vederidarovo.daemon",
                             "launchctl print system/com.vederidarovo.daemon",
                             "launchctl bootstrap system " + plist,
                         }));
  EXPECT_TRUE(fs::exists(root + "/.sim/launchd/com.vederidarovo.daemon"));
  // Nothing ran but the command line's own steps.
  EXPECT_FALSE(fs::exists(root + "/PWNED"));
  // touch would write into whatever directory the shell was running in, so the test's own working
  // directory is checked besides the root.
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));

  // The view is refreshed 1.5 s after the run (and by the poll at 1 s).
  scheduler.advance(1.0);
  // Only the poll at 1 s has fired so far. The clock then stands at 1.49 s with no further
  // refresh, and at 1.50 s the one belonging to the installation brings the second menu.
  EXPECT_EQ(statusItem().menusInstalled(), menus + 1);
  scheduler.advance(0.49);
  EXPECT_EQ(statusItem().menusInstalled(), menus + 1);
  scheduler.advance(0.01);
  EXPECT_EQ(statusItem().menusInstalled(), menus + 2);
}

// Two things the real Mac does that a reinstall must survive: launchd lets
// a booted-out job go only a moment after boot-out returns (a bootstrap
// meanwhile fails with error 5), and a program rewritten in place since it
// first ran is killed at its next start (its code signature is cached by
// file).
TEST_F(Installer, ReinstallReplacesTheServiceKeepsTheConfigurationAndRestarts) {
  // The simulated launchd notes each start of the job's program, and each
  // start it refused.
  const std::string started = root + "/.sim/launchd/com.vederidarovo.daemon.started";
  const std::string killed = root + "/.sim/launchd/com.vederidarovo.daemon.killed";
  // Waits in real time, as the service is a real process that the test scheduler does not drive:
  // at most 100 rounds of 50 ms, about 5 s. Either mark ends the wait, so a killed service is
  // reported at once, but only the started mark counts as success.
  const auto waitStarted = [&] {
    for (int i = 0; i < 100 && !fs::exists(started) && !fs::exists(killed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(started);
  };
  putInBundle("quellbrandd", "v1");
  putInBundle("config.json", "{\"from\": \"bundle\"}\n");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  ASSERT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  ASSERT_TRUE(waitStarted()) << "the first installation's service never started";
  // Without this the mark of the first start would satisfy the second wait, and a service that was
  // never restarted would pass.
  fs::remove(started);
  // Stands for what the running service has written since. The bundle still holds the other text,
  // so an overwritten configuration would be noticed.
  writeText(hostPath(kAppSupport + "/config.json"), "{\"learned\": true}\n");
  putInBundle("quellbrandd", "v2");

  app->installServiceMenuAction();
  ASSERT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  EXPECT_EQ(installed(kAppSupport + "/quellbrandd"), "v2");
  EXPECT_EQ(installed(kAppSupport + "/config.json"), "{\"learned\": true}\n");
  const auto calls = toolCalls();
  // The log runs on across both installations, so 2 means exactly one bootstrap for each of them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "launchctl bootstrap system " + hostPath(kDaemonPlist)),
            2);
  EXPECT_TRUE(fs::exists(root + "/.sim/launchd/com.vederidarovo.daemon"));
  EXPECT_THAT(stagedLeftovers(), IsEmpty());
  EXPECT_TRUE(waitStarted()) << "the new service was never started";
  EXPECT_FALSE(fs::exists(killed)) << "the service rewritten in place was killed at its start";
}

// The absence of quellbrandd in the bundle is what selects the script. It gets mode 0755 like the
// native program, although its definition starts it through python3.
TEST_F(Installer, ScriptVariantWhenTheBundleHasNoNativeService) {
  putInBundle("quellbrandd.py", "print('x')\n");
  putInBundle("config.json", "{}");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  ASSERT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  EXPECT_EQ(installed(kAppSupport + "/quellbrandd.py"), "print('x')\n");
  EXPECT_EQ(mode(kAppSupport + "/quellbrandd.py"), 0755);
  EXPECT_FALSE(fs::exists(hostPath(kAppSupport + "/quellbrandd")));
  EXPECT_EQ(installed(kDaemonPlist), launchDaemonPlist(false));
}

// Replaces the simulated xattr by one that complains and exits with 1. The steps after it must
// still run, and its complaint must not reach the detail text.
TEST_F(Installer, FailingAttributeRemovalDoesNotStopTheInstallation) {
  const std::string xattr = root + "/.sim/admin-tools/xattr";
  writeText(xattr, "#!/bin/sh\necho 'xattr: [Errno 1] Operation not permitted' >&2\nexit 1\n");
  // The execute permission is needed for the shell to start the replacement; without it the step
  // would fail for another reason than the one tested.
  fs::permissions(xattr, fs::perms::owner_all);
  putInBundle("quellbrandd", "svc");
  putInBundle("config.json", "{}");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  EXPECT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  EXPECT_EQ(installed(kDaemonPlist), launchDaemonPlist(true));
  EXPECT_THAT(detailText(), Not(HasSubstr("Ошибка")));
}

// Copying the service is an early step, so its failure must keep everything later from happening:
// no command line tool, no definition and not one logged call of xattr, chown or launchctl. The
// text shown to the user carries the error output of cp itself.
TEST_F(Installer, FailingCopyStopsTheChainAndIsReported) {
  fs::create_directories(resources() + "/quellbrandd");  // cp refuses a directory
  putInBundle("config.json", "{}");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  EXPECT_FALSE(shell.lastOutcome().succeeded);
  EXPECT_THAT(detailText(), ::testing::StartsWith("Ошибка установки: cp: "));
  EXPECT_FALSE(fs::exists(hostPath("/usr/local/bin/quellbrand")));
  EXPECT_FALSE(fs::exists(hostPath(kDaemonPlist)));
  EXPECT_THAT(toolCalls(), IsEmpty());
  EXPECT_THAT(stagedLeftovers(), IsEmpty());
}

// Only the prefix of the message is pinned here. The definition must not be installed, since it
// passes the path of config.json to the service and that file would not be there.
TEST_F(Installer, MissingConfigurationInTheBundleStopsTheChain) {
  putInBundle("quellbrandd", "svc");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  EXPECT_FALSE(shell.lastOutcome().succeeded);
  EXPECT_THAT(detailText(), ::testing::StartsWith("Ошибка установки: "));
  EXPECT_FALSE(fs::exists(hostPath(kDaemonPlist)));
}

// The bundle needs no more than the service, because the command line is never run. Not even the
// support directory may appear, and the staged definition has to be removed although no step of
// the chain could do it.
TEST_F(Installer, CancelledPasswordDialogIsReported) {
  putInBundle("quellbrandd", "svc");
  shell.setUserCancels(true);
  launchWithShell();
  app->installServiceMenuAction();
  EXPECT_EQ(detailText(), "Ошибка установки: User canceled.");
  EXPECT_FALSE(fs::exists(hostPath(kAppSupport)));
  EXPECT_THAT(stagedLeftovers(), IsEmpty());
}

TEST_F(Installer, AFileOthersPutInTheSharedTmpIsNeverInstalled) {
  // Another user of the Mac prepares a definition of their own where a
  // fixed shared name would be staged.
  const std::string planted = hostPath("/tmp/com.vederidarovo.daemon.plist");
  writeText(planted, "<plist>their program, run as root</plist>");
  putInBundle("quellbrandd", "svc");
  putInBundle("config.json", "{}");
  putInBundle("quellbrand", "tool");
  launchWithShell();
  app->installServiceMenuAction();
  ASSERT_TRUE(shell.lastOutcome().succeeded) << shell.lastOutcome().errorMessage.value_or("");
  EXPECT_EQ(installed(kDaemonPlist), launchDaemonPlist(true));
  // The planted file must be neither installed nor overwritten nor deleted: the installer has no
  // business with that path, as the check of the command line below confirms.
  EXPECT_EQ(readText(planted), "<plist>their program, run as root</plist>");
  EXPECT_THAT(shell.lastCommandLine(), Not(HasSubstr(planted)));
}

using InstallerSteps = AppFixture;

// Uses the fixture's fake runner, whose hook is called while the installation waits for the
// script. That is the one moment at which the staged file can be seen; the command never runs, so
// removing the file is up to the delegate in all four outcomes.
TEST_F(InstallerSteps, StagedDefinitionExistsOnlyWhileTheScriptRuns) {
  writeText(bundle + "/Contents/Resources/quellbrandd", "svc");
  const std::string staged = userTmp + "/" + kStagedPlistName;
  // Optional, and reset for each case, so a hook that was not called leaves nullopt and cannot
  // pass with the text of the case before.
  std::optional<std::string> seen;
  admin.hook = [&](const std::string&) { seen = readText(staged); };
  struct Case {
    ui::AppleScriptOutcome outcome;
    std::string detail;  // "" when the detail text must not change
  };
  const std::vector<Case> cases = {
      {{true, true, std::nullopt}, ""},
      {{false, false, std::nullopt}, "Ошибка установки: Не удалось создать AppleScript"},
      {{true, false, std::nullopt}, "Ошибка установки: Ошибка выполнения"},
      {{true, false, "boom"}, "Ошибка установки: boom"},
  };
  launch();
  for (const Case& c : cases) {
    // A marker that no view writes. The scheduler is not advanced in this loop, so no poll
    // replaces it, and finding it afterwards proves that a successful run left the text alone.
    app->detailLabel->setText("before");
    admin.outcome = c.outcome;
    seen.reset();
    ASSERT_TRUE(statusItem().choose(ui::Selector::installServiceMenuAction));
    EXPECT_EQ(seen, launchDaemonPlist(true));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(detailText(), c.detail.empty() ? "before" : c.detail);
  }
  // The command line names the staged file in the user's own directory.
  EXPECT_THAT(admin.sources.back(),
              HasSubstr("cp '" + staged + "' '" + hostPath(kDaemonPlist) + "'"));
}

// A failed installation's message, and what ends it: a live service, or
// the next installation as it starts. The detail text the view then shows.
struct InstallErrorEnding {
  const char* name;
  std::optional<std::string> liveState;      // none: a second installation
  std::optional<std::string> secondFailure;  // that run's message; none: it succeeds
  std::string detail;
};

void PrintTo(const InstallErrorEnding& c, std::ostream* os) {
  *os << c.name;
}

// What the detail label says while no service runs. An installation error covers this text, and it
// has to come back once the error is over.
const std::string kNoServiceDetail =
    "Нажмите кнопку ниже и введите пароль от Mac один раз, чтобы включить фоновую защиту и "
    "автозапуск.";

// AppFixture is already a test class, so only the parameter interface is added; deriving from
// TestWithParam would bring in a second Test base.
class InstallError : public AppFixture, public ::testing::WithParamInterface<InstallErrorEnding> {};

// A cancelled password dialog leaves no trace but the message, so the polls
// that find no service must not wipe it within a second.
TEST_P(InstallError, StaysInViewUntilAServiceOrTheNextAttempt) {
  const InstallErrorEnding& ending = GetParam();
  writeText(bundle + "/Contents/Resources/quellbrandd", "svc");
  launch();
  admin.outcome = {true, false, "User canceled."};
  ASSERT_TRUE(window().clickButton("Установить и включить защиту"));
  const std::string cancelled = "Ошибка установки: User canceled.";
  EXPECT_EQ(detailText(), cancelled);
  // Polls without a service, the refresh 1.5 s after the run among them.
  for (int poll = 1; poll <= 3; ++poll) {
    tick();
    EXPECT_EQ(detailText(), cancelled) << "after poll " << poll;
  }
  // The error takes over the detail label only; status line and button still belong to the
  // no-service view, so the user can try again.
  EXPECT_EQ(statusText(), "⚪️ Служба не запущена")
      << "the rest is the no-service view";
  EXPECT_EQ(app->primaryBtn->title(), "Установить и включить защиту");

  // Each ending takes one of two ways: a status snapshot that the next poll picks up, or a second
  // click on the button while there is still no service.
  if (ending.liveState) {
    writeStatus(snapshot(*ending.liveState));
    tick();
  } else {
    // Read from inside the run, since afterwards the label already shows the result. It stays
    // nullopt if the hook is never called, which fails the comparison below.
    std::optional<std::string> whileRunning;
    admin.hook = [&](const std::string&) { whileRunning = detailText(); };
    admin.outcome = ending.secondFailure ? ui::AppleScriptOutcome{true, false, ending.secondFailure}
                                         : ui::AppleScriptOutcome{true, true, std::nullopt};
    ASSERT_TRUE(window().clickButton("Установить и включить защиту"));
    EXPECT_EQ(whileRunning, kNoServiceDetail) << "the old message is gone as the run starts";
  }
  EXPECT_EQ(detailText(), ending.detail);
  // One poll more, so that neither the ended message returns nor the message of a failed second
  // run gets wiped.
  tick();
  EXPECT_EQ(detailText(), ending.detail) << "the next poll keeps it";
}

// When the second installation succeeds, no status is written in this test, so the view is still
// the one without a service and only the error has gone.
INSTANTIATE_TEST_SUITE_P(
    Endings, InstallError,
    ::testing::Values(
        InstallErrorEnding{"live_protected_service", "PROTECTED", std::nullopt,
                           "Clash Verge / VPN стабилен. При сбое или смене IP ИИ-программы будут "
                           "мгновенно отключены."},
        InstallErrorEnding{"live_locked_service", "LOCKED", std::nullopt,
                           "Сбой VPN или смена IP.\nЕсли вы сами сменили IP/сервер и хотите "
                           "продолжать работу — нажмите «Зафиксировать новый IP»."},
        // An unknown state writes no detail of its own: the text that the
        // message covered comes back.
        InstallErrorEnding{"live_service_in_an_unknown_state", "WEIRD", std::nullopt,
                           kNoServiceDetail},
        InstallErrorEnding{"second_installation_succeeds", std::nullopt, std::nullopt,
                           kNoServiceDetail},
        InstallErrorEnding{"second_installation_fails", std::nullopt, "boom",
                           "Ошибка установки: boom"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerSteps, NothingToInstallDoesNothing) {
  launch();
  app->installServiceMenuAction();  // resources without a service
  fs::remove_all(bundle + "/Contents/Resources");
  // A service file lying next to the resources directory must not be taken for one inside it.
  writeText(bundle + "/Contents/quellbrandd", "not in the resources");
  app->installServiceMenuAction();  // no resources directory at all
  EXPECT_THAT(admin.sources, IsEmpty());
  // No run means no refresh to wait for, so the task for 1.5 s later must not have been scheduled
  // either.
  EXPECT_EQ(scheduler.pendingTasks(), 0u);
}

}  // namespace
}  // namespace qb::menubar::testing

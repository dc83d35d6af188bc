#include "menubar/core/app_delegate.h"

#include <cassert>

#include "common/control_protocol.h"
#include "menubar/core/control_client.h"
#include "menubar/core/installer.h"
#include "menubar/core/launch_agent.h"
#include "menubar/core/linux_edition.h"
#include "menubar/core/views.h"
#include "menubar/core/window_layout.h"

namespace qb::menubar {
namespace {

constexpr char kNoServiceStatus[] = "⚪️ Служба не запущена";
constexpr char kNoServiceDetail[] =
    "Нажмите кнопку ниже и введите пароль от Mac один раз, чтобы включить фоновую защиту и "
    "автозапуск.";
constexpr char kInstallFailed[] = "Ошибка установки: ";
// The service takes these commands only from the installed, signed
// application (or root); a copy run from elsewhere is refused.
constexpr char kCommandRefused[] =
    "Служба отклонила команду: нет прав. Запустите ZARN QuellBrand из папки «Программы».";

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

AppSettings defaultAppSettings() {
  return {kMakerSiteURL};
}

std::shared_ptr<AppDelegate> AppDelegate::create(ui::Platform& platform, AppSettings settings) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(platform, std::move(settings)));
}

AppDelegate::AppDelegate(ui::Platform& platform, AppSettings settings)
    : platform_(platform), settings_(std::move(settings)) {}

std::string AppDelegate::makerHost() const {
  return hostOfURL(settings_.makerSiteURL).value_or("");
}

// ---- lifecycle -------------------------------------------------------------

void AppDelegate::log(std::string_view text) {
  if (settings_.edition == Edition::Linux) {
    linuxLog(platform_, text);
  } else {
    qbLog(platform_, text);
  }
}

std::string AppDelegate::noServiceDetail() const {
  return settings_.edition == Edition::Linux ? kLinuxNoServiceDetail : kNoServiceDetail;
}

void AppDelegate::applicationDidFinishLaunching() {
  log("start: " + platform_.environment.bundlePath());
  statusItem = platform_.toolkit.createStatusItem(ui::Toolkit::kVariableLength);
  setStatusItemTitle(kTitleNoService);
  setupWindow();
  rebuildMenu(std::nullopt);
  ensureMenubarLaunchAgent();
  // A first-time user sees the install button at once.
  if (!isDaemonRunning()) showWindow();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  timer = platform_.scheduler.scheduleRepeating(kPollIntervalSec, [weak] {
    if (const auto self = weak.lock()) self->refresh();
  });
  refresh();  // the timer's first firing comes a second later
  log("didFinishLaunching done");
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  log("reopen");
  showWindow();
  return true;
}

// ---- window ----------------------------------------------------------------

bool AppDelegate::windowShouldClose() {
  // Closing only hides: the same window comes back with current texts.
  if (window) window->orderOut();
  return false;
}

void AppDelegate::setupWindow() {
  const WindowLayout layout = mainWindowLayout();
  window = platform_.toolkit.createWindow(layout.contentRect, layout.style, layout.buffered,
                                          layout.defer);
  window->setTitle(layout.title);
  window->center();
  window->setDelegate(weak_from_this());
  window->setReleasedWhenClosed(layout.releasedWhenClosed);
  window->setBackgroundColor(layout.background);
  window->setAppearance(layout.appearance);

  const std::weak_ptr<ui::ActionTarget> target = weak_from_this();
  for (const ControlLayout& control : mainWindowControls(makerHost())) {
    const bool isButton = control.design.kind == ui::ControlKind::PushButton ||
                          control.design.kind == ui::ControlKind::BorderlessButton;
    if (isButton) {
      auto button = window->addButton(control.design, target);
      if (control.role == ControlRole::Primary) primaryBtn = std::move(button);
      if (control.role == ControlRole::Secondary) secondaryBtn = std::move(button);
      continue;
    }
    auto label = window->addLabel(control.design);
    if (control.role == ControlRole::Status) statusLabel = std::move(label);
    if (control.role == ControlRole::IP) ipLabel = std::move(label);
    if (control.role == ControlRole::Detail) detailLabel = std::move(label);
  }
}

void AppDelegate::showWindow() {
  platform_.toolkit.activateIgnoringOtherApps();
  if (window) window->makeKeyAndOrderFront();
}

void AppDelegate::hideWindow() {
  if (window) window->orderOut();
}

void AppDelegate::onPrimaryAction() {
  // The state of the last poll decides, not a new read; `refresh` titles
  // the button from the same decision.
  switch (primaryCommand(lastStatus)) {
    case PrimaryCommand::Install:
      installServiceMenuAction();
      break;
    case PrimaryCommand::Lock:
      manualLock();
      break;
    case PrimaryCommand::Restore:
      manualUnlock();
      break;
  }
}

// ---- status ------------------------------------------------------------------

std::optional<QuellBrandStatus> AppDelegate::readLiveStatus() {
  const auto bytes = platform_.files.readFile(
      platform_.environment.systemPath(servicePaths(settings_.edition).status));
  if (!bytes) return std::nullopt;
  auto status = decodeStatus(*bytes);
  if (!status || !isFresh(*status, platform_.clock.now())) return std::nullopt;
  return status;
}

bool AppDelegate::isDaemonRunning() {
  return readLiveStatus().has_value();
}

bool AppDelegate::controlsExist() const {
  return statusItem && window && statusLabel && ipLabel && detailLabel && primaryBtn &&
         secondaryBtn;
}

void AppDelegate::setStatusItemTitle(const std::string& title) {
  if (statusItem && statusItem->hasButton()) statusItem->setButtonTitle(title);
}

void AppDelegate::refresh() {
  // The window and the status item are made at start-up before the first
  // refresh; without them there is nothing to draw on.
  assert(controlsExist());
  if (!controlsExist()) return;
  ++refreshes;

  std::optional<QuellBrandStatus> live = readLiveStatus();
  if (!live) {
    showNoService();
    return;
  }
  // A live service answers the question a failed installation left open.
  clearInstallError();
  std::optional<std::string> previousState;
  if (lastStatus) previousState = lastStatus->state;
  lastStatus = *live;
  ipLabel->setText(ipLine(*live));
  secondaryBtn->setEnabled(true);
  applyStateRow(*live, previousState);
  primaryBtn->setTitle(primaryTitle(primaryCommand(lastStatus)));
  // A refusal stays in view until the next command or a change of state.
  if (!commandRefusal.empty() && previousState && *previousState != live->state) {
    commandRefusal.clear();
  }
  if (!commandRefusal.empty()) detailLabel->setText(commandRefusal);
  rebuildMenu(live);
}

void AppDelegate::showNoService() {
  lastStatus.reset();
  setStatusItemTitle(kTitleNoService);
  statusLabel->setText(kNoServiceStatus);
  ipLabel->setText(kIPLineNoService);
  // A failed installation's message outlasts the polls: the password
  // dialog is gone, and without it the user would see no answer at all.
  if (installError) {
    detailLabel->setText(kInstallFailed + *installError);
  } else {
    detailLabel->setText(installHint ? *installHint : noServiceDetail());
  }
  primaryBtn->setTitle(primaryTitle(primaryCommand(lastStatus)));
  secondaryBtn->setEnabled(false);
  rebuildMenu(std::nullopt);
}

void AppDelegate::clearInstallError() {
  if (!installError && !installHint) return;
  installError.reset();
  installHint.reset();
  if (!detailLabel) return;
  // Put back the text the message covered: the last poll's.
  if (!lastStatus) {
    detailLabel->setText(noServiceDetail());
  } else if (const auto detail = stateView(*lastStatus).detail) {
    detailLabel->setText(*detail);
  }
}

void AppDelegate::applyStateRow(const QuellBrandStatus& s,
                                const std::optional<std::string>& previousState) {
  const StateView row = stateView(s);
  setStatusItemTitle(row.statusItemTitle);
  statusLabel->setText(row.statusLabel);
  if (row.detail) detailLabel->setText(*row.detail);
  if (row.secondaryTitle) secondaryBtn->setTitle(*row.secondaryTitle);

  switch (row.popUp) {
    case PopUpRule::Warning:
      // One warning brings the window up once.
      if (lastAIWarning != *s.ai_warning) {
        lastAIWarning = *s.ai_warning;
        popUp();
      }
      break;
    case PopUpRule::Protected:
      lastAIWarning.clear();
      // Only a window that this application brought up on a cut-off goes
      // away again; one the user opened stays.
      if (autoPoppedOnLock && previousState != "PROTECTED") {
        autoPoppedOnLock = false;
        hideWindow();
      }
      break;
    case PopUpRule::Locked:
      if (!previousState || *previousState == "PROTECTED") popUp();
      break;
    case PopUpRule::Never:
      break;
  }
}

void AppDelegate::popUp() {
  autoPoppedOnLock = true;
  window->setLevel(ui::WindowLevel::Floating);
  showWindow();
  // The task keeps the delegate alive until it has run.
  platform_.scheduler.runAfter(kPopUpFloatSec, [self = shared_from_this()] {
    self->window->setLevel(ui::WindowLevel::Normal);
  });
}

void AppDelegate::rebuildMenu(const std::optional<QuellBrandStatus>& status) {
  if (!statusItem) return;
  statusItem->setMenu(buildMenu(status, makerHost(), settings_.edition != Edition::Linux),
                      weak_from_this());
}

// ---- commands ----------------------------------------------------------------

namespace {

// True when the service refused the command as not allowed. Other replies
// are not read: the status file that the next refresh reads is what the
// application shows.
bool send(ui::Platform& platform, Edition edition, const ControlCommand& command) {
  const auto reply = sendControlCommand(
      platform.sockets, platform.environment.systemPath(servicePaths(edition).controlSocket),
      command);
  const auto parsed = reply ? control::parseReply(*reply) : std::nullopt;
  return parsed && !parsed->ok && parsed->error == control::kErrorNotAllowed;
}

}  // namespace

void AppDelegate::manualLock() {
  commandRefusal =
      send(platform_, settings_.edition,
           {{"action", "lock"}, {"reason", control::kDefaultLockReason}})
          ? (settings_.edition == Edition::Linux ? kLinuxCommandRefused : kCommandRefused)
          : "";
  refresh();
}

// On Linux the service trusts no application, only root: a command it
// refused is asked again through pkexec and the packaged CLI, so the
// administrator's password decides, as the signed application does on the
// Mac. Empty when it was carried out; otherwise why not: the password was
// not given, or pkexec could not be started (asking again would loop).
std::string AppDelegate::refusalAfterAdministrator(std::string_view action) {
  if (settings_.edition != Edition::Linux) return kCommandRefused;
  const ui::ProgramOutcome run = platform_.admin.runProgram(administratorCommand(action));
  if (!run.started) return kPkexecMissing;
  return run.exitStatus == 0 ? "" : kLinuxCommandRefused;
}

std::string AppDelegate::sendAsUserThenAdministrator(std::string_view action) {
  if (!send(platform_, settings_.edition, {{"action", std::string(action)}})) return "";
  return refusalAfterAdministrator(action);
}

void AppDelegate::manualUnlock() {
  commandRefusal = sendAsUserThenAdministrator("unlock");
  refresh();
}

void AppDelegate::pinIPs() {
  std::string refusal = sendAsUserThenAdministrator("pin");
  // A dialog dismissed once is the answer for both commands.
  if (send(platform_, settings_.edition, {{"action", "unlock"}})) {
    if (refusal.empty()) refusal = refusalAfterAdministrator("unlock");
  }
  commandRefusal = refusal;
  refresh();
}

void AppDelegate::checkUpdates() {
  // The Linux service does not update itself: the package manager does.
  if (settings_.edition == Edition::Linux) {
    commandRefusal = kUpdatesByPackageManager;
    refresh();
    return;
  }
  commandRefusal =
      send(platform_, settings_.edition, {{"action", "update"}}) ? kCommandRefused : "";
  refresh();
}

void AppDelegate::openZarnStudio() {
  if (!hostOfURL(settings_.makerSiteURL)) return;
  platform_.toolkit.openURL(settings_.makerSiteURL);
}

void AppDelegate::openLog() {
  platform_.toolkit.openFile(
      platform_.environment.systemPath(servicePaths(settings_.edition).serviceLog));
}

void AppDelegate::quitApp() {
  platform_.toolkit.terminate();
}

// ---- installer -----------------------------------------------------------------

void AppDelegate::installServiceMenuAction() {
  if (settings_.edition == Edition::Linux) {
    enablePackagedService();
    return;
  }
  const std::optional<std::string> resources = platform_.environment.resourcesDirectory();
  if (!resources) return;
  const std::string native = joinPath(*resources, "quellbrandd");
  const std::string script = joinPath(*resources, "quellbrandd.py");
  const std::string configSrc = joinPath(*resources, "config.json");
  const std::string cliSrc = joinPath(*resources, "quellbrand");
  const bool isNative = platform_.files.fileExists(native);
  const std::string daemonSrc = isNative ? native : script;
  if (!platform_.files.fileExists(daemonSrc)) return;
  installDaemonFromBundle(daemonSrc, isNative, configSrc, cliSrc);
}

void AppDelegate::installDaemonFromBundle(const std::string& daemonSrc, bool isNative,
                                          const std::string& configSrc, const std::string& cliSrc) {
  clearInstallError();  // a new attempt, a new answer
  ui::Environment& env = platform_.environment;
  // The definition is staged in the user's own temporary directory: root
  // copies it into /Library/LaunchDaemons, so no other user may be able to
  // put a file of theirs in its place.
  const std::string staged = joinPath(env.temporaryDirectory(), kStagedPlistName);
  // A failed write shows as the failing copy of the staged file.
  platform_.files.writeFileAtomically(staged, launchDaemonPlist(isNative));

  InstallPaths paths;
  paths.daemonSrc = daemonSrc;
  paths.configSrc = configSrc;
  paths.cliSrc = cliSrc;
  paths.stagedPlist = staged;
  paths.supportDir = env.systemPath(kSupportDir);
  paths.runDir = env.systemPath(kRunDir);
  paths.toolDir = env.systemPath(kToolDir);
  paths.installedService =
      env.systemPath(isNative ? kInstalledNativeService : kInstalledScriptService);
  paths.installedConfig = env.systemPath(kInstalledConfig);
  paths.installedTool = env.systemPath(kInstalledTool);
  paths.daemonPlist = env.systemPath(kDaemonPlist);

  const AdminResult result = runWithAdminPrivileges(platform_.admin, installCommandLine(paths));
  platform_.files.removeFile(staged);
  if (!result.succeeded) {
    installError = result.message;
    if (detailLabel) detailLabel->setText(kInstallFailed + result.message);
  }
  platform_.scheduler.runAfter(kInstallRefreshDelaySec,
                               [self = shared_from_this()] { self->refresh(); });
}

void AppDelegate::enablePackagedService() {
  clearInstallError();  // a new attempt, a new answer
  if (!platform_.files.fileExists(platform_.environment.systemPath(kLinuxUnitFile))) {
    // Nothing to enable: the service comes with the package, not with
    // this application.
    installHint = kLinuxPackageMissing;
    if (detailLabel) detailLabel->setText(*installHint);
    return;
  }
  const AdminResult result =
      enableServiceResult(platform_.admin.runProgram(enableServiceCommand()));
  if (!result.succeeded) {
    installError = result.message;
    if (detailLabel) detailLabel->setText(kInstallFailed + result.message);
  }
  platform_.scheduler.runAfter(kInstallRefreshDelaySec,
                               [self = shared_from_this()] { self->refresh(); });
}

// ---- login agent -----------------------------------------------------------------

void AppDelegate::ensureMenubarLaunchAgent() {
  if (settings_.edition == Edition::Linux) {
    ensureAutostartEntry(platform_);
    return;
  }
  const std::string executable =
      platform_.environment.executablePath().value_or(kDefaultExecutable);
  if (runsFromTemporaryLocation(executable)) return;
  const std::string dir = joinPath(platform_.environment.homeDirectory(), kAgentDir);
  platform_.files.createDirectories(dir);
  // Takes effect at the next login; launchctl is not asked.
  platform_.files.writeFileAtomically(joinPath(dir, kAgentFile), launchAgentPlist(executable));
}

// ---- selectors -------------------------------------------------------------------

void AppDelegate::perform(ui::Selector selector) {
  switch (selector) {
    case ui::Selector::showWindow:
      showWindow();
      break;
    case ui::Selector::installServiceMenuAction:
      installServiceMenuAction();
      break;
    case ui::Selector::manualLock:
      manualLock();
      break;
    case ui::Selector::manualUnlock:
      manualUnlock();
      break;
    case ui::Selector::pinIPs:
      pinIPs();
      break;
    case ui::Selector::checkUpdates:
      checkUpdates();
      break;
    case ui::Selector::openZarnStudio:
      openZarnStudio();
      break;
    case ui::Selector::openLog:
      openLog();
      break;
    case ui::Selector::quitApp:
      quitApp();
      break;
    case ui::Selector::onPrimaryAction:
      onPrimaryAction();
      break;
  }
}

}  // namespace qb::menubar

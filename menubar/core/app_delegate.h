// QuellBrandBar's one delegate object: it owns the status item, the window
// and its controls, the poll timer and the last snapshot for the life of the
// process, and holds every behaviour of the application. It draws only
// through the ui layer, so the same object runs under AppKit, in the
// headless driver and in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "menubar/core/edition.h"
#include "menubar/core/status.h"
#include "menubar/ui/ui.h"

namespace qb::menubar {

// The poll period and the automatic pop-up's float time, in seconds.
inline constexpr double kPollIntervalSec = 1.0;
inline constexpr double kPopUpFloatSec = 0.5;
// After an installation, the service gets this long before the next look.
inline constexpr double kInstallRefreshDelaySec = 1.5;

struct AppSettings {
  std::string makerSiteURL;  // the maker's web site (kMakerSiteURL)
  Edition edition = Edition::Mac;
};
AppSettings defaultAppSettings();

class AppDelegate final : public ui::ActionTarget,
                          public ui::WindowDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // Timers hold the delegate weakly and delayed tasks strongly, so it lives
  // in a shared pointer. `platform` must outlive it.
  static std::shared_ptr<AppDelegate> create(ui::Platform& platform,
                                             AppSettings settings = defaultAppSettings());

  // ---- members, main thread only (public like a delegate's properties, so
  // that a shell and tests can look at them)
  std::shared_ptr<ui::StatusItem> statusItem;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::Label> statusLabel;
  std::shared_ptr<ui::Label> ipLabel;
  std::shared_ptr<ui::Label> detailLabel;
  std::shared_ptr<ui::Button> primaryBtn;
  std::shared_ptr<ui::Button> secondaryBtn;
  std::unique_ptr<ui::Timer> timer;
  // The last live snapshot; empty whenever the last poll found no service.
  std::optional<QuellBrandStatus> lastStatus;
  // Set when the application itself brought the window up.
  bool autoPoppedOnLock = false;
  // The AI-route warning that last brought the window up.
  std::string lastAIWarning;
  // Why the last command was not carried out, shown in the detail label:
  // the service refused it as not allowed (this is not the installed,
  // signed application; on Linux the administrator's password was not
  // given), or pkexec could not be started at all. Empty: no refusal.
  std::string commandRefusal;
  // The message of the last failed installation. It stays in the detail
  // label over the polls that find no service, until a live snapshot
  // arrives or the next installation starts.
  std::optional<std::string> installError;
  // Linux: the install action found no package to enable; the text saying
  // how to install it stays like installError.
  std::optional<std::string> installHint;
  // How often refresh has run, for those who wait for the next poll.
  std::uint64_t refreshes = 0;

  // ---- operations, in the order of the delegate's method table
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool windowShouldClose() override;
  void setupWindow();
  void showWindow();
  void ensureMenubarLaunchAgent();
  bool isDaemonRunning();
  void onPrimaryAction();
  void installServiceMenuAction();
  void installDaemonFromBundle(const std::string& daemonSrc, bool isNative,
                               const std::string& configSrc, const std::string& cliSrc);
  void refresh();
  void rebuildMenu(const std::optional<QuellBrandStatus>& status);
  void manualLock();
  void manualUnlock();
  void pinIPs();
  void checkUpdates();
  void openZarnStudio();
  void openLog();
  void quitApp();

  // Menu items and buttons reach the operations by selector.
  void perform(ui::Selector selector) override;

  const AppSettings& settings() const { return settings_; }

 private:
  AppDelegate(ui::Platform& platform, AppSettings settings);

  // The Linux edition's install action: enable the packaged unit.
  void enablePackagedService();
  std::string refusalAfterAdministrator(std::string_view action);
  std::string sendAsUserThenAdministrator(std::string_view action);
  void log(std::string_view text);
  std::string noServiceDetail() const;
  // The live snapshot in the status file, if any.
  std::optional<QuellBrandStatus> readLiveStatus();
  void showNoService();
  void clearInstallError();
  void applyStateRow(const QuellBrandStatus& s, const std::optional<std::string>& previousState);
  void popUp();
  void hideWindow();
  void setStatusItemTitle(const std::string& title);
  bool controlsExist() const;
  std::string makerHost() const;

  ui::Platform& platform_;
  AppSettings settings_;
};

}  // namespace qb::menubar

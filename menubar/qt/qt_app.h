// QuellBrandBar on Qt: the application core with the Qt toolkit and
// scheduler, the POSIX files, socket client and clock, and either
//  - the Linux edition: the service at /run/quellbrand, pkexec for the
//    administrator, the XDG autostart entry and state directory; or
//  - with a root directory: the simulated Mac's service under it, with the
//    simulation's administrator runner, exactly as quellbrandbar-sim runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "menubar/core/app_delegate.h"
#include "menubar/qt/qt_platform.h"
#include "menubar/ui/posix/posix_platform.h"

namespace qb::menubar::qt {

struct QtAppOptions {
  // The simulated Mac's root directory; none: the Linux edition.
  std::optional<std::string> root;
  std::string home;    // the user's home directory
  std::string bundle;  // the application's place ("…/ZARN QuellBrand.app" in the simulation)
  // Linux: the running executable, for the autostart entry.
  std::optional<std::string> executable;
  std::string makerSiteURL = kMakerSiteURL;
};

// Whether this build can run against a simulated Mac.
bool simulationAvailable();

class QtApp {
 public:
  // A QApplication must exist first and outlive this object.
  explicit QtApp(QtAppOptions options);
  ~QtApp();
  QtApp(const QtApp&) = delete;
  QtApp& operator=(const QtApp&) = delete;

  // The launch sequence, as the Mac runs it.
  void launch();

  QtToolkit& toolkit() { return toolkit_; }
  AppDelegate& delegate() { return *delegate_; }
  // Under --root the simulation's shell runner (ShellAdminRunner).
  ui::AdminRunner& admin() { return *admin_; }
  ui::PosixEnvironment& environment() { return *environment_; }

 private:
  QtAppOptions options_;
  std::string temporaryDir_;
  bool ownsTemporaryDir_ = false;
  QtToolkit toolkit_;
  QtScheduler scheduler_;
  ui::PosixClock clock_;
  ui::PosixFiles files_;
  ui::PosixSockets sockets_;
  std::unique_ptr<ui::AdminRunner> admin_;
  std::unique_ptr<ui::PosixEnvironment> environment_;
  std::unique_ptr<ui::Platform> platform_;
  std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace qb::menubar::qt

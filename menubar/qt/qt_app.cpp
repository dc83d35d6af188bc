#include "menubar/qt/qt_app.h"

#include <cstdlib>
#include <filesystem>

#if QB_QT_SIMULATION
#include "menubar/headless/headless_app.h"
#include "menubar/headless/shell_admin_runner.h"
#endif

namespace qb::menubar::qt {
namespace {

// The user's temporary directory on Linux (the Linux steps stage nothing
// in it; it is what the environment reports).
std::string linuxTemporaryDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

}  // namespace

bool simulationAvailable() {
  return QB_QT_SIMULATION != 0;
}

QtApp::QtApp(QtAppOptions options) : options_(std::move(options)) {
  AppSettings settings = defaultAppSettings();
  settings.makerSiteURL = options_.makerSiteURL;
  if (options_.root) {
#if QB_QT_SIMULATION
    temporaryDir_ = makePrivateTemporaryDir(*options_.root);
    ownsTemporaryDir_ = temporaryDir_ != *options_.root + "/tmp";
    admin_ = std::make_unique<ui::ShellAdminRunner>(*options_.root);
    environment_ = std::make_unique<ui::PosixEnvironment>(*options_.root, options_.home,
                                                          options_.bundle, temporaryDir_);
    settings.edition = Edition::Mac;
#endif
  }
  if (!environment_) {
    temporaryDir_ = linuxTemporaryDir();
    admin_ = std::make_unique<ui::PosixProgramRunner>();
    environment_ =
        std::make_unique<ui::PosixEnvironment>("", options_.home, options_.bundle, temporaryDir_);
    environment_->setExecutablePath(options_.executable);
    settings.edition = Edition::Linux;
  }
  platform_ = std::make_unique<ui::Platform>(
      ui::Platform{toolkit_, scheduler_, clock_, files_, sockets_, *admin_, *environment_});
  delegate_ = AppDelegate::create(*platform_, std::move(settings));
}

QtApp::~QtApp() {
  // Tasks not run yet hold the delegate: they go first, then the delegate
  // with the widgets and the timer, all before the platform's parts.
  scheduler_.cancelPending();
  delegate_.reset();
  if (ownsTemporaryDir_) {
    std::error_code ec;
    std::filesystem::remove_all(temporaryDir_, ec);
  }
}

void QtApp::launch() {
  toolkit_.setActivationPolicyAccessory();
  delegate_->applicationDidFinishLaunching();
}

}  // namespace qb::menubar::qt

// QuellBrandBar without a screen: the real application core on the
// recording toolkit, a POSIX main loop, the real status file and control
// socket under a simulated Mac's root, and the simulation's administrator
// runner. quellbrandbar-sim, the end-to-end tests and the demo run it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/core/app_delegate.h"
#include "menubar/headless/shell_admin_runner.h"
#include "menubar/ui/fake/recording_toolkit.h"
#include "menubar/ui/posix/posix_platform.h"
#include "menubar/ui/posix/run_loop.h"

namespace qb::menubar {

struct HeadlessOptions {
  std::string root;    // the simulated Mac's root directory
  std::string home;    // the user's home directory
  std::string bundle;  // "…/ZARN QuellBrand.app"
  // The user's own temporary directory; none: a fresh private one under
  // ROOT/tmp, removed again when the application object goes.
  std::optional<std::string> temporaryDir;
  AppSettings settings = defaultAppSettings();
};

// A fresh directory of this user's alone (mode 0700) under ROOT/tmp, as the
// Mac gives each user; ROOT/tmp itself when none can be made.
std::string makePrivateTemporaryDir(const std::string& root);

// The user's actions, one word each, as quellbrandbar-sim reads them.
struct UserAction {
  std::string_view word;
  std::string_view meaning;
};
const std::vector<UserAction>& userActions();

class HeadlessApp {
 public:
  explicit HeadlessApp(HeadlessOptions options);
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // What the Mac does at start: no Dock icon, then the launch sequence.
  void launch();

  // One user action by its word ("lock", "open", …): a menu item, a window
  // button or the close button, as a user would reach it. An empty result
  // when it was done, else why not ("not offered in the menu").
  std::string act(std::string_view word);

  std::string render() const { return toolkit_.render(); }
  // The view in one line, to print beside the service's state:
  // "🔴 ZARN | window shown, floating | 🔴 ИИ-программы заблокированы".
  std::string viewLine() const;

  ui::PosixRunLoop& loop() { return loop_; }
  ui::RecordingToolkit& toolkit() { return toolkit_; }
  ui::ShellAdminRunner& admin() { return admin_; }
  ui::PosixEnvironment& environment() { return environment_; }
  ui::Platform& platform() { return platform_; }
  AppDelegate& delegate() { return *delegate_; }
  const std::string& temporaryDir() const { return temporaryDir_; }

 private:
  HeadlessOptions options_;
  std::string temporaryDir_;
  bool ownsTemporaryDir_ = false;
  ui::RecordingToolkit toolkit_;
  ui::PosixRunLoop loop_;
  ui::PosixClock clock_;
  ui::PosixFiles files_;
  ui::PosixSockets sockets_;
  ui::ShellAdminRunner admin_;
  ui::PosixEnvironment environment_;
  ui::Platform platform_;
  std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace qb::menubar

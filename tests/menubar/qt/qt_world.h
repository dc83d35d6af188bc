// The Qt shell against the real service in the simulated Mac: a world with
// quellbrandd-sim running on it, the tray application on the same root, and
// the means to drive the service through its states and to read what the
// widgets show. Shared by the shell's tests and the screenshot tool.
#pragma once

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "menubar/qt/qt_app.h"
#include "sim/world/world.h"

namespace qb::menubar::qt::testing {

namespace fs = std::filesystem;

// Waits bound a hang; they do not time anything.
inline constexpr std::chrono::milliseconds kWait{20'000};

// Runs Qt's event loop until `done` holds or `wait` has passed; whether it
// held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The whole text of a widget or menu entry (marker included).
inline std::string shownText(const QObject* object) {
  return object ? fromQString(object->property(kTextProperty).toString()) : "(none)";
}

class QtWorld {
 public:
  // `stabilitySec`: how long the automatic release counts down.
  explicit QtWorld(int stabilitySec) : home_(world_.root() / ".sim" / "qt-home") {
    nlohmann::json config = world_.defaultConfig();
    config["poll_interval_sec"] = 0.1;
    config["ip_probe_interval_sec"] = 0.3;
    config["recovery_stability_sec"] = stabilitySec;
    configWritten_ = world_.writeConfig(config);
    fs::create_directories(home_ / "Library/Logs");
    // A bundle whose installation fails: it carries the service but not the
    // command-line tool, so the administrator's command stops at its copy.
    bundle_ = home_ / "ZARN QuellBrand.app";
    fs::create_directories(bundle_ / "Contents/Resources");
    std::ofstream(bundle_ / "Contents/Resources/quellbrandd") << "#!/bin/sh\n";
    std::ofstream(bundle_ / "Contents/Resources/config.json") << "{}\n";
  }

  bool startService() {
    if (!configWritten_) return false;
    service_.emplace(world_);
    return service_->started() && service_->waitForStatus(sim::stateIs("PROTECTED")).has_value();
  }

  void launchApp() {
    QtAppOptions options;
    options.root = world_.root().string();
    options.home = home_.string();
    options.bundle = bundle_.string();
    app_.emplace(options);
    app_->toolkit().setOpensOnDesktop(false);
    app_->launch();
  }

  sim::World& world() { return world_; }
  sim::ServiceProcess& service() { return *service_; }
  QtApp& app() { return *app_; }

  QSystemTrayIcon* tray() { return app_->toolkit().trayIcon(); }
  QMenu* menu() { return app_->toolkit().menu(); }
  QWidget* window() { return app_->toolkit().window(); }
  template <typename W>
  W* control(const char* id) {
    return window() ? window()->findChild<W*>(id) : nullptr;
  }
  QLabel* label(const char* id) { return control<QLabel>(id); }
  QPushButton* button(const char* id) { return control<QPushButton>(id); }
  // The menu entry with this object name (a selector's name); null when the
  // menu does not offer it.
  QAction* menuAction(const char* name) {
    if (!menu()) return nullptr;
    for (QAction* action : menu()->actions()) {
      if (action->objectName() == name) return action;
    }
    return nullptr;
  }

  std::string statusLine() { return shownText(label("statusLabel")); }
  bool waitForStatusLine(const std::function<bool(const std::string&)>& accept) {
    return waitUntil([&] { return accept(statusLine()); });
  }
  bool waitForStatusLine(const std::string& text) {
    return waitForStatusLine([&](const std::string& s) { return s == text; });
  }

 private:
  sim::World world_;
  std::optional<sim::ServiceProcess> service_;
  fs::path home_;
  fs::path bundle_;
  bool configWritten_ = false;
  std::optional<QtApp> app_;
};

}  // namespace qb::menubar::qt::testing

// The ui layer on Qt Widgets for Linux desktops: the status item as a tray
// icon with its menu, the main window and its controls, the timers and the
// main-queue tasks. Each interface is mapped one to one onto Qt; nothing
// here decides what is shown or done: the texts, colours, sizes, menus and
// every reaction come from the application core.
//
// Widgets carry the core's names (QObject::objectName): the tray icon
// "statusItem", its menu "statusMenu", the window "mainWindow" and its
// controls by their design ids ("statusLabel", "primaryBtn", ...); menu
// actions by their selector ("manualLock"), information lines "information".
// A control whose text leads with a marker ("🔴 ...") shows the marker drawn
// as a picture and the rest as text; its whole text is in the dynamic
// property "qbText".
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menubar/core/views.h"
#include "menubar/ui/ui.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace qb::menubar::qt {

inline constexpr char kTextProperty[] = "qbText";

QString toQString(const std::string& text);
std::string fromQString(const QString& text);

// The marker as a picture of `size` pixels (device-independent).
QIcon markerIcon(Marker marker, int size);
// The tray icon: a disc in the state's colour, with the countdown's
// seconds when there are any.
QIcon statusItemIcon(const StatusGlyph& glyph);

class QtStatusItem;
class QtWindow;

class QtToolkit final : public ui::Toolkit {
 public:
  QtToolkit();
  ~QtToolkit() override;

  void setActivationPolicyAccessory() override;
  std::shared_ptr<ui::StatusItem> createStatusItem(double length) override;
  std::shared_ptr<ui::Window> createWindow(ui::Rect contentRect, ui::WindowStyle style,
                                           bool buffered, bool defer) override;
  void activateIgnoringOtherApps() override;
  void terminate() override;
  void openURL(const std::string& url) override;
  void openFile(const std::string& path) override;

  // The widgets made so far (the application makes one of each); null
  // before. They live as long as the application delegate holds them.
  QSystemTrayIcon* trayIcon() const;
  QMenu* menu() const;
  QWidget* window() const;

  // What the application asked for besides widgets ("terminate",
  // "open url https://...", "open file /..."), in order.
  const std::vector<std::string>& events() const { return events_; }
  // Whether the workspace calls reach the desktop; off in tests.
  void setOpensOnDesktop(bool opens) { opensOnDesktop_ = opens; }

 private:
  std::weak_ptr<QtStatusItem> statusItem_;
  std::weak_ptr<QtWindow> window_;
  std::vector<std::string> events_;
  bool opensOnDesktop_ = true;
};

// QTimer for the repeating timer, a single-shot QTimer for the main queue.
class QtScheduler final : public ui::Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;
  std::unique_ptr<ui::Timer> scheduleRepeating(double interval,
                                               std::function<void()> callback) override;
  void runAfter(double delay, std::function<void()> task) override;
  // Drops every task not run yet (and what it holds).
  void cancelPending();

 private:
  // The tasks not run yet; the timers hold them weakly.
  std::vector<std::shared_ptr<std::function<void()>>> pending_;
};

}  // namespace qb::menubar::qt

// qb-qt-screenshots --out DIR
//
// Pictures of the Qt tray application in every state of the real service in
// the simulated Mac: for each state, the window (window-STATE.png), the open
// menu (menu-STATE.png) and the tray icon (tray-STATE.png). Run it on a
// display (scripts/screenshots starts one under Xvfb). Fails (status 1)
// when a state is not reached or a picture is missing or of one colour.
#include <signal.h>

#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "menubar/headless/shell_admin_runner.h"
#include "tests/menubar/qt/qt_world.h"

namespace {

using namespace qb::menubar::qt;
using namespace qb::menubar::qt::testing;

// Whether the picture has more than one colour.
bool hasContent(const QImage& image) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

class Photographer {
 public:
  Photographer(QtWorld& world, std::string out) : world_(world), out_(std::move(out)) {}

  bool save(const QImage& image, const std::string& name) {
    const std::string path = out_ + "/" + name + ".png";
    if (!hasContent(image)) {
      std::fprintf(stderr, "screenshots: %s would be blank\n", path.c_str());
      return false;
    }
    if (!image.save(toQString(path), "PNG")) {
      std::fprintf(stderr, "screenshots: cannot write %s\n", path.c_str());
      return false;
    }
    std::printf("%s (%dx%d)\n", path.c_str(), image.width(), image.height());
    return true;
  }

  // The window (as the user opens it from the menu when it is not up), the
  // open menu and the tray icon, as they are now.
  bool take(const std::string& state) {
    QWidget* window = world_.window();
    if (!window->isVisible()) world_.menuAction("showWindow")->trigger();
    if (!waitUntil([&] { return window->isVisible(); })) return false;
    settle();
    bool ok = save(window->grab().toImage(), "window-" + state);

    QMenu* menu = world_.menu();
    menu->popup(QPoint(40, 40));
    if (!waitUntil([&] { return menu->isVisible(); })) return false;
    settle();
    ok = save(menu->grab().toImage(), "menu-" + state) && ok;
    menu->hide();

    ok = save(world_.tray()->icon().pixmap(64, 64).toImage(), "tray-" + state) && ok;
    return ok;
  }

 private:
  // Lets the window system map and paint what was just shown.
  static void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 40);
  }

  QtWorld& world_;
  std::string out_;
};

int fail(const char* what, QtWorld& world) {
  std::fprintf(stderr, "screenshots: %s\n  status line: %s\n%s", what, world.statusLine().c_str(),
               world.service().describe().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setStyle("Fusion");
  std::string out;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--out") out = argv[i + 1];
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: qb-qt-screenshots --out DIR\n");
    return 2;
  }

  // A countdown long enough to be photographed.
  QtWorld world(10);
  if (!world.startService()) return fail("the service did not start", world);
  world.launchApp();
  Photographer camera(world, out);
  bool ok = true;

  if (!world.waitForStatusLine("🟢 Защита активна"))
    return fail("not protected", world);
  ok = camera.take("protected") && ok;

  world.world().removeDefaultRoute();
  if (!world.waitForStatusLine("🔴 ИИ-программы заблокированы")) return fail("not locked", world);
  ok = camera.take("locked") && ok;

  world.world().setDefaultRoute("en0");
  if (!world.waitForStatusLine([](const std::string& s) {
        return std::regex_match(s, std::regex("🟡 Возврат через [0-9]+с"));
      })) {
    return fail("no countdown", world);
  }
  ok = camera.take("countdown") && ok;

  if (!world.waitForStatusLine("🟢 Защита активна"))
    return fail("not released", world);
  world.menuAction("manualLock")->trigger();
  if (!world.waitForStatusLine("🔴 Ручной рубильник")) return fail("no manual cut-off", world);
  ok = camera.take("manual-lock") && ok;

  world.service().signal(SIGTERM);
  world.service().waitExit();
  if (!world.waitForStatusLine("⚪️ Служба не запущена"))
    return fail("service still shown", world);
  ok = camera.take("no-service") && ok;

  // The failure a user meets: the administrator's password dialog
  // dismissed (a scratch path in the message would mean nothing to anyone).
  if (auto* shell = dynamic_cast<qb::menubar::ui::ShellAdminRunner*>(&world.app().admin())) {
    shell->setUserCancels(true);
  }
  world.button("primaryBtn")->click();
  if (!waitUntil([&] {
        return shownText(world.label("detailLabel")).starts_with("Ошибка установки: ");
      })) {
    return fail("no installation error", world);
  }
  ok = camera.take("install-error") && ok;
  return ok ? 0 : 1;
}

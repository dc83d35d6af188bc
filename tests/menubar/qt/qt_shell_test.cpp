// The Qt tray application against the real service in the simulated Mac,
// on Qt's offscreen platform: what the tray icon, its menu and the window
// show through the service's states (protected, an automatic cut-off
// counting down, the user's cut-off, no service, a failed installation),
// read from the widgets themselves by the names the core gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <QImage>
#include <QKeySequence>
#include <QPixmap>

#include <regex>
#include <vector>

#include "menubar/core/views.h"
#include "tests/menubar/qt/qt_world.h"

namespace qb::menubar::qt::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One menu entry as the user sees it.
struct Entry {
  std::string text;  // the whole title; "----" for a separator
  bool enabled = true;
  std::string shortcut;  // "Ctrl+L", or ""
  bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.text << (e.enabled ? "" : ", greyed")
      << (e.shortcut.empty() ? "" : ", " + e.shortcut) << "}";
}

std::vector<Entry> entries(QMenu* menu) {
  std::vector<Entry> out;
  if (menu == nullptr) return out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.push_back({"----", true, ""});
      continue;
    }
    out.push_back({shownText(a), a->isEnabled(),
                   fromQString(a->shortcut().toString(QKeySequence::PortableText))});
  }
  return out;
}

// The tray icon's colour at its centre.
QColor trayColour(QSystemTrayIcon* tray) {
  const QImage image = tray->icon().pixmap(32, 32).toImage();
  return image.pixelColor(image.width() / 2, image.height() / 4 * 3);
}

bool near(const QColor& a, const ui::Color& expected) {
  const auto channel = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  int r = 0, g = 0, b = 0;
  if (expected.space == ui::Color::Space::CalibratedWhite) {
    r = g = b = channel(expected.white);
  } else {
    r = channel(expected.red);
    g = channel(expected.green);
    b = channel(expected.blue);
  }
  return std::abs(a.red() - r) <= 8 && std::abs(a.green() - g) <= 8 && std::abs(a.blue() - b) <= 8;
}

std::string describe(const QColor& c) {
  return fromQString(c.name());
}

class QtShellInTheWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.startService()) << world.service().describe();
    world.launchApp();
    ASSERT_NE(world.tray(), nullptr);
    ASSERT_NE(world.menu(), nullptr);
    ASSERT_NE(world.window(), nullptr);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << world.service().describe();
  }

  // Reads the whole view at once, for failure messages.
  std::string view() {
    std::string out = "tray: " + shownText(world.tray()) + "\nwindow " +
                      (world.window()->isVisible() ? "shown" : "hidden") + "\n";
    for (const char* id : {"header", "statusLabel", "ipLabel", "detailLabel"}) {
      out += std::string("  ") + id + ": " + shownText(world.label(id)) + "\n";
    }
    for (const char* id : {"primaryBtn", "secondaryBtn", "siteLink"}) {
      QPushButton* b = world.button(id);
      out += std::string("  ") + id + ": [" + shownText(b) + "]" +
             (b && !b->isEnabled() ? " (disabled)" : "") + "\n";
    }
    for (const Entry& e : entries(world.menu())) {
      out += "  menu: " + e.text + (e.enabled ? "" : " (greyed)") + " " + e.shortcut + "\n";
    }
    return out;
  }

  QtWorld world{4};
};

TEST_F(QtShellInTheWorld, ShowsEachStateInTheTrayTheMenuAndTheWindow) {
  // ---- protected
  ASSERT_TRUE(world.waitForStatusLine("🟢 Защита активна")) << view();
  EXPECT_EQ(world.tray()->toolTip().toStdString(), "🟢 ZARN");
  EXPECT_TRUE(near(trayColour(world.tray()), markerColor(Marker::Protected)))
      << describe(trayColour(world.tray()));
  EXPECT_FALSE(world.window()->isVisible()) << "a running service: no window at launch";
  EXPECT_THAT(entries(world.menu()), ElementsAreArray(std::vector<Entry>{
                                         {"Открыть окно ZARN QuellBrand", true, "Ctrl+O"},
                                         {"----", true, ""},
                                         {"Текущий IP: 198.51.100.7", false, ""},
                                         {"----", true, ""},
                                         {"🔴 Обрубить сейчас", true, "Ctrl+L"},
                                         {"📌 Зафиксировать текущие IP", true, "Ctrl+P"},
                                         {"🔄 Проверить обновления (v1.4.0)", true, ""},
                                         {"----", true, ""},
                                         {"Zarn Studio · vederidarovo.com", true, ""},
                                         {"Открыть лог", true, ""},
                                         {"Выход", true, "Ctrl+Q"},
                                     }))
      << view();
  // The marker is drawn, not left to a font: the entry's text is the rest.
  EXPECT_EQ(world.menuAction("manualLock")->text().toStdString(), "Обрубить сейчас");
  EXPECT_FALSE(world.menuAction("manualLock")->icon().isNull());
  EXPECT_EQ(shownText(world.label("header")), "ZARN STUDIO · QUELLBRAND");
  EXPECT_EQ(shownText(world.label("ipLabel")), "Текущий IP: 198.51.100.7");
  EXPECT_EQ(shownText(world.button("primaryBtn")), "🔴 Обрубить сейчас (Рубильник)");
  EXPECT_EQ(shownText(world.button("secondaryBtn")), "Зафиксировать текущие IP");
  EXPECT_TRUE(world.button("secondaryBtn")->isEnabled());
  EXPECT_EQ(shownText(world.button("siteLink")), "vederidarovo.com · Открыть сайт");
  // The window's geometry and look are the layout's.
  EXPECT_EQ(world.window()->size(), QSize(380, 310));
  EXPECT_EQ(world.window()->windowTitle().toStdString(), "ZARN QuellBrand");
  EXPECT_EQ(world.label("statusLabel")->geometry(), QRect(24, 310 - 238 - 28, 332, 28));
  EXPECT_EQ(world.button("primaryBtn")->geometry(), QRect(24, 310 - 92 - 36, 332, 36));
  EXPECT_EQ(world.window()->palette().color(QPalette::Window),
            QColor::fromRgbF(0.08f, 0.08f, 0.11f));
  EXPECT_EQ(world.label("header")->palette().color(QPalette::WindowText),
            QColor::fromRgbF(0.91f, 0.0f, 0.345f));

  // ---- an automatic cut-off: the window pops up, floating for a moment
  world.world().removeDefaultRoute();
  ASSERT_TRUE(world.waitForStatusLine("🔴 ИИ-программы заблокированы")) << view();
  EXPECT_TRUE(world.window()->isVisible());
  EXPECT_EQ(world.tray()->toolTip().toStdString(), "🔴 ZARN");
  EXPECT_TRUE(near(trayColour(world.tray()), markerColor(Marker::CutOff)))
      << describe(trayColour(world.tray()));
  EXPECT_THAT(shownText(world.label("detailLabel")),
              StartsWith("Пропал сетевой шлюз (default route)\n"));
  EXPECT_EQ(shownText(world.button("primaryBtn")),
            "🟢 Восстановить интернет");
  EXPECT_EQ(shownText(world.button("secondaryBtn")), "📌 Зафиксировать новый IP");
  EXPECT_TRUE(waitUntil([&] {
    return !world.window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  })) << "the pop-up floats only for a moment";

  // ---- the route is back: the countdown, in the tray icon too
  world.world().setDefaultRoute("en0");
  ASSERT_TRUE(world.waitForStatusLine([](const std::string& s) {
    return std::regex_match(s, std::regex("🟡 Возврат через [1-4]с"));
  })) << view();
  const std::string countdown = world.tray()->toolTip().toStdString();
  EXPECT_THAT(countdown, MatchesRegex("🟡 [1-4]с"));
  EXPECT_TRUE(near(trayColour(world.tray()), markerColor(Marker::Counting)))
      << describe(trayColour(world.tray()));
  const std::vector<Entry> locked = entries(world.menu());
  EXPECT_THAT(locked, ::testing::Contains(
                          Entry{"🟢 Восстановить интернет", true, "Ctrl+U"}))
      << view();
  EXPECT_THAT(locked,
              ::testing::Contains(Entry{"Причина: Пропал сетевой шлюз (default route)", false, ""}))
      << view();
  EXPECT_EQ(world.menuAction("manualLock"), nullptr);

  // ---- released: the window the application brought up goes again
  ASSERT_TRUE(world.waitForStatusLine("🟢 Защита активна")) << view();
  EXPECT_TRUE(waitUntil([&] { return !world.window()->isVisible(); })) << view();

  // ---- the user's cut-off, from the menu
  QAction* lock = world.menuAction("manualLock");
  ASSERT_NE(lock, nullptr) << view();
  lock->trigger();
  ASSERT_TRUE(world.waitForStatusLine("🔴 Ручной рубильник")) << view();
  EXPECT_EQ(world.tray()->toolTip().toStdString(), "🔴 ZARN");
  EXPECT_EQ((*world.service().status())["state"], "MANUAL_LOCK");
  EXPECT_FALSE(world.window()->isVisible()) << "a manual cut-off never pops up";
  EXPECT_THAT(entries(world.menu()),
              ::testing::Contains(Entry{"Причина: Ручной рубильник", false, ""}));
  ASSERT_NE(world.menuAction("manualUnlock"), nullptr) << view();

  // ---- the window's main button restores
  world.button("primaryBtn")->click();
  ASSERT_TRUE(world.waitForStatusLine("🟢 Защита активна")) << view();
  EXPECT_EQ((*world.service().status())["state"], "PROTECTED");

  // ---- the service stops: the install view
  ASSERT_TRUE(world.service().signal(SIGTERM));
  ASSERT_EQ(world.service().waitExit(), 0);
  ASSERT_TRUE(world.waitForStatusLine("⚪️ Служба не запущена")) << view();
  EXPECT_EQ(world.tray()->toolTip().toStdString(), "⚪️ ZARN");
  EXPECT_TRUE(near(trayColour(world.tray()), markerColor(Marker::NoService)))
      << describe(trayColour(world.tray()));
  EXPECT_EQ(shownText(world.button("primaryBtn")), "Установить и включить защиту");
  EXPECT_FALSE(world.button("secondaryBtn")->isEnabled());
  EXPECT_EQ(shownText(world.label("ipLabel")), "Текущий IP: —");
  EXPECT_THAT(entries(world.menu()),
              ElementsAreArray(std::vector<Entry>{
                  {"Открыть окно ZARN QuellBrand", true, "Ctrl+O"},
                  {"----", true, ""},
                  {"⚙️ Установить службу защиты", true, ""},
                  {"----", true, ""},
                  {"Zarn Studio · vederidarovo.com", true, ""},
                  {"Открыть лог", true, ""},
                  {"Выход", true, "Ctrl+Q"},
              }))
      << view();

  // ---- the installation fails: its message stays in the window
  world.button("primaryBtn")->click();
  ASSERT_TRUE(waitUntil([&] {
    return shownText(world.label("detailLabel")).starts_with("Ошибка установки: ");
  })) << view();
  EXPECT_THAT(shownText(world.label("detailLabel")), HasSubstr("quellbrand"));
  // Over the polls that follow (the refresh 1.5 s after the run among them).
  const std::string error = shownText(world.label("detailLabel"));
  const auto polls = [&] { return world.app().delegate().refreshes; };
  const auto pollsAtError = polls();
  ASSERT_TRUE(waitUntil([&] { return polls() >= pollsAtError + 3; })) << view();
  EXPECT_EQ(shownText(world.label("detailLabel")), error);

  // ---- open window, close button hides it and keeps it
  world.menuAction("showWindow")->trigger();
  ASSERT_TRUE(waitUntil([&] { return world.window()->isVisible(); }));
  world.window()->close();
  EXPECT_FALSE(world.window()->isVisible());
  world.menuAction("showWindow")->trigger();
  ASSERT_TRUE(waitUntil([&] { return world.window()->isVisible(); }));
  EXPECT_EQ(shownText(world.label("detailLabel")), error);

  // ---- quit ends the application, not the service's state
  world.menuAction("quitApp")->trigger();
  ASSERT_TRUE(waitUntil([&] {
    return !world.app().toolkit().events().empty() &&
           world.app().toolkit().events().back() == "terminate";
  }));
}

}  // namespace
}  // namespace qb::menubar::qt::testing

int main(int argc, char** argv) {
  // No screen is needed: Qt draws offscreen unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

// quellbrandbar: QuellBrandBar on a Linux desktop (tray icon, menu, window).
//
//   quellbrandbar                       the Linux service at /run/quellbrand
//   quellbrandbar --root DIR --home DIR --bundle DIR
//                                       the simulated Mac's service under DIR
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "menubar/qt/qt_app.h"
#include "menubar/qt/single_instance.h"

namespace {

constexpr char kNoTray[] =
    "На этом рабочем столе нет области уведомлений (трея): значок ZARN QuellBrand не виден, "
    "поэтому окно приложения остаётся открытым. Закрытое окно снова открывает повторный запуск "
    "quellbrandbar.";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: quellbrandbar [--maker-site URL]\n"
               "       quellbrandbar --root DIR --home DIR --bundle DIR [--maker-site URL]\n"
               "\n"
               "Shows the protection service's state in the system tray, with its menu and\n"
               "window. With --root: the simulated Mac's service under DIR (as\n"
               "quellbrandbar-sim), the user's home at --home and the application bundle\n"
               "at --bundle.\n");
}

// The home directory: $HOME when it is an absolute path, else the
// password database's.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "";
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("QuellBrandBar");
  QApplication::setApplicationDisplayName("ZARN QuellBrand");
  // One look on every desktop, which the dark palette is made for.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);

  qb::menubar::qt::QtAppOptions options;
  const QStringList args = QApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const std::string arg = args[i].toStdString();
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "quellbrandbar: %s needs a value\n", arg.c_str());
      usage(stderr);
      return 2;
    }
    const std::string value = args[++i].toStdString();
    if (arg == "--root") {
      options.root = absolute(value);
    } else if (arg == "--home") {
      options.home = absolute(value);
    } else if (arg == "--bundle") {
      options.bundle = absolute(value);
    } else if (arg == "--maker-site") {
      options.makerSiteURL = value;
    } else {
      std::fprintf(stderr, "quellbrandbar: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (options.root) {
    if (!qb::menubar::qt::simulationAvailable()) {
      std::fprintf(stderr, "quellbrandbar: this build has no simulated Mac (--root)\n");
      return 2;
    }
    if (options.home.empty() || options.bundle.empty()) {
      std::fprintf(stderr, "quellbrandbar: --root needs --home and --bundle\n");
      usage(stderr);
      return 2;
    }
  } else {
    if (options.home.empty()) options.home = homeDirectory();
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) {
      options.executable = self.string();
      if (options.bundle.empty()) options.bundle = self.parent_path().string();
    }
  }

  // One instance per user of the Linux edition; a later launch shows the
  // running one's window and ends. The simulation leaves that to its world,
  // where several simulated Macs may run side by side.
  using qb::menubar::qt::SingleInstance;
  std::unique_ptr<SingleInstance> instance;
  if (!options.root) {
    if (const auto directory = qb::menubar::qt::userRuntimeDirectory()) {
      instance = std::make_unique<SingleInstance>(*directory);
      switch (instance->claim()) {
        case SingleInstance::Claim::kFirst:
          break;
        case SingleInstance::Claim::kHandedOver:
          return 0;
        case SingleInstance::Claim::kUnanswered:
          std::fprintf(stderr,
                       "quellbrandbar: another instance holds %s but does not answer; not "
                       "starting a second one\n",
                       instance->lockPath().toLocal8Bit().constData());
          return 1;
        case SingleInstance::Claim::kUnguarded:
          instance.reset();
          break;
      }
    }
  }

  qb::menubar::qt::QtApp app(options);
  if (instance && !instance->listen([&app] {
        QWidget* window = app.toolkit().window();
        app.delegate().applicationShouldHandleReopen(window != nullptr && window->isVisible());
      })) {
    std::fprintf(stderr,
                 "quellbrandbar: cannot listen on %s; later launches will not reach this one\n",
                 instance->socketPath().toLocal8Bit().constData());
  }
  app.launch();
  // Without a tray host (a desktop or window manager that has none) the
  // icon and its menu never appear, and the application would show
  // nothing at all: the window becomes its face, and the user is told why.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "quellbrandbar: %s\n", kNoTray);
    app.delegate().showWindow();
    auto* note =
        new QMessageBox(QMessageBox::Information, "ZARN QuellBrand", QString::fromUtf8(kNoTray));
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->setModal(false);
    note->show();
  }
  return QApplication::exec();
}

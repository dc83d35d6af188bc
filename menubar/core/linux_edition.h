// The Linux edition's platform steps: enabling the packaged systemd unit
// with the administrator's consent (pkexec, an argument vector, no shell),
// the XDG autostart entry instead of the login launch agent, and the
// application log in the user's XDG state directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/linux_paths.h"
#include "menubar/core/installer.h"
#include "menubar/ui/ui.h"

namespace qb::menubar {

using platform::kLinuxControlSocketPath;
using platform::kLinuxStatusPath;
inline constexpr const char* kLinuxServiceLogPath = platform::kLinuxLogPath;
inline constexpr char kLinuxUnitName[] = "quellbrandd.service";
// Present exactly when the package is installed.
inline constexpr char kLinuxUnitFile[] = "/lib/systemd/system/quellbrandd.service";
inline constexpr char kPkexec[] = "/usr/bin/pkexec";
inline constexpr char kSystemctl[] = "/bin/systemctl";
// The packaged command-line tool: the way a refused command is asked again
// as the administrator.
inline constexpr char kLinuxCli[] = "/usr/bin/quellbrand";

// Below the XDG configuration and state directories.
inline constexpr char kAutostartEntry[] = "autostart/quellbrandbar.desktop";
inline constexpr char kLinuxAppLog[] = "quellbrand/quellbrandbar.log";

// The detail text while no service runs, and the answers of the install
// action that are not the service itself.
inline constexpr char kLinuxNoServiceDetail[] =
    "Нажмите кнопку ниже и введите пароль администратора один раз, чтобы включить фоновую защиту "
    "и автозапуск.";
inline constexpr char kLinuxPackageMissing[] =
    "Служба защиты не установлена: нет пакета quellbrand. Соберите его (scripts/package-deb в "
    "исходниках QuellBrand), установите (sudo apt install ./quellbrand_ВЕРСИЯ_АРХ.deb) и нажмите "
    "кнопку снова.";
inline constexpr char kPkexecMissing[] = "Не удалось запустить pkexec";
// A command the service refused and the administrator did not give.
inline constexpr char kLinuxCommandRefused[] =
    "Служба отклонила команду: нет прав администратора. Повторите и введите пароль "
    "администратора или выполните её через sudo (например, sudo quellbrand unlock).";
inline constexpr char kPkexecDismissed[] = "Пароль администратора не введён";

// pkexec /bin/systemctl enable --now quellbrandd.service, as an argument
// vector: nothing in it comes from the user or the environment.
std::vector<std::string> enableServiceCommand();

// `quellbrand COMMAND` run as the administrator through pkexec, an
// argument vector: on Linux the service takes unlock, pin and update only
// from root, and the password typed into pkexec's dialog is what stands
// in for the Mac's signed application.
std::vector<std::string> administratorCommand(std::string_view action);

// What the run of enableServiceCommand() means for the user: success, or
// the message after "Ошибка установки: ".
AdminResult enableServiceResult(const ui::ProgramOutcome& outcome);

// An XDG base directory: the variable's value when it is an absolute path
// (a relative one is ignored, as the XDG rules say), else `fallback` below the
// home directory when that is absolute; nothing otherwise, so that a home
// or variable pointing nowhere sensible makes the application write
// nothing rather than write relative to where it runs.
std::optional<std::string> xdgBaseDirectory(const std::optional<std::string>& variable,
                                            const std::string& home, std::string_view fallback);
std::optional<std::string> xdgConfigHome(ui::Environment& environment);
std::optional<std::string> xdgStateHome(ui::Environment& environment);

// Where the autostart entry and the application log go; nothing when there
// is no usable directory.
std::optional<std::string> autostartEntryPath(ui::Environment& environment);
std::optional<std::string> linuxAppLogPath(ui::Environment& environment);

// One argument of a desktop entry's Exec key, quoted and escaped as the
// desktop entry format wants it (field codes "%" doubled); nothing when the
// path holds a control character (a line break would start a key of its
// own).
std::optional<std::string> desktopExecArgument(std::string_view path);
// The autostart entry that starts `executable` at login.
std::optional<std::string> autostartDesktopEntry(std::string_view executable);

// Whether the program runs from a place that is gone after a restart (a
// temporary directory, or an AppImage's mount), where an autostart entry
// must not point.
bool runsFromTemporaryLinuxLocation(std::string_view executable);

// The login start: writes the autostart entry for the running executable
// (replacing whatever is at its path, a symbolic link included, never
// writing through one). Nothing when the executable is unknown or
// temporary, or no configuration directory is usable. Failures are silent.
void ensureAutostartEntry(ui::Platform& platform);

// Appends one line (the Mac log's line format) to the application log,
// making its directory first; a symbolic link in the log's place is
// replaced, not followed. Failures are silent.
void linuxLog(ui::Platform& platform, std::string_view text);

}  // namespace qb::menubar

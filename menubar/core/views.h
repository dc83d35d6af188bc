// What the application shows for a snapshot: the status item's title, the
// window's texts and buttons, and the status-bar menu. Pure functions of
// the snapshot, so that the whole table can be read in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/version.h"
#include "menubar/core/status.h"
#include "menubar/ui/ui.h"

namespace qb::menubar {

inline constexpr const char* kAppVersion = kReleaseVersion;
// The maker's web site; its host name titles the site link and menu item.
inline constexpr char kMakerSiteURL[] = "https://vederidarovo.com";
inline constexpr char kServiceLogPath[] = "/var/log/ai-quellbrand.log";

// Titles and texts shared by the start-up, the window and `refresh`.
inline constexpr char kTitleNoService[] = "⚪️ ZARN";
inline constexpr char kIPLineNoService[] = "Текущий IP: —";
inline constexpr char kPrimaryInstall[] = "Установить и включить защиту";
inline constexpr char kPrimaryLock[] = "🔴 Обрубить сейчас (Рубильник)";
inline constexpr char kPrimaryRestore[] = "🟢 Восстановить интернет";
inline constexpr char kSecondaryPinCurrent[] = "Зафиксировать текущие IP";
inline constexpr char kSecondaryPinNew[] = "📌 Зафиксировать новый IP";

// The host name of a web address ("https://host:port/path" gives "host");
// nothing when the text is not an absolute web address with a host.
std::optional<std::string> hostOfURL(std::string_view url);

// The window's IP line: the groups' IPs, else the last probed IP.
std::string ipLine(const QuellBrandStatus& s);
// The window's detail text while protected without a warning.
std::string aiExitLine(const QuellBrandStatus& s);
// The window's detail text during an automatic cut-off.
std::string cutOffText(const QuellBrandStatus& s);

// When `refresh` brings the window up by itself.
enum class PopUpRule {
  Warning,    // protected with a warning: once per new warning
  Protected,  // protected: hide a window that the application brought up
  Locked,     // automatic cut-off: when coming from protection or nothing
  Never,      // manual cut-off and unknown states
};

// One row of the state table; an empty cell keeps what was shown before.
// The main button's title is not a cell: it follows `primaryCommand`.
struct StateView {
  std::string statusItemTitle;
  std::string statusLabel;
  std::optional<std::string> detail;
  std::optional<std::string> secondaryTitle;
  PopUpRule popUp = PopUpRule::Never;
};
StateView stateView(const QuellBrandStatus& s);

// What the window's main button does for the last poll's snapshot: install
// without a live service, cut off while "PROTECTED", restore in every other
// state (known or not). The button's title and the menu's cut-off/restore
// item are derived from the same value, so that what the user reads is what
// a press sends.
enum class PrimaryCommand { Install, Lock, Restore };
PrimaryCommand primaryCommand(const std::optional<QuellBrandStatus>& status);
std::string primaryTitle(PrimaryCommand command);

// The picture that leads many of the application's texts ("🔴 ZARN",
// "📌 Зафиксировать новый IP"), for shells that draw it rather than take it
// from a font that may not have it.
enum class Marker { None, NoService, Protected, Counting, CutOff, Warning, Pin, Update, Install };
struct MarkedText {
  Marker marker = Marker::None;
  std::string rest;  // the text after the marker and its blank; all of it for None
  bool operator==(const MarkedText&) const = default;
};
MarkedText splitMarker(std::string_view text);
// The colour a state marker stands for (grey, green, yellow, red, orange);
// Default for the markers that are not states.
ui::Color markerColor(Marker marker);

// The status item's title as a glyph: its state's colour and, while the
// automatic release counts down, the seconds ("🟡 7с" gives "7").
struct StatusGlyph {
  Marker marker = Marker::None;
  ui::Color color;
  std::string text;
  bool operator==(const StatusGlyph&) const = default;
};
StatusGlyph statusGlyph(std::string_view title);

// The status-bar menu for a snapshot, or for no running service.
// `selfUpdates`: the service checks for releases itself (the Mac); on Linux
// the package manager updates it, and the menu says so instead.
// The menu's line where the Mac's update check stands, on Linux.
inline constexpr char kUpdatesByPackageManager[] = "Обновления приходят через менеджер пакетов";

ui::Menu buildMenu(const std::optional<QuellBrandStatus>& status, std::string_view makerHost,
                   bool selfUpdates = true);

}  // namespace qb::menubar

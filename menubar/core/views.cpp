#include "menubar/core/views.h"

#include <cctype>

namespace qb::menubar {
namespace {

constexpr char kResidential[] = "Резидентский";
constexpr char kMenuDatacentre[] = "Серверный";
constexpr char kWindowPlainIP[] = "IP";
constexpr char kStable[] = "Clash Verge / VPN стабилен.";
constexpr char kStableNoAIExit[] =
    "Clash Verge / VPN стабилен. При сбое или смене IP ИИ-программы будут мгновенно отключены.";
constexpr char kCutOffFallback[] = "Сбой VPN или смена IP.";
constexpr char kCutOffHint[] =
    "Если вы сами сменили IP/сервер и хотите продолжать работу — нажмите «Зафиксировать новый "
    "IP».";
constexpr char kManualDetail[] =
    "Заблокировано вручную (Claude/Codex/Antigravity/BB на паузе). Нажмите «Восстановить», когда "
    "будете готовы.";

bool presentAndNotEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// " · " and the provider, when it is known.
std::string providerSuffix(const QuellBrandStatus& s) {
  return presentAndNotEmpty(s.ai_isp) ? " · " + *s.ai_isp : "";
}

std::string currentIPLine(const QuellBrandStatus& s) {
  return "Текущий IP: " + s.last_probe_ip.value_or("—");
}

// "✓" when the group uses its pinned IP (both absent counts as equal) and
// its node is not known to be dead; "✗" otherwise.
std::string groupMark(const GroupStatus& g) {
  const bool onPin = g.ip == g.pinned_ip;
  const bool alive = g.alive.value_or(true);
  return (onPin && alive) ? "✓" : "✗";
}

}  // namespace

std::optional<std::string> hostOfURL(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (char c : url.substr(0, schemeEnd)) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string ipLine(const QuellBrandStatus& s) {
  if (s.groups && !s.groups->empty()) {
    std::string line;
    bool any = false;
    for (const auto& [name, group] : *s.groups) {  // ascending by name
      if (!group.ip) continue;                     // an empty IP still counts
      if (any) line += "  |  ";
      line += name + ": " + *group.ip;
      any = true;
    }
    if (any) return line;
  }
  return currentIPLine(s);
}

std::string aiExitLine(const QuellBrandStatus& s) {
  if (!presentAndNotEmpty(s.ai_ip)) return kStableNoAIExit;
  const std::string kind = s.ai_residential.value_or(false) ? kResidential : kWindowPlainIP;
  return "ИИ-выход: " + *s.ai_ip + " (" + kind + providerSuffix(s) + ")\n" + kStable;
}

std::string cutOffText(const QuellBrandStatus& s) {
  return (s.reason.empty() ? std::string(kCutOffFallback) : s.reason) + "\n" + kCutOffHint;
}

StateView stateView(const QuellBrandStatus& s) {
  if (s.state == "PROTECTED") {
    if (presentAndNotEmpty(s.ai_warning)) {
      return {.statusItemTitle = "⚠️ ZARN",
              .statusLabel = "⚠️ Серверный IP (без резидент.)",
              .detail = *s.ai_warning,
              .secondaryTitle = kSecondaryPinCurrent,
              .popUp = PopUpRule::Warning};
    }
    return {.statusItemTitle = "🟢 ZARN",
            .statusLabel = "🟢 Защита активна",
            .detail = aiExitLine(s),
            .secondaryTitle = kSecondaryPinCurrent,
            .popUp = PopUpRule::Protected};
  }
  if (s.state == "LOCKED") {
    const bool countingDown = s.recovery_remaining_sec > 0;
    const std::string n = std::to_string(s.recovery_remaining_sec);
    return {.statusItemTitle = countingDown ? "🟡 " + n + "с" : "🔴 ZARN",
            .statusLabel = countingDown ? "🟡 Возврат через " + n + "с"
                                        : "🔴 ИИ-программы заблокированы",
            .detail = cutOffText(s),
            .secondaryTitle = kSecondaryPinNew,
            .popUp = PopUpRule::Locked};
  }
  if (s.state == "MANUAL_LOCK") {
    return {.statusItemTitle = "🔴 ZARN",
            .statusLabel = "🔴 Ручной рубильник",
            .detail = kManualDetail,
            .secondaryTitle = kSecondaryPinNew,
            .popUp = PopUpRule::Never};
  }
  // A state this application does not know is shown as it is; the other
  // texts stay as they were.
  return {.statusItemTitle = kTitleNoService,
          .statusLabel = s.state,
          .detail = std::nullopt,
          .secondaryTitle = std::nullopt,
          .popUp = PopUpRule::Never};
}

PrimaryCommand primaryCommand(const std::optional<QuellBrandStatus>& status) {
  if (!status) return PrimaryCommand::Install;
  return status->state == "PROTECTED" ? PrimaryCommand::Lock : PrimaryCommand::Restore;
}

std::string primaryTitle(PrimaryCommand command) {
  switch (command) {
    case PrimaryCommand::Install:
      return kPrimaryInstall;
    case PrimaryCommand::Lock:
      return kPrimaryLock;
    case PrimaryCommand::Restore:
      return kPrimaryRestore;
  }
  return kPrimaryInstall;
}

ui::Menu buildMenu(const std::optional<QuellBrandStatus>& status, std::string_view makerHost,
                   bool selfUpdates) {
  using ui::MenuItem;
  using ui::Selector;
  ui::Menu menu;
  auto& items = menu.items;
  items.push_back(MenuItem::actionItem("Открыть окно ZARN QuellBrand", Selector::showWindow, "o"));
  items.push_back(MenuItem::separator());
  if (!status) {
    items.push_back(MenuItem::actionItem("⚙️ Установить службу защиты",
                                         Selector::installServiceMenuAction));
  } else {
    const QuellBrandStatus& s = *status;
    if (presentAndNotEmpty(s.ai_ip)) {
      const std::string kind = s.ai_residential.value_or(false) ? kResidential : kMenuDatacentre;
      items.push_back(
          MenuItem::information("ИИ-IP: " + *s.ai_ip + " (" + kind + providerSuffix(s) + ")"));
    }
    if (presentAndNotEmpty(s.ai_warning)) {
      items.push_back(MenuItem::information("⚠️ " + *s.ai_warning));
    }
    if (s.groups && !s.groups->empty()) {
      for (const auto& [name, g] : *s.groups) {
        items.push_back(MenuItem::information(groupMark(g) + " " + name + ": " +
                                              g.ip.value_or("—") + " (эталон " +
                                              g.pinned_ip.value_or("—") + ")"));
      }
    } else {
      items.push_back(MenuItem::information(currentIPLine(s)));
    }
    if (!s.reason.empty()) items.push_back(MenuItem::information("Причина: " + s.reason));
    items.push_back(MenuItem::separator());
    if (primaryCommand(status) == PrimaryCommand::Lock) {
      items.push_back(MenuItem::actionItem("🔴 Обрубить сейчас", Selector::manualLock, "l"));
    } else {
      items.push_back(MenuItem::actionItem(kPrimaryRestore, Selector::manualUnlock, "u"));
    }
    items.push_back(MenuItem::actionItem("📌 Зафиксировать текущие IP", Selector::pinIPs, "p"));
    if (selfUpdates) {
      items.push_back(MenuItem::actionItem(
          std::string("🔄 Проверить обновления (v") + kAppVersion + ")", Selector::checkUpdates));
    } else {
      items.push_back(
          MenuItem::information(std::string(kUpdatesByPackageManager) + " (v" + kAppVersion + ")"));
    }
  }
  items.push_back(MenuItem::separator());
  items.push_back(
      MenuItem::actionItem("Zarn Studio · " + std::string(makerHost), Selector::openZarnStudio));
  items.push_back(MenuItem::actionItem("Открыть лог", Selector::openLog));
  items.push_back(MenuItem::actionItem("Выход", Selector::quitApp, "q"));
  return menu;
}

namespace {

constexpr std::string_view kVariationSelector = "\uFE0F";  // emoji presentation

struct MarkerGlyph {
  Marker marker;
  std::string_view character;  // without the variation selector
};
constexpr MarkerGlyph kMarkers[] = {
    {Marker::NoService, "\u26AA"},    {Marker::Protected, "\U0001F7E2"},
    {Marker::Counting, "\U0001F7E1"}, {Marker::CutOff, "\U0001F534"},
    {Marker::Warning, "\u26A0"},      {Marker::Pin, "\U0001F4CC"},
    {Marker::Update, "\U0001F504"},   {Marker::Install, "\u2699"},
};

}  // namespace

MarkedText splitMarker(std::string_view text) {
  for (const auto& [marker, character] : kMarkers) {
    if (!text.starts_with(character)) continue;
    std::string_view rest = text.substr(character.size());
    if (rest.starts_with(kVariationSelector)) rest.remove_prefix(kVariationSelector.size());
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    return {marker, std::string(rest)};
  }
  return {Marker::None, std::string(text)};
}

ui::Color markerColor(Marker marker) {
  switch (marker) {
    case Marker::NoService:
      return ui::Color::calibratedWhite(0.78, 1.0);
    case Marker::Protected:
      return ui::Color::calibratedRGB(0.20, 0.78, 0.35, 1.0);
    case Marker::Counting:
      return ui::Color::calibratedRGB(1.0, 0.80, 0.0, 1.0);
    case Marker::CutOff:
      return ui::Color::calibratedRGB(0.91, 0.16, 0.16, 1.0);
    case Marker::Warning:
      return ui::Color::calibratedRGB(1.0, 0.58, 0.0, 1.0);
    case Marker::None:
    case Marker::Pin:
    case Marker::Update:
    case Marker::Install:
      break;
  }
  return {};
}

StatusGlyph statusGlyph(std::string_view title) {
  const MarkedText marked = splitMarker(title);
  StatusGlyph glyph{marked.marker, markerColor(marked.marker), ""};
  // "7с": the countdown's digits before the Cyrillic "с".
  constexpr std::string_view kSeconds = "\u0441";
  std::string_view rest = marked.rest;
  if (!rest.ends_with(kSeconds)) return glyph;
  rest.remove_suffix(kSeconds.size());
  if (rest.empty()) return glyph;
  for (char c : rest) {
    if (c < '0' || c > '9') return glyph;
  }
  glyph.text = std::string(rest);
  return glyph;
}

}  // namespace qb::menubar

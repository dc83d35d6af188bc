#include "menubar/core/window_layout.h"

#include "menubar/core/views.h"

namespace qb::menubar {
namespace {

using ui::Color;
using ui::ControlKind;
using ui::ControlSize;
using ui::Font;
using ui::Rect;

// Every control spans the content area's width less 24-point margins.
constexpr double kLeft = 24;
constexpr double kWidth = 332;

Font systemFont(double size, Font::Weight weight = Font::Weight::Regular) {
  return {Font::Family::System, size, weight};
}

}  // namespace

WindowLayout mainWindowLayout() {
  WindowLayout w;
  w.contentRect = {0, 0, 380, 310};
  w.style = {.titled = true, .closable = true, .miniaturizable = true, .resizable = false};
  w.buffered = true;
  w.defer = false;
  w.title = "ZARN QuellBrand";
  w.releasedWhenClosed = false;
  w.background = Color::calibratedRGB(0.08, 0.08, 0.11, 1.0);
  w.appearance = ui::Appearance::DarkAqua;
  return w;
}

std::array<ControlLayout, 7> mainWindowControls(std::string_view makerHost) {
  const auto label = [](ControlKind kind, std::string text, Font font, Color color, Rect frame) {
    ui::ControlDesign s;
    s.kind = kind;
    s.text = std::move(text);
    s.font = font;
    s.color = color;
    s.frame = frame;
    return s;
  };
  const auto button = [](ControlKind kind, std::string text, Rect frame, ui::Selector action) {
    ui::ControlDesign s;
    s.kind = kind;
    s.text = std::move(text);
    s.frame = frame;
    s.action = action;
    return s;
  };

  ui::ControlDesign primary = button(ControlKind::PushButton, kPrimaryInstall,
                                     {kLeft, 92, kWidth, 36}, ui::Selector::onPrimaryAction);
  primary.bezel = ui::BezelStyle::Rounded;
  primary.size = ControlSize::Large;

  ui::ControlDesign secondary = button(ControlKind::PushButton, kSecondaryPinCurrent,
                                       {kLeft, 50, kWidth, 32}, ui::Selector::pinIPs);
  secondary.bezel = ui::BezelStyle::Rounded;
  secondary.size = ControlSize::Regular;

  ui::ControlDesign site =
      button(ControlKind::BorderlessButton, std::string(makerHost) + " · Открыть сайт",
             {kLeft, 16, kWidth, 20}, ui::Selector::openZarnStudio);
  site.font = systemFont(11);
  site.color = Color::calibratedWhite(0.55, 1.0);

  primary.id = "primaryBtn";
  secondary.id = "secondaryBtn";
  site.id = "siteLink";

  ui::ControlDesign header =
      label(ControlKind::Label, "ZARN STUDIO · QUELLBRAND", systemFont(11, Font::Weight::Bold),
            Color::calibratedRGB(0.91, 0.0, 0.345, 1.0), {kLeft, 272, kWidth, 18});
  header.id = "header";
  ui::ControlDesign status =
      label(ControlKind::Label, "⚪️ Проверка службы...",
            systemFont(20, Font::Weight::Bold), Color::plainWhite(), {kLeft, 238, kWidth, 28});
  status.id = "statusLabel";
  ui::ControlDesign ip = label(ControlKind::Label, kIPLineNoService,
                               {Font::Family::MonospacedSystem, 13, Font::Weight::Medium},
                               Color::calibratedWhite(0.85, 1.0), {kLeft, 208, kWidth, 22});
  ip.id = "ipLabel";
  ui::ControlDesign detail = label(
      ControlKind::WrappingLabel, "Автоматическая защита ИИ-программ от утечек IP и сбоев VPN.",
      systemFont(12), Color::calibratedWhite(0.65, 1.0), {kLeft, 150, kWidth, 48});
  detail.id = "detailLabel";

  return {{
      {ControlRole::Header, header},
      {ControlRole::Status, status},
      {ControlRole::IP, ip},
      {ControlRole::Detail, detail},
      {ControlRole::Primary, primary},
      {ControlRole::Secondary, secondary},
      {ControlRole::SiteLink, site},
  }};
}

}  // namespace qb::menubar

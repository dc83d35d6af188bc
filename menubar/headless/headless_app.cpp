#include "menubar/headless/headless_app.h"

#include <stdlib.h>

#include <filesystem>

namespace qb::menubar {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string makePrivateTemporaryDir(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root + "/tmp", ec);
  std::string pattern = root + "/tmp/QuellBrandBar.XXXXXX";
  // Failing that, the shared one: this is only the simulation.
  if (::mkdtemp(pattern.data()) == nullptr) return root + "/tmp";
  return pattern;
}

const std::vector<UserAction>& userActions() {
  static const std::vector<UserAction> actions = {
      {"open", "menu: open the window"},
      {"lock", "menu: cut off now"},
      {"unlock", "menu: restore the internet"},
      {"pin", "menu: pin the current IPs"},
      {"update", "menu: check for updates"},
      {"install", "menu: install the service"},
      {"site", "menu: open the maker's site"},
      {"log", "menu: open the service log"},
      {"quit", "menu: quit"},
      {"primary", "window: the main button"},
      {"secondary", "window: the pin button"},
      {"close", "window: the close button"},
      {"reopen", "launch the running application again"},
  };
  return actions;
}

HeadlessApp::HeadlessApp(HeadlessOptions options)
    : options_(std::move(options)),
      temporaryDir_(options_.temporaryDir ? *options_.temporaryDir
                                          : makePrivateTemporaryDir(options_.root)),
      ownsTemporaryDir_(!options_.temporaryDir && temporaryDir_ != options_.root + "/tmp"),
      admin_(options_.root),
      environment_(options_.root, options_.home, options_.bundle, temporaryDir_),
      platform_{toolkit_, loop_, clock_, files_, sockets_, admin_, environment_} {
  delegate_ = AppDelegate::create(platform_, options_.settings);
}

HeadlessApp::~HeadlessApp() {
  // The delegate goes first: its timer and tasks refer to the loop.
  delegate_.reset();
  if (ownsTemporaryDir_) {
    std::error_code ec;
    fs::remove_all(temporaryDir_, ec);
  }
}

void HeadlessApp::launch() {
  toolkit_.setActivationPolicyAccessory();
  delegate_->applicationDidFinishLaunching();
}

std::string HeadlessApp::viewLine() const {
  const ui::RecordedStatusItem* item = toolkit_.statusItem();
  const ui::RecordedWindow* window = toolkit_.window();
  std::string line = item != nullptr ? item->title() : "(no status item)";
  if (window != nullptr) {
    line += window->isVisible() ? " | window shown" : " | window hidden";
    if (window->level() == ui::WindowLevel::Floating) line += ", floating";
  }
  if (delegate_->statusLabel) line += " | " + delegate_->statusLabel->text();
  return line;
}

std::string HeadlessApp::act(std::string_view word) {
  static const std::vector<std::pair<std::string_view, ui::Selector>> menuActions = {
      {"open", ui::Selector::showWindow},     {"lock", ui::Selector::manualLock},
      {"unlock", ui::Selector::manualUnlock}, {"pin", ui::Selector::pinIPs},
      {"update", ui::Selector::checkUpdates}, {"install", ui::Selector::installServiceMenuAction},
      {"site", ui::Selector::openZarnStudio}, {"log", ui::Selector::openLog},
      {"quit", ui::Selector::quitApp},
  };
  for (const auto& [name, selector] : menuActions) {
    if (word != name) continue;
    ui::RecordedStatusItem* item = toolkit_.statusItem();
    if (item == nullptr || !item->choose(selector)) return "not offered in the menu";
    return "";
  }
  ui::RecordedWindow* window = toolkit_.window();
  if (word == "primary" || word == "secondary") {
    if (window == nullptr) return "no window";
    const ui::Button* wanted =
        (word == "primary" ? delegate_->primaryBtn : delegate_->secondaryBtn).get();
    for (const auto& control : window->controls()) {
      if (static_cast<const ui::Button*>(control.get()) != wanted) continue;
      return control->click() ? "" : "the button is disabled";
    }
    return "no such button";
  }
  if (word == "close") {
    if (window == nullptr) return "no window";
    window->clickClose();
    return "";
  }
  if (word == "reopen") {
    delegate_->applicationShouldHandleReopen(window != nullptr && window->isVisible());
    return "";
  }
  return "unknown action";
}

}  // namespace qb::menubar

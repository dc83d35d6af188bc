// The small widget layer that the menu-bar application draws on, and the
// few system services it needs. The application's core speaks only to these
// interfaces; a platform shell (AppKit on the Mac) implements them one to
// one, and so do the headless driver and the test fakes.
//
// Everything here is used on the application's main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::menubar::ui {

// ---- plain data: geometry, fonts, colours ---------------------------------

// Points, origin at the bottom-left corner of the parent, y upward.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  enum class Space {
    Default,          // the control's own default colour
    White,            // the platform's plain white
    CalibratedRGB,    // red, green, blue, alpha
    CalibratedWhite,  // white (grey level), alpha
  };
  Space space = Space::Default;
  double red = 0;
  double green = 0;
  double blue = 0;
  double white = 0;
  double alpha = 1.0;

  static Color calibratedRGB(double r, double g, double b, double a) {
    return {Space::CalibratedRGB, r, g, b, 0, a};
  }
  static Color calibratedWhite(double w, double a) {
    return {Space::CalibratedWhite, 0, 0, 0, w, a};
  }
  static Color plainWhite() { return {Space::White, 0, 0, 0, 1, 1}; }
  bool operator==(const Color&) const = default;
};

struct Font {
  enum class Family { Default, System, MonospacedSystem };
  enum class Weight { Regular, Medium, Bold };
  Family family = Family::Default;  // Default: the control's own font
  double size = 0;
  Weight weight = Weight::Regular;
  bool operator==(const Font&) const = default;
};

// The platform's numbering, so that a shell can pass the values through.
enum class BezelStyle { Default = 0, Rounded = 1 };
enum class ControlSize { Regular = 0, Small = 1, Mini = 2, Large = 3 };
enum class WindowLevel { Normal = 0, Floating = 3 };
enum class Appearance { Default, DarkAqua };

struct WindowStyle {
  bool titled = false;
  bool closable = false;
  bool miniaturizable = false;
  bool resizable = false;
  bool operator==(const WindowStyle&) const = default;
};

// ---- actions ---------------------------------------------------------------

// The delegate's operations that menu items and buttons reach by selector.
enum class Selector {
  showWindow,
  installServiceMenuAction,
  manualLock,
  manualUnlock,
  pinIPs,
  checkUpdates,
  openZarnStudio,
  openLog,
  quitApp,
  onPrimaryAction,
};
// The selector's name as the delegate's method is called ("manualLock").
std::string_view selectorName(Selector selector);
std::optional<Selector> selectorNamed(std::string_view name);

// The target of every menu item and button: the application delegate.
class ActionTarget {
 public:
  virtual ~ActionTarget() = default;
  virtual void perform(Selector selector) = 0;
};

// The main window's delegate: answers the close button.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // False keeps the window from closing.
  virtual bool windowShouldClose() = 0;
};

// ---- widgets ---------------------------------------------------------------

enum class ControlKind {
  Label,          // one-line static text: neither editable nor selectable
  WrappingLabel,  // multi-line static text: not editable, selectable
  PushButton,
  BorderlessButton,
};

// One control of a window, as data: a shell creates the platform's control
// from it without deciding anything itself.
struct ControlDesign {
  // The control's name in the application ("statusLabel", "primaryBtn"), for
  // shells whose widgets carry names and for tools that look them up.
  std::string id;
  ControlKind kind = ControlKind::Label;
  std::string text;  // label text or button title
  Font font;         // Family::Default: the platform's default font
  // Labels: the text colour. Buttons: the content tint colour.
  Color color;
  Rect frame;
  BezelStyle bezel = BezelStyle::Default;  // buttons only
  ControlSize size = ControlSize::Regular;
  std::optional<Selector> action;  // buttons only; the target is the delegate
};

class Label {
 public:
  virtual ~Label() = default;
  virtual void setText(std::string text) = 0;
  virtual std::string text() const = 0;
};

class Button {
 public:
  virtual ~Button() = default;
  virtual void setTitle(std::string title) = 0;
  virtual std::string title() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(std::string title) = 0;
  // Centres the window on the screen.
  virtual void center() = 0;
  virtual void setDelegate(std::weak_ptr<WindowDelegate> delegate) = 0;
  virtual void setReleasedWhenClosed(bool released) = 0;
  virtual void setBackgroundColor(Color color) = 0;
  virtual void setAppearance(Appearance appearance) = 0;
  // Creates a control from its design and adds it to the content view, which
  // keeps it for the life of the window.
  virtual std::shared_ptr<Label> addLabel(const ControlDesign& design) = 0;
  virtual std::shared_ptr<Button> addButton(const ControlDesign& design,
                                            std::weak_ptr<ActionTarget> target) = 0;
  virtual void makeKeyAndOrderFront() = 0;
  // Hides the window; the object and its controls stay.
  virtual void orderOut() = 0;
  virtual void setLevel(WindowLevel level) = 0;
  virtual bool isVisible() const = 0;
};

// ---- menu model ------------------------------------------------------------

struct MenuItem {
  enum class Kind {
    Action,       // title, selector, key equivalent; target the delegate
    Information,  // title only: shown greyed, does nothing
    Separator,
  };
  Kind kind = Kind::Separator;
  std::string title;
  std::optional<Selector> action;
  std::string keyEquivalent;  // one lower-case letter used with Command, or ""
  bool operator==(const MenuItem&) const = default;

  static MenuItem actionItem(std::string title, Selector action, std::string key = "") {
    return {Kind::Action, std::move(title), action, std::move(key)};
  }
  static MenuItem information(std::string title) {
    return {Kind::Information, std::move(title), std::nullopt, ""};
  }
  static MenuItem separator() { return {}; }
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The item's button; an item without one takes no title.
  virtual bool hasButton() const = 0;
  virtual void setButtonTitle(std::string title) = 0;
  // Replaces the item's menu with a new one.
  virtual void setMenu(Menu menu, std::weak_ptr<ActionTarget> target) = 0;
};

// ---- the application object, the status bar and the workspace ----------------

class Toolkit {
 public:
  // The platform's "variable length" for a status item.
  static constexpr double kVariableLength = -1;

  virtual ~Toolkit() = default;
  // No Dock icon and no menu bar of the application's own.
  virtual void setActivationPolicyAccessory() = 0;
  virtual std::shared_ptr<StatusItem> createStatusItem(double length) = 0;
  // A hidden window with the given content rectangle and style; `buffered`
  // backing, created without deferral when `defer` is false.
  virtual std::shared_ptr<Window> createWindow(Rect contentRect, WindowStyle style, bool buffered,
                                               bool defer) = 0;
  virtual void activateIgnoringOtherApps() = 0;
  // Ends the application (asks the application object to terminate).
  virtual void terminate() = 0;
  // Hands a web address to the user's default browser.
  virtual void openURL(const std::string& url) = 0;
  // Opens a file (a host path) with the user's default application for it.
  virtual void openFile(const std::string& path) = 0;
};

// ---- main-thread scheduling ------------------------------------------------

// A repeating timer; destroying the handle stops it.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // First firing `interval` seconds from now, then every `interval`.
  virtual std::unique_ptr<Timer> scheduleRepeating(double interval,
                                                   std::function<void()> callback) = 0;
  // Runs `task` once on the main queue, `delay` seconds from now.
  virtual void runAfter(double delay, std::function<void()> task) = 0;
};

// ---- system services ---------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC, with fraction.
  virtual double now() = 0;
};

// Files by host path (see Environment::systemPath).
class Files {
 public:
  virtual ~Files() = default;
  // The whole file; nothing when it cannot be read.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // Writes beside the file and renames it into place.
  virtual bool writeFileAtomically(const std::string& path, std::string_view bytes) = 0;
  // Opens an existing file for writing and appends at its end. False only
  // when the file could not be opened (a missing file is not created); a
  // failing write after that is not reported.
  virtual bool appendToExistingFile(const std::string& path, std::string_view bytes) = 0;
  // The same, but a symbolic link at `path` itself is not followed (false):
  // for files in places that another user may be able to prepare.
  virtual bool appendToExistingFileNoFollow(const std::string& path, std::string_view bytes) = 0;
  // With missing parents; an existing directory is no error.
  virtual bool createDirectories(const std::string& path) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  virtual bool removeFile(const std::string& path) = 0;
};

// One Unix-domain stream socket; closed when destroyed.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  // Connects to the socket at `path`: a zeroed address record holding the
  // path's bytes and their terminating zero, the whole record's size as the
  // address length. The caller has checked that the path fits.
  virtual bool connect(const std::string& path) = 0;
  // One send call; the number of bytes taken, or -1. A peer that has gone
  // away makes it fail quietly: it never raises a signal.
  virtual long send(std::string_view bytes) = 0;
  // One receive call into `buffer`: the number of bytes, 0 when the peer
  // closed, -1 on an error.
  virtual long receive(char* buffer, std::size_t capacity) = 0;
};

class Sockets {
 public:
  virtual ~Sockets() = default;
  // Nothing when the socket cannot be created.
  virtual std::unique_ptr<StreamSocket> openUnixStream() = 0;
};

// What running an AppleScript gave.
struct AppleScriptOutcome {
  bool created = true;  // false: the script object could not be created
  bool succeeded = false;
  // The error's message text, when the error carried one.
  std::optional<std::string> errorMessage;
};

// What running a program gave.
struct ProgramOutcome {
  bool started = false;     // false: the program could not be run at all
  int exitStatus = -1;      // 128 + signal number when a signal ended it
  std::string errorOutput;  // its standard output and error, cut at a bounded size
};

// Runs AppleScript source synchronously (on the Mac: NSAppleScript, which
// asks for an administrator's password for "with administrator privileges").
// On Linux, runs a program by absolute path with an argument vector and no
// shell (the program is pkexec, which asks for the administrator).
class AdminRunner {
 public:
  virtual ~AdminRunner() = default;
  virtual AppleScriptOutcome runAppleScript(const std::string& source) = 0;
  // Waits for the program to end. Shells without programs (the Mac's) keep
  // this default, which runs nothing.
  virtual ProgramOutcome runProgram(const std::vector<std::string>& /*argv*/) { return {}; }
};

// Where things are.
class Environment {
 public:
  virtual ~Environment() = default;
  // The host path of a system-wide path ("/var/run/...", "/Library/...",
  // "/tmp/..."): the path itself on the Mac, under a root in the simulation.
  virtual std::string systemPath(std::string_view path) = 0;
  virtual std::string homeDirectory() = 0;
  // The application bundle ("/Applications/ZARN QuellBrand.app").
  virtual std::string bundlePath() = 0;
  // Nothing when the bundle has none.
  virtual std::optional<std::string> resourcesDirectory() = 0;
  virtual std::optional<std::string> executablePath() = 0;
  // The user's own temporary directory, which other users cannot write to.
  virtual std::string temporaryDirectory() = 0;
  virtual long processId() = 0;
  // A variable of the process environment; nothing when it is not set.
  // Only the Linux edition asks (XDG_CONFIG_HOME, XDG_STATE_HOME).
  virtual std::optional<std::string> variable(std::string_view /*name*/) { return std::nullopt; }
};

// Everything the core uses, by reference; the shell owns the parts and keeps
// them alive longer than the application delegate.
struct Platform {
  Toolkit& toolkit;
  Scheduler& scheduler;
  Clock& clock;
  Files& files;
  Sockets& sockets;
  AdminRunner& admin;
  Environment& environment;
};

}  // namespace qb::menubar::ui

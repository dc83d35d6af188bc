// AppKit under the ui layer. Built with ARC; everything runs on the main
// thread.
#import <AppKit/AppKit.h>

#include <unistd.h>

#include <vector>

#include "menubar/appkit/appkit_platform.h"

namespace ui = qb::menubar::ui;

namespace {

NSString* toNS(const std::string& s) {
  NSString* text = [[NSString alloc] initWithBytes:s.data()
                                            length:s.size()
                                          encoding:NSUTF8StringEncoding];
  return text ?: @"";
}

std::string fromNS(NSString* s) {
  const char* text = s.UTF8String;
  return text ? std::string(text) : std::string();
}

NSRect toRect(ui::Rect r) {
  return NSMakeRect(r.x, r.y, r.width, r.height);
}

NSColor* toColor(ui::Color c) {
  switch (c.space) {
    case ui::Color::Space::Default:
      return nil;
    case ui::Color::Space::White:
      return [NSColor whiteColor];
    case ui::Color::Space::CalibratedRGB:
      return [NSColor colorWithCalibratedRed:c.red green:c.green blue:c.blue alpha:c.alpha];
    case ui::Color::Space::CalibratedWhite:
      return [NSColor colorWithCalibratedWhite:c.white alpha:c.alpha];
  }
  return nil;
}

NSFont* toFont(ui::Font f) {
  NSFontWeight weight = NSFontWeightRegular;
  if (f.weight == ui::Font::Weight::Medium) weight = NSFontWeightMedium;
  if (f.weight == ui::Font::Weight::Bold) weight = NSFontWeightBold;
  switch (f.family) {
    case ui::Font::Family::Default:
      return nil;
    case ui::Font::Family::System:
      return [NSFont systemFontOfSize:f.size weight:weight];
    case ui::Font::Family::MonospacedSystem:
      return [NSFont monospacedSystemFontOfSize:f.size weight:weight];
  }
  return nil;
}

// "manualLock" → @selector(manualLock:)
SEL toSelector(ui::Selector s) {
  return NSSelectorFromString(
      [toNS(std::string(ui::selectorName(s))) stringByAppendingString:@":"]);
}

}  // namespace

// Receives the actions of menu items and buttons (their targets are weak,
// so the wrappers below keep these objects) and hands them to the delegate.
@interface QBActionTarget : NSObject
- (instancetype)initWithTarget:(std::weak_ptr<ui::ActionTarget>)target;
@end

@implementation QBActionTarget {
  std::weak_ptr<ui::ActionTarget> _target;
}
- (instancetype)initWithTarget:(std::weak_ptr<ui::ActionTarget>)target {
  if ((self = [super init])) _target = std::move(target);
  return self;
}
- (void)perform:(ui::Selector)selector {
  if (auto target = _target.lock()) target->perform(selector);
}
#define QB_ACTION(name)                \
  -(void)name : (id)sender {           \
    [self perform:ui::Selector::name]; \
  }
QB_ACTION(showWindow)
QB_ACTION(installServiceMenuAction)
QB_ACTION(manualLock)
QB_ACTION(manualUnlock)
QB_ACTION(pinIPs)
QB_ACTION(checkUpdates)
QB_ACTION(openZarnStudio)
QB_ACTION(openLog)
QB_ACTION(quitApp)
QB_ACTION(onPrimaryAction)
#undef QB_ACTION
@end

@interface QBWindowDelegate : NSObject <NSWindowDelegate>
- (instancetype)initWithDelegate:(std::weak_ptr<ui::WindowDelegate>)delegate;
@end

@implementation QBWindowDelegate {
  std::weak_ptr<ui::WindowDelegate> _delegate;
}
- (instancetype)initWithDelegate:(std::weak_ptr<ui::WindowDelegate>)delegate {
  if ((self = [super init])) _delegate = std::move(delegate);
  return self;
}
- (BOOL)windowShouldClose:(NSWindow*)sender {
  auto delegate = _delegate.lock();
  return delegate ? delegate->windowShouldClose() : YES;
}
@end

namespace qb::menubar::appkit {
namespace {

class AppKitLabel final : public ui::Label {
 public:
  explicit AppKitLabel(NSTextField* field) : field_(field) {}
  void setText(std::string text) override { field_.stringValue = toNS(text); }
  std::string text() const override { return fromNS(field_.stringValue); }

 private:
  NSTextField* field_;
};

class AppKitButton final : public ui::Button {
 public:
  AppKitButton(NSButton* button, QBActionTarget* target) : button_(button), target_(target) {}
  void setTitle(std::string title) override { button_.title = toNS(title); }
  std::string title() const override { return fromNS(button_.title); }
  void setEnabled(bool enabled) override { button_.enabled = enabled; }
  bool isEnabled() const override { return button_.enabled; }

 private:
  NSButton* button_;
  // Never read, only held: a control's target is a weak reference, so this
  // strong one keeps the receiver alive as long as the button.
  [[maybe_unused]] QBActionTarget* target_;
};

class AppKitWindow final : public ui::Window {
 public:
  explicit AppKitWindow(NSWindow* window) : window_(window) {}

  void setTitle(std::string title) override { window_.title = toNS(title); }
  void center() override { [window_ center]; }
  void setDelegate(std::weak_ptr<ui::WindowDelegate> delegate) override {
    delegate_ = [[QBWindowDelegate alloc] initWithDelegate:std::move(delegate)];
    window_.delegate = delegate_;
  }
  void setReleasedWhenClosed(bool released) override { window_.releasedWhenClosed = released; }
  void setBackgroundColor(ui::Color color) override { window_.backgroundColor = toColor(color); }
  void setAppearance(ui::Appearance appearance) override {
    window_.appearance = appearance == ui::Appearance::DarkAqua
                             ? [NSAppearance appearanceNamed:NSAppearanceNameDarkAqua]
                             : nil;
  }

  std::shared_ptr<ui::Label> addLabel(const ui::ControlDesign& design) override {
    NSTextField* field = design.kind == ui::ControlKind::WrappingLabel
                             ? [NSTextField wrappingLabelWithString:toNS(design.text)]
                             : [NSTextField labelWithString:toNS(design.text)];
    if (NSFont* font = toFont(design.font)) field.font = font;
    if (NSColor* color = toColor(design.color)) field.textColor = color;
    field.frame = toRect(design.frame);
    [window_.contentView addSubview:field];
    auto label = std::make_shared<AppKitLabel>(field);
    controls_.push_back(label);
    return label;
  }

  std::shared_ptr<ui::Button> addButton(const ui::ControlDesign& design,
                                        std::weak_ptr<ui::ActionTarget> target) override {
    QBActionTarget* receiver = [[QBActionTarget alloc] initWithTarget:std::move(target)];
    NSButton* button = [NSButton buttonWithTitle:toNS(design.text)
                                          target:receiver
                                          action:design.action ? toSelector(*design.action) : nil];
    if (design.kind == ui::ControlKind::BorderlessButton) {
      button.bordered = NO;
    } else {
      button.bezelStyle = static_cast<NSBezelStyle>(design.bezel);
    }
    button.controlSize = static_cast<NSControlSize>(design.size);
    if (NSFont* font = toFont(design.font)) button.font = font;
    if (NSColor* color = toColor(design.color)) button.contentTintColor = color;
    button.frame = toRect(design.frame);
    [window_.contentView addSubview:button];
    auto wrapper = std::make_shared<AppKitButton>(button, receiver);
    controls_.push_back(wrapper);
    return wrapper;
  }

  void makeKeyAndOrderFront() override {
    [window_ makeKeyAndOrderFront:nil];
    // From macOS 14 an activation nobody asked for may be refused, and the
    // window of an inactive application stays behind the others: the
    // cut-off's window comes to the front of its level regardless.
    [window_ orderFrontRegardless];
  }
  void orderOut() override { [window_ orderOut:nil]; }
  void setLevel(ui::WindowLevel level) override {
    window_.level =
        level == ui::WindowLevel::Floating ? NSFloatingWindowLevel : NSNormalWindowLevel;
  }
  bool isVisible() const override { return window_.visible; }

 private:
  NSWindow* window_;
  QBWindowDelegate* delegate_ = nil;  // the window's delegate is weak
  std::vector<std::shared_ptr<void>> controls_;
};

class AppKitStatusItem final : public ui::StatusItem {
 public:
  explicit AppKitStatusItem(NSStatusItem* item) : item_(item) {}

  bool hasButton() const override { return item_.button != nil; }
  void setButtonTitle(std::string title) override { item_.button.title = toNS(title); }

  void setMenu(ui::Menu model, std::weak_ptr<ui::ActionTarget> target) override {
    QBActionTarget* receiver = [[QBActionTarget alloc] initWithTarget:std::move(target)];
    NSMenu* menu = [[NSMenu alloc] init];
    for (const ui::MenuItem& entry : model.items) {
      switch (entry.kind) {
        case ui::MenuItem::Kind::Separator:
          [menu addItem:[NSMenuItem separatorItem]];
          break;
        case ui::MenuItem::Kind::Information:
          // Without an action, automatic enabling greys it out.
          [menu addItem:[[NSMenuItem alloc] initWithTitle:toNS(entry.title)
                                                   action:nil
                                            keyEquivalent:@""]];
          break;
        case ui::MenuItem::Kind::Action: {
          NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:toNS(entry.title)
                                                        action:toSelector(*entry.action)
                                                 keyEquivalent:toNS(entry.keyEquivalent)];
          item.target = receiver;
          [menu addItem:item];
          break;
        }
      }
    }
    item_.menu = menu;
    receiver_ = receiver;  // menu item targets are weak
  }

 private:
  NSStatusItem* item_;
  QBActionTarget* receiver_ = nil;
};

class AppKitTimer final : public ui::Timer {
 public:
  explicit AppKitTimer(NSTimer* timer) : timer_(timer) {}
  ~AppKitTimer() override { [timer_ invalidate]; }

 private:
  NSTimer* timer_;
};

}  // namespace

// ---- toolkit ---------------------------------------------------------------------

void AppKitToolkit::setActivationPolicyAccessory() {
  [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
}

std::shared_ptr<ui::StatusItem> AppKitToolkit::createStatusItem(double length) {
  return std::make_shared<AppKitStatusItem>(
      [[NSStatusBar systemStatusBar] statusItemWithLength:length]);
}

std::shared_ptr<ui::Window> AppKitToolkit::createWindow(ui::Rect contentRect, ui::WindowStyle style,
                                                        bool buffered, bool defer) {
  NSWindowStyleMask mask = 0;
  if (style.titled) mask |= NSWindowStyleMaskTitled;
  if (style.closable) mask |= NSWindowStyleMaskClosable;
  if (style.miniaturizable) mask |= NSWindowStyleMaskMiniaturizable;
  if (style.resizable) mask |= NSWindowStyleMaskResizable;
  // Current macOS backs every window with a buffer; the other kinds are
  // deprecated and drawn buffered anyway.
  (void)buffered;
  NSWindow* window = [[NSWindow alloc] initWithContentRect:toRect(contentRect)
                                                 styleMask:mask
                                                   backing:NSBackingStoreBuffered
                                                     defer:defer];
  return std::make_shared<AppKitWindow>(window);
}

void AppKitToolkit::activateIgnoringOtherApps() {
  // macOS 14 replaced the forced activation with a cooperative one; only
  // an SDK of 14 or later declares it.
#if defined(__MAC_14_0)
  if (@available(macOS 14.0, *)) {
    [NSApp activate];
    return;
  }
#endif
  [NSApp activateIgnoringOtherApps:YES];
}

void AppKitToolkit::terminate() {
  [NSApp terminate:nil];
}

void AppKitToolkit::openURL(const std::string& url) {
  if (NSURL* u = [NSURL URLWithString:toNS(url)]) [[NSWorkspace sharedWorkspace] openURL:u];
}

void AppKitToolkit::openFile(const std::string& path) {
  [[NSWorkspace sharedWorkspace] openURL:[NSURL fileURLWithPath:toNS(path)]];
}

// ---- scheduler ---------------------------------------------------------------------

std::unique_ptr<ui::Timer> AppKitScheduler::scheduleRepeating(double interval,
                                                              std::function<void()> callback) {
  NSTimer* timer = [NSTimer scheduledTimerWithTimeInterval:interval
                                                   repeats:YES
                                                     block:^(NSTimer*) {
                                                       callback();
                                                     }];
  return std::make_unique<AppKitTimer>(timer);
}

void AppKitScheduler::runAfter(double delay, std::function<void()> task) {
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay * NSEC_PER_SEC)),
                 dispatch_get_main_queue(), ^{
                   task();
                 });
}

// ---- administrator runner ------------------------------------------------------------

ui::AppleScriptOutcome AppKitAdminRunner::runAppleScript(const std::string& source) {
  ui::AppleScriptOutcome outcome;
  NSAppleScript* script = [[NSAppleScript alloc] initWithSource:toNS(source)];
  if (script == nil) {
    outcome.created = false;
    return outcome;
  }
  NSDictionary<NSString*, id>* error = nil;
  [script executeAndReturnError:&error];
  if (error == nil) {
    outcome.succeeded = true;
    return outcome;
  }
  id message = error[NSAppleScriptErrorMessage];
  if ([message isKindOfClass:[NSString class]]) outcome.errorMessage = fromNS(message);
  return outcome;
}

// ---- environment -----------------------------------------------------------------------

std::string AppKitEnvironment::homeDirectory() {
  return fromNS(NSHomeDirectory());
}

std::string AppKitEnvironment::bundlePath() {
  return fromNS([NSBundle mainBundle].bundlePath);
}

std::optional<std::string> AppKitEnvironment::resourcesDirectory() {
  NSString* path = [NSBundle mainBundle].resourcePath;
  if (path == nil) return std::nullopt;
  return fromNS(path);
}

std::optional<std::string> AppKitEnvironment::executablePath() {
  NSString* path = [NSBundle mainBundle].executablePath;
  if (path == nil) return std::nullopt;
  return fromNS(path);
}

std::string AppKitEnvironment::temporaryDirectory() {
  return fromNS(NSTemporaryDirectory());  // per user, not shared with others
}

long AppKitEnvironment::processId() {
  return static_cast<long>(::getpid());
}

}  // namespace qb::menubar::appkit

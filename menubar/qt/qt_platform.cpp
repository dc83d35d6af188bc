/*
 * Puts the application core's abstract window, label, button, tray item, timer and scheduler onto
 * Qt widgets. The core hands over designs and menu models; they become widgets owned by one window
 * or one tray item, and the core gets back thin wrappers that tolerate the widget's death. Clicks
 * travel the other way as queued calls to a weakly held action target, so a handler may rebuild
 * the control or menu it came from. Titles may begin with a marker, which is split off and painted
 * as a picture, while the full title stays in a widget property to be read back. The toolkit keeps
 * weak references, so windows and tray items live as long as the core holds them.
 */
#include "menubar/qt/qt_platform.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cmath>
#include <utility>

namespace qb::menubar::qt {
namespace {

// Default gives an invalid QColor, which means "no colour chosen". Callers test isValid() and then
// keep the widget's own colour or use a substitute.
QColor toQColor(const ui::Color& c) {
  switch (c.space) {
    case ui::Color::Space::Default:
      return {};
    case ui::Color::Space::White:
      return Qt::white;
    case ui::Color::Space::CalibratedRGB:
      return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                              static_cast<float>(c.blue), static_cast<float>(c.alpha));
    case ui::Color::Space::CalibratedWhite:
      return QColor::fromRgbF(static_cast<float>(c.white), static_cast<float>(c.white),
                              static_cast<float>(c.white), static_cast<float>(c.alpha));
  }
  return {};
}

// Sizes are the layout's points, one pixel each, as on a Mac screen of
// normal density.
QFont toQFont(const ui::Font& f, const QFont& fallback) {
  // The Default family returns the fallback whole, so the design's size and weight count for
  // nothing there. The other families take size and weight from the design.
  QFont font = fallback;
  switch (f.family) {
    case ui::Font::Family::Default:
      return fallback;
    case ui::Font::Family::System:
      font = QApplication::font();
      break;
    case ui::Font::Family::MonospacedSystem:
      font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      break;
  }
  // Rounds to the nearest pixel, so 12.6 gives 13. Setting pixels also makes pixelSize() positive,
  // which MarkedLabel::fit() relies on; a font sized in points reports -1.
  font.setPixelSize(static_cast<int>(std::lround(f.size)));
  switch (f.weight) {
    case ui::Font::Weight::Regular:
      font.setWeight(QFont::Normal);
      break;
    case ui::Font::Weight::Medium:
      font.setWeight(QFont::Medium);
      break;
    case ui::Font::Weight::Bold:
      font.setWeight(QFont::Bold);
      break;
  }
  return font;
}

// The platform's control sizes as text sizes of their titles.
int titlePixelSize(ui::ControlSize size) {
  // The result matters for a button whose design has the Default font family: addButton puts it
  // into the fallback font that toQFont then returns unchanged.
  switch (size) {
    case ui::ControlSize::Large:
      return 15;
    case ui::ControlSize::Regular:
      return 13;
    case ui::ControlSize::Small:
      return 11;
    case ui::ControlSize::Mini:
      return 9;
  }
  return 13;
}

// From the layout's bottom-left origin to Qt's top-left one.
QRect toQRect(const ui::Rect& r, double parentHeight) {
  // A frame with y 20 and height 30 in a parent 200 high gets the top 200 - 20 - 30 = 150. The
  // four values are rounded separately.
  return QRect(static_cast<int>(std::lround(r.x)),
               static_cast<int>(std::lround(parentHeight - r.y - r.height)),
               static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

// The outline is drawn half outside the ellipse, so the inset must exceed half the pen. At 28
// pixels the pen is 2 wide, 1 of it outside, and the inset is 2.33.
void paintDisc(QPainter& p, const QRectF& box, const QColor& fill) {
  p.setPen(QPen(fill.darker(150), std::max(1.0, box.width() / 14)));
  p.setBrush(fill);
  const qreal inset = box.width() / 12;
  p.drawEllipse(box.adjusted(inset, inset, -inset, -inset));
}

// Heights are also taken as shares of the width, so the box has to be square, as the callers here
// make it. The round cap turns the final drawPoint into the dot of the exclamation mark.
void paintWarning(QPainter& p, const QRectF& box, const QColor& fill) {
  QPainterPath triangle;
  const qreal w = box.width();
  triangle.moveTo(box.left() + w / 2, box.top() + w * 0.06);
  triangle.lineTo(box.right() - w * 0.04, box.bottom() - w * 0.1);
  triangle.lineTo(box.left() + w * 0.04, box.bottom() - w * 0.1);
  triangle.closeSubpath();
  p.setPen(QPen(fill.darker(150), std::max(1.0, w / 16)));
  p.setBrush(fill);
  p.drawPath(triangle);
  p.setPen(QPen(QColor(40, 30, 0), std::max(1.5, w / 9), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(box.left() + w / 2, box.top() + w * 0.36),
             QPointF(box.left() + w / 2, box.top() + w * 0.62));
  p.drawPoint(QPointF(box.left() + w / 2, box.top() + w * 0.76));
}

// The needle goes first because its upper end lies inside the head, which is then painted over it.
void paintPin(QPainter& p, const QRectF& box) {
  const qreal w = box.width();
  p.setPen(QPen(QColor(170, 170, 175), std::max(1.5, w / 10), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(box.left() + w * 0.55, box.top() + w * 0.45),
             QPointF(box.left() + w * 0.2, box.bottom() - w * 0.1));
  p.setPen(QPen(QColor(140, 20, 30), std::max(1.0, w / 16)));
  p.setBrush(QColor(230, 45, 60));
  p.drawEllipse(QRectF(box.left() + w * 0.4, box.top() + w * 0.06, w * 0.5, w * 0.5));
}

void paintUpdate(QPainter& p, const QRectF& box) {
  const qreal w = box.width();
  const QColor blue(60, 140, 230);
  p.setPen(QPen(blue, std::max(1.5, w / 8), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QRectF ring = box.adjusted(w * 0.18, w * 0.18, -w * 0.18, -w * 0.18);
  // drawArc counts in sixteenths of a degree, counterclockwise from three o'clock. The arc starts
  // at 30 degrees and sweeps 280, leaving a gap of 80 for the arrow's head. The tip below uses the
  // same 30 degrees (M_PI / 6) and subtracts the sine because y grows downwards; change the two
  // together.
  p.drawArc(ring, 30 * 16, 280 * 16);
  // The arrow's head at the arc's start.
  const QPointF tip(ring.center().x() + ring.width() / 2 * std::cos(M_PI / 6),
                    ring.center().y() - ring.height() / 2 * std::sin(M_PI / 6));
  QPainterPath head;
  head.moveTo(tip + QPointF(-w * 0.2, -w * 0.05));
  head.lineTo(tip + QPointF(w * 0.12, -w * 0.12));
  head.lineTo(tip + QPointF(w * 0.05, w * 0.2));
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(blue);
  p.drawPath(head);
}

void paintGear(QPainter& p, const QRectF& box) {
  const qreal w = box.width();
  const QColor grey(175, 175, 185);
  p.setPen(Qt::NoPen);
  p.setBrush(grey);
  // The teeth are drawn around a moved and turned origin. The circles after restore() use
  // box.center() in the old coordinates, so they would land in the wrong place without it.
  p.save();
  p.translate(box.center());
  for (int i = 0; i < 8; ++i) {
    // One tooth reaches from 0.46 to 0.26 of the width above the centre. The body's radius of 0.32
    // covers its inner end, so no gap shows; eight turns of 45 degrees close the circle.
    p.drawRect(QRectF(-w * 0.08, -w * 0.46, w * 0.16, w * 0.2));
    p.rotate(45);
  }
  p.restore();
  p.drawEllipse(box.center(), w * 0.32, w * 0.32);
  // The hole is a dark disc painted on top, not a transparent opening.
  p.setBrush(QColor(30, 30, 36));
  p.drawEllipse(box.center(), w * 0.12, w * 0.12);
}

// Shared by the labels, which paint straight onto themselves, and markerIcon, which paints into
// pixmaps. None leaves the surface untouched.
void paintMarker(QPainter& p, const QRectF& box, Marker marker) {
  p.setRenderHint(QPainter::Antialiasing);
  switch (marker) {
    case Marker::None:
      return;
    case Marker::NoService:
    case Marker::Protected:
    case Marker::Counting:
    case Marker::CutOff:
      paintDisc(p, box, toQColor(markerColor(marker)));
      return;
    case Marker::Warning:
      paintWarning(p, box, toQColor(markerColor(marker)));
      return;
    case Marker::Pin:
      paintPin(p, box);
      return;
    case Marker::Update:
      paintUpdate(p, box);
      return;
    case Marker::Install:
      paintGear(p, box);
      return;
  }
}

// ---- controls --------------------------------------------------------------

// A label whose leading marker is painted as a picture in the indent before
// its text. The layout's frames are measured for the Mac's system font; a
// text that does not fit its frame in this desktop's (usually wider) font is
// drawn smaller, down to kSmallestShare of the design size, as a Mac label
// tightens a long text, rather than cut off.
class MarkedLabel final : public QLabel {
 public:
  static constexpr double kSmallestShare = 0.6;

  explicit MarkedLabel(QWidget* parent) : QLabel(parent) {}

  // Has to come before setMarkedText, which works out the indent from the design font. This method
  // refits the text but leaves the indent as it was.
  void setDesignFont(const QFont& font) {
    design_ = font;
    fit();
  }

  void setMarkedText(const std::string& text) {
    const MarkedText marked = splitMarker(text);
    marker_ = marked.marker;
    // The label itself receives the text without its marker, so the whole string is kept here for
    // QtLabel::text().
    setProperty(kTextProperty, toQString(text));
    // -1 is QLabel's value for its own default indent. Otherwise the room is the picture and a
    // third of it as a gap: a picture of 15 pixels gives 20.
    setIndent(marker_ == Marker::None ? -1 : iconSize() + iconSize() / 3);
    setText(toQString(marked.rest));
    fit();
    // When the marker changes and the remaining text does not, setText has nothing new to show, so
    // the repaint is asked for here.
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (marker_ == Marker::None) return;
    QPainter p(this);
    const int size = iconSize();
    // Wrapped text starts at the top, so the picture stays near the first line. A single line is
    // centred: height 22 and picture 12 give 5.
    const int top = wordWrap() ? 2 : (height() - size) / 2;
    paintMarker(p, QRectF(0, top, size, size), marker_);
  }

  // The room has changed, so the size is chosen again; a wider frame can bring the text back up to
  // its design size.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

 private:
  // The marker keeps the design size's picture whatever the text's size.
  int iconSize() const { return std::max(10, QFontMetrics(design_).ascent()); }

  bool fits(const QFont& font) const {
    const QFontMetrics metrics(font);
    // indent() is -1 for a label without marker, and must not add a pixel of room. With width 200,
    // indent 20 and no margin, 180 remain.
    const int room = width() - std::max(0, indent()) - 2 * margin();
    if (wordWrap()) {
      // The rectangle's height is practically unlimited, so the text wraps at the room's width and
      // the height it really needs comes back for the comparison.
      const QRect needed = metrics.boundingRect(QRect(0, 0, room, 1 << 20),
                                                Qt::TextWordWrap | Qt::AlignLeft, text());
      return needed.height() <= height();
    }
    return metrics.horizontalAdvance(text()) <= room;
  }

  // Starts from the design size on each call, not from the current one, so a shorter text grows
  // again. The steps are one pixel: a design size of 20 is tried from 20 down to 12, one of 13
  // down to 8, since 7 is below the floor. If nothing fits, the smallest size tried stays.
  void fit() {
    const int designSize = design_.pixelSize();
    // No pixel size is known before setDesignFont, or when the font is sized in points; the
    // label's font is then left alone.
    if (designSize <= 0) return;
    const int smallest = std::max(8, static_cast<int>(designSize * kSmallestShare));
    QFont font = design_;
    for (int size = designSize; size >= smallest; --size) {
      font.setPixelSize(size);
      if (fits(font)) break;
    }
    if (font != this->font()) setFont(font);
  }

  QFont design_;
  Marker marker_ = Marker::None;
};

// The window owns the label and the core may hold this wrapper longer. The QPointer turns null
// when the label is deleted; setText then does nothing and text() returns an empty string.
class QtLabel final : public ui::Label {
 public:
  explicit QtLabel(MarkedLabel* label) : label_(label) {}
  void setText(std::string text) override {
    if (label_) label_->setMarkedText(text);
  }
  std::string text() const override {
    return label_ ? fromQString(label_->property(kTextProperty).toString()) : "";
  }

 private:
  QPointer<MarkedLabel> label_;
};

// Like QtLabel, it outlives its widget harmlessly: without the button the setters do nothing, the
// title is empty and isEnabled() is false.
class QtButton final : public ui::Button {
 public:
  explicit QtButton(QPushButton* button) : button_(button) {}
  void setTitle(std::string title) override {
    if (!button_) return;
    const MarkedText marked = splitMarker(title);
    // The icon follows the button's font, so the font has to be set before the title.
    const int size = QFontMetrics(button_->font()).ascent() + 2;
    button_->setProperty(kTextProperty, toQString(title));
    // The empty icon clears the picture left by an earlier title that had a marker.
    button_->setIcon(marked.marker == Marker::None ? QIcon() : markerIcon(marked.marker, size));
    button_->setIconSize(QSize(size, size));
    button_->setText(toQString(marked.rest));
  }
  std::string title() const override {
    return button_ ? fromQString(button_->property(kTextProperty).toString()) : "";
  }
  void setEnabled(bool enabled) override {
    if (button_) button_->setEnabled(enabled);
  }
  bool isEnabled() const override { return button_ && button_->isEnabled(); }

 private:
  QPointer<QPushButton> button_;
};

// The window's close button asks the delegate, which hides the window and
// keeps it.
class MainWidget final : public QWidget {
 public:
  MainWidget() = default;
  void setDelegate(std::weak_ptr<ui::WindowDelegate> delegate) { delegate_ = std::move(delegate); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // A delegate that is already gone cannot refuse, so the close goes ahead. A refusal leaves the
    // widget as it is, and any hiding is the delegate's own work.
    const auto delegate = delegate_.lock();
    if (delegate && !delegate->windowShouldClose()) {
      event->ignore();
      return;
    }
    event->accept();
  }

 private:
  std::weak_ptr<ui::WindowDelegate> delegate_;
};

// The dark appearance: light text on dark controls.
QPalette darkPalette(const QColor& background) {
  QPalette p;
  p.setColor(QPalette::Window, background);
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(30, 30, 36));
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, QColor(58, 58, 66));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Highlight, QColor(10, 100, 220));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(90, 90, 100));
  p.setColor(QPalette::Midlight, QColor(75, 75, 85));
  p.setColor(QPalette::Mid, QColor(45, 45, 52));
  p.setColor(QPalette::Dark, QColor(25, 25, 30));
  p.setColor(QPalette::Shadow, QColor(10, 10, 12));
  // The calls above set a colour for the active, inactive and disabled groups at once. These have
  // to come after them or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 128));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 128));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 128));
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(44, 44, 50));
  return p;
}

}  // namespace

// Owns the top-level widget, whose children are the labels and buttons. The wrappers returned by
// addLabel and addButton do not keep those children alive.
class QtWindow final : public ui::Window {
 public:
  QtWindow(ui::Rect contentRect, ui::WindowStyle style) : contentRect_(contentRect) {
    widget_ = std::make_unique<MainWidget>();
    widget_->setObjectName("mainWindow");
    // CustomizeWindowHint switches off the default title bar hints, so the window gets just the
    // parts the style asks for.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (style.titled) flags |= Qt::WindowTitleHint;
    if (style.closable) flags |= Qt::WindowCloseButtonHint;
    if (style.miniaturizable) flags |= Qt::WindowMinimizeButtonHint;
    if (style.resizable) flags |= Qt::WindowMaximizeButtonHint;
    widget_->setWindowFlags(flags);
    const QSize size(static_cast<int>(std::lround(contentRect.width)),
                     static_cast<int>(std::lround(contentRect.height)));
    if (style.resizable) {
      widget_->resize(size);
    } else {
      widget_->setFixedSize(size);
    }
  }

  void setTitle(std::string title) override { widget_->setWindowTitle(toQString(title)); }
  void center() override {
    const QScreen* screen = widget_->screen() ? widget_->screen() : QApplication::primaryScreen();
    if (screen == nullptr) return;
    // move() places the window by its outer frame, so the frame is what gets centred. The
    // available geometry leaves out panels and docks.
    QRect frame = widget_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    widget_->move(frame.topLeft());
  }
  void setDelegate(std::weak_ptr<ui::WindowDelegate> delegate) override {
    widget_->setDelegate(std::move(delegate));
  }
  // The widget is never deleted by a close: the object lives as long as
  // this wrapper.
  void setReleasedWhenClosed(bool released) override {
    // widget_ is a unique_ptr: a widget that deleted itself on close would leave it dangling and
    // be deleted a second time.
    widget_->setAttribute(Qt::WA_DeleteOnClose, false);
    (void)released;
  }
  void setBackgroundColor(ui::Color color) override {
    background_ = toQColor(color);
    applyPalette();
  }
  void setAppearance(ui::Appearance appearance) override {
    dark_ = appearance == ui::Appearance::DarkAqua;
    applyPalette();
  }

  std::shared_ptr<ui::Label> addLabel(const ui::ControlDesign& design) override {
    auto* label = new MarkedLabel(widget_.get());  // owned by the window
    label->setObjectName(toQString(design.id));
    // The order of the steps matters: design font, wrapping and frame come first, because
    // setMarkedText at the end measures the text against them.
    label->setDesignFont(toQFont(design.font, label->font()));
    if (const QColor color = toQColor(design.color); color.isValid()) {
      QPalette p = label->palette();
      p.setColor(QPalette::WindowText, color);
      label->setPalette(p);
    }
    if (design.kind == ui::ControlKind::WrappingLabel) {
      label->setWordWrap(true);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    } else {
      label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      label->setTextInteractionFlags(Qt::NoTextInteraction);
    }
    // Without this QLabel guesses the format, and a text containing tags such as <b> could be
    // shown as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(toQRect(design.frame, contentRect_.height));
    label->setMarkedText(design.text);
    return std::make_shared<QtLabel>(label);
  }

  std::shared_ptr<ui::Button> addButton(const ui::ControlDesign& design,
                                        std::weak_ptr<ui::ActionTarget> target) override {
    auto* button = new QPushButton(widget_.get());  // owned by the window
    button->setObjectName(toQString(design.id));
    QFont font = button->font();
    // This size holds if the design's font is Default: a Small button gets 11 pixels. A System
    // font of size 14 gives 14 whatever the control size.
    font.setPixelSize(titlePixelSize(design.size));
    button->setFont(toQFont(design.font, font));
    if (design.kind == ui::ControlKind::BorderlessButton) {
      button->setFlat(true);
      QString style = "QPushButton { border: none; background: transparent; }";
      // HexArgb writes the alpha first, so opaque white becomes #ffffffff. An invalid colour keeps
      // the style without a colour entry.
      if (const QColor color = toQColor(design.color); color.isValid()) {
        style = QString("QPushButton { border: none; background: transparent; color: %1; }")
                    .arg(color.name(QColor::HexArgb));
      }
      button->setStyleSheet(style);
      button->setCursor(Qt::PointingHandCursor);
    }
    button->setGeometry(toQRect(design.frame, contentRect_.height));
    if (design.action) {
      const ui::Selector selector = *design.action;
      // Queued: the action may rebuild what the click came from.
      QObject::connect(
          button, &QPushButton::clicked, button,
          [target, selector] {
            // The target is held weakly and looked up when the queued call runs. If it has gone
            // since the click, the click is dropped.
            if (const auto t = target.lock()) t->perform(selector);
          },
          Qt::QueuedConnection);
    }
    auto wrapper = std::make_shared<QtButton>(button);
    // Goes through the wrapper, after the font is set, so that the marker, icon size and text
    // property are handled as for later title changes.
    wrapper->setTitle(design.text);
    return wrapper;
  }

  void makeKeyAndOrderFront() override {
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
  }
  void orderOut() override { widget_->hide(); }
  void setLevel(ui::WindowLevel level) override {
    const bool floating = level == ui::WindowLevel::Floating;
    // Changing the flag hides the window and it must be shown again, so a call that changes
    // nothing stops here and the window does not flicker.
    if (widget_->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == floating) return;
    // Both are read before the flag changes, since afterwards the window is hidden. One that was
    // hidden before stays hidden.
    const bool visible = widget_->isVisible();
    const QPoint position = widget_->pos();
    widget_->setWindowFlag(Qt::WindowStaysOnTopHint, floating);  // hides the window
    widget_->setProperty("qbLevel", floating ? "floating" : "normal");
    if (visible) {
      widget_->move(position);
      widget_->show();
    }
  }
  bool isVisible() const override { return widget_->isVisible(); }

  QWidget* widget() const { return widget_.get(); }

 private:
  void applyPalette() {
    // Rebuilt from both settings on each call, so colour and appearance may be set in either
    // order.
    QPalette p = dark_ ? darkPalette(background_) : widget_->palette();
    if (background_.isValid()) p.setColor(QPalette::Window, background_);
    widget_->setPalette(p);
    widget_->setAutoFillBackground(true);
  }

  // Its height turns the designs' bottom-left frames into Qt's. Controls are placed once, when
  // added, against this height and not the widget's current one.
  ui::Rect contentRect_;
  std::unique_ptr<MainWidget> widget_;
  QColor background_;
  bool dark_ = false;
};

// The tray icon with its menu. The menu is rebuilt from the model when the entries differ, and a
// rebuild replaces the QAction objects, so pointers to them must not be kept across setMenu.
class QtStatusItem final : public ui::StatusItem {
 public:
  QtStatusItem() {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("statusMenu");
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setObjectName("statusItem");
    tray_->setContextMenu(menu_.get());
    // A click opens the menu, as a click on the Mac's status item does.
    QMenu* menu = menu_.get();
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu,
                     [menu](QSystemTrayIcon::ActivationReason reason) {
                       // Trigger is the plain click. The context click needs nothing here, as the
                       // tray icon opens its context menu itself.
                       if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                     });
  }

  bool hasButton() const override { return true; }
  void setButtonTitle(std::string title) override {
    tray_->setProperty(kTextProperty, toQString(title));
    tray_->setIcon(statusItemIcon(statusGlyph(title)));
    tray_->setToolTip(toQString(title));
    // Shown with the first title, not in the constructor, because a tray icon needs a picture
    // before it can appear.
    if (!tray_->isVisible()) tray_->show();
  }

  void setMenu(ui::Menu model, std::weak_ptr<ui::ActionTarget> target) override {
    // Stored before the comparison below, so a new target takes effect even when the entries are
    // the same. The actions read target_ when they run.
    target_ = std::move(target);
    // The same entries again (every poll): an open menu stays as it is.
    if (model_ && *model_ == model) return;
    menu_->clear();
    for (const ui::MenuItem& entry : model.items) {
      switch (entry.kind) {
        case ui::MenuItem::Kind::Separator:
          menu_->addSeparator();
          break;
        case ui::MenuItem::Kind::Information: {
          QAction* item = addMarked(entry.title);
          item->setObjectName("information");
          item->setEnabled(false);  // greyed, does nothing
          break;
        }
        case ui::MenuItem::Kind::Action: {
          QAction* item = addMarked(entry.title);
          // An Action entry must carry a selector, as it is dereferenced untested. The selector's
          // name becomes the object name by which the item can be found.
          item->setObjectName(toQString(std::string(ui::selectorName(*entry.action))));
          if (!entry.keyEquivalent.empty()) {
            // A key equivalent "q" becomes Ctrl+Q.
            item->setShortcut(
                QKeySequence(QString("Ctrl+") + toQString(entry.keyEquivalent).toUpper()));
            item->setShortcutVisibleInContextMenu(true);
          }
          const ui::Selector selector = *entry.action;
          // Queued: the action rebuilds this menu, which deletes the item.
          QObject::connect(
              item, &QAction::triggered, menu_.get(),
              [this, selector] {
                // The menu, not the item, is the connection's receiver. The queued call therefore
                // outlives an item removed by menu_->clear() and is dropped if the menu itself is
                // destroyed.
                if (const auto t = target_.lock()) t->perform(selector);
              },
              Qt::QueuedConnection);
          break;
        }
      }
    }
    // Moved last, because the loop reads the entries from it. The next call compares against this
    // copy.
    model_ = std::move(model);
  }

  QSystemTrayIcon* tray() const { return tray_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  QAction* addMarked(const std::string& title) {
    const MarkedText marked = splitMarker(title);
    QAction* item = menu_->addAction(toQString(marked.rest));
    item->setProperty(kTextProperty, toQString(title));
    if (marked.marker != Marker::None) item->setIcon(markerIcon(marked.marker, 32));
    return item;
  }

  // Declared before tray_ so that it is destroyed after it: the tray icon points to the menu
  // without owning it.
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::optional<ui::Menu> model_;
  std::weak_ptr<ui::ActionTarget> target_;
};

namespace {

// Only holds the QTimer. Destroying this handle deletes the timer and so ends the callbacks.
class QtTimer final : public ui::Timer {
 public:
  explicit QtTimer(std::unique_ptr<QTimer> timer) : timer_(std::move(timer)) {}

 private:
  std::unique_ptr<QTimer> timer_;
};

}  // namespace

// ---- free functions --------------------------------------------------------------

QString toQString(const std::string& text) {
  // Passing the size keeps any zero bytes inside the text, where a plain C string would end.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQString(const QString& text) {
  return text.toUtf8().toStdString();
}

QIcon markerIcon(Marker marker, int size) {
  QIcon icon;
  // Size 16 gives pixmaps of 16 and 32 pixels, so Qt has a sharp one to choose on dense screens.
  for (const int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintMarker(p, QRectF(0, 0, size * scale, size * scale), marker);
    // The painter has to let go of the pixmap before the icon takes a copy of it.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon statusItemIcon(const StatusGlyph& glyph) {
  QIcon icon;
  // Trays differ in the size they ask for. Each size is drawn afresh, so that the text stays
  // sharper than in a scaled picture.
  for (const int size : {16, 22, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    const QColor colour = toQColor(glyph.color);
    // A glyph without a colour of its own gets a light grey disc, on which the dark text can still
    // be read.
    paintDisc(p, QRectF(0, 0, size, size), colour.isValid() ? colour : QColor(200, 200, 200));
    if (!glyph.text.empty()) {
      QFont font = QApplication::font();
      font.setBold(true);
      // Text longer than one byte gets the smaller size so that it stays within the disc. At 32
      // pixels, one byte gives 32 * 3 / 5 = 19 and more give 32 * 9 / 20 = 14, both cut to whole
      // pixels.
      font.setPixelSize(glyph.text.size() > 1 ? size * 9 / 20 : size * 3 / 5);
      p.setFont(font);
      p.setPen(QColor(20, 20, 20));
      p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, toQString(glyph.text));
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// ---- toolkit -----------------------------------------------------------------------

QtToolkit::QtToolkit() = default;
QtToolkit::~QtToolkit() = default;

void QtToolkit::setActivationPolicyAccessory() {
  // No window keeps the application running: it lives in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
}

std::shared_ptr<ui::StatusItem> QtToolkit::createStatusItem(double /*length*/) {
  auto item = std::make_shared<QtStatusItem>();
  // A weak reference: the caller owns the item, and the tray icon vanishes when the caller drops
  // it. The same holds for window_ in createWindow.
  statusItem_ = item;
  return item;
}

std::shared_ptr<ui::Window> QtToolkit::createWindow(ui::Rect contentRect, ui::WindowStyle style,
                                                    bool /*buffered*/, bool /*defer*/) {
  auto window = std::make_shared<QtWindow>(contentRect, style);
  window_ = window;
  return window;
}

void QtToolkit::activateIgnoringOtherApps() {
  // Qt activates per window: makeKeyAndOrderFront follows.
}

void QtToolkit::terminate() {
  events_.push_back("terminate");
  // Queued, so the handler that asked for the end finishes before the event loop stops.
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
}

void QtToolkit::openURL(const std::string& url) {
  // Recorded whether or not the desktop is asked to open it, so events_ shows the request even
  // with opensOnDesktop_ off. openFile works the same way.
  events_.push_back("open url " + url);
  if (opensOnDesktop_) QDesktopServices::openUrl(QUrl(toQString(url)));
}

void QtToolkit::openFile(const std::string& path) {
  events_.push_back("open file " + path);
  // fromLocalFile takes the path literally; a # or ? in a file name would otherwise be read as
  // part of a URL's syntax.
  if (opensOnDesktop_) QDesktopServices::openUrl(QUrl::fromLocalFile(toQString(path)));
}

// Null until createStatusItem has been called, and again once the core has dropped the item. The
// pointer is borrowed, as are those from menu() and window().
QSystemTrayIcon* QtToolkit::trayIcon() const {
  const auto item = statusItem_.lock();
  return item ? item->tray() : nullptr;
}

QMenu* QtToolkit::menu() const {
  const auto item = statusItem_.lock();
  return item ? item->menu() : nullptr;
}

QWidget* QtToolkit::window() const {
  const auto window = window_.lock();
  return window ? window->widget() : nullptr;
}

// ---- scheduler -----------------------------------------------------------------------

std::unique_ptr<ui::Timer> QtScheduler::scheduleRepeating(double interval,
                                                          std::function<void()> callback) {
  auto timer = std::make_unique<QTimer>();
  // Seconds become whole milliseconds: 0.5 gives 500.
  timer->setInterval(static_cast<int>(std::lround(interval * 1000)));
  // The timer is its own receiver, so the callback is disconnected when the returned handle is
  // destroyed.
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(callback));
  timer->start();
  return std::make_unique<QtTimer>(std::move(timer));
}

QtScheduler::QtScheduler() = default;
QtScheduler::~QtScheduler() = default;

void QtScheduler::runAfter(double delay, std::function<void()> task) {
  // pending_ holds the lasting strong reference and the timer's lambda a weak one. Removing the
  // entry is thus enough to cancel the task.
  auto held = std::make_shared<std::function<void()>>(std::move(task));
  pending_.push_back(held);
  std::weak_ptr<std::function<void()>> weak = held;
  // A negative delay counts as zero, which still runs the task from the event loop and not inside
  // this call.
  QTimer::singleShot(static_cast<int>(std::lround(std::max(0.0, delay) * 1000)),
                     QCoreApplication::instance(), [this, weak] {
                       const auto task = weak.lock();
                       if (!task) return;  // cancelled, and the scheduler may be gone
                       // Removed by pointer, and before it runs, so a task may itself schedule or
                       // cancel others. The local pointer keeps it alive until it returns.
                       std::erase(pending_, task);
                       (*task)();
                     });
}

void QtScheduler::cancelPending() {
  // Frees the waiting tasks together with whatever they captured. Their single shots still fire,
  // find the weak pointer empty and return without touching the scheduler.
  pending_.clear();
}

}  // namespace qb::menubar::qt

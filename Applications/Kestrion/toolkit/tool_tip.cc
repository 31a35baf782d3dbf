/*
 * Puts a short text in a frameless window near a point and hides it again once the user acts.
 * Showing resets the clock and the remembered pointer position, then hooks an event filter onto
 * the whole application. That filter turns clicks, keys, scrolling and far enough pointer moves
 * into a fade, unhooking itself first so that one showing starts one fade. The closing rule and
 * the placement are free functions that work only on their arguments; the pointer's reference
 * position is handed in and kept by the window between calls.
 */
#include "tool_tip.h"

#include "animation.h"

#include <foundation/user_defaults.h>

#include <QtCore/QPropertyAnimation>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace {

constexpr char ignore_period_key[] = "VezToolTipMouseMoveIgnorePeriod";
constexpr char distance_threshold_key[] = "VezToolTipMouseDistanceThreshold";

void register_tool_tip_defaults()
{
  // The initializer of a local static runs once per process, so only the first tool tip registers
  // the defaults.
  static bool const registered = [] {
    vez::defaults::register_defaults({{ignore_period_key, plist::any_t(int32_t(1))}, {distance_threshold_key, plist::any_t(int32_t(5))}});
    return true;
  }();
  (void)registered;
}

double tip_default_number(char const* key, double fallback)
{
  std::optional<std::string> const text = vez::defaults::get_string(key);
  bool ok = false;
  double const value = text ? QString::fromStdString(*text).toDouble(&ok) : 0;
  // Missing text, text that is no number, infinity and NaN give the fallback. Zero and negative
  // numbers pass through; as an ignore period they hold nothing back.
  return ok && std::isfinite(value) ? value : fallback;
}

} // namespace

namespace vez::toolkit {

bool tool_tip_should_close(tool_tip_rule_t const& rule, double seconds_shown, std::optional<QPointF>& recorded, QPointF pointer, QRectF frame)
{
  if(!rule.enforce_threshold)
    return true;
  if(rule.ignore_period > seconds_shown)
    return false;
  // The first position after the ignore period only becomes the reference, so that move does not
  // close the tool tip.
  if(!recorded) {
    recorded = pointer;
    return false;
  }
  // Near the tool tip the pointer may be reading it.
  if(frame.adjusted(-5, -5, 5, 5).contains(pointer))
    return false;
  QPointF const moved = pointer - *recorded;
  // From a reference of (100, 100) with a threshold of 5, a pointer at (103, 104) has moved
  // exactly 5 and the tool tip stays; at (104, 104) it has moved about 5.66 and the tool tip
  // closes.
  return std::hypot(moved.x(), moved.y()) > rule.distance_threshold;
}

QPoint tool_tip_origin(QPoint point, QSize size, QRect visible)
{
  // Added up by hand because QRect::right() and bottom() lie one pixel inside the real edge.
  int const right = visible.x() + visible.width();
  int const bottom = visible.y() + visible.height();
  // On an area 1920 wide starting at 0, a tool tip 200 wide asked for at 1800 lands at 1720.
  int const x = std::max(visible.x(), std::min(point.x(), right - size.width()));
  int const y = std::max(visible.y(), std::min(point.y(), bottom - size.height()));
  return {x, y};
}

} // namespace vez::toolkit

VezToolTip::VezToolTip() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), _label(new QLabel)
{
  register_tool_tip_defaults();
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAccessibleName(tr("Tool tip"));
  // Qt 6.4 sets no OpenType features; the desktop's sans fonts draw their
  // digits at one width already, so numbers still line up.
  _label->setFont(QToolTip::font());
  _label->setTextFormat(Qt::PlainText);
  _label->setText(tr("This is a nice little code block"));
  _label->setTextInteractionFlags(Qt::NoTextInteraction);
  _label->setForegroundRole(QPalette::ToolTipText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 4, 6, 4);
  column->addWidget(_label);
}

void VezToolTip::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  QColor const base = palette().color(QPalette::ToolTipBase);
  painter.fillRect(rect(), base);
  // A hairline keeps the tool tip apart from what it covers, light or dark.
  QColor edge = palette().color(QPalette::ToolTipText);
  edge.setAlphaF(base.lightness() < 128 ? 0.35 : 0.25);
  painter.setPen(edge);
  // A one-pixel pen draws the far edges one pixel beyond the rectangle, so without the adjustment
  // the right and bottom lines would be cut off.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

VezToolTip::~VezToolTip()
{
  stop_watching();
}

void VezToolTip::set_font(QFont const& font)
{
  _label->setFont(font);
}

void VezToolTip::set_string_value(QString const& text)
{
  _label->setText(text);
  _label->setAccessibleName(text);
}

QString VezToolTip::string_value() const
{
  return _label->text();
}

void VezToolTip::show_at_location(QPoint point, QScreen* screen)
{
  if(!screen)
    screen = QGuiApplication::screenAt(point);
  if(!screen)
    screen = QGuiApplication::primaryScreen();
  // With no screen at all the area is empty, the size hint is used unbounded and the origin works
  // out as (0, 0).
  QRect const visible = screen ? screen->availableGeometry() : QRect();
  QSize size = sizeHint();
  if(screen)
    size = size.boundedTo(visible.size());
  resize(size);
  if(vez::toolkit::can_place_windows())
    move(vez::toolkit::tool_tip_origin(point, size, visible));
  show_until_user_activity();
}

void VezToolTip::show_until_user_activity()
{
  // A finished fade leaves the opacity at 0; without this a second showing would be invisible.
  setWindowOpacity(1.0);
  show();
  raise();
  _shown.start();
  _recorded.reset();
  if(!_watching) {
    _watching = true;
    qApp->installEventFilter(this);
  }
}

bool VezToolTip::should_close_for_mouse_position(QPointF point)
{
  vez::toolkit::tool_tip_rule_t const rule{_rule_enforced, tip_default_number(ignore_period_key, 1.0), tip_default_number(distance_threshold_key, 5.0)};
  return vez::toolkit::tool_tip_should_close(rule, _shown.isValid() ? _shown.elapsed() / 1000.0 : 0.0, _recorded, point, QRectF(frameGeometry()));
}

void VezToolTip::stop_watching()
{
  if(_watching) {
    _watching = false;
    qApp->removeEventFilter(this);
  }
}

void VezToolTip::fade_out_slowly(bool slowly)
{
  _last_fade_slow = slowly;
  int const duration = vez::toolkit::animation_duration(slowly ? 500 : 250);
  if(duration == 0) {
    setWindowOpacity(0.0);
    hide();
    return;
  }
  // No start value is set, so the fade begins at the current opacity. The animation deletes itself
  // when it ends, or goes with the tool tip if that is destroyed first.
  auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
  fade->setDuration(duration);
  fade->setEndValue(0.0);
  connect(fade, &QPropertyAnimation::finished, this, &QWidget::hide);
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

bool VezToolTip::eventFilter(QObject* watched, QEvent* event)
{
  if(!_watching)
    return false;
  switch(event->type()) {
    case QEvent::MouseMove:
      // Every move reaches the window first; its widgets would repeat it.
      if(watched->isWindowType() && should_close_for_mouse_position(static_cast<QMouseEvent*>(event)->globalPosition())) {
        // Unhooked before the fade, or further moves during it would each start another one.
        stop_watching();
        fade_out_slowly(true);
      }
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Wheel:
      stop_watching();
      fade_out_slowly(false);
      break;
    default:
      break;
  }
  return false; // passed on unchanged
}

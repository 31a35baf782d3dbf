/*
 * Picks a bold font for the badge's height, measures the number in it and paints from the stored
 * results. A change of height or font drops the chosen font, and measure() then calls
 * choose_font() for a new one and refreshes the widths that sizeHint() and paintEvent() read. A
 * new count only repeats the measuring. Font sizes and the minimum-width text live in process-wide
 * statics shared by the badges. The tracking cell and the show/hide button further down are
 * independent of this.
 */
#include "badge_button.h"

#include <foundation/user_defaults.h>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

#include <cmath>
#include <map>

namespace {

std::map<double, double>& font_size_cache()
{
  static std::map<double, double> cache;
  return cache;
}

std::uint64_t& measured()
{
  static std::uint64_t count = 0;
  return count;
}

QFont bold_font(double pixels)
{
  QFont font = QGuiApplication::font();
  font.setBold(true);
  // font_size_for_height() answers 0 when no size fits; the font then keeps the application's own
  // size, as 0 is not a valid pixel size.
  if(pixels > 0)
    font.setPixelSize(int(pixels));
  return font;
}

std::optional<QString>& minimum_width_slot()
{
  static std::optional<QString> text;
  return text;
}

QString const& minimum_width_string()
{
  std::optional<QString>& text = minimum_width_slot();
  // A default that is not set is stored as an empty string, so it is not looked up again;
  // measure() takes empty as no minimum.
  if(!text)
    text = QString::fromStdString(vez::defaults::get_string("KsBadgeButtonMinimumWidthString").value_or(""));
  return *text;
}

} // namespace

// Tries whole pixel sizes downwards from the height. For height 20 the target is 9: with a font
// whose cap height is 0.7 of its size, 13 gives 9.1 and fails, 12 gives 8.4 and is taken. A height
// below 4 makes the target 0 or less, so no size passes and nothing is cached.
double VezBadgeButton::font_size_for_height(double height)
{
  double const target = std::floor(height / 2) - 1;
  auto const cached = font_size_cache().find(target);
  if(cached != font_size_cache().end())
    return cached->second;
  for(double size = std::floor(height); size > 0; size -= 1) {
    ++measured();
    if(QFontMetricsF(bold_font(size)).capHeight() < target) {
      font_size_cache().emplace(target, size);
      return size;
    }
  }
  return 0;
}

void VezBadgeButton::forget_minimum_width_string()
{
  minimum_width_slot().reset();
}

std::uint64_t VezBadgeButton::fonts_measured()
{
  return measured();
}

VezBadgeButton::VezBadgeButton(QWidget* parent) : QWidget(parent)
{
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(tr("Count"));
}

void VezBadgeButton::set_count(std::uint64_t count)
{
  if(count == _count)
    return;
  _count = count;
  setAccessibleDescription(QString::number(count));
  measure();
  updateGeometry();
  update();
  ++_redisplays;
}

void VezBadgeButton::set_primary_color(QColor const& color)
{
  _color = color;
  update();
}

void VezBadgeButton::choose_font()
{
  // An existing font is kept, so whoever needs another choice must reset _font first.
  if(_font || height() <= 0)
    return;
  _font = bold_font(font_size_for_height(height()));
  _margin = 0.6 * QFontMetricsF(*_font).horizontalAdvance(QLatin1Char('0'));
}

void VezBadgeButton::measure()
{
  choose_font();
  if(!_font)
    return;
  QFontMetricsF const metrics(*_font);
  _text_width = metrics.horizontalAdvance(QString::number(_count));
  _min_text_width = minimum_width_string().isEmpty() ? 0 : metrics.horizontalAdvance(minimum_width_string());
}

QSize VezBadgeButton::sizeHint() const
{
  int const h = std::max(height(), fontMetrics().height());
  // The result is at least as wide as high. With height 20 and margin 5, a 7 pixel number needs 17
  // and gets 20, a circle; a 14 pixel one gets 24. Until a font is chosen, twice the height stands
  // in.
  double const fitted = _font ? 2 * _margin + std::max(_min_text_width, _text_width) : 2.0 * h;
  return QSize(std::max(h, int(std::ceil(fitted))), h);
}

void VezBadgeButton::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  // The font depends on the height alone. updateGeometry() can bring another resize with a new
  // width, which ends here.
  if(height() != _last_height) {
    _last_height = height();
    _font.reset();
    measure();
    updateGeometry();
  }
}

void VezBadgeButton::changeEvent(QEvent* event)
{
  if(event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
    _font.reset();
    measure();
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

void VezBadgeButton::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  double const h = height();
  double const radius = std::floor(h / 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_color.isValid() ? _color : palette().color(QPalette::PlaceholderText));
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
  if(!_font)
    return;
  // The digits are cut out of the capsule: drawn in the window's colour,
  // their cap height centred.
  QFontMetricsF const metrics(*_font);
  double const x = (width() - _text_width) / 2;
  // Centres the capitals' height, not the whole line: for h 20 and cap height 8 the baseline is at
  // 14, with 6 pixels above and 6 below the digits.
  double const baseline = (h + metrics.capHeight()) / 2;
  painter.setFont(*_font);
  painter.setPen(palette().color(QPalette::Window));
  painter.drawText(QPointF(x, baseline), QString::number(_count));
}

void VezBadgeButton::contextMenuEvent(QContextMenuEvent* event)
{
  // The row's or the list's menu: Qt hands an ignored event to the parent.
  event->ignore();
}

VezTrackingTableCellView::VezTrackingTableCellView(QWidget* parent) : QWidget(parent) { }

void VezTrackingTableCellView::set_tracking_delegate(tracking_delegate_t delegate)
{
  _delegate = std::move(delegate);
  // Tests the member, since the parameter has been moved from; one of the two callbacks is enough.
  _tracking = static_cast<bool>(_delegate.did_enter) || static_cast<bool>(_delegate.did_leave);
  setAttribute(Qt::WA_Hover, _tracking);
}

void VezTrackingTableCellView::enterEvent(QEnterEvent* event)
{
  if(_tracking && _delegate.did_enter)
    _delegate.did_enter(this);
  QWidget::enterEvent(event);
}

void VezTrackingTableCellView::leaveEvent(QEvent* event)
{
  QWidget::leaveEvent(event);
  if(_tracking && _delegate.did_leave)
    _delegate.did_leave(this);
}

VezShowHideButton::VezShowHideButton(QWidget* parent) : QPushButton(parent)
{
  setFlat(true);
  // In a dialog, Return could otherwise press this button as the automatic default.
  setAutoDefault(false);
  setFocusPolicy(Qt::TabFocus);
  hide();
}

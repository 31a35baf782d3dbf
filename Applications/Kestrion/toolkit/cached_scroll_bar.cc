#include "cached_scroll_bar.h"

#include <QtGui/QPainter>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionSlider>

#include <cmath>

namespace {

// The styles whose scroll bar is drawn part by part as asked (each sub-control
// alone, the handle the same wherever it stands); the tests compare the
// copies with the style's own painting.
bool style_is_known(QStyle const* style)
{
  return style && style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

// A part with room along the bar for what the style draws just outside it
// (an outline or a line between half pixels at a fractional scale).
QRect around(QRect const& part, Qt::Orientation orientation)
{
  constexpr int margin = 2;
  return orientation == Qt::Vertical ? part.adjusted(0, -margin, 0, margin) : part.adjusted(-margin, 0, margin, 0);
}

} // namespace

VezCachedScrollBar::VezCachedScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}

bool VezCachedScrollBar::paints_from_cache() const
{
  // Hover and press change what the style draws (and only the base class
  // knows which part is hovered or pressed). At a fractional scale a part
  // moved by whole points lands between device pixels and would be drawn
  // otherwise in its new place.
  qreal const ratio = devicePixelRatioF();
  return style_is_known(style()) && !underMouse() && !isSliderDown() && ratio == std::floor(ratio) &&
    !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this);
}

QPixmap VezCachedScrollBar::picture(QStyleOptionSlider option, QStyle::SubControls parts, QSize size, QPoint offset)
{
  ++_pictures_drawn;
  qreal const ratio = devicePixelRatioF();
  QPixmap out(size * ratio);
  out.setDevicePixelRatio(ratio);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.translate(-offset);
  option.subControls = parts;
  option.activeSubControls = QStyle::SC_None;
  style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
  return out;
}

void VezCachedScrollBar::paintEvent(QPaintEvent* event)
{
  if(!paints_from_cache()) {
    QScrollBar::paintEvent(event);
    return;
  }
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_All;
  option.activeSubControls = QStyle::SC_None;
  // The style draws the groove, then the handle, then the arrow buttons over
  // both (at either end the handle runs under a button's edge).
  QStyle::SubControls const buttons = QStyle::SC_ScrollBarSubLine | QStyle::SC_ScrollBarAddLine;
  QStyle::SubControls const slider(QStyle::SC_ScrollBarSlider);
  look_t const look { size(), devicePixelRatioF(), option.palette.cacheKey(), int(option.state), style()->name() };
  if(!(look == _look)) {
    _look = look;
    _groove = picture(option, QStyle::SubControls(QStyle::SC_All) & ~(buttons | slider), size(), QPoint());
    _buttons = picture(option, buttons, size(), QPoint());
    _handle = QPixmap();
  }
  QRect const handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
  QPainter painter(this);
  painter.drawPixmap(0, 0, _groove);
  if(!handle.isEmpty()) {
    // The handle's picture is drawn once per size and moved with the handle.
    QRect const area = around(handle, orientation()) & rect();
    if(_handle.isNull() || _handle_size != area.size()) {
      _handle = picture(option, slider, area.size(), area.topLeft());
      _handle_size = area.size();
    }
    painter.drawPixmap(area.topLeft(), _handle);
  }
  qreal const ratio = _buttons.devicePixelRatio();
  for(QStyle::SubControl button : { QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddLine }) {
    QRect const area = around(style()->subControlRect(QStyle::CC_ScrollBar, &option, button, this), orientation()) & rect();
    if(!area.isEmpty())
      painter.drawPixmap(QRectF(area), _buttons, QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio));
  }
}

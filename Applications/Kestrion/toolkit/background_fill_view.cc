/*
 * Paints a widget's background from one of two fills, chosen by whether its window is active, or
 * from the palette in style 1. Window events refresh the cached active state, and the setters
 * repaint only when the visible result may change.
 */
#include "background_fill_view.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>

VezBackgroundFillView::VezBackgroundFillView(QWidget* parent) : QWidget(parent)
{
  // With an empty fill nothing is painted, so Qt must still draw what lies behind.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void VezBackgroundFillView::set_style(unsigned style)
{
  if(style == _style)
    return;
  _style = style;
  update();
}

void VezBackgroundFillView::set_active_fill(fill_t fill)
{
  if(fill == _active)
    return;
  _active = std::move(fill);
  // Compares addresses: the active fill is also on show in an inactive window while the inactive
  // fill is empty.
  if(&shown_fill() == &_active)
    update();
}

void VezBackgroundFillView::set_inactive_fill(fill_t fill)
{
  if(fill == _inactive)
    return;
  // Asks for the window state, not shown_fill(): going from empty to a colour changes the picture
  // although the active fill stood in before.
  bool const shown_before = !_is_active;
  _inactive = std::move(fill);
  if(shown_before)
    update();
}

VezBackgroundFillView::fill_t const& VezBackgroundFillView::shown_fill() const
{
  if(_is_active || std::holds_alternative<std::monostate>(_inactive))
    return _active;
  return _inactive;
}

void VezBackgroundFillView::update_active()
{
  QWidget const* top = window();
  // A full-screen window counts as active even when another window has the focus.
  bool const active = top && (top->isFullScreen() || top->isActiveWindow());
  if(active == _is_active)
    return;
  _is_active = active;
  update();
}

bool VezBackgroundFillView::event(QEvent* event)
{
  switch(event->type()) {
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
    case QEvent::WindowStateChange:
    case QEvent::ParentChange:
    case QEvent::Show:
      update_active();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void VezBackgroundFillView::paintEvent(QPaintEvent* event)
{
  QPainter painter(this);
  if(_style == 1) {
    // The header look: the palette's button colours, lighter at the top.
    QLinearGradient header(0, 0, 0, height());
    header.setColorAt(0, palette().color(_is_active ? QPalette::Active : QPalette::Inactive, QPalette::Midlight));
    header.setColorAt(1, palette().color(_is_active ? QPalette::Active : QPalette::Inactive, QPalette::Button));
    painter.fillRect(rect(), header);
    return;
  }
  fill_t const& fill = shown_fill();
  if(auto const* color = std::get_if<QColor>(&fill)) {
    // A flat colour needs only the exposed area; the gradient below spans the full height.
    painter.fillRect(event->rect(), *color);
  } else if(auto const* gradient = std::get_if<gradient_t>(&fill)) {
    QLinearGradient linear(0, 0, 0, height());
    linear.setColorAt(0, gradient->top);
    linear.setColorAt(1, gradient->bottom);
    painter.fillRect(rect(), linear);
  }
}

/*
 * A row's look follows from three stored inputs and the state of its window. A setter stores its
 * input and then has the cached effective value recomputed; window activation leads to the same
 * recomputation through the event handler. When a change is found, the cells get the new style and
 * a repaint is scheduled, so cells and background change together.
 */
#include "inactive_row_view.h"

#include <QtCore/QEvent>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>

VezInactiveTableRowView::VezInactiveTableRowView(QWidget* parent) : QWidget(parent)
{
  setAutoFillBackground(false);
}

void VezInactiveTableRowView::set_draw_as_highlighted(bool draw)
{
  _draw_as_highlighted = draw;
  update_draw_as_highlighted();
}

void VezInactiveTableRowView::set_selected(bool selected)
{
  if(_selected != selected) {
    _selected = selected;
    pass_style_to_cells();
    update();
  }
  // Must come after the new selection is stored. When a highlighted row is deselected, the pass
  // above still sees the old effective value and hands out emphasized; this call clears the value
  // and hands out normal.
  update_draw_as_highlighted();
}

void VezInactiveTableRowView::set_emphasized(bool emphasized)
{
  if(_emphasized != emphasized) {
    _emphasized = emphasized;
    pass_style_to_cells();
    update();
  }
  update_draw_as_highlighted();
}

background_style_t VezInactiveTableRowView::interior_background_style() const
{
  if(_effective || (_selected && _emphasized))
    return background_style_t::emphasized;
  return background_style_t::normal;
}

void VezInactiveTableRowView::update_draw_as_highlighted()
{
  bool const effective = _selected && _draw_as_highlighted && isActiveWindow();
  if(effective == _effective)
    return;
  _effective = effective;
  pass_style_to_cells();
  update();
}

void VezInactiveTableRowView::pass_style_to_cells()
{
  background_style_t const style = interior_background_style();
  // Reaches direct children alone, and runs on changes: a cell added later keeps its own style
  // until the next change.
  for(QObject* child : children())
    if(auto* target = dynamic_cast<VezBackgroundStyleTarget*>(child))
      target->set_background_style(style);
}

bool VezInactiveTableRowView::event(QEvent* event)
{
  bool const handled = QWidget::event(event);
  // The window's becoming active or not decides the effective value, as a
  // list's focus decides its emphasis.
  if(event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate || event->type() == QEvent::ActivationChange)
    update_draw_as_highlighted();
  return handled;
}

void VezInactiveTableRowView::paintEvent(QPaintEvent* event)
{
  if(!_selected)
    return;
  QPainter painter(this);
  painter.setClipRect(event->rect());
  if(_effective || _emphasized) {
    // One point less at the bottom, so neighbouring selected rows keep a
    // hairline between them.
    painter.fillRect(QRect(0, 0, width(), height() - 1), palette().color(QPalette::Active, QPalette::Highlight));
    return;
  }
  // A selection without focus: a quiet grey of the window's own colours.
  QColor const base = palette().color(QPalette::Base);
  QColor const text = palette().color(QPalette::Text);
  // Four fifths base and one fifth text: white with black text gives 0.8 (light grey), black with
  // white text gives 0.2 (dark grey).
  QColor const grey = QColor::fromRgbF(base.redF() * 0.8 + text.redF() * 0.2, base.greenF() * 0.8 + text.greenF() * 0.2, base.blueF() * 0.8 + text.blueF() * 0.2);
  painter.fillRect(QRect(0, 0, width(), height() - 1), grey);
}

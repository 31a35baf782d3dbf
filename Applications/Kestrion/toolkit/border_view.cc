/*
 * Fits one child widget inside a container at given insets. set_content() and later resizes both
 * go through place_content(), and the size hints are the content's own with the insets added. The
 * border is painted by the container, so the child covers it wherever an inset is less than the
 * line's width.
 */
#include "border_view.h"

#include <QtGui/QPainter>
#include <QtGui/QPen>

#include <cmath>

VezBorderView::VezBorderView(QWidget* parent) : QWidget(parent) {}

void VezBorderView::set_content(QWidget* view, QMargins insets)
{
  _content = view;
  _insets = insets;
  // setParent() hides the widget, hence the show() once it is placed.
  view->setParent(this);
  setFocusProxy(view);
  place_content();
  view->show();
  updateGeometry();
}

void VezBorderView::place_content()
{
  if(_content)
    _content->setGeometry(rect().marginsRemoved(_insets));
}

QSize VezBorderView::sizeHint() const
{
  return _content ? _content->sizeHint().grownBy(_insets) : QWidget::sizeHint();
}

QSize VezBorderView::minimumSizeHint() const
{
  // Negative insets, or a content without a minimum (-1, -1), can give a negative size, which is
  // raised to 0.
  return _content ? _content->minimumSizeHint().grownBy(_insets).expandedTo(QSize(0, 0)) : QWidget::minimumSizeHint();
}

void VezBorderView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  place_content();
}

void VezBorderView::paintEvent(QPaintEvent*)
{
  if(!_draw_border)
    return;
  // A one-pixel line along the outermost pixels (an aliased rectangle covers
  // its right and bottom edge as well, hence the -1), in the palette's
  // separator colour.
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Mid), 0));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

VezBorderView* VezCreateBorderedView(QWidget* view, double top, double left, double bottom, double right, bool draw_border)
{
  auto* container = new VezBorderView;
  container->set_draw_border(draw_border);
  // QMargins takes left, top, right, bottom, another order than this function's parameters.
  container->set_content(view, QMargins(int(std::lround(left)), int(std::lround(top)), int(std::lround(right)), int(std::lround(bottom))));
  if(!view->accessibleName().isEmpty())
    container->setAccessibleName(view->accessibleName());
  return container;
}

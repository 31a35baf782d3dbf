/*
 * Drives the vertical scroll bar from keys, line steps and page steps. Line steps and the
 * page-down test work out their limits from the heights of the widget and the viewport, while page
 * steps and jumps to either end rely on the bar's own range. The bar's value is the only position
 * kept.
 */
#include "scroll_view.h"

#include "cached_scroll_bar.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>

VezScrollView::VezScrollView(QWidget* parent) : QScrollArea(parent)
{
  // Repainted at every scroll step of the stack: drawn from cached pictures.
  setVerticalScrollBar(new VezCachedScrollBar(Qt::Vertical, this));
  verticalScrollBar()->setSingleStep(line_scroll);
  horizontalScrollBar()->setSingleStep(line_scroll);
  setFrameShape(QFrame::NoFrame);
  setAccessibleName(tr("Message content scroll area"));
}

void VezScrollView::scroll_line(double delta)
{
  // The lower limit is the document height less the viewport height: with 1000 and 400, a step of
  // 40 from 590 gives 630 and is cut to 600. A document shorter than the viewport, or no widget at
  // all, gives 0.
  QScrollBar* bar = verticalScrollBar();
  double const document = widget() ? widget()->height() : 0;
  double y = bar->value() + delta;
  if(y < 0)
    y = 0;
  else if(y > document - viewport()->height())
    y = std::max(0.0, document - viewport()->height());
  bar->setValue(int(std::lround(y)));
}

bool VezScrollView::can_scroll_page_down() const
{
  // In the document's coordinates: the clip starts at the scroll value.
  double const document_height = widget() ? widget()->height() : 0;
  double const clip_y = verticalScrollBar()->value();
  // With a document of 1000 and a viewport of 400, a value of 599 still allows a page down and 600
  // does not.
  return clip_y + 0.00001 < document_height - viewport()->height();
}

void VezScrollView::scroll_page_down_or(std::function<void()> const& otherwise)
{
  if(can_scroll_page_down())
    scroll_page_down();
  else if(otherwise)
    otherwise();
}

void VezScrollView::scroll_page_down()
{
  verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
}

void VezScrollView::scroll_page_up()
{
  verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
}

void VezScrollView::scroll_to_beginning_of_document()
{
  verticalScrollBar()->setValue(0);
}

void VezScrollView::scroll_to_end_of_document()
{
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool VezScrollView::perform_scroll_key(int key)
{
  switch(key) {
  case Qt::Key_Down: scroll_line_down(); return true;
  case Qt::Key_Up: scroll_line_up(); return true;
  case Qt::Key_PageDown: scroll_page_down(); return true;
  case Qt::Key_PageUp: scroll_page_up(); return true;
  case Qt::Key_Home: scroll_to_beginning_of_document(); return true;
  case Qt::Key_End: scroll_to_end_of_document(); return true;
  default: return false;
  }
}

void VezScrollView::keyPressEvent(QKeyEvent* event)
{
  // These four keys are handled without a look at the modifiers; the others, page keys included,
  // take the base class's path.
  if(event->key() == Qt::Key_Home || event->key() == Qt::Key_End || event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    perform_scroll_key(event->key());
    return;
  }
  QScrollArea::keyPressEvent(event);
}

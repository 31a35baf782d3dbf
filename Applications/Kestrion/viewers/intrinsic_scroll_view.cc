/*
 * Asks the held widget for its size on each hint request, so the area prefers the content's own
 * height and starts scrolling when the layout gives it less; an event filter makes the layout ask
 * again when the content changes.
 */
#include "intrinsic_scroll_view.h"

#include <QtCore/QEvent>
#include <QtWidgets/QScrollBar>

#include <algorithm>

VezIntrinsicScrollView::VezIntrinsicScrollView(QWidget* content)
{
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(true);
  setBackgroundRole(QPalette::NoRole);
  viewport()->setAutoFillBackground(false);
  // Grows to its content, gives way first when the layout runs short.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  setWidget(content);
  content->setAutoFillBackground(false);
  content->installEventFilter(this);
}

QSize VezIntrinsicScrollView::sizeHint() const
{
  QWidget const* content = widget();
  if(!content)
    return QScrollArea::sizeHint();
  QSize hint = content->sizeHint();
  // Wrapped content grows taller as it gets narrower, so its height is taken at the area's present
  // width; until that is above 0 the plain hint stands.
  if(content->hasHeightForWidth() && width() > 0)
    hint.setHeight(content->heightForWidth(width()));
  return hint.expandedTo(QSize(0, 0));
}

QSize VezIntrinsicScrollView::minimumSizeHint() const
{
  // Any height down to one scroll bar's worth: the content scrolls.
  QSize const content = widget() ? widget()->minimumSizeHint() : QSize();
  // An invalid size has width -1, which becomes 0. With a bar 16 wide, content 200 high gives a
  // minimum height of 32 and content 20 high gives 20.
  return { std::max(0, content.width()), std::min(sizeHint().height(), verticalScrollBar()->sizeHint().width() * 2) };
}

bool VezIntrinsicScrollView::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == widget() && event->type() == QEvent::LayoutRequest)
    updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

VezIntrinsicScrollView* VezCreateIntrinsicScrollView(QWidget* content)
{
  return new VezIntrinsicScrollView(content);
}

#include "rollover_button.h"

#include <QtGui/QContextMenuEvent>
#include <QtGui/QCursor>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFocusRect>

namespace {

QIcon first_of(std::initializer_list<QIcon const*> icons)
{
  for(QIcon const* icon : icons)
    if(!icon->isNull())
      return *icon;
  return {};
}

} // namespace

std::pair<QIcon, QIcon> choose_rollover_images(VezRolloverButton::images_t const& images, bool inside, bool active)
{
  using B = VezRolloverButton;
  if(inside && active)
    return {first_of({&images[B::rollover], &images[B::regular]}), images[B::pressed]};
  if(inside)
    return {first_of({&images[B::inactive_rollover], &images[B::rollover], &images[B::regular]}), images[B::pressed]};
  if(active)
    return {images[B::regular], images[B::pressed]};
  QIcon const image = first_of({&images[B::inactive_regular], &images[B::regular]});
  return {image, first_of({&images[B::inactive_pressed], &image})};
}

VezRolloverButton::VezRolloverButton(QWidget* parent) : QAbstractButton(parent)
{
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setIconSize(QSize(16, 16));
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover);
  update_active();
}

void VezRolloverButton::set_image(slot_t slot, QIcon const& image)
{
  if(_images[slot].cacheKey() == image.cacheKey())
    return;
  _images[slot] = image;
  update_images();
}

void VezRolloverButton::set_active(bool active)
{
  if(active == _active)
    return;
  _active = active;
  update_images();
}

void VezRolloverButton::set_mouse_inside(bool inside)
{
  if(inside == _mouse_inside)
    return;
  _mouse_inside = inside;
  update_images();
  if(inside)
    Q_EMIT mouse_did_enter();
  else
    Q_EMIT mouse_did_leave();
}

void VezRolloverButton::update_images()
{
  _shown = choose_rollover_images(_images, _mouse_inside, _active);
  update();
}

void VezRolloverButton::update_active()
{
  QWidget const* top = window();
  set_active(top && top->isVisible() && ((top->windowState() & Qt::WindowFullScreen) || top->isActiveWindow()));
}

bool VezRolloverButton::pointer_inside() const
{
  return isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
}

void VezRolloverButton::setVisible(bool visible)
{
  QAbstractButton::setVisible(visible);
  set_mouse_inside(visible && pointer_inside());
  update_active();
}

QSize VezRolloverButton::sizeHint() const
{
  return iconSize() + QSize(4, 4);
}

bool VezRolloverButton::event(QEvent* event)
{
  switch(event->type()) {
    case QEvent::Enter:
      set_mouse_inside(true);
      break;
    case QEvent::Leave:
      set_mouse_inside(false);
      break;
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    {
      bool const handled = QAbstractButton::event(event);
      update_active();
      return handled;
    }
    default:
      break;
  }
  return QAbstractButton::event(event);
}

void VezRolloverButton::changeEvent(QEvent* event)
{
  if(event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange || event->type() == QEvent::ParentChange)
    update_active();
  QAbstractButton::changeEvent(event);
}

void VezRolloverButton::contextMenuEvent(QContextMenuEvent* event)
{
  // The button has no menu of its own: the view around it answers.
  event->ignore();
}

void VezRolloverButton::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  QIcon const& icon = isDown() ? _shown.second : _shown.first;
  QRect const target = QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, iconSize(), rect());
  icon.paint(&painter, target, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
  if(hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
}

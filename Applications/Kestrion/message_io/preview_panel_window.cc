/*
 * Shows the controller's items one at a time in a single window that is hidden and shown again.
 * The state is an index, a count and the item on display; reload_data() and
 * set_current_preview_item_index() change it and both end in show_current(), which fetches the
 * item and makes the window if there is none. A filter on the whole application offers the
 * window's keys to the controller first and then steps or hides the panel.
 */
#include "preview_panel_window.h"

#include "attachment_preview.h"

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

#include <algorithm>

KsPreviewPanelWindow::KsPreviewPanelWindow() = default;

KsPreviewPanelWindow::~KsPreviewPanelWindow()
{
  if(_filtering)
    qApp->removeEventFilter(this);
  update_controller(nullptr);
  delete _window.data();
}

KsAttachmentPreviewWindow* KsPreviewPanelWindow::ensure_window()
{
  if(_window)
    return _window;
  _window = new KsAttachmentPreviewWindow;
  // A new window shows nothing yet. If the old item were kept, show_current() would take it as
  // already on display and leave the window empty.
  _item = {};
  // Closing puts the panel away; it is shown again by the next command.
  _window->setAttribute(Qt::WA_DeleteOnClose, false);
  // Keys go to the focused view inside the window; the application's
  // filter sees them first, once, at that view.
  if(!_filtering)
    qApp->installEventFilter(this);
  // Stays set when the window is made anew, so the filter is installed once and removed once.
  _filtering = true;
  QObject::connect(_window, &KsAttachmentPreviewWindow::previousRequested, this, [this] { set_current_preview_item_index(_index - 1); });
  QObject::connect(_window, &KsAttachmentPreviewWindow::nextRequested, this, [this] { set_current_preview_item_index(_index + 1); });
  return _window;
}

bool KsPreviewPanelWindow::is_visible() const
{
  return _window && _window->isVisible();
}

bool KsPreviewPanelWindow::is_key_window() const
{
  return is_visible() && QApplication::activeWindow() == _window;
}

void KsPreviewPanelWindow::make_key_window()
{
  if(!is_visible())
    return;
  _window->raise();
  _window->activateWindow();
}

void KsPreviewPanelWindow::make_key_and_order_front()
{
  KsAttachmentPreviewWindow* const window = ensure_window();
  if(!_shown_once)
    reload_data();
  _shown_once = true;
  window->show();
  window->raise();
  window->activateWindow();
}

void KsPreviewPanelWindow::order_out()
{
  if(_window)
    _window->hide();
}

// A negative index keeps the present position. A position beyond the new count falls back to the
// first item: index 5 of 3 items becomes 0.
void KsPreviewPanelWindow::reload_data(int index)
{
  VezPreviewPanelDataSource* const source = controller();
  _count = source ? std::max(0, source->number_of_preview_items(*this)) : 0;
  if(index >= 0)
    _index = index;
  if(_index >= _count)
    _index = 0;
  show_current();
}

void KsPreviewPanelWindow::set_current_preview_item_index(int index)
{
  // The arrow keys and step buttons rely on this check: at index 0 a step back asks for -1 and
  // nothing happens.
  if(index < 0 || index >= _count || index == _index)
    return;
  _index = index;
  show_current();
}

void KsPreviewPanelWindow::show_current()
{
  KsAttachmentPreviewWindow* const window = ensure_window();
  VezPreviewPanelDataSource* const source = controller();
  VezPreviewItem const item = source && _count > 0 ? source->preview_item_at_index(*this, _index) : VezPreviewItem{};
  // A reload of the same file (another item was written) leaves the view.
  bool const same = !item.path.isEmpty() && item == _item;
  _item = item;
  if(!same) {
    if(_count == 0)
      window->showNothing();
    else if(item.unavailable)
      window->showUnavailable(item.title);
    else if(item.path.isEmpty())
      window->showPending(item.title);
    else
      window->showFile(item.path);
  }
  // Runs for an unchanged item too, because its position or the count may have changed.
  window->setNavigation(_index, _count);
}

bool KsPreviewPanelWindow::eventFilter(QObject* watched, QEvent* event)
{
  if(!_window || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
    return false;
  auto* const widget = qobject_cast<QWidget*>(watched);
  QWidget* const focus = QApplication::focusWidget();
  // An unhandled key event travels up through the parent widgets and would pass here at each of
  // them. Only the focused widget counts, or the window itself when the focus is not inside it.
  if(!widget || widget->window() != _window || (focus && focus->window() == _window ? widget != focus : widget != _window))
    return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if(VezPreviewPanelDataSource* const source = controller())
    if(source->preview_panel_handle_key(*this, key))
      return true;
  // The keypad flag is ignored, so arrow keys that carry it step as well; with Shift, Ctrl or Alt
  // a key goes on to the view.
  if(event->type() != QEvent::KeyPress || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
    return false;
  switch(key->key()) {
  case Qt::Key_Left: set_current_preview_item_index(_index - 1); return true;
  case Qt::Key_Right: set_current_preview_item_index(_index + 1); return true;
  case Qt::Key_Space:
    // A button the keyboard focused (a step, Open With) is pressed by
    // Space, the one key that presses it outside a dialog.
    if(qobject_cast<QAbstractButton*>(focus) && focus->window() == _window)
      return false;
    order_out();
    return true;
  default: return false;
  }
}

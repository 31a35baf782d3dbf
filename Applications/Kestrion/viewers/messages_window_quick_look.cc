// The messages window as the source of the shared preview panel (the rest
// of the class is in messages_window_controller.cc).
#include "messages_window_controller.h"

#include "message_view_controller.h"

#include <model/attachment_files.h>
#include <toolkit/application_window.h>
#include <toolkit/key_mapping.h>
#include <model/message.h>

#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cstdio>

// Supplies the shared preview panel with the attachments previewable in the messages window, and
// shows, refreshes or hides that panel from the window's commands. Counts and indexes are answered
// from a snapshot, `_preview_items`, and not from the live selection; it is replaced when the
// command or an arrow key finds other items. Files are written on demand: the first request for a
// part starts its write and returns an item without a path, and the write's callback reloads the
// panel so that a later request finds the file. Keys pressed in the panel are passed back to the
// window's commands, menus and list.
void KsMessagesWindowController::register_quick_look_commands()
{
  register_command("quickLookAttachments:", { [this] { quick_look_attachments(); }, [this] { return can_quick_look_attachments(); }, {}, {} });
  register_command("toggleQuickLookPreview:", { [this] { toggle_quick_look_preview(); }, {}, {}, {} });
}

bool KsMessagesWindowController::perform_key_equivalent(std::string const& event_string)
{
  // The base class gets the key first, so a binding it handles wins over the one below.
  if(KsWindowController::perform_key_equivalent(event_string))
    return true;
  return event_string == "@y" && perform("quickLookAttachments:");
}

std::vector<int32_t> KsMessagesWindowController::previewable_items() const
{
  // A fixed view, when set, decides alone, even if its list is empty. Otherwise the outline is
  // asked only when no controller is registered as "messageView"; a viewer of another type yields
  // an empty list and does not fall through to the outline.
  if(_fixed_quick_look_view)
    return _fixed_quick_look_view->previewable_items();
  KsViewController* viewer = view_controller_for_identifier("messageView");
  if(!viewer)
    viewer = view_controller_for_identifier("mainOutline");
  if(auto const* messages = dynamic_cast<KsMessageViewController const*>(viewer))
    return messages->previewable_items();
  return {};
}

void KsMessagesWindowController::quick_look_attachments()
{
  VezPreviewPanel* const panel = VezPreviewPanel::shared_if_exists();
  if(!panel || !panel->is_visible()) {
    toggle_quick_look_preview();
    return;
  }
  std::vector<int32_t> const items = previewable_items();
  // No items never count as the same: the command then shows the panel's note.
  if(panel->controller() == this && _preview_items && !items.empty() && items == *_preview_items) {
    toggle_quick_look_preview();
    return;
  }
  panel->update_controller(this);
  // Assigned after update_controller, so whatever the begin and end callbacks do to the snapshot
  // during a change of control, the items gathered above are the ones kept.
  _preview_items = items;
  // Forgetting the failures gives each of those parts another attempt at being written.
  _preview_unwritable.clear();
  panel->reload_data(0);
  panel->make_key_window();
}

void KsMessagesWindowController::toggle_quick_look_preview()
{
  // Asks for an existing panel first, so hiding or focusing never creates one. A key panel is
  // hidden, a visible one without the focus gets it, and a hidden or absent one is shown.
  VezPreviewPanel* const existing = VezPreviewPanel::shared_if_exists();
  if(existing && existing->is_key_window()) {
    existing->order_out();
    return;
  }
  if(existing && existing->is_visible()) {
    existing->make_key_window();
    return;
  }
  VezPreviewPanel* const panel = VezPreviewPanel::shared();
  if(!panel)
    return;
  // A panel that shows again shows what this window shows now.
  if(panel->controller() == this)
    panel->update_controller(nullptr);
  panel->update_controller(this);
  panel->reload_data(0);
  panel->make_key_and_order_front();
}

void KsMessagesWindowController::begin_preview_panel_control(VezPreviewPanel&)
{
  _preview_items = previewable_items();
  _preview_unwritable.clear();
}

void KsMessagesWindowController::end_preview_panel_control(VezPreviewPanel&)
{
  // Only the snapshot goes. `_preview_paths` and `_preview_writing` stay, so files already written
  // are used again and a write still running is not started twice.
  _preview_items.reset();
}

int KsMessagesWindowController::number_of_preview_items(VezPreviewPanel&)
{
  return _preview_items ? static_cast<int>(_preview_items->size()) : 0;
}

VezPreviewItem KsMessagesWindowController::preview_item_at_index(VezPreviewPanel& panel, int index)
{
  if(!_preview_items || index < 0 || index >= static_cast<int>(_preview_items->size()))
    return {};
  int32_t const part = (*_preview_items)[static_cast<size_t>(index)];
  VezPreviewItem item;
  if(KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(part)) {
    item.title = message->fileName();
    if(item.title.isEmpty())
      item.title = message->MIMEType();
  }
  // A remembered path counts only while its file exists; if the file has been deleted, the code
  // goes on to write it again.
  auto const written = _preview_paths.find(part);
  if(written != _preview_paths.end() && QFileInfo::exists(written->second)) {
    item.path = written->second;
    return item;
  }
  // While the write runs the item carries just its title. Without this test each request in the
  // meantime would start another write.
  if(std::find(_preview_writing.begin(), _preview_writing.end(), part) != _preview_writing.end())
    return item;
  // A failed part is not tried again until the list is cleared; otherwise the reload after a
  // failure could lead straight into the next failing write.
  if(std::find(_preview_unwritable.begin(), _preview_unwritable.end(), part) != _preview_unwritable.end()) {
    item.unavailable = true;
    return item;
  }
  // Recorded before the write starts, so that the callback finds the entry to erase even if it
  // runs at once.
  _preview_writing.push_back(part);
  QPointer<KsMessagesWindowController> const self(this);
  VezPreviewPanel* const shown = &panel;
  KsAttachmentFiles::writeForOpening({ part }, [self, part, shown](QStringList const& paths) {
    if(!self)
      return;
    auto& writing = self->_preview_writing;
    writing.erase(std::remove(writing.begin(), writing.end(), part), writing.end());
    if(paths.isEmpty()) {
      std::fprintf(stderr, "Warning: The attachment %d could not be written for its preview.\n", part);
      self->_preview_unwritable.push_back(part);
    } else {
      self->_preview_paths[part] = paths.front();
    }
    // The panel shows the file once it is there, if it still shows ours.
    if(VezPreviewPanel::shared_if_exists() == shown && shown->controller() == self.data())
      shown->reload_data();
  });
  return item;
}

namespace {

// The enabled item of the window's menus (submenus included) that `keys`
// choose, or null.
QAction* menu_item_for_keys(QMenuBar const* bar, QKeySequence const& keys)
{
  if(!bar)
    return nullptr;
  std::vector<QMenu*> menus;
  for(QAction* top : bar->actions())
    if(top->menu())
      menus.push_back(top->menu());
  // The list grows while it is walked, hence the index: push_back would invalidate iterators.
  // Submenus join at the end, so an item directly in a top-level menu is found before one nested
  // deeper.
  for(std::size_t i = 0; i < menus.size(); ++i) {
    for(QAction* item : menus[i]->actions()) {
      if(item->menu())
        menus.push_back(item->menu());
      else if(item->isEnabled() && item->shortcuts().contains(keys))
        return item;
    }
  }
  return nullptr;
}

} // namespace

bool KsMessagesWindowController::preview_panel_perform_key_equivalent(QKeyEvent const& event)
{
  // A plain key or one with Shift alone is refused here, which leaves the bare arrow keys to
  // preview_panel_handle_key.
  if(event.type() != QEvent::KeyPress || (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0)
    return false;
  if(perform_key_equivalent(vez::toolkit::event_string_for_key_event(event, false)))
    return true;
  if(!is_window_loaded())
    return false;
  QAction* const item = menu_item_for_keys(window()->menuBar(), QKeySequence(event.keyCombination()));
  if(!item)
    return false;
  item->trigger();
  return true;
}

bool KsMessagesWindowController::preview_panel_handle_key(VezPreviewPanel& panel, QKeyEvent* event)
{
  if(event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
    return false;
  // The panel has no menu bar: the keys of this window's menus and viewers
  // work while it is in front, the Quick Look key hiding it again.
  if(preview_panel_perform_key_equivalent(*event))
    return true;
  if((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down))
    return false;
  // The list moves its selection as if the key had been pressed in it.
  QWidget* target = is_window_loaded() ? window()->focusWidget() : nullptr;
  if(!target) {
    KsViewController* const list = view_controller_for_identifier("mainOutline");
    target = list ? list->view() : nullptr;
  }
  if(target) {
    // sendEvent returns after the event has been handled, so previewable_items below already sees
    // a selection moved by it.
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat());
    QApplication::sendEvent(target, &copy);
  }
  std::vector<int32_t> items = previewable_items();
  // A key release leaves the same items where they are.
  if(!_preview_items || items != *_preview_items) {
    _preview_items = std::move(items);
    _preview_unwritable.clear();
    panel.reload_data(0);
  }
  return true;
}

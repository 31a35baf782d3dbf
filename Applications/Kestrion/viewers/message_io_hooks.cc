#include "message_io_hooks.h"

#include "message_selection_controller.h"
#include "messages_window_controller.h"

#include <model/message.h>

#include <toolkit/application_window.h>

#include <platform/input_event.h>

namespace {

KsMessageIOHooks& table()
{
  static KsMessageIOHooks hooks;
  return hooks;
}

KsMessageIOHooks::parts_t parts_of(id_set_t const& ids)
{
  KsMessageIOHooks::parts_t parts;
  parts.reserve(ids.size());
  for(int32_t id : ids)
    parts.push_back(ks::model::part_id_t{ id });
  return parts;
}

KsMessageIOHooks::parts_t parts_of(KsMessages const& messages)
{
  KsMessageIOHooks::parts_t parts;
  parts.reserve(messages.size());
  for(int32_t id : make_vector(messages))
    parts.push_back(ks::model::part_id_t{ id });
  return parts;
}

// The window dialogs of a viewer's command belong to; null when it has none
// (the dialog is then application-modal).
QWidget* window_of(KsViewController const& viewer)
{
  KsWindowController* const window = viewer.window_controller();
  return window && window->is_window_loaded() ? window->window() : nullptr;
}

bool option_held() { return VezIsAlternateKeyOrMouseEvent(vez::option_key_mask, vez::current_event()); }

} // namespace

KsMessageIOHooks const& KsMessageIOHooks::installed() { return table(); }

void KsMessageIOHooks::install(KsMessageIOHooks hooks) { table() = std::move(hooks); }

void KsMessageIOHooks::register_commands(KsMessageSelectionViewController& viewer)
{
  KsMessageSelectionViewController* const v = &viewer;
  // Each command is offered only while its hook is filled, so a program
  // without the message_io library shows them disabled.
  auto acts_with = [v](auto member) {
    return [v, member] { return bool(table().*member) && v->can_act_on_messages(); };
  };
  // What the title counts as selected: a collapsed thread with its hidden
  // replies, so that the files written hold the whole thread.
  auto selected = [v] { return parts_of(v->selected_body_part_ids_including_unexpanded_children()); };
  auto export_data = [v, selected] {
    if(auto const& hook = table().export_data; hook && v->can_act_on_messages())
      hook(window_of(*v), selected());
  };
  auto export_data_again = [v, selected] {
    if(auto const& hook = table().export_data_again; hook && v->can_act_on_messages())
      hook(window_of(*v), selected());
  };
  auto copy_data = [v, selected] {
    if(auto const& hook = table().copy_data; hook && v->can_act_on_messages())
      hook(window_of(*v), selected());
  };
  // Copying again asks nothing of the selection: with none, nothing is written.
  auto copy_data_again = [selected] {
    if(auto const& hook = table().copy_data_to_pasteboard)
      hook(selected());
  };

  viewer.register_command("exportData:", { export_data, acts_with(&KsMessageIOHooks::export_data), {}, {} });
  viewer.register_command("exportDataAgain:", { export_data_again, acts_with(&KsMessageIOHooks::export_data_again), {}, {} });
  viewer.register_command("toolbarExportData:", { [=] { option_held() ? export_data_again() : export_data(); },
    [v] { return table().export_data && table().export_data_again && v->can_act_on_messages(); }, {}, {} });
  viewer.register_command("copyData:", { copy_data, acts_with(&KsMessageIOHooks::copy_data), {}, {} });
  viewer.register_command("copyDataAgain:", { copy_data_again, [] { return bool(table().copy_data_to_pasteboard); }, {}, {} });
  viewer.register_command("toolbarCopyData:", { [=] { option_held() ? copy_data_again() : copy_data(); },
    [v] { return table().copy_data && table().copy_data_to_pasteboard && v->can_act_on_messages(); }, {}, {} });

  // Printing takes the selection in the list's order with the hidden replies
  // of collapsed threads; the print job keeps itself until it ends.
  viewer.register_command("secondaryPrintDocument:", { [v] {
    if(auto const& hook = table().print_messages; hook && v->number_of_selected_body_parts() > 0)
      hook(window_of(*v), parts_of(v->ordered_selected_body_parts_including_unexpanded_children()));
  }, [v] { return bool(table().print_messages) && v->number_of_selected_body_parts() > 0; }, {}, {} });
}

void KsMessageIOHooks::register_commands(KsMessagesWindowController& window)
{
  KsMessagesWindowController* const w = &window;
  window.register_command("importMessages:", { [w] {
    if(auto const& hook = table().import_messages)
      hook(w->is_window_loaded() ? w->window() : nullptr);
  }, [] { return bool(table().import_messages); }, {}, {} });
}

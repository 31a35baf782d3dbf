// Drafts as the composer opens them: a stored message enters edit mode
// (the store keeps an editable copy beside the stored tree), and drafts
// autosaved before the last exit come back at start.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <composition/signatures.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>

#include <cstdio>

namespace ks {

bool controller_t::enter_edit_mode(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  // The store treats both as programming errors and ends the process; here
  // they come from a user's command and only refuse the edit.
  if(id < 1 || !store.is_root_body_part(id))
  {
    std::fprintf(stderr, "Warning: Cannot edit message %d: it is not a stored message\n", id);
    return false;
  }
  if(store.is_in_edit_mode(id))
  {
    std::fprintf(stderr, "Warning: Message %d is already being edited\n", id);
    return false;
  }
  store.enter_edit_mode(id);
  std::shared_ptr<body_part_t> const edited = store.body_part_ptr_for_msg(id, true);
  edited->signature_stylesheet = stylesheet_for_signature_uuid(store.get_header_string(id, "#signature-uuid"));
  return true;
}

id_set_t controller_t::load_autosaved_messages()
{
  KS_MAIN_THREAD_ONLY();
  database::coalesce_t const scope(*database, "load_autosaved_messages");
  return database->load_autosaved();
}

} // namespace ks

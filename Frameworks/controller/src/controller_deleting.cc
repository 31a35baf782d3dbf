// Deleting, resetting and finding duplicate messages.
//
// Like a move, a deletion never talks to a server: it changes pseudo-headers
// ("#imap-expunge", or a move to the Trash mailbox) that the IMAP account
// manager's candidate query carries out later. A reset drops messages from
// the store and asks their mailboxes to be synchronised, so the server's
// copies come back as new messages.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ks {

namespace {

using uid::leading_uid;

} // namespace

id_set_t controller_t::delete_messages(id_set_t const& ids, bool expunge)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer(text::format("delete_messages (%zu msgs, expunge: %d)", ids.size(), expunge ? 1 : 0));
  database::coalesce_t const scope(*database, "delete_messages");
  source_cache_enabled = true;
  id_set_t kept;
  for(int32_t const id : ids)
  {
    if(!delete_message(id, expunge))
      kept.insert(id);
  }
  disable_source_cache();
  return kept;
}

bool controller_t::delete_message(int32_t message_id, bool expunge)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!store.is_root_body_part(message_id))
  {
    std::fprintf(stderr, "Warning: Cannot delete non-root body part (%d)\n", message_id);
    return false;
  }
  if(!store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Warning: Cannot delete message %d: it is not stored\n", message_id);
    return false;
  }
  database::coalesce_t const scope(store, "delete_message");
  std::string const source = store.get_header_string(message_id, "#source");
  std::string const trash = trash_mailbox(message_id, source);
  if(is_microsoft_dummy_message(database, message_id))
    return false;
  // A message waiting to be expunged is on its way out already (a move
  // would only be refused).
  if(expunge || (has_header_value(trash) && source == trash) || store.exists_header(message_id, "#imap-expunge"))
    return expunge_message(message_id);
  // A move that cannot be made has said why.
  move_message(message_id, "trash", false);
  return store.get_header_string(message_id, "#source") != source;
}

bool controller_t::expunge_message(int32_t message_id)
{
  database_t& store = *database;
  // The copy at the old location is the one that goes, not one still to be
  // made.
  cancel_move_message(message_id);
  if(store.get_header_string(message_id, "#source.protocol") != "imap")
  {
    // No server holds the message: it leaves the store at once.
    store.delete_messages_with_delay(id_set_t{ message_id });
    return true;
  }
  if(!store.exists_header(message_id, "#imap-expunge"))
    store.set_header(message_id, "#imap-expunge", "yes");
  // Never sent once deleted.
  if(store.exists_header(message_id, "#relay"))
    store.clear_header(message_id, "#relay");
  return true;
}

// Through the batch's cache, under the key a move to "trash" uses, so that
// the move that follows finds it there too.
std::string controller_t::trash_mailbox(int32_t message_id, std::string const& source)
{
  std::pair<std::string, std::string> const key(source, "trash");
  if(source_cache_enabled)
  {
    auto const found = standard_mailbox_cache.find(key);
    if(found != standard_mailbox_cache.end())
      return found->second;
  }
  imap_account_manager_t* const manager = imap_manager();
  std::string const trash = manager ? manager->get_standard_mailbox(message_id, "trash") : std::string(no_header_value);
  if(has_header_value(trash))
    standard_mailbox_cache[key] = trash;
  return trash;
}

void controller_t::force_delete_message(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database->delete_messages_with_delay(id_set_t{ message_id });
}

void controller_t::cancel_deletion_of_messages(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  database::coalesce_t const scope(*database, "cancel_deletion_of_messages");
  for(int32_t const id : ids)
    cancel_deletion_of_message(id);
}

void controller_t::cancel_deletion_of_message(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!store.is_root_body_part(message_id))
  {
    std::fprintf(stderr, "Warning: Cannot cancel deletion of non-root body part (%d)\n", message_id);
    return;
  }
  database::coalesce_t const scope(store, "cancel_deletion_of_message");
  if(store.exists_header(message_id, "#imap-expunge"))
    store.clear_header(message_id, "#imap-expunge");
  if(get_flag_state(message_id, "\\Deleted"))
    set_flag_state(message_id, "\\Deleted", false);
}

void controller_t::reset_messages(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  imap_account_manager_t* const manager = imap_manager();
  id_set_t dropped;
  std::set<std::string> mailboxes;
  for(int32_t const id : ids)
  {
    uint32_t const uid = leading_uid(store.get_header_string(id, "#uid"));
    if(uid == 0)
      continue;
    std::string const source = store.get_header_string(id, "#source");
    // The server copy is no longer this message's: the next synchronisation
    // of the mailbox finds it as new. A failed update stops the process.
    if(manager && manager->uid_values)
      manager->uid_values->update_message_location(11, id, std::string(), 0, source, 0, uid, true);
    dropped.insert(id);
    mailboxes.insert(source);
  }
  if(dropped.empty())
    return;
  store.delete_messages_with_delay(dropped);
  if(!manager || is_rebuilding())
    return;
  for(std::string const& mailbox : mailboxes)
  {
    if(has_header_value(mailbox))
      manager->synchronize(mailbox, false, false);
  }
}

id_set_t controller_t::duplicates_in_messages(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  oracle_manager_t& columns = database->get_oracle_manager();
  header_oracle_t* const message_ids = columns.oracle_for_field_string("message-id.split");
  header_oracle_t* const sizes = columns.oracle_for_field_string("#size");
  bool const message_id_only = vez::defaults::get_bool("KsSelectDuplicatesBasedOnMessageIDOnly");

  // The first id of each Message-ID (with its size, when sizes count); every
  // later id with the same key is a duplicate. Keying on the size too keeps
  // two equal copies together even after an earlier one of another size.
  std::unordered_map<std::string, int32_t> first_with;
  first_with.reserve(ids.size());
  std::vector<int32_t> duplicates;
  message_ids->apply_no_return(
    ids,
    [&](body_header_string_t const& value) {
      if(value.len == 0)
        return;
      std::string key(value.buf, value.len);
      if(!message_id_only)
        key += '\n' + sizes->get_value_for_msg_id(value.id);
      if(!first_with.try_emplace(std::move(key), value.id).second)
        duplicates.push_back(value.id);
    },
    header::apply_first_only);
  return id_set_t(ks::sorted_unique, std::move(duplicates));
}

} // namespace ks

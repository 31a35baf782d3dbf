// Moving messages between mailboxes: only the store changes here; the
// client-to-server work of the IMAP accounts ("IMAPCandidates") carries a
// move out to the servers and clears the old location when it is done.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>

#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/corruption.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

using uid::leading_uid;

// Diagnostics only: who changed a message's location in the UID index.
constexpr uid::kind_t moved_away_kind = 1;
constexpr uid::kind_t became_old_location_kind = 12;
constexpr uid::kind_t move_cancelled_kind = 14;

char const* const uid_attribute = "com.zorvath.Kestrion.#uid";

bool is_imap_url(std::string const& url)
{
  return has_header_value(url) && field("#source.protocol", url) == "imap";
}

bool debug_counting_issue()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugCountingIssue");
  return enabled;
}

void update_index(imap_account_manager_t* manager, uid::kind_t kind, int32_t id, std::string const& old_mailbox,
  uint64_t old_uid, std::string const& new_mailbox, uint64_t new_uid, uint32_t uid)
{
  // The index stops the program itself when it disagrees with the store.
  if(manager && manager->uid_values)
    manager->uid_values->update_message_location(kind, id, old_mailbox, old_uid, new_mailbox, new_uid, uid, true);
}

// Moves the value of one column into another (both stored pseudo-headers).
void move_column_value(database_t& store, int32_t id, char const* from, char const* to)
{
  std::string const value = store.get_header_string(id, from);
  store.clear_header(id, from);
  store.set_header(id, to, value);
}

// Junk keywords follow a move into a junk mailbox, and out of one to any
// place but the trash, through the controller's flag rules (the other junk
// keywords adjusted, the verdict taught to the spam filter).
void follow_junk_mailboxes(controller_t& controller, int32_t message_id, std::string const& old_source,
  std::string const& new_source)
{
  std::string const new_type = controller.get_mailbox_type(new_source);
  if(new_type == "junk")
  {
    controller.set_flag_state(message_id, "$Junk", true);
    return;
  }
  if(new_type != "trash" && controller.get_mailbox_type(old_source) == "junk")
  {
    controller.set_flag_state(message_id, "$Junk", false);
    controller.set_flag_state(message_id, "$NotJunk", true);
  }
}

} // namespace

bool is_microsoft_dummy_message(std::shared_ptr<database_t> const& database, int32_t message_id)
{
  std::string const from = database->get_header_string(message_id, "from");
  if(!has_header_value(from) || !from.starts_with("Microsoft Exchange Server"))
    return false;
  if(has_header_value(database->get_header_string(message_id, "from.address")))
    return false;
  if(vez::defaults::get_bool("KsDisableExchangeSafetyCatch"))
    return false;
  std::fprintf(stderr, "Warning: Kestrion does not allow moving or deleting emails with “Microsoft Exchange Server” in "
                       "the From header.\n");
  return true;
}

void controller_t::move_messages(id_set_t const& ids, std::string const& target)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer(text::format("Moving messages (%zu)", ids.size()));
  database::coalesce_t const scope(*database, "move_messages");
  source_cache_enabled = true;
  for(int32_t const id : ids)
    move_message(id, target, false);
  disable_source_cache();
}

void controller_t::move_message(int32_t message_id, std::string const& target, bool reupload)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(store.is_part_of_new_msgs(message_id))
  {
    // Not registered yet: its place is only a name so far.
    if(vez::invariant_mode_enabled()
      && (store.exists_header(message_id, "#imap-expunge") || store.exists_header(message_id, "#uid") || !target.starts_with("imap:")))
    {
      std::fprintf(stderr, "Fatal: Unexpected move of new message %d to %s\n", message_id, target.c_str());
      std::abort();
    }
    store.set_source(message_id, target);
    return;
  }
  if(!store.is_part_of_msgs(message_id))
  {
    if(vez::invariant_mode_enabled())
    {
      std::fprintf(stderr, "Fatal: Attempt to move message which does not exist (%d, %d).\n", 0, 0);
      std::abort();
    }
    // Writing a place for it would leave values of a message nobody has.
    std::fprintf(stderr, "Warning: Attempt to move message which does not exist (%d)\n", message_id);
    return;
  }
  if(!store.is_root_body_part(message_id))
    std::fprintf(stderr, "Warning: Apparently moving non-root body part (%d)\n", message_id);
  if(store.exists_header(message_id, "#imap-expunge"))
  {
    std::fprintf(stderr, "Warning: Cannot move message waiting to be expunged from IMAP (%d)\n", message_id);
    return;
  }
  if(is_microsoft_dummy_message(database, message_id))
    return;

  std::string const new_source = resolve_source(message_id, target);
  if(!has_header_value(new_source))
    return;
  std::string old_source = store.get_header_string(message_id, "#source");
  if(!has_header_value(old_source))
    old_source.clear();
  std::string const uid = store.get_header_string(message_id, "#uid");
  if(debug_counting_issue())
    std::fprintf(stderr, "Moving %d from %s to %s\n", message_id, old_source.c_str(), target.c_str());
  if(!reupload && old_source == new_source)
    return;

  database::coalesce_t const scope(store, "move_message");
  store.set_source(message_id, new_source);
  bool const to_imap = is_imap_url(new_source);
  if(to_imap && reupload)
    store.set_header(message_id, "#uid", "*");
  else if(has_header_value(uid))
    store.clear_header(message_id, "#uid");

  imap_account_manager_t* const manager = imap_manager();
  bool const on_server = has_header_value(uid) && uid != "*";
  uint32_t const uid_value = on_server ? leading_uid(uid) : 0;
  // Its move is still waiting for its answer, which a process ended before
  // it could be lost: a copy that move made where it was going is the
  // message's own, wherever the message goes now.
  if(!on_server && manager && store.exists_header(message_id, "#old-uid") && is_imap_url(old_source))
    manager->withdraw_open_move(message_id, old_source);
  if(on_server)
    update_index(manager, moved_away_kind, message_id, std::string(), 0, old_source, 0, uid_value);
  // The copy in the new place is not on a server yet, whatever the file says.
  if(std::string const file = store.get_filepath_for_source(message_id, false); !file.empty() && atomic_saving)
    atomic_saving->set_attr(file, uid_attribute, no_header_value);

  if(has_header_value(uid) && !on_server)
  {
    if(store.exists_header(message_id, "#server-flags"))
      store.clear_header(message_id, "#server-flags");
  }
  else if(on_server)
  {
    if(reupload)
      store.set_header(message_id, "#old-source-stale", "yes");
    if(!store.exists_header(message_id, "#old-uid"))
    {
      store.set_header(message_id, "#old-source", old_source);
      store.set_header(message_id, "#old-uid", uid);
      if(store.exists_header(message_id, "#server-flags"))
        move_column_value(store, message_id, "#server-flags", "#old-server-flags");
      else if(store.exists_header(message_id, "#old-server-flags"))
      {
        std::fprintf(stderr, "Warning: Unexpectedly found old server flags for message %d. Clearing them now.\n", message_id);
        store.clear_header(message_id, "#old-server-flags");
      }
      update_index(manager, became_old_location_kind, message_id, old_source, uid_value, std::string(), 0, uid_value);
    }
    else
    {
      // The copy at (old_source, uid) was made by a move still pending: the
      // first old location stays, this intermediate copy goes.
      if(manager)
        manager->delete_uid_in_mailbox(old_source, uid_value);
      if(store.exists_header(message_id, "#server-flags"))
        store.clear_header(message_id, "#server-flags");
    }
  }
  else if(!to_imap && store.exists_header(message_id, "#server-flags"))
    store.clear_header(message_id, "#server-flags");

  // A new place is a new attempt: an upload given up before may go now.
  if(store.exists_header(message_id, "#imap-protocol-error"))
    store.clear_header(message_id, "#imap-protocol-error");
  follow_junk_mailboxes(*this, message_id, old_source, new_source);
}

std::string controller_t::resolve_source(int32_t message_id, std::string const& target)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  imap_account_manager_t* const manager = imap_manager();
  std::string url = target;
  if(target.find(':') == std::string::npos)
  {
    if(target == "previous")
      return store.get_header_string(message_id, "#old-source");
    if(target == "previousOrInbox")
    {
      std::string const previous = store.get_header_string(message_id, "#old-source");
      if(has_header_value(previous) && (!manager || manager->get_mailbox_type(previous) != "junk"))
        return previous;
      return manager ? manager->get_standard_mailbox(message_id, "inbox") : std::string(no_header_value);
    }
    std::pair<std::string, std::string> const key(store.get_header_string(message_id, "#source"), target);
    if(source_cache_enabled)
    {
      if(auto const found = standard_mailbox_cache.find(key); found != standard_mailbox_cache.end())
        return found->second;
    }
    url = manager ? manager->get_standard_mailbox(message_id, target) : std::string(no_header_value);
    if(!has_header_value(url) || url.empty())
    {
      std::fprintf(stderr, "Warning: No destination mailbox found for message to be moved (%d) -- %s\n", message_id,
        target.c_str());
      return no_header_value;
    }
    standard_mailbox_cache[key] = url;
  }
  else if(source_cache_enabled)
  {
    if(auto const found = resolved_target_cache.find(target); found != resolved_target_cache.end())
      return found->second;
  }
  // The store keeps messages in server mailboxes only: a place it has no
  // folder for would leave the message half moved.
  if(!is_imap_url(url) || store.get_filepath_for_source(url).empty())
  {
    std::fprintf(stderr, "Warning: Unable to find or create mailbox (%d) -- %s\n", message_id, target.c_str());
    return no_header_value;
  }
  bool const given_url = url == target;
  if(manager && manager->exists_mailbox(url, true))
  {
    if(source_cache_enabled && given_url)
      resolved_target_cache[target] = url;
    return url;
  }
  std::string const created = manager ? manager->create_mailbox(url, true) : std::string(no_header_value);
  if(!has_header_value(created))
    std::fprintf(stderr, "Warning: Unable to find or create mailbox (%d) -- %s\n", message_id, target.c_str());
  else if(source_cache_enabled && given_url)
    resolved_target_cache[target] = created;
  return created;
}

std::string controller_t::get_mailbox_type(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  if(source_cache_enabled)
  {
    if(auto const found = mailbox_type_cache.find(url); found != mailbox_type_cache.end())
      return found->second;
  }
  // Only IMAP mailboxes have a type; asking for another would only warn.
  imap_account_manager_t* const manager = imap_manager();
  std::string const type = manager && is_imap_url(url) ? manager->get_mailbox_type(url) : std::string(no_header_value);
  if(source_cache_enabled)
    mailbox_type_cache[url] = type;
  return type;
}

void controller_t::disable_source_cache()
{
  KS_MAIN_THREAD_ONLY();
  standard_mailbox_cache.clear();
  mailbox_type_cache.clear();
  resolved_target_cache.clear();
  source_cache_enabled = false;
}

void controller_t::cancel_move_message(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!store.exists_header(message_id, "#old-uid"))
    return;
  std::string const uid = store.get_header_string(message_id, "#uid");
  if(has_header_value(uid) && uid != "*")
    return; // the new copy is on the server: the move happened
  database::coalesce_t const scope(store, "cancel_move_message");
  store.add_event(message_id, "Cancelling move");
  if(!store.exists_header(message_id, "#old-source"))
    corruption::handle(text::format("Message %d has old uid without an old source\n", message_id));
  std::string const old_source = store.get_header_string(message_id, "#old-source");
  std::string const old_uid = store.get_header_string(message_id, "#old-uid");
  store.clear_header(message_id, "#old-source");
  store.clear_header(message_id, "#old-uid");
  if(store.exists_header(message_id, "#old-source-stale"))
  {
    std::fprintf(stderr, "Warning: Removing stale state when cancelling a move\n");
    store.clear_header(message_id, "#old-source-stale");
  }
  if(store.get_header_string(message_id, "#source") != old_source)
    store.set_source(message_id, old_source);
  store.set_header(message_id, "#uid", old_uid);
  uint32_t const uid_value = leading_uid(old_uid);
  update_index(imap_manager(), move_cancelled_kind, message_id, old_source, 0, old_source, uid_value, uid_value);
  if(store.exists_header(message_id, "#old-server-flags"))
    move_column_value(store, message_id, "#old-server-flags", "#server-flags");
  store.add_event(message_id, "Cancelled move");
}

void controller_t::cancel_move_or_add_message(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(store.exists_header(message_id, "#old-uid"))
  {
    cancel_move_message(message_id);
    return;
  }
  std::string const source = store.get_header_string(message_id, "#source");
  if(!is_imap_url(source) || store.exists_header(message_id, "#imap-protocol-error"))
    return;
  // Never on a server, and the store has no local mailboxes to keep it in:
  // it stays where it is, and the client-to-server work stops offering it
  // until the user moves it again.
  database::coalesce_t const scope(store, "cancel_move_or_add_message");
  store.add_event(message_id, "Cancelled upload");
  store.set_header(message_id, "#imap-protocol-error", "The upload was cancelled.");
}

} // namespace ks

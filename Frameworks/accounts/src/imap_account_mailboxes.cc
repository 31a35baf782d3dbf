// What happens locally when a mailbox appears, moves or goes: its entry in
// the account state, its mailbox object, its messages in the store and its
// tables in the UID map.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <query/keep_alive.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/value_formatters.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace ks {

namespace {

using uid::leading_uid;

// Labels of UID map updates in its diagnostics.
constexpr uid::kind_t removed_old_location_kind = 8;
constexpr uid::kind_t removed_message_old_kind = 18;
constexpr uid::kind_t removed_message_kind = 19;

} // namespace

std::string query_string_for_old_location(std::string const& server_name, std::string const& mailbox_name)
{
  std::string text = "$Msgs.filter(#old-source.protocol =[c] 'imap').filter(#old-source.server =[c] '"
    + text::escape_single_quotes(server_name) + "')";
  if(!mailbox_name.empty())
    text += ".filter(#old-source.path =[c] '" + text::escape_single_quotes(mailbox_name) + "')";
  return text;
}

id_set_t current_ids(database_t& database, std::string const& query_text)
{
  // keep_alive_t holds nothing for a query that is live already.
  query::query_t* const query = database.query_manager.query_for_query_string(query_text);
  query::keep_alive_t const live(query);
  return query->current_set();
}

namespace {

bool has_value(std::string const& text)
{
  return !is_no_header_value(text) && !text.empty();
}

// A mailbox inside one being renamed may wait for a rename of its own, whose
// new name (beside it, in the same parent) still starts with the parent's
// old name. Left so, its rename would take it back out to that name, and
// the server would make the old parent again to hold it.
void follow_parent_in_pending_rename(plist::dictionary_t& entry, std::string const& old_parent,
  std::string const& new_parent)
{
  auto const found = entry.find("new_mailbox_name");
  std::string const* const pending = found == entry.end() ? nullptr : std::get_if<std::string>(&found->second);
  std::string const prefix = old_parent + "/";
  if(pending && pending->compare(0, prefix.size(), prefix) == 0)
    found->second = new_parent + pending->substr(old_parent.size());
}

// Walks the levels one below `name` (not empty) in the account's mailboxes:
// `visit(child, entry)` for each entry there (`entry` true) and each level
// that only holds deeper names (false), until it answers true (then true).
// The names below `name` sort together, after `name + "/"`; each level's
// deeper names are stepped over whole, so a parent of thousands costs a few
// look-ups, not a walk over every mailbox. A level may be met twice ("B" as
// an entry, then as the level of "B/…", with "B-x" sorting between).
template <typename visit_t>
bool walk_one_level_below(plist::dictionary_t const& all, std::string const& name, visit_t&& visit)
{
  std::string const prefix = name + "/";
  for(auto it = all.lower_bound(prefix); it != all.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
  {
    std::size_t const slash = it->first.find('/', prefix.size());
    std::string child = it->first.substr(0, slash);
    if(slash == std::string::npos)
      ++it;
    else
      it = all.lower_bound(child + '0'); // '0' follows '/': past every name below this level
    if(visit(std::move(child), slash == std::string::npos))
      return true;
  }
  return false;
}

bool debug_virtual_state()
{
  return vez::defaults::get_bool("KsDebugVirtualState");
}

} // namespace

plist::dictionary_t& imap_account_t::create_mailbox(plist::dictionary_t& mailboxes, std::string const& name, bool real,
  bool notify)
{
  KS_MAIN_THREAD_ONLY();
  if(plist::dictionary_t* existing = plist::get_dictionary(mailboxes, name))
    return *existing;
  if(debug_virtual_state())
    log_line(text::format("Creating mailbox: %s\n", name.c_str()));
  mailboxes.erase(name); // an entry that is not a dictionary counts as missing
  plist::dictionary_t& entry = *plist::create_and_insert_dictionary(mailboxes, name);
  if(!mailbox_object(name))
    add_mailbox_object(name);
  entry["new"] = true;
  mark_changed();
  plist::dictionary_t const description = dict_for_mailbox_name(name, {}, true);
  // Missing parents first, so that they are announced before their children.
  if(std::string const parent = mailbox_dirname(name); !parent.empty())
    create_mailbox(mailboxes, parent, false, notify);
  if(notify && callbacks)
    callbacks->did_add_mailbox(this, description);
  if(!real)
  {
    entry["mailbox_flags"] = "virtual";
    if(debug_virtual_state())
      log_line(text::format("Non-real mailbox marked as virtual: %s\n", name.c_str()));
  }
  return entry;
}

bool imap_account_t::may_delete_on_server(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(mailbox_size(name) != 0)
    return false;
  // The UID map knows the old locations its callers reported; the store
  // knows every move. A message moved out keeps its old UID until the old
  // copy is deleted, and has no UID at an IMAP destination until its copy
  // there is confirmed (an old copy expunged elsewhere ends the move before
  // the copy is made: the message is then uploaded from here).
  for(std::int32_t const id : current_ids(*database, query_string_for_old_location(get_server_name(), name)))
  {
    if(has_value(database->get_header_string(id, "#old-uid")))
      return false;
    if(database->get_header_string(id, "#source").rfind("imap://", 0) == 0
       && leading_uid(database->get_header_string(id, "#uid")) == 0)
      return false;
  }
  return true;
}

bool imap_account_t::is_parent_mailbox(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all)
    return false;
  if(name.empty())
    return false; // no name has the account itself for its parent level
  // Each mailbox of a list gone asks this: a walk over every mailbox took
  // time with the square.
  return walk_one_level_below(*all, name, [](std::string const&, bool entry) { return entry; });
}

std::vector<std::string> imap_account_t::submailbox_names(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::string> names;
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all || name.empty())
    return {};
  // A level met twice goes in once.
  std::size_t const prefix = name.size() + 1;
  walk_one_level_below(*all, name, [&](std::string child, bool) {
    if(child.size() > prefix)
      names.insert(std::move(child));
    return false;
  });
  return { names.begin(), names.end() };
}

void imap_account_t::did_delete_mailbox(std::string name, bool reset, bool vanished, id_set_t const& keep)
{
  KS_MAIN_THREAD_ONLY();
  if(name.empty())
  {
    std::fprintf(stderr, "Fatal: Tried to delete mailbox with no name\n");
    plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
    std::fprintf(stderr, "known_mailboxes: %s\n", all ? plist::to_s(*all).c_str() : "(none)");
    std::abort();
  }
  bool const emptied = delete_messages_in_database(name, false, keep);
  if(!reset && !vanished && !emptied)
    return; // kept messages: the mailbox stays (offline)

  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  all->erase(name);
  mark_changed();
  if(uid_values)
    uid_values->remove_mailbox(mailbox_url(name));
  mailboxes.erase(name);

  if(reset || (vanished && !emptied) || is_parent_mailbox(name))
  {
    create_mailbox(*all, name, reset || vanished, false);
    clear_cached_state(name);
    if(!reset && !vanished && callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
    return;
  }
  if(callbacks)
    callbacks->did_delete_mailbox(this, dict_for_mailbox_name(name, {}, false));
  std::string const parent = mailbox_dirname(name);
  imap_mailbox_t const* parent_mailbox = parent.empty() ? nullptr : mailbox_object(parent);
  if(parent_mailbox && parent_mailbox->get_mailbox_flags() == "virtual" && !is_parent_mailbox(parent))
    did_delete_mailbox(parent, false, false);
}

void imap_account_t::local_rename_of_mailbox(std::string const& old_name, std::string const& new_name)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  if(all->count(old_name) == 0)
  {
    // Renamed already (a list found the new name first, and a retry of the
    // rename, whose answer was lost, comes back for it): the mailbox under
    // the new name, its messages and its UIDs are the renamed ones.
    std::fprintf(stderr, "Note: Mailbox '%s' is no longer here to be renamed to '%s'.\n", old_name.c_str(),
      new_name.c_str());
    return;
  }
  // Children move with their parent.
  std::vector<std::pair<std::string, std::string>> moves{ { old_name, new_name } };
  std::string const prefix = old_name + "/";
  for(auto const& [name, entry] : *all)
  {
    if(name.compare(0, prefix.size(), prefix) == 0)
      moves.emplace_back(name, new_name + name.substr(old_name.size()));
  }

  // The pending renames of the children move with them, under new names.
  _names_held_by_renames.reset();
  std::string const server_name = get_server_name();
  for(std::size_t i = 0; i < moves.size(); ++i)
  {
    auto const& [from, to] = moves[i];
    plist::any_t contents = plist::dictionary_t();
    if(auto const found = all->find(from); found != all->end())
      contents = std::move(found->second);
    all->erase(from);
    (*all)[to] = std::move(contents);

    std::shared_ptr<imap_mailbox_t> mailbox;
    if(auto const found = mailboxes.find(from); found != mailboxes.end())
    {
      mailbox = found->second;
      mailboxes.erase(found);
    }
    id_set_t const lying_there = current_ids(*database, query_string_for_source_mailbox(server_name, from));
    id_set_t const moved_from_there = current_ids(*database, query_string_for_old_location(server_name, from));
    std::string const old_url = mailbox_url(from);
    std::string const new_url = mailbox_url(to);
    clear_cached_state(from);
    {
      database::coalesce_t const scope(*database, "local_rename_of_mailbox_block_invoke");
      for(std::int32_t const id : lying_there)
        database->set_source(id, new_url);
      for(std::int32_t const id : moved_from_there)
        database->set_column_value(id, "#old-source", new_url);
      if(uid_values)
        uid_values->rename_mailbox(old_url, new_url);
      if(mailbox)
      {
        mailbox->name = to;
        mailboxes.emplace(to, mailbox); // one already registered under "to" stays
      }
      if(i == 0)
      {
        plist::dictionary_t* entry = plist::get_dictionary(*all, to);
        if(entry && string_entry(*entry, "new_mailbox_name", no_header_value) == new_name)
        {
          entry->erase("new_mailbox_name");
          if(mailbox_in_use == old_name)
            mailbox_in_use = new_name;
        }
      }
      else if(plist::dictionary_t* entry = plist::get_dictionary(*all, to))
        follow_parent_in_pending_rename(*entry, old_name, new_name);
    }
    follow_renamed_standard_mailbox(from, to);
    if(callbacks)
    {
      plist::dictionary_t description = dict_for_mailbox_name(to, {}, true);
      description["oldUUID"] = old_url;
      callbacks->did_rename_mailbox(this, description);
    }
  }
  mark_changed();
}

bool imap_account_t::delete_messages_in_database(std::string const& name, bool force, id_set_t const& keep)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timing("Delete all messages in database for mailbox (" + name + ")");
  std::string const server_name = get_server_name();
  std::string const lying_text =
    name.empty() ? query_string_for_source_account(server_name) : query_string_for_source_mailbox(server_name, name);
  id_set_t const lying_there = current_ids(*database, lying_text);

  struct located_t {
    std::int32_t id;
    std::string source;
    std::uint32_t uid;
  };
  bool result = true;
  id_set_t to_remove;
  std::vector<located_t> with_uid;
  {
    database::coalesce_t const scope(*database, "delete_messages_in_database");
    for(std::int32_t const id : lying_there)
    {
      if(keep.contains(id))
        continue;
      std::string const uid_text = database->get_header_string(id, "#uid");
      if(has_value(uid_text))
      {
        std::uint32_t const uid = leading_uid(uid_text);
        if(uid == 0 && !force)
        {
          result = false; // never uploaded: it exists nowhere else
          continue;
        }
        to_remove.insert(id);
        if(uid != 0)
          with_uid.push_back({ id, database->get_header_string(id, "#source"), uid });
        continue;
      }
      std::string const old_source = database->get_header_string(id, "#old-source");
      if(!has_value(old_source) && !force)
      {
        result = false; // a local-only message
        continue;
      }
      to_remove.insert(id);
      if(!has_value(old_source))
        continue;
      std::string const old_uid_text = database->get_header_string(id, "#old-uid");
      if(has_value(old_uid_text))
      {
        database->clear_header(id, "#old-uid");
        if(std::uint32_t const old_uid = leading_uid(old_uid_text); old_uid != 0 && uid_values)
          uid_values->update_message_location(removed_message_old_kind, id, old_source, 0, std::string(), 0, old_uid,
            true);
      }
    }
  }
  database->delete_messages_with_delay(to_remove);

  id_set_t const moved_from_there = current_ids(*database, query_string_for_old_location(server_name, name));
  {
    database::coalesce_t const scope(*database, "delete_messages_in_database");
    for(located_t const& message : with_uid)
    {
      database->clear_header(message.id, "#uid");
      if(uid_values)
        uid_values->update_message_location(removed_message_kind, message.id, std::string(), 0, message.source, 0,
          message.uid, true);
    }
    // Nothing stays pending for a place that no longer exists.
    for(std::int32_t const id : moved_from_there)
    {
      if(keep.contains(id))
        continue;
      std::string const old_source = database->get_header_string(id, "#old-source");
      database->clear_header(id, "#old-source");
      std::string const old_uid_text = database->get_header_string(id, "#old-uid");
      if(has_value(old_uid_text))
      {
        database->clear_header(id, "#old-uid");
        if(std::uint32_t const old_uid = leading_uid(old_uid_text); old_uid != 0 && uid_values)
          uid_values->update_message_location(removed_old_location_kind, id, old_source, 0, std::string(), 0, old_uid,
            true);
      }
      if(has_value(database->get_header_string(id, "#old-source-stale")))
        database->clear_header(id, "#old-source-stale");
    }
  }
  if(!result)
    set_state(name, "offline");
  if(uid_values)
    uid_values->verify_values(mailbox_url(name));
  return result;
}

} // namespace ks

// Bringing the server's mailbox list into the account: an entry and a mailbox
// object per listed mailbox, its attributes and special use, its flags and
// its synchronisation; a complete list also removes what the server no
// longer has.
#include "imap_account.h"

#include <foundation/text.h>
#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <accounts/arbiter.h>
#include <accounts/imap_mailbox.h>
#include <accounts/mailbox_folder_index.h>
#include <network/connection_result.h>
#include <network/imap.h>
#include <query/tags_manager.h>
#include <store/message_paths.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <foundation/user_defaults_scope.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>


namespace ks {

namespace {

// Mailboxes that a new account leaves out of synchronisation: the server
// shows their messages elsewhere too.
bool is_excluded_at_first_list(std::string const& name, mailbox_info_t const& info)
{
  if(name == "Apple Mail To Do")
    return true;
  for(char const* attribute : { "\\All", "\\Flagged", "\\Important" })
  {
    if(info.attributes.count(attribute) != 0)
      return true;
  }
  return false;
}

bool takes_mailbox_name(std::string const& name)
{
  return name.size() <= imap_limit::max_mailbox_name_length
    && size_t(std::count(name.begin(), name.end(), '/')) < imap_limit::max_mailbox_levels;
}

// How many mailboxes applying the names would add to those of `existing`:
// each name the account takes, and each of its parents that neither it nor
// the list has. Counting stops past imap_limit::max_mailboxes. The counted
// parents are views of the names (prefixes), not copies.
size_t mailboxes_made(imap_result_t const& result, plist::dictionary_t const& existing)
{
  std::unordered_set<std::string_view> made;
  for(auto const& [name, info] : result.mailboxes)
  {
    if(!takes_mailbox_name(name))
      continue;
    for(std::string_view level = name; !level.empty();)
    {
      if(existing.count(std::string(level)) != 0 || !made.insert(level).second)
        break;
      if(made.size() > imap_limit::max_mailboxes)
        return made.size();
      size_t const slash = level.rfind('/');
      level = slash == std::string_view::npos ? std::string_view() : level.substr(0, slash);
    }
  }
  return made.size();
}

// A mailbox nested so deep that no folder of the store can hold its files.
bool too_deep_to_store(std::string const& url)
{
  database::source_problem_t problem = database::source_problem_t::none;
  database::mailbox_folder_for_source(url, &problem);
  return problem == database::source_problem_t::too_deep;
}

bool same_ignoring_case(case_insensitive_set_t const& a, case_insensitive_set_t const& b)
{
  return a.size() == b.size()
    && std::equal(a.begin(), a.end(), b.begin(),
      [](std::string const& x, std::string const& y) { return text::ascii_iequals(x, y); });
}

bool same_bytes(case_insensitive_set_t const& a, case_insensitive_set_t const& b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The list with its inbox under the spelling of the inbox the account
// keeps, when the server spelled it otherwise: a server has one inbox
// whatever the letter case of its name, and the other spelling, taken for a
// new mailbox, would leave the kept one gone with its messages.
std::optional<imap_result_t> with_inbox_as_kept(imap_result_t const& result, plist::dictionary_t const& existing)
{
  std::string const* listed = result.listed_inbox();
  if(!listed || existing.count(*listed) != 0)
    return std::nullopt;
  for(auto const& [name, entry] : existing)
  {
    if(!text::ascii_iequals(name, "inbox"))
      continue;
    std::optional<imap_result_t> kept(std::in_place);
    kept->complete_set_of_mailboxes = result.complete_set_of_mailboxes;
    kept->mailboxes = result.mailboxes;
    auto node = kept->mailboxes.extract(std::string(*listed));
    node.key() = name;
    kept->mailboxes.insert(std::move(node));
    return kept;
  }
  return std::nullopt;
}

} // namespace

case_insensitive_set_t imap_account_t::excluded_mailbox_names(imap_result_t const& result)
{
  case_insensitive_set_t excluded;
  if(plist::array_t const* names = plist::get_array(settings, "clientUnsubscribedMailboxNames"))
  {
    for(plist::any_t const& item : *names)
    {
      if(auto const* name = std::get_if<std::string>(&item))
        excluded.insert(*name);
    }
  }
  if(is_gimap() && vez::defaults::get_bool("KsGmailLabelsEnabled"))
  {
    if(vez::defaults::get_bool("KsDebugGoogleLabels"))
    {
      std::fprintf(stderr, "handle_mailboxes:\n");
      std::fprintf(stderr, " complete_set_of_mailboxes: %d\n", result.complete_set_of_mailboxes ? 1 : 0);
      std::fprintf(stderr, " tags_manager: %p\n", static_cast<void*>(tags_manager));
    }
    if(tags_manager)
    {
      for(std::string const& label : tags_manager->get_all_gmail_labels())
        excluded.insert(label);
    }
  }
  if(result.complete_set_of_mailboxes && plist::get_boolean(settings, "neverSynchronized", false))
  {
    case_insensitive_set_t first = excluded;
    for(auto const& [name, info] : result.mailboxes)
    {
      if(is_excluded_at_first_list(name, info))
        first.insert(name);
    }
    if(!same_bytes(first, excluded))
    {
      plist::array_t names;
      for(std::string const& name : first)
        names.emplace_back(name);
      settings["clientUnsubscribedMailboxNames"] = std::move(names);
      excluded = std::move(first);
    }
    settings.erase("neverSynchronized");
    if(callbacks)
      callbacks->did_change_config(this);
  }
  return excluded;
}

void imap_account_t::handle_mailboxes(imap_result_t const& result)
{
  KS_MAIN_THREAD_ONLY();
  // Every entry reads the same switches: the preferences file is looked at
  // once for the whole list.
  vez::defaults::read_scope_t const defaults_scope;
  if(std::optional<imap_result_t> const kept = with_inbox_as_kept(result, *plist::get_dictionary(state, "mailboxes", true)))
  {
    handle_mailboxes(*kept);
    return;
  }
  if(size_t const made = mailboxes_made(result, *plist::get_dictionary(state, "mailboxes", true));
     made > imap_limit::max_mailboxes)
  {
    // As a list that is too long: nothing of it, so nothing is taken for gone.
    std::fprintf(stderr, "Error: The mailboxes that %s listed would make more than %zu mailboxes with their parents; "
                         "the list is not applied\n", get_server_url().c_str(), imap_limit::max_mailboxes);
    // No later list will be applied either: the work held for one goes.
    listed_since_connecting = listed_since_connecting || result.complete_set_of_mailboxes;
    return;
  }
  learn_hierarchy_delimiter(result);
  case_insensitive_set_t const excluded = excluded_mailbox_names(result);
  forget_standard_paths();
  listed_result = &result;
  size_t ignored = 0;
  mailbox_folder_index_t folders(*plist::get_dictionary(state, "mailboxes", true));
  for(auto const& [name, info] : result.mailboxes)
  {
    if(!takes_mailbox_name(name))
    {
      ++ignored;
      continue;
    }
    if(excluded.count(name) == 0)
    {
      if(takes_folder_of_another(folders, name))
        continue;
      apply_listed_mailbox(name, info, result.complete_set_of_mailboxes);
      continue;
    }
    // Still on the server: an excluded mailbox keeps its entry and object
    // and is never taken for vanished (that would remove its messages).
    plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
    if(plist::dictionary_t* entry = plist::get_dictionary(*all, name); entry && result.complete_set_of_mailboxes)
      (*entry)["visited"] = std::int32_t(1);
  }
  listed_result = nullptr;
  if(ignored != 0)
    std::fprintf(stderr, "Warning: Ignored %zu mailboxes of %s whose names are longer than %zu bytes or nest more than %zu "
                         "levels\n", ignored, get_server_url().c_str(), imap_limit::max_mailbox_name_length,
      imap_limit::max_mailbox_levels);
  forget_standard_paths();
  if(result.complete_set_of_mailboxes)
  {
    unanswered_renames.clear(); // each list may try them once more
    remove_unlisted_mailboxes(result);
    // Only now: renames are followed above, and work planned while the
    // list was applied would still have gone under the old names.
    listed_since_connecting = true;
  }
  // Over the mailboxes that stay: one the list took away is no candidate.
  settle_standard_mailboxes();
}

bool imap_account_t::takes_folder_of_another(mailbox_folder_index_t& folders, std::string const& name)
{
  std::string const* const other = folders.folder_taken_by(name, *plist::get_dictionary(state, "mailboxes", true));
  if(!other)
  {
    folders.add(name);
    return false;
  }
  // Not applied, it is never taken for a mailbox gone either: the other
  // keeps its messages and its folder.
  log_line("Warning: The mailbox “" + name + "” is ignored: its folder here would be the folder of the mailbox “"
    + *other + "”.");
  return true;
}

void imap_account_t::learn_hierarchy_delimiter(imap_result_t const& result)
{
  // The inbox's, when it is listed with one: the personal mailboxes are made
  // in its hierarchy.
  char delimiter = '\0';
  for(auto const& [name, info] : result.mailboxes)
  {
    if(info.delimiter == '\0')
      continue;
    if(delimiter == '\0' || text::ascii_iequals(name, "inbox"))
      delimiter = info.delimiter;
  }
  if(delimiter == '\0' || delimiter == hierarchy_delimiter())
    return;
  // Kept in the state, so that a name made before the next list is checked too.
  state["hierarchy_delimiter"] = std::string(1, delimiter);
  mark_changed();
}

void imap_account_t::apply_listed_mailbox(std::string const& name, mailbox_info_t const& info, bool complete)
{
  if(name.empty())
  {
    std::fprintf(stderr, "Warning: Empty mailbox name reported for server '%s' (all: %d)\n", get_server_url().c_str(),
      complete ? 1 : 0);
    return;
  }
  plist::dictionary_t& entry = create_mailbox(*plist::get_dictionary(state, "mailboxes", true), name, true, true);
  if(entry.erase("create") != 0)
    mark_changed(); // the server has it now

  std::string type = no_header_value;
  case_insensitive_set_t const& listed = info.attributes;
  if(!same_ignoring_case(set_of_case_insensitive_strings(string_entry(entry, "attributes")), listed))
  {
    entry.erase("attributes");
    if(!listed.empty())
      entry["attributes"] = text::join(listed, " ");
    mark_changed();
    type = scan_attributes_for_mailbox_types(name, listed);
  }
  bool is_new = false;
  if(!mailbox_object(name))
  {
    add_mailbox_object(name);
    is_new = true;
  }
  if(!is_no_header_value(type) && callbacks)
  {
    if(type == "trash")
    {
      for(char const* each : { "archive", "archive", "drafts", "sent", "junk", "trash" })
        callbacks->did_change_standard_mailbox(this, each);
    }
    else
      callbacks->did_change_standard_mailbox(this, type);
  }
  if(!is_no_header_value(type))
    forget_standard_paths(); // (also whatever the callbacks changed)

  imap_mailbox_t& mailbox = *mailbox_object(name);
  // One too deep for a folder of its own could keep none of its messages: it
  // is shown, but never synchronised, as one that holds none.
  bool const unstorable = too_deep_to_store(mailbox_url(name));
  // An extended list names a parent that exists only through its children
  // \NonExistent, which implies \Noselect.
  bool const selectable = listed.count("\\Noselect") == 0 && listed.count("\\NonExistent") == 0;
  if(!selectable || unstorable)
  {
    if(mailbox.get_mailbox_flags() != "noselect")
    {
      if(unstorable)
        std::fprintf(stderr, "Warning: The mailbox \u201C%.200s…\u201D of %s is nested too deep for a folder of its own; "
                             "its messages stay on the server only\n", name.c_str(), get_server_url().c_str());
      mailbox.set_mailbox_flags("noselect");
      mark_changed();
    }
    // A selectable mailbox's failure is tried again by the synchronisation
    // each list asks for; this one is never selected, so the list itself
    // ends a failure (such as a refused SELECT, stored by a build that took
    // a \NonExistent parent for selectable). Work held for it goes on.
    if(plist::dictionary_t* stored = get_mailbox_dict(name, false);
       stored && string_entry(*stored, "mailbox_state") == "failed")
    {
      stored->erase("mailbox_state");
      arbiter->did_go_online(get_server_url(), name);
      clear_cached_state(name);
      update_mailbox(name, {});
      mark_changed();
    }
  }
  else
  {
    std::string const flags = mailbox.get_mailbox_flags();
    if(flags == "virtual" || flags == "noselect")
    {
      mailbox.set_mailbox_flags(std::string());
      mark_changed();
    }
    if(is_new || force_synchronize_all || get_mailbox_schedule(name) != "never")
      mailbox.synchronize();
  }
  if(complete && entry.find("visited") == entry.end())
    entry["visited"] = std::int32_t(1);
}

bool imap_account_t::renamed_before_its_answer(std::string const& name, plist::dictionary_t const& entry,
  imap_result_t const& result, std::vector<std::string>& pending)
{
  // The server renamed it, and the answer was lost with the connection or
  // the process: the listed new name is this mailbox. Deleted as gone, its
  // messages would be fetched again and what waited on them here lost.
  std::string const new_name = string_entry(entry, "new_mailbox_name", no_header_value);
  if(is_no_header_value(new_name) || new_name == name)
    return false;
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  plist::dictionary_t const* listed = plist::get_dictionary(*all, new_name);
  if(!listed || listed->count("visited") == 0)
    return false;
  local_rename_of_mailbox(name, new_name);
  // The entries that moved were listed under their new names, but for a
  // child whose own rename was carried out too: taken for listed, it would
  // keep its messages beside the same ones fetched again under its new name.
  std::string const prefix = new_name + "/";
  for(auto& [moved, value] : *all)
  {
    auto* dict = std::get_if<plist::dictionary_t>(&value);
    if(!dict || (moved != new_name && moved.compare(0, prefix.size(), prefix) != 0))
      continue;
    if(moved == new_name || result.mailboxes.count(moved) != 0)
      (*dict)["visited"] = std::int32_t(1);
    else
      pending.push_back(moved);
  }
  return true;
}

namespace {

bool is_unvisited_real_mailbox(plist::dictionary_t const& entry)
{
  return entry.count("visited") == 0 && string_entry(entry, "mailbox_flags") != "virtual"
    && !plist::get_boolean(entry, "create", false);
}

std::uint32_t stored_uidvalidity(plist::dictionary_t const& entry)
{
  return std::uint32_t(plist::get_integer(entry, "uidvalidity", 0));
}

} // namespace

struct imap_account_t::rename_evidence_t {
  // How many of the mailboxes the list no longer has were last seen with
  // each UIDVALIDITY.
  std::map<std::uint32_t, std::size_t> vanished;
  // The listed mailboxes never selected here, by the UIDVALIDITY the list
  // gives them.
  std::map<std::uint32_t, std::vector<std::string>> listed_new;
};

imap_account_t::rename_evidence_t imap_account_t::rename_evidence(imap_result_t const& result)
{
  rename_evidence_t evidence;
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all)
    return evidence;
  for(auto const& [name, value] : *all)
  {
    auto const* entry = std::get_if<plist::dictionary_t>(&value);
    if(entry && is_unvisited_real_mailbox(*entry) && stored_uidvalidity(*entry) != 0)
      ++evidence.vanished[stored_uidvalidity(*entry)];
  }
  if(evidence.vanished.empty())
    return evidence;
  for(auto const& [name, info] : result.mailboxes)
  {
    if(!info.status || evidence.vanished.count(info.status->uidvalidity) == 0)
      continue;
    plist::dictionary_t const* entry = plist::get_dictionary(*all, name);
    if(entry && entry->count("visited") != 0 && plist::get_boolean(*entry, "new", false) && stored_uidvalidity(*entry) == 0
       && mailbox_size(name) == 0)
      evidence.listed_new[info.status->uidvalidity].push_back(name);
  }
  return evidence;
}

std::string imap_account_t::listed_under_new_name(plist::dictionary_t const& entry, imap_result_t const& result,
  rename_evidence_t const& evidence)
{
  // Its UIDVALIDITY under a name never selected here, and nowhere else: a
  // server gives a mailbox it makes a UIDVALIDITY of its own, and one it
  // renames keeps its UIDs (anything else has a new UIDVALIDITY, which the
  // selection finds). UIDNEXT and HIGHESTMODSEQ never go back.
  std::uint32_t const uidvalidity = stored_uidvalidity(entry);
  auto const vanished = evidence.vanished.find(uidvalidity);
  auto const listed = evidence.listed_new.find(uidvalidity);
  if(uidvalidity == 0 || vanished == evidence.vanished.end() || vanished->second != 1
     || listed == evidence.listed_new.end() || listed->second.size() != 1)
    return std::string();
  std::string const& new_name = listed->second.front();
  plist::dictionary_t const* now = find_mailbox_dict(new_name);
  mailbox_status_t const& status = *result.mailboxes.at(new_name).status;
  std::uint64_t modseq = 0;
  if(auto const found = entry.find("highest_modseq"); found != entry.end())
    plist::convert_to(found->second, modseq);
  if(!now || now->count("visited") == 0 || status.uidnext < std::uint32_t(plist::get_integer(entry, "uidnext", 0))
     || (modseq != 0 && status.highest_modseq < modseq))
    return std::string();
  return new_name;
}

void imap_account_t::follow_rename_elsewhere(std::string const& name, std::string const& new_name,
  imap_result_t const& result, std::vector<std::string>& pending)
{
  std::fprintf(stderr, "Note: Mailbox '%s' of %s is listed as '%s' now (renamed on the server); its messages and "
                       "the work waiting on them follow it.\n", name.c_str(), get_server_url().c_str(), new_name.c_str());
  log_line(text::format("Mailbox '%s' was renamed to '%s' on the server", name.c_str(), new_name.c_str()));
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  // The objects the list made for the new names give way to the ones that
  // hold this mailbox's work.
  std::string const prefix = name + "/";
  std::vector<std::string> moved{ new_name };
  for(auto const& [child, entry] : *all)
    if(child.compare(0, prefix.size(), prefix) == 0)
      moved.push_back(new_name + child.substr(name.size()));
  for(std::string const& to : moved)
    mailboxes.erase(to);
  local_rename_of_mailbox(name, new_name);
  for(std::string const& to : moved)
  {
    plist::dictionary_t* entry = plist::get_dictionary(*all, to);
    if(!entry)
      continue;
    // What failed there failed under the old name.
    if(string_entry(*entry, "mailbox_state") == "failed")
      entry->erase("mailbox_state");
    if(result.mailboxes.count(to) != 0)
      (*entry)["visited"] = std::int32_t(1);
    else
      pending.push_back(to); // gone too, or renamed once more
  }
}

void imap_account_t::remove_unlisted_mailboxes(imap_result_t const& result)
{
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  std::vector<std::string> names;
  for(auto const& [name, entry] : *all)
    names.push_back(name);
  std::optional<rename_evidence_t> evidence;
  // A gone mailbox met before its gone children stays for them (as each
  // deletion keeps a parent): these go again once the children have.
  std::vector<std::string> kept_for_children;
  // Children renamed with a parent may join the names on the way.
  for(std::size_t i = 0; i < names.size(); ++i)
  {
    std::string const name = names[i];
    // An earlier deletion may have taken a parent with it.
    plist::dictionary_t const* entry = plist::get_dictionary(*all, name);
    if(!entry)
      continue;
    if(!mailbox_object(name))
      add_mailbox_object(name);
    if(entry->find("visited") != entry->end())
      continue;
    if(mailbox_object(name)->get_mailbox_flags() != "virtual")
    {
      // A mailbox still waiting for its creation on the server is not gone.
      // Made while the account was offline (or before a restart), nothing
      // has asked the server for it yet: the list does.
      if(plist::get_boolean(*entry, "create", false))
      {
        if(!is_offline(name))
          synchronize_mailbox(name, false, false);
        continue;
      }
      if(renamed_before_its_answer(name, *entry, result, names))
        continue;
      // Deleted as gone, its messages would be fetched again under the new
      // name with the server's flags, and the user's changes to them lost.
      if(!evidence)
        evidence = rename_evidence(result);
      if(std::string const new_name = listed_under_new_name(*entry, result, *evidence); !new_name.empty())
      {
        follow_rename_elsewhere(name, new_name, result, names);
        continue;
      }
      did_delete_mailbox(name, false, true);
      if(plist::get_dictionary(*all, name))
        kept_for_children.push_back(name);
    }
    else if(!is_parent_mailbox(name))
      did_delete_mailbox(name, false, false);
  }
  // Deepest first, so that a chain of levels goes in this one list.
  for(auto kept = kept_for_children.rbegin(); kept != kept_for_children.rend(); ++kept)
  {
    plist::dictionary_t const* entry = plist::get_dictionary(*all, *kept);
    if(entry && entry->count("visited") == 0 && !is_parent_mailbox(*kept))
      did_delete_mailbox(*kept, false, true);
  }
  for(auto& [name, entry] : *all)
  {
    if(auto* dict = std::get_if<plist::dictionary_t>(&entry))
      dict->erase("visited");
  }
}

} // namespace ks

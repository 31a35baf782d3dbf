// The mailbox operations the user asks for: creating, renaming and deleting
// a mailbox. Each first changes the account state and then lets the
// mailbox's synchronisation queue the server command the state calls for; a
// mailbox that exists only here is renamed or deleted here at once. The
// cancel operations withdraw a pending rename or deletion the server
// refused.
#include <accounts/account_callbacks.h>
#include <platform/main_thread.h>
#include <accounts/imap_account.h>
#include <accounts/mailbox_folder_index.h>
#include <platform/alert.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>

namespace ks {

namespace {

// A server has one inbox whatever the letter case of its name: another
// spelling of it is the entry the account keeps for it. A second entry would
// select the server's inbox and store every message in it a second time.
std::string inbox_spelling(plist::dictionary_t const& mailboxes, std::string const& name)
{
  if(!text::ascii_iequals(name, "inbox") || mailboxes.count(name) != 0)
    return name;
  for(auto const& [listed, entry] : mailboxes)
  {
    if(text::ascii_iequals(listed, "inbox"))
      return listed;
  }
  return name;
}

} // namespace

char imap_account_t::hierarchy_delimiter() const
{
  KS_MAIN_THREAD_ONLY();
  std::string const stored = string_entry(state, "hierarchy_delimiter");
  return stored.size() == 1 ? stored.front() : '\0';
}

std::string imap_account_t::mailbox_name_problem(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  // "/" separates the parts here whatever the server uses: a part never holds it.
  char const delimiter = hierarchy_delimiter();
  if(delimiter != '\0' && delimiter != '/')
  {
    for(std::string const& part : text::split(name, "/"))
    {
      std::size_t const at = part.find(delimiter);
      if(at == std::string::npos)
        continue;
      return text::format("The server of the account “%s” puts “%c” between the levels of its mailboxes, so a mailbox "
                          "named “%s” would become a mailbox “%s” inside a mailbox “%s”. Choose a name without “%c”.",
        get_name().c_str(), delimiter, part.c_str(), part.substr(at + 1).c_str(), part.substr(0, at).c_str(), delimiter);
    }
  }
  return mailbox_folder_problem(normalize_mailbox_name(name));
}

std::string imap_account_t::mailbox_folder_problem(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* const known = plist::get_dictionary(state, "mailboxes");
  // Indexing the folders of every mailbox for each name made one at a time
  // (thousands copied in) took time with the square of their number.
  if(!known || mailbox_folder_index_t::has_folders_of_its_own(name))
    return std::string();
  mailbox_folder_index_t const folders(*known);
  std::string const* const other = folders.folder_taken_by(name, *known);
  if(!other)
    return std::string();
  return text::format("A mailbox named “%s” would keep its messages on this computer in the folder of the mailbox "
                      "“%s”, and the messages of the two would be mixed up. Choose another name.",
    name.c_str(), other->c_str());
}

std::string imap_account_t::pending_mailbox_problem(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* const known = plist::get_dictionary(state, "mailboxes");
  if(!known)
    return std::string();
  auto const entry_of = [&](std::string const& listed) { return plist::get_dictionary(*known, listed); };
  if(plist::dictionary_t const* const entry = entry_of(name))
  {
    if(std::string const renamed_to = string_entry(*entry, "new_mailbox_name"); !renamed_to.empty())
      return text::format("“%s” is still the name of the mailbox “%s” on the server, until its rename is carried out "
                          "there when the account is online. Choose another name, or use this one after that.",
        name.c_str(), renamed_to.c_str());
  }
  for(std::string level = mailbox_dirname(name); !level.empty(); level = mailbox_dirname(level))
  {
    plist::dictionary_t const* const entry = entry_of(level);
    if(entry && entry->count("delete") != 0)
    {
      std::string const renamed_to = string_entry(*entry, "new_mailbox_name");
      return text::format("The mailbox “%s” is being deleted, so no mailbox can be made inside it.",
        (renamed_to.empty() ? level : renamed_to).c_str());
    }
  }
  // The first entry (in their order) whose rename holds the name or a level above it.
  std::string const* holder = nullptr;
  std::string const* held_name = nullptr;
  held_names_t& held = names_held_by_renames();
  for(std::string level = name; !level.empty(); level = mailbox_dirname(level))
  {
    for(auto it = held.lower_bound({ level, std::string() }); it != held.end() && it->first == level;)
    {
      plist::dictionary_t const* const entry = entry_of(it->second);
      if(!entry || string_entry(*entry, "new_mailbox_name") != level)
      {
        it = held.erase(it); // carried out or withdrawn since
        continue;
      }
      if(!holder || it->second < *holder)
      {
        holder = &it->second;
        held_name = &it->first;
      }
      break; // the later holders of this level come after it in order
    }
  }
  if(holder)
    return text::format("The mailbox “%s” is being renamed to “%s” on the server, when the account is online. Choose "
                        "another name, or use this one after that.",
      holder->c_str(), held_name->c_str());
  return std::string();
}

imap_account_t::held_names_t& imap_account_t::names_held_by_renames() const
{
  if(_names_held_by_renames)
    return *_names_held_by_renames;
  held_names_t& held = _names_held_by_renames.emplace();
  if(plist::dictionary_t const* const known = plist::get_dictionary(state, "mailboxes"))
  {
    for(auto const& [listed, value] : *known)
    {
      plist::dictionary_t const* const entry = std::get_if<plist::dictionary_t>(&value);
      std::string renamed_to = entry ? string_entry(*entry, "new_mailbox_name") : std::string();
      if(!renamed_to.empty())
        held.emplace(std::move(renamed_to), listed);
    }
  }
  return held;
}

bool imap_account_t::refuses_mailbox_name(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::string problem = mailbox_name_problem(name);
  if(problem.empty())
    problem = pending_mailbox_problem(normalize_mailbox_name(name));
  if(problem.empty())
    return false;
  tell_mailbox_name_refused(name, problem);
  return true;
}

void imap_account_t::tell_mailbox_name_refused(std::string const& name, std::string const& problem)
{
  std::fprintf(stderr, "Warning: Mailbox name “%s” refused: %s\n", name.c_str(), problem.c_str());
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "The mailbox name cannot be used";
  request.message = problem;
  request.buttons = { "OK" };
  vez::alert::show(request);
}

std::string imap_account_t::create_mailbox(std::string const& name, bool unique)
{
  KS_MAIN_THREAD_ONLY();
  if(refuses_mailbox_name(name))
    return no_header_value;
  plist::dictionary_t& mailboxes = *plist::get_dictionary(state, "mailboxes", true);
  std::string const base = inbox_spelling(mailboxes, normalize_mailbox_name(name));
  std::string chosen = base;
  if(unique)
  {
    // One more name than there are entries is always free.
    for(std::size_t n = 1; n <= mailboxes.size() + 1; ++n)
    {
      auto const found = mailboxes.find(chosen);
      bool const free = found == mailboxes.end() || !std::holds_alternative<plist::dictionary_t>(found->second)
                        || string_entry(std::get<plist::dictionary_t>(found->second), "mailbox_flags") == "virtual";
      if(free && pending_mailbox_problem(chosen).empty())
        break;
      chosen = base + "-" + std::to_string(n);
    }
  }
  if(chosen != base)
  {
    if(std::string const problem = mailbox_folder_problem(chosen); !problem.empty())
    {
      tell_mailbox_name_refused(chosen, problem);
      return no_header_value;
    }
  }

  plist::dictionary_t* entry = plist::get_dictionary(mailboxes, chosen);
  if(entry)
  {
    // Deleted here and not yet on the server: the mailbox stays after all,
    // where answering with its name would leave the deletion to carry it off.
    if(entry->count("delete") != 0)
    {
      cancel_delete_mailbox(chosen);
      return chosen;
    }
    std::string const flags = string_entry(*entry, "mailbox_flags");
    if(flags != "virtual" && flags != "noselect")
      return chosen;
    entry->erase("mailbox_flags"); // the tree's level becomes a mailbox of its own
  }
  else
  {
    entry = &create_mailbox(mailboxes, chosen, true, true);
  }
  if(!entry->count("create"))
  {
    (*entry)["create"] = true;
    mark_changed();
    synchronize_mailbox(chosen, false, false);
    clear_cached_state(chosen);
    if(callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(chosen, {}, true));
  }
  return chosen;
}

bool imap_account_t::rename_mailbox(std::string const& old_name, std::string const& requested_name)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t& mailboxes = *plist::get_dictionary(state, "mailboxes", true);
  std::string const new_name = inbox_spelling(mailboxes, normalize_mailbox_name(requested_name));
  plist::dictionary_t* entry = plist::get_dictionary(mailboxes, old_name);
  if(!entry || mailbox_dirname(old_name) != mailbox_dirname(new_name))
    return false;
  // A level the server holds no mailbox for (not selectable, or only the
  // parent of others) has nothing a rename there would carry: marked, it
  // would wait for ever, and the mailboxes inside it with it.
  if(std::string const flags = string_entry(*entry, "mailbox_flags");
     entry->count("create") == 0 && (flags == "noselect" || flags == "virtual"))
  {
    std::fprintf(stderr, "Warning: Not renaming mailbox '%s': the server holds no mailbox of that name to rename.\n",
      old_name.c_str());
    return false;
  }
  if(refuses_mailbox_name(new_name))
    return false;
  // The local rename replaces whatever lies under the new name: a mailbox
  // (or tree level) there would lose its state and its messages' place.
  if(new_name == old_name || mailboxes.count(new_name) != 0)
  {
    std::fprintf(stderr, "Warning: Not renaming mailbox '%s' to '%s', which exists already.\n", old_name.c_str(),
      new_name.c_str());
    return false;
  }
  if(entry->count("create") == 0)
  {
    // On the server: the rename starts once the account has nothing else to do.
    (*entry)["new_mailbox_name"] = new_name;
    if(_names_held_by_renames)
      _names_held_by_renames->emplace(new_name, old_name);
    mark_changed();
    synchronize_mailbox(old_name, false, false);
    if(callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(old_name, {}, true));
  }
  else
    local_rename_of_mailbox(old_name, new_name);
  return true;
}

void imap_account_t::cancel_rename_mailbox(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* entry = mailbox_object(name) ? get_mailbox_dict(name, true) : nullptr;
  if(!entry || entry->erase("new_mailbox_name") == 0)
    return;
  mark_changed();
  clear_cached_state(name);
  if(callbacks)
    callbacks->did_rename_mailbox(this, dict_for_mailbox_name(name, { "renameCancelled" }, true));
}

bool imap_account_t::delete_mailbox(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(!mailbox_object(name))
    return true;
  plist::dictionary_t* entry = get_mailbox_dict(name, true);
  if(entry->count("create") != 0)
  {
    // Only here: it goes at once, unless it holds messages.
    if(mailbox_size(name) == 0)
      did_delete_mailbox(name, false, false);
    return true;
  }
  if(text::ascii_iequals(name, "inbox"))
    return false;
  // The server deletion waits until the mailbox is synchronised and nothing
  // is left in it, copies out of it included (may_delete_on_server).
  (*entry)["delete"] = true;
  mark_changed();
  synchronize_mailbox(name, false, false);
  clear_cached_state(name);
  if(callbacks)
    callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
  return true;
}

void imap_account_t::cancel_delete_mailbox(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* entry = mailbox_object(name) ? get_mailbox_dict(name, true) : nullptr;
  if(!entry || entry->erase("delete") == 0)
    return;
  mark_changed();
  clear_cached_state(name);
  if(callbacks)
    callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
}

} // namespace ks

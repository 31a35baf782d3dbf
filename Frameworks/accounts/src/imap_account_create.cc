// Creating a mailbox by name: the entry (and its missing parents) is made
// locally at once, marked "create", and the mailbox's synchronisation queues
// its creation on the server.
#include <accounts/account_callbacks.h>
#include <accounts/imap_account.h>

namespace ks {

std::string imap_account_t::create_mailbox(std::string const& name, bool unique)
{
  plist::dictionary_t& mailboxes = *plist::get_dictionary(state, "mailboxes", true);
  std::string const base = normalize_mailbox_name(name);
  std::string chosen = base;
  if(unique)
  {
    // One more name than there are entries is always free.
    for(std::size_t n = 1; n <= mailboxes.size() + 1; ++n)
    {
      auto const found = mailboxes.find(chosen);
      if(found == mailboxes.end() || !std::holds_alternative<plist::dictionary_t>(found->second)
         || string_entry(std::get<plist::dictionary_t>(found->second), "mailbox_flags") == "virtual")
        break;
      chosen = base + "-" + std::to_string(n);
    }
  }

  plist::dictionary_t* entry = plist::get_dictionary(mailboxes, chosen);
  if(entry)
  {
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
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(chosen, {}, false));
  }
  return chosen;
}

} // namespace ks

/*
 * Works out which messages, flags and mailboxes a mail server should hold after a synchronisation,
 * from records of what was done on each side. expected() turns the records into a sorted list,
 * with flags from merged(), and sets uncertain messages aside; without() takes those out of a list
 * found on the server, so that the two can be compared. rebase() uses both to make the found state
 * the next starting point, while rename() and delete_mailbox() edit the same records and mailbox
 * sets between synchronisations.
 */
#include "offline_model.h"

#include <algorithm>

namespace ks::test::offline {

// A set iterates in sorted order, so equal flag sets give equal text and located_t can compare
// flags as one string; no flags give "".
std::string joined(flags_t const& flags)
{
  std::string text;
  for(std::string const& flag : flags)
    text += (text.empty() ? "" : " ") + flag;
  return text;
}

flags_t model_t::merged(message_t const& message)
{
  // Without a surviving server copy there is nothing to merge with, so the local flags stand
  // whole.
  if(!message.on_server || (message.server_expunged && message.moved))
    return message.flags;
  flags_t result;
  std::set<std::string> every = message.flags;
  every.insert(message.synced_flags.begin(), message.synced_flags.end());
  every.insert(message.server_flags.begin(), message.server_flags.end());
  for(std::string const& flag : every)
  {
    bool const here = message.flags.count(flag) != 0;
    bool const changed_here = here != (message.synced_flags.count(flag) != 0);
    // With \Seen synced, nothing here, and \Seen and \Flagged on the server, \Seen changed here
    // and stays off, while \Flagged did not and comes from the server.
    if(changed_here ? here : message.server_flags.count(flag) != 0)
      result.insert(flag);
  }
  return result;
}

std::vector<located_t> model_t::expected(std::vector<located_t>* optional) const
{
  std::vector<located_t> result;
  for(message_t const& message : messages)
  {
    if(message.expunge_here)
      continue;
    // This must come before the plain expunge check and the final push_back: a message moved
    // elsewhere passes both checks and is expected, one back in its synced mailbox is only
    // optional.
    if(message.on_server && message.server_expunged && message.moved && message.mailbox == message.synced_mailbox)
    {
      if(optional)
        optional->push_back({ message.message_id, message.mailbox, joined(message.flags) });
      continue;
    }
    if(message.on_server && message.server_expunged && !message.moved)
      continue;
    result.push_back({ message.message_id, message.mailbox, joined(merged(message)) });
  }
  std::sort(result.begin(), result.end());
  if(optional)
    std::sort(optional->begin(), optional->end());
  return result;
}

std::vector<located_t> model_t::without(std::vector<located_t> found, std::vector<located_t> const& optional,
  std::vector<located_t> const& expected)
{
  for(located_t const& maybe : optional)
  {
    // Counts are taken anew each round because `found` shrinks. With two alike found and one
    // expected, 2 > 1 removes one; with a single one found, 1 > 1 fails and it stays.
    if(std::count(found.begin(), found.end(), maybe) > std::count(expected.begin(), expected.end(), maybe))
      found.erase(std::find(found.begin(), found.end(), maybe));
  }
  return found;
}

void model_t::rebase(std::vector<located_t> const& found)
{
  std::vector<located_t> optional;
  // Has to run before the loop below, which clears the marks that expected() reads.
  std::vector<located_t> const must = expected(&optional);
  std::vector<located_t> const beyond = without(found, optional, must);
  // The optional ones found: those `without` took out.
  std::vector<located_t> extra = found;
  for(located_t const& kept : beyond)
    extra.erase(std::find(extra.begin(), extra.end(), kept));
  std::vector<message_t> kept;
  for(message_t message : messages)
  {
    if(message.expunge_here || (message.on_server && message.server_expunged && !message.moved))
      continue;
    // One that may or may not be there is taken as the synchronisation left it.
    if(message.on_server && message.server_expunged && message.mailbox == message.synced_mailbox)
    {
      // The key is built exactly as expected() builds its optional entries, with the unmerged
      // local flags, or it would not match.
      auto const at = std::find(extra.begin(), extra.end(), located_t{ message.message_id, message.mailbox, joined(message.flags) });
      if(at == extra.end())
        continue;
      // Each entry found vouches for one message only, so a twin needs an entry of its own.
      extra.erase(at);
    }
    // merged() reads the old synced and server flags and the pending marks, so it runs before any
    // of them is overwritten.
    message.flags = message.synced_flags = message.server_flags = merged(message);
    message.synced_mailbox = message.server_mailbox = message.mailbox;
    message.on_server = true;
    message.server_expunged = message.moved = message.deleted_for_good = message.undoable = false;
    kept.push_back(message);
  }
  messages = kept;
  std::set<std::string> const left = server_mailboxes(found);
  std::erase_if(deleted, [&](std::string const& name) { return left.count(name) == 0; });
}

// The pointers lead into `messages` and go stale once that vector is replaced, as rebase() does,
// or reallocated.
std::vector<message_t*> model_t::visible()
{
  std::vector<message_t*> result;
  for(message_t& message : messages)
  {
    if(message.id != 0 && !message.expunge_here)
      result.push_back(&message);
  }
  return result;
}

void model_t::rename(std::string const& from, std::string const& to)
{
  auto const renamed = [&](std::string const& name) {
    if(name == from)
      return to;
    // The dot keeps siblings apart: renaming "A" to "B" turns "A.x" into "B.x" but leaves "AB"
    // alone.
    if(name.starts_with(from + "."))
      return to + name.substr(from.size());
    return name;
  };
  std::set<std::string> names;
  for(std::string const& name : mailboxes)
    names.insert(renamed(name));
  mailboxes = names;
  names.clear();
  for(std::string const& name : deleted)
    names.insert(renamed(name));
  deleted = names;
  for(message_t& message : messages)
  {
    message.mailbox = renamed(message.mailbox);
    // Renamed along with the mailbox, so that a rename alone does not look like a move.
    message.synced_mailbox = renamed(message.synced_mailbox);
    if(message.deleted_from)
      message.deleted_from = renamed(*message.deleted_from);
  }
}

// Only this one name changes sets; mailboxes below it and the messages in it are left as they are.
void model_t::delete_mailbox(std::string const& name)
{
  mailboxes.erase(name);
  deleted.insert(name);
}

std::set<std::string> model_t::server_mailboxes(std::vector<located_t> const& found) const
{
  std::set<std::string> result = mailboxes;
  for(std::string const& name : deleted)
  {
    if(std::any_of(found.begin(), found.end(),
         [&](located_t const& message) { return message.mailbox == name || message.mailbox.starts_with(name + "."); }))
      result.insert(name);
  }
  return result;
}

bool model_t::is_empty(std::string const& mailbox) const
{
  // Messages with id 0 do not count, but one marked expunge_here still does.
  return std::none_of(messages.begin(), messages.end(), [&](message_t const& message) {
    return message.id != 0 && (message.mailbox == mailbox || message.mailbox.starts_with(mailbox + "."));
  });
}

} // namespace ks::test::offline

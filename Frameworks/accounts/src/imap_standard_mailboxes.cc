// The IMAP account's standard mailboxes: the user's choice in the settings,
// else the server's special-use attribute, else a conventional name that
// exists, else the best match of a name pattern (then remembered as the
// user's choice), else the conventional name all the same.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <accounts/mailbox_patterns.h>

#include <VezMIME/header_lookup.h>
#include <foundation/path.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace ks {

namespace {

constexpr std::size_t scheme_length = 7; // "imap://"

struct special_use_t {
  char const* attribute;
  char const* type;
};
constexpr special_use_t special_uses[] = {
  { "\\All", "archive" }, { "\\Archive", "archive" }, { "\\Drafts", "drafts" },
  { "\\Sent", "sent" }, { "\\Junk", "junk" }, { "\\Trash", "trash" },
};

std::string source_path(std::string const& url)
{
  return header_parser::parse_from_header("#source.path", url);
}

std::string setting_string(plist::dictionary_t const& settings, std::string const& key)
{
  return string_entry(settings, key, no_header_value);
}

// The words between blanks; no attributes at all is the empty set, not
// the set of one empty word (which no listed set ever equals).
std::vector<std::string> words_of(std::string const& text)
{
  std::vector<std::string> parts = text::split(text, " ");
  parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
  return parts;
}

} // namespace

case_insensitive_set_t set_of_case_insensitive_strings(std::string const& text)
{
  std::vector<std::string> const parts = words_of(text);
  return case_insensitive_set_t(parts.begin(), parts.end());
}

std::set<std::string> set_of_strings(std::string const& text)
{
  std::vector<std::string> const parts = words_of(text);
  return std::set<std::string>(parts.begin(), parts.end());
}

std::string imap_account_t::trash_sibling(std::string const& name)
{
  std::string const trash = get_standard_mailbox("trash");
  if(is_no_header_value(trash) || trash.size() < scheme_length)
  {
    // Only a hand-edited "trash" setting gets here: take the sibling of the
    // conventional trash instead.
    std::string const space = get_private_namespace();
    return get_server_url() + (space.empty() ? "" : "/" + space) + "/" + name;
  }
  return trash.substr(0, scheme_length) + path::join(path::parent(trash.substr(scheme_length)), name);
}

std::string imap_account_t::default_standard_mailbox(std::string const& key)
{
  std::string const space = get_private_namespace();
  std::string const base = get_server_url() + (space.empty() ? "" : "/" + space);
  if(key == "inbox")
    return get_server_url() + "/INBOX";
  if(key == "trash")
    return base + "/Deleted Messages";
  if(key.starts_with("/"))
    return base + key;
  static std::map<std::string, char const*> const siblings = {
    { "archive", "Archive" }, { "junk", "Junk" }, { "sent", "Sent Messages" }, { "drafts", "Drafts" },
  };
  if(auto const it = siblings.find(key); it != siblings.end())
    return trash_sibling(it->second);
  std::fprintf(stderr, "Unknown mailbox type: '%s'\n", key.c_str());
  return no_header_value;
}

std::string imap_account_t::get_standard_mailbox(std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  if(type.empty() || is_no_header_value(type))
    return std::string();
  std::string const key = type.starts_with("/") ? type : text::ascii_lowercase(type);

  std::string chosen = setting_string(settings, key);
  if(!chosen.empty() && !chosen.ends_with("/") && !is_no_header_value(chosen))
    return chosen;
  if(auto const it = standard_mailboxes.find(key); it != standard_mailboxes.end())
    return mailbox_url(it->second);
  if(key == "import")
    return trash_sibling("Import");

  std::string result = default_standard_mailbox(key);
  if(is_no_header_value(result))
    return result;
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all || unmatched_standard_types.count(key) != 0)
    return result;
  if(all->count(source_path(result)) != 0)
    return result;
  // A list is applied one mailbox at a time, and each new one asks for its
  // type: searched now, the names would be those of the mailboxes applied so
  // far, and a type whose mailbox comes later in the list (Sent, Trash after
  // Archive) would be taken for one without a mailbox for the account's
  // life, its mail then going to a mailbox of the conventional name made
  // beside the user's own.
  if(listed_result)
  {
    standard_search_deferred = true;
    return result;
  }

  // Mailboxes the user already gave another type are not candidates.
  std::set<std::string> taken;
  for(char const* other : { "archive", "drafts", "sent", "junk", "trash" })
  {
    std::string const url = setting_string(settings, other);
    if(!is_no_header_value(url))
      taken.insert(source_path(url));
  }
  std::vector<std::string> candidates;
  for(auto const& [name, entry] : *all)
  {
    if(taken.count(name) == 0)
      candidates.push_back(name);
  }
  std::string const match = mailbox_patterns_t::shared().mailbox_path_for_mailbox_type(key, candidates);
  if(is_no_header_value(match))
  {
    unmatched_standard_types.insert(key);
    return result;
  }
  result = mailbox_url(match);
  settings.emplace(key, result);
  forget_standard_paths();
  if(callbacks)
  {
    callbacks->did_change_standard_mailbox(this, key);
    callbacks->did_change_config(this);
  }
  return result;
}

void imap_account_t::settle_standard_mailboxes()
{
  KS_MAIN_THREAD_ONLY();
  if(!standard_search_deferred || listed_result)
    return;
  standard_search_deferred = false;
  for(special_use_t const& use : special_uses)
    get_standard_mailbox(use.type);
}

void imap_account_t::follow_renamed_standard_mailbox(std::string const& from, std::string const& to)
{
  KS_MAIN_THREAD_ONLY();
  // A choice left on the old name would make that name again for the next
  // message deleted, sent or filed there, and the renamed mailbox would
  // lose its type.
  std::string const old_url = mailbox_url(from);
  std::set<std::string> types;
  bool settings_changed = false;
  for(auto& [key, value] : settings)
  {
    std::string* const chosen = std::get_if<std::string>(&value);
    if(chosen && *chosen == old_url)
    {
      *chosen = mailbox_url(to);
      types.insert(key);
      settings_changed = true;
    }
  }
  // A type chosen nowhere is served by the mailbox of its conventional name
  // (so the draft saved next would make "Drafts" again): renamed, that
  // mailbox keeps the type as a choice of its own. The trash goes first, as
  // the others' conventional places lie beside it.
  for(char const* type : { "trash", "archive", "drafts", "sent", "junk" })
  {
    std::string const chosen = setting_string(settings, type);
    bool const is_chosen = !chosen.empty() && !chosen.ends_with("/") && !is_no_header_value(chosen);
    if(types.count(type) != 0 || is_chosen || standard_mailboxes.count(type) != 0)
      continue;
    if(default_standard_mailbox(type) != old_url)
      continue;
    settings[type] = mailbox_url(to);
    types.insert(type);
    settings_changed = true;
  }
  // The server's attributes say so again with its next list.
  for(auto& [type, name] : standard_mailboxes)
  {
    if(name == from)
    {
      name = to;
      types.insert(type);
    }
  }
  if(types.empty())
    return;
  forget_standard_paths();
  if(!callbacks)
    return;
  for(std::string const& type : types)
    callbacks->did_change_standard_mailbox(this, type);
  if(settings_changed)
    callbacks->did_change_config(this);
}

std::string imap_account_t::get_mailbox_type(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(listed_result)
  {
    // Each new mailbox of a list asks its type: seven standard mailboxes
    // worked out each time would cost more than the rest of its entry.
    if(!has_standard_paths)
    {
      std::vector<std::pair<std::string, std::string>> paths;
      for(special_use_t const& use : special_uses)
        paths.emplace_back(source_path(get_standard_mailbox(use.type)), use.type);
      paths.emplace_back(source_path(get_standard_mailbox("inbox")), "inbox");
      standard_paths = std::move(paths);
      has_standard_paths = true;
    }
    for(auto const& [path, type] : standard_paths)
    {
      if(path == name)
        return type;
    }
    return no_header_value;
  }
  for(special_use_t const& use : special_uses)
  {
    if(source_path(get_standard_mailbox(use.type)) == name)
      return use.type;
  }
  if(source_path(get_standard_mailbox("inbox")) == name)
    return "inbox";
  return no_header_value;
}

bool imap_account_t::set_mailbox_type(std::string const& name, std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  std::string const previous = get_mailbox_type(name);
  if(previous == type)
    return false;
  forget_standard_paths();
  if(!is_no_header_value(previous))
    settings.erase(previous);
  if(!is_no_header_value(type))
    settings[type] = mailbox_url(name);
  return true;
}

std::string imap_account_t::scan_attributes_for_mailbox_types(std::string const& name,
  case_insensitive_set_t const& attributes)
{
  KS_MAIN_THREAD_ONLY();
  for(std::string const& attribute : attributes)
  {
    for(special_use_t const& use : special_uses)
    {
      if(attribute == use.attribute)
      {
        standard_mailboxes[use.type] = name;
        forget_standard_paths();
        return use.type;
      }
    }
  }
  if(text::ascii_lowercase(name) == "inbox" && (name == "INBOX" || standard_mailboxes.count("inbox") == 0))
  {
    standard_mailboxes["inbox"] = name;
    forget_standard_paths();
    return "inbox";
  }
  return no_header_value;
}

void imap_account_t::scan_attributes_for_mailbox_types()
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all)
    return;
  for(auto const& [name, value] : *all)
  {
    std::string attributes;
    if(auto const* entry = std::get_if<plist::dictionary_t>(&value))
      attributes = string_entry(*entry, "attributes");
    scan_attributes_for_mailbox_types(name, set_of_case_insensitive_strings(attributes));
  }
}

} // namespace ks

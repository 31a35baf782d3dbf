// Questions and commands that name an IMAP mailbox by its URL: one lookup of
// the account and the path, one call on the account. An unknown URL warns
// once (account_for_url) and answers false, "deleted", "", none or the
// missing-value marker; commands then do nothing.
#include <accounts/imap_account.h>
#include <platform/main_thread.h>
#include <accounts/imap_account_manager.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace ks {

// The parser cuts the server part out of the URL, and that part is the key into the accounts. The
// cast turns an account of another kind into null, just like a key with no account. Nothing is
// printed on a miss, so callers that come here directly fail silently, unlike those going through
// account_for_url.
imap_account_t* imap_account_manager_t::account_for_server_url(std::string const& url) const
{
  return dynamic_cast<imap_account_t*>(account_for_key(field_parsers_singleton.apply_field_string("#source.server", url)));
}

// Fills path only when the account is found, so callers pass in an empty string. An empty path
// beside a valid account means the URL names the account itself, and many callers test for that
// before they act on a mailbox.
imap_account_t* imap_account_manager_t::account_for_url(std::string const& url, std::string& path)
{
  KS_MAIN_THREAD_ONLY();
  if(imap_account_t* account = account_for_server_url(url))
  {
    std::string const found = field_parsers_singleton.apply_field_string("#source.path", url);
    // The parser reports a URL without a path by the missing-value marker. Left as it is, the
    // marker would pass the path.empty() tests of the callers and be taken for a mailbox name.
    path = found == no_header_value ? std::string() : found;
    return account;
  }
  if(vez::defaults::get_bool("KsInvariantChecksEnabled"))
  {
    for(auto const& [key, account] : accounts)
      std::fprintf(stderr, " Known account: %s\n", key.c_str());
  }
  std::fprintf(stderr, "Warning: Unable to find account for URL: “%s”\n", url.c_str());
  return nullptr;
}

bool imap_account_manager_t::exists_mailbox(std::string const& url, bool in_state)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->exists_mailbox_name(path, in_state);
}

// Answers the URL of the mailbox the account settled on, which can differ from the one asked for,
// so callers should go on with the result. With unique set and “Work” already taken, the account
// tries “Work-1” next and the answer is the server URL plus “/Work-1”. The account also tells the
// user when it refuses a name.
std::string imap_account_manager_t::create_mailbox(std::string const& url, bool unique)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  // Without a database the lookup is skipped altogether, so this case gives the marker without a
  // warning.
  imap_account_t* account = database ? account_for_url(url, path) : nullptr;
  if(!account || path.empty())
    return no_header_value;
  std::string const name = account->create_mailbox(path, unique);
  // The marker has to go back bare: with the server URL in front it would no longer compare equal
  // to no_header_value and would pass for a mailbox.
  return name == no_header_value ? name : account->get_server_url() + "/" + name;
}

// True does not mean that the mailbox is gone. The account also answers true for a name it has no
// object for, for a mailbox that is only local and still holds messages, and for one merely marked
// for deletion on the server. It answers false for an inbox that is on the server.
bool imap_account_manager_t::delete_mailbox(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->delete_mailbox(path);
}

// A rename stays within one account and one parent: the account compares the mailbox_dirname of
// both names, so “Work/Old” can become “Work/New” but not “Home/Old”. The old path must match the
// listed entry as it stands, while the new one is normalised first.
bool imap_account_manager_t::rename_mailbox(std::string const& url, std::string const& new_url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  std::string new_path;
  imap_account_t* account = account_for_url(url, path);
  // Comparing the pointers covers two cases at once: a new URL of another account, and a new URL
  // with no account, which gives null.
  if(!account || account_for_url(new_url, new_path) != account)
    return false;
  return account->rename_mailbox(path, new_path);
}

// True means the name was refused and the user has already seen an alert saying why. False is also
// the answer for an unknown URL or one without a path, so it does not promise that a mailbox can
// be made there.
bool imap_account_manager_t::refuses_mailbox_name(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && !path.empty() && account->refuses_mailbox_name(path);
}

bool imap_account_manager_t::refuses_mailbox_name(std::string const& parent_url, std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  // The test must come before the joining. Once “a/b” is appended to the parent URL, it can't be
  // told from a mailbox “b” inside “a”, and the name would be checked as two levels.
  if(name.find('/') == std::string::npos)
    return refuses_mailbox_name(parent_url + "/" + name);
  imap_account_t::tell_mailbox_name_refused(name,
    text::format("A mailbox cannot be named “%s”: “/” stands between a mailbox and the mailboxes inside it. Choose a "
                 "name without “/”.", name.c_str()));
  return true;
}

std::string imap_account_manager_t::normalize_mailbox(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  if(!account)
    return no_header_value;
  std::string const name = account->normalize_mailbox_name(path);
  // The server part is rebuilt from the account and not copied from the URL passed in.
  return name == no_header_value ? name : account->get_server_url() + "/" + name;
}

// An unknown URL gives a state and not the marker, so a comparison with no_header_value does not
// catch it.
std::string imap_account_manager_t::get_state(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account ? account->get_state(path) : "deleted";
}

void imap_account_manager_t::set_state(std::string const& url, std::string const& state)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  if(imap_account_t* account = account_for_url(url, path))
    account->set_state(path, state);
}

// The path is looked up but not used: every mailbox URL of an account gets the same quotas.
// Callers must allow for null.
plist::dictionary_t const* imap_account_manager_t::get_quotas(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account ? account->get_quotas() : nullptr;
}

std::string imap_account_manager_t::get_mailbox_flags(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account ? account->get_mailbox_flags(path) : std::string();
}

// The account answers these only for names it has an object for (anything
// else is a programming error there): a name it does not know is neither
// deleted, created nor new.
bool imap_account_manager_t::is_deleted(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->mailbox_object(path) && account->is_deleted(path);
}

bool imap_account_manager_t::is_created(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->mailbox_object(path) && account->is_created(path);
}

bool imap_account_manager_t::is_new_mailbox(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->mailbox_object(path) && account->is_new_mailbox(path);
}

// The temporary mailbox is sorted out before the lookup, which would otherwise print a warning
// whenever its type is asked for.
std::string imap_account_manager_t::get_mailbox_type(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  // The temporary mailbox of previews and opened files: no account owns it.
  if(url == database::temporary_source)
    return no_header_value;
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && !path.empty() ? account->get_mailbox_type(path) : std::string(no_header_value);
}

void imap_account_manager_t::set_mailbox_type(std::string const& url, std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  // The follow-up work depends on the account's answer: when set_mailbox_type returns false,
  // neither the standard query nor the changed mark is touched.
  if(account && !path.empty() && account->set_mailbox_type(path, type))
  {
    update_standard_query(type);
    mark_changed();
  }
}

std::string imap_account_manager_t::get_delete_behavior(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account ? account->get_delete_behavior(path) : std::string(no_header_value);
}

// An empty path is passed on here, unlike in get_mailbox_type: it asks for the schedule of the
// account itself.
std::string imap_account_manager_t::get_mailbox_schedule(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account ? account->get_mailbox_schedule(path) : std::string(no_header_value);
}

void imap_account_manager_t::set_mailbox_schedule(std::string const& url, std::string const& schedule)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  // The account's own schedule is one of its settings, kept in the account file.
  if(account && account->set_mailbox_schedule(path, schedule) && path.empty())
    mark_changed();
}

// The comparison is strict because it asks for room for one more: with a maximum of 5, 4 connected
// mailboxes give true and 5 give false. The answer holds for the account, whichever of its
// mailboxes the URL names.
bool imap_account_manager_t::allow_connected_mailbox_schedule(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && account->number_of_connected_mailboxes() < account->max_number_of_connections();
}

double imap_account_manager_t::get_fast_synchronization_time(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  return account && !path.empty() ? account->get_fast_synchronization_time(path) : 0.0;
}

void imap_account_manager_t::set_mailbox_in_use(std::string const& url, bool in_use)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  if(account && !path.empty())
    account->set_mailbox_in_use(path, in_use);
}

plist::dictionary_t imap_account_manager_t::hierarchy_for_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t hierarchy;
  std::string path;
  if(imap_account_t* account = account_for_url(url, path))
    account->get_hierarchy(hierarchy);
  return hierarchy;
}

// The names are appended to the server URL and not to the URL passed in, so submailbox_names has
// to give full paths such as “Work/2024”. The URL of an account itself gives an empty list, not
// its top-level mailboxes.
std::vector<std::string> imap_account_manager_t::submailboxes(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> urls;
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  if(!account || path.empty())
    return urls;
  for(std::string const& name : account->submailbox_names(path))
    urls.push_back(account->get_server_url() + "/" + name);
  return urls;
}

// Answers a mailbox name, not a URL. The marker is folded into the empty string, so callers have
// one value to test for “no new name”.
std::string imap_account_manager_t::pending_new_name(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  imap_mailbox_t const* const mailbox = account && !path.empty() ? account->mailbox_object(path) : nullptr;
  std::string const name = mailbox ? mailbox->rename_mailbox_name() : std::string();
  return has_header_value(name) ? name : std::string();
}

void imap_account_manager_t::delete_uid_in_mailbox(std::string const& url, std::uint32_t uid)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  if(imap_account_t* account = account_for_url(url, path))
    account->delete_uid_in_mailbox(path, uid);
}

// The URL serves only to pick the account; the move is found by its id alone.
void imap_account_manager_t::withdraw_open_move(std::int32_t id, std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  if(imap_account_t* account = account_for_url(url, path))
    account->withdraw_open_move(id);
}

void imap_account_manager_t::set_name(std::string const& url, std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::string path;
  imap_account_t* account = account_for_url(url, path);
  // Setting the name it already has leaves the account unmarked, so nothing counts as changed.
  if(account && account->get_name() != name)
  {
    account->set_name(name);
    mark_changed();
  }
}

std::string imap_account_manager_t::get_standard_mailbox(std::string const& server_url, std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  imap_account_t* account = account_for_server_url(server_url);
  return account ? account->get_standard_mailbox(type) : std::string(no_header_value);
}

std::string imap_account_manager_t::get_standard_mailbox(std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  // The loop returns in its first pass: the first entry of accounts decides alone, even if its
  // answer is the marker. The scheme is put before the key because the overload called here
  // expects a URL.
  for(auto const& [key, account] : accounts)
    return get_standard_mailbox("imap://" + key, type);
  return no_header_value;
}

// Needs database to be set. The header holds the server part already, so it serves as the key
// without going through the parser.
std::string imap_account_manager_t::get_standard_mailbox(std::int32_t message_id, std::string const& type)
{
  KS_MAIN_THREAD_ONLY();
  std::string const server = database->get_header_string(message_id, "#source.server");
  imap_account_t* account = server == no_header_value ? nullptr : dynamic_cast<imap_account_t*>(account_for_key(server));
  if(!account)
  {
    std::fprintf(stderr, "Warning: Unable to find standard mailbox for message %d (%s)\n", message_id, type.c_str());
    return no_header_value;
  }
  return account->get_standard_mailbox(type);
}

// An account that isn't found gives readable text in place of the marker, so callers can't detect
// it by comparing with no_header_value.
std::string imap_account_manager_t::name_for_source(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  imap_account_t* account = account_for_server_url(url);
  return account ? account->get_name() : "Unknown";
}

std::string imap_account_manager_t::hostname_for_source(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  imap_account_t* account = account_for_server_url(url);
  return account ? account->get_server_hostname() : "Unknown";
}

// Accounts sharing an SMTP server add its URL once, as the result is a set.
std::set<std::string> imap_account_manager_t::get_smtp_server_urls()
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::string> urls;
  for(imap_account_t* account : imap_accounts())
  {
    auto const found = account->settings.find("smtp");
    // The type is checked before std::get, which throws when the setting holds something other
    // than a string.
    if(found != account->settings.end() && std::holds_alternative<std::string>(found->second))
      urls.insert(std::get<std::string>(found->second));
  }
  return urls;
}

// The URLs are compared as plain strings: one that differs by a trailing slash or by letter case
// finds no account.
std::vector<imap_account_t*> imap_account_manager_t::accounts_with_smtp_server_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<imap_account_t*> result;
  for(imap_account_t* account : imap_accounts())
  {
    auto const found = account->settings.find("smtp");
    if(found != account->settings.end() && std::holds_alternative<std::string>(found->second)
       && std::get<std::string>(found->second) == url)
      result.push_back(account);
  }
  return result;
}

// When several accounts share the server, the first in the order of imap_accounts() is taken.
imap_account_t* imap_account_manager_t::account_with_smtp_server_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<imap_account_t*> const found = accounts_with_smtp_server_url(url);
  return found.empty() ? nullptr : found.front();
}

bool imap_account_manager_t::gmail_accounts_exist()
{
  KS_MAIN_THREAD_ONLY();
  for(imap_account_t* account : imap_accounts())
  {
    if(account->is_gimap())
      return true;
  }
  return false;
}

} // namespace ks

// The start of a rebuild of the store, once the damaged store was handed over
// (rebuild_handover.h) and a new one opened: the accounts get back the state
// they had in the old store, and the rebuild job reads the old message files.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/rebuild_import.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/mailbox_folder_index.h>
#include <store/database.h>
#include <store/header_file_name.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <cstdio>

#include <dirent.h>

namespace ks {

namespace {

char const* const running_marker = ".rebuilding.tmp";

// A mailbox path as its folders below the account's spell it
// ("A.mailbox/B.mailbox" → "A/B"), as the rebuild's reading of the files
// names it.
std::string spelled_by_folders(std::string const& relative)
{
  std::vector<std::string> parts = text::split(relative, "/");
  for(std::string& part : parts)
    part = path::strip_extension(part);
  return text::join(parts, "/");
}

// The account key an account folder of the store stands for.
std::string account_of_folder(std::string const& folder_name)
{
  return header_files::decode_field_name(folder_name).value_or(folder_name);
}

// The backup folder ".rebuilding.tmp" names: one entry of the support folder,
// as the hand-over accepted it; empty for anything else.
std::string backup_folder(std::string const& support)
{
  std::string name = text::trim(path::content(support + running_marker), " \t\r\n");
  if(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
  {
    std::fprintf(stderr, "Warning: Ignoring a rebuild marker that names no folder of the support folder (%s).\n",
      name.c_str());
    return std::string();
  }
  return support + name;
}

} // namespace

bool controller_t::is_rebuilding() const
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<import::rebuild_import_t> const job = rebuild_import.lock();
  return job && !job->is_finished();
}

void controller_t::stop_rebuild()
{
  KS_MAIN_THREAD_ONLY();
  if(std::shared_ptr<import::rebuild_import_t> const job = rebuild_import.lock())
    job->terminate();
  rebuild_import.reset();
}

void controller_t::hold_accounts_for_rebuild(bool held)
{
  imap_account_manager_t* const manager = imap_manager();
  if(!manager)
    return;
  for(auto const& [key, account] : manager->accounts)
  {
    if(auto* const imap = dynamic_cast<imap_account_t*>(account.get()))
      imap->hold_for_rebuild(held);
  }
}

void controller_t::start_pending_rebuild()
{
  vez::timer_t const timer("Preparing rebuild");
  if(!path::exists(support_folder + running_marker))
    return;
  std::string const old_root = backup_folder(support_folder);
  imap_account_manager_t* const manager = imap_manager();
  if(old_root.empty() || !manager)
    return;
  std::string const old_imap = path::join(old_root, "Messages/IMAP");

  // The new tree has no accounts yet only on the rebuild's first start.
  if(!path::exists(support_folder + "Messages/IMAP"))
    restore_account_states(old_imap);

  std::set<std::string> names;
  std::map<std::string, std::string> sources;
  if(path::is_directory(old_imap))
  {
    for(dirent const* entry : path::entries(old_imap))
    {
      auto* const account = dynamic_cast<imap_account_t*>(manager->account_for_key(account_of_folder(entry->d_name)));
      std::string const folder = path::join(old_imap, entry->d_name);
      if(!account || !path::is_directory(folder))
        continue;
      // The account's mailbox objects, from its state.
      plist::dictionary_t hierarchy;
      account->get_hierarchy(hierarchy);
      plist::dictionary_t const* const mailboxes = plist::get_dictionary(account->state, "mailboxes");
      mailbox_folder_index_t const known(mailboxes ? *mailboxes : plist::dictionary_t());
      rebuild_mailbox(*account, folder, std::string(), std::string(), known, names, sources);
    }
  }
  auto const job = std::make_shared<import::rebuild_import_t>(this, support_folder, old_root, std::vector<std::string>{ old_imap },
    std::move(names), manager->uid_values, std::move(sources));
  if(!job->has_uid_source())
    return;
  // Whatever order the user takes the accounts online in, none talks to its
  // server before every old message is back in the store (did_finish lets
  // them go).
  hold_accounts_for_rebuild(true);
  rebuild_import = job;
  import::run_in_background(database, no_header_value, job);
}

void controller_t::restore_account_states(std::string const& old_imap)
{
  imap_account_manager_t* const manager = imap_manager();
  if(!path::is_directory(old_imap))
    return;
  for(dirent const* entry : path::entries(old_imap))
  {
    std::string const folder = path::join(old_imap, entry->d_name);
    if(!path::is_directory(folder))
    {
      std::fprintf(stderr, "Warning: Skipping unknown file within IMAP accounts folder while rebuilding database (%s).\n",
        entry->d_name);
      continue;
    }
    auto* const account = dynamic_cast<imap_account_t*>(manager->account_for_key(account_of_folder(entry->d_name)));
    if(!account)
    {
      std::fprintf(stderr, "Warning: Skipping unknown account while rebuilding database (%s).\n", entry->d_name);
      continue;
    }
    std::string const state = path::join(folder, "State.plist");
    if(!path::exists(state))
    {
      std::fprintf(stderr, "Warning: No State.plist file found for account (%s).\n", entry->d_name);
      continue;
    }
    account->set_state(state);
    // The flags of the old store may be lost with it (a store folder deleted
    // by hand): the first synchronisation reads every message's flags from
    // the server instead of only those changed since the old store's last.
    account->forget_modification_sequences();
    atomic_saving->set_file(state, atomic_saving::data_t());
    // The rebuilt store must be complete before the account talks to its
    // server again: the user takes it online.
    account->set_state(std::string(), "offline");
  }
  save_now();
}

void controller_t::rebuild_mailbox(imap_account_t& account, std::string const& account_folder, std::string const& relative,
  std::string const& name, mailbox_folder_index_t const& known_folders, std::set<std::string>& names,
  std::map<std::string, std::string>& sources)
{
  KS_MAIN_THREAD_ONLY();
  std::string const folder = relative.empty() ? account_folder : path::join(account_folder, relative);
  std::string const account_name = account_of_folder(path::name(account_folder));
  plist::dictionary_t const* const known = plist::get_dictionary(account.state, "mailboxes");
  bool const without_state = !known || known->empty();
  if(!relative.empty())
  {
    if(without_state || account.exists_mailbox_name(name, false))
    {
      if(path::exists(path::join(folder, "Messages")))
      {
        std::string const spelled = "imap://" + account_name + "/" + spelled_by_folders(relative);
        names.insert(spelled);
        if(std::string const source = "imap://" + account_name + "/" + name; source != spelled)
          sources[spelled] = source;
      }
    }
    else
    {
      std::fprintf(stderr, "Warning: Skipping mailbox path within IMAP account (%s) which is unknown in State.plist (%s).\n",
        account_name.c_str(), name.c_str());
    }
  }
  for(dirent const* entry : path::entries(folder))
  {
    std::string const entry_name = entry->d_name;
    if(!entry_name.ends_with(".mailbox"))
      continue;
    if(path::is_directory(path::join(folder, entry_name)))
    {
      std::string const sub_relative = relative.empty() ? entry_name : relative + "/" + entry_name;
      std::string const mailbox = path::strip_extension(entry_name);
      std::string const* const known_name = known_folders.name_of_folder(sub_relative);
      rebuild_mailbox(account, account_folder, sub_relative,
        known_name ? *known_name : name.empty() ? mailbox : name + "/" + mailbox, known_folders, names, sources);
    }
    else if(!name.empty())
    {
      std::fprintf(stderr, "Warning: Skipping unknown file within IMAP account (%s) while rebuilding database (%s).\n",
        account_name.c_str(), entry_name.c_str());
    }
  }
}

} // namespace ks

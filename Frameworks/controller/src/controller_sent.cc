// What happens to a message once an SMTP server accepted it.
//
// The archival and the deletion of the message's sent marker go into one
// crash-safe save: after a crash either both are on the disk, or neither is
// and the marker makes the next start archive the message instead of sending
// it again (accounts/sent_archive.h).
#include <controller/controller.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_file_name.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <platform/file_sync.h>

#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

void remove_marker_now(std::string const& absolute)
{
  if(path::remove(absolute))
    vez::file::sync_parent(absolute);
}

} // namespace

void controller_t::did_send_message(int32_t message_id, std::string const& server_name)
{
  archive_sent_message(message_id, sent_marker_relative_path(server_name, message_id));
}

std::vector<int32_t> controller_t::complete_sent_messages()
{
  std::vector<int32_t> completed;
  for(sent_marker_t const& marker : find_sent_markers(support_folder))
  {
    int32_t const id = marker.message_id;
    std::fprintf(stderr, "Warning: Completing archival of previously sent message (%d).\n", id);
    if(!database->is_part_of_msgs(id))
    {
      std::fprintf(stderr, " Sent message (%d) could not be found in database and is therefore ignored.\n", id);
      if(vez::invariant_mode_enabled())
        std::abort();
      remove_marker_now(support_folder + marker.relative_path);
      continue;
    }
    if(!database->exists_header(id, "#relay"))
    {
      // The server has it, so the message counts as sent through the server
      // the marker's folder names.
      std::string const server_name = header_files::decode_field_name(marker.server_folder).value_or(marker.server_folder);
      database::coalesce_t const scope(*database, "complete sent message");
      database->set_header(id, "#relay", server_name);
    }
    archive_sent_message(id, marker.relative_path);
    completed.push_back(id);
  }
  return completed;
}

void controller_t::archive_sent_message(int32_t message_id, std::string const& marker)
{
  database_t& store = *database;
  if(!store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Warning: Message %d sent, but now it no longer exists (cannot move it to sent messages)\n",
      message_id);
    // Nothing is left to archive with it, so the marker goes at once.
    remove_marker_now(support_folder + marker);
    return;
  }
  database::coalesce_t const scope(store, "did_send_message");
  // Deleted by the save that the header changes below ask for.
  atomic_saving->add_file(marker, atomic_saving::data_t());

  std::string path;
  imap_account_manager_t* const manager = imap_manager();
  std::string const source = store.get_header_string(message_id, "#source");
  imap_account_t* const account = manager && has_header_value(source) ? manager->account_for_url(source, path) : nullptr;
  std::string const target = sent_target(message_id);
  if(has_header_value(target) && !target.empty() && target != source)
    move_message(message_id, target, false);

  if(!store.exists_header(message_id, "#relay"))
  {
    // The send queue only hands over messages with "#relay": the store lost
    // it. The message is archived all the same; nothing of it is lost.
    store.dump_virtual_headers(message_id);
    std::fprintf(stderr, "Error: Sent message without relay server, msg_id: %d\n", message_id);
  }
  remember_smtp_server(message_id, account);

  std::string const relay = store.get_header_string(message_id, "#relay");
  store.clear_header(message_id, "#relay");
  store.set_header(message_id, "#relayed", has_header_value(relay) ? relay : std::string());
}

std::string controller_t::sent_target(int32_t message_id)
{
  if(vez::defaults::get_bool("KsMoveSentRepliesToMailboxOfRepliedMessage"))
  {
    int32_t const parent = database->get_parent_msg_id(message_id);
    if(parent != 0 && database->is_part_of_msgs(parent))
      return database->get_header_string(parent, "#source");
  }
  imap_account_manager_t* const manager = imap_manager();
  return manager ? manager->get_standard_mailbox(message_id, "sent") : std::string(no_header_value);
}

void controller_t::remember_smtp_server(int32_t message_id, imap_account_t* account)
{
  std::string const chosen = database->get_header_string(message_id, "#smtp-account");
  if(!account || !has_header_value(chosen) || !smtp_account_manager || !smtp_account_manager->exists_server_url(chosen))
    return;
  std::string own;
  plist::get_key_path(account->settings, "smtp", own);
  // The account's own server needs no remembering; another one is offered
  // first for the account's next message.
  account->set_alternative_smtp(chosen == own ? std::string() : chosen);
}

} // namespace ks

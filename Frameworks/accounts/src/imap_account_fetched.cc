// Fetched bodies, server sizes and fetch failures of an IMAP result (see
// imap_message_updates.h). A new message enters the store tagged with its
// server location ("#source", "#uid"); a stored one marked "#verify" is
// compared with the server's copy that was fetched back for it.
#include "imap_message_updates.h"

#include <accounts/imap_account.h>
#include <accounts/imap_mailbox.h>
#include <accounts/imap_resync_matches.h>
#include <accounts/uid_values.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/placeholder.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace ks::message_updates {

namespace {

database_header_oracle_t& column(stage_t& stage, char const* name)
{
  return stage.column(name);
}

bool is_integer(std::string const& text)
{
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

using resync::raw_text;
using resync::same_message;

// The flags the result reports for the UID (a body is fetched with them,
// and they are applied after it); none when it reports none.
std::optional<std::string> reported_flags(stage_t const& stage, std::uint32_t uid)
{
  auto const records = stage.result.message_updates.find(uid);
  if(records == stage.result.message_updates.end())
    return std::nullopt;
  for(std::shared_ptr<message_update_t> const& record : records->second)
  {
    if(record->has_flags())
      return text::join(record->get_flags(), " ");
  }
  return std::nullopt;
}

// Whether the connection stood a placeholder of its own in for the UID's
// message: a failure record follows its body.
bool is_connection_placeholder(stage_t const& stage, std::uint32_t uid)
{
  auto const records = stage.result.message_updates.find(uid);
  if(records == stage.result.message_updates.end())
    return false;
  for(std::shared_ptr<message_update_t> const& record : records->second)
  {
    if(record->did_fail())
      return true;
  }
  return false;
}

void store_new_message(stage_t& stage, std::uint32_t uid, std::shared_ptr<body_part_t> const& body)
{
  stage.mailbox.uids_to_fetch.erase(uid);
  // A message the resynchronisation of its mailbox was waiting for is
  // stored already: it only gets its new UID.
  if(stage.account.adopt_resynchronized_copy(stage.mailbox.name, stage.mailbox_url, uid, *body))
    return;
  // The copy of an upload whose UID was lost with the process is that
  // message, not a new one.
  if(stage.account.adopt_uploaded_copy(stage.mailbox_url, uid, *body, reported_flags(stage, uid)))
    return;
  // The copy of an upload the message went back from before its answer
  // came: a stray of ours, not a message of its own.
  if(stage.account.drop_withdrawn_upload(stage.mailbox.name, stage.mailbox_url, uid, *body))
    return;
  // The copy a move within the account made before it was taken back or
  // on: the message's old copy, not a message of its own.
  if(stage.account.adopt_withdrawn_move(stage.mailbox_url, uid, *body))
    return;
  // Fetched only to look for a kept message, and none it is: outside the
  // download window, it is not stored.
  if(stage.mailbox.resync_probes.contains(uid))
    return;
  // The server's text is the sender's: a marker header in it is theirs.
  if(!is_connection_placeholder(stage, uid))
    database::note_outside_arrival(*body);
  body->set_header("#source", stage.mailbox_url);
  body->set_header("#uid", std::to_string(uid));
  std::int32_t const id = stage.database.coalesced_add_message(body, database::add_none);
  if(id == 0)
  {
    // The store said why on standard error; the UID stays unknown, so the
    // next synchronisation asks for it again.
    std::fprintf(stderr, "Error: Message %u of %s could not be stored\n", uid, stage.mailbox_url.c_str());
    return;
  }
  stage.uid_values.update_message_location(10, id, std::string(), 0, stage.mailbox_url, 1, uid, true);
  stage.database.add_event(id, "Fetched headers and body");
  ++stage.added;
}

void verify_message(stage_t& stage, std::int32_t id, body_part_t const& server_copy)
{
  database_t& database = stage.database;
  database.add_event(id, "Returned for verification");
  std::shared_ptr<body_part_t> const local = database.body_part_ptr_for_msg(id, false);
  std::string_view const server_text = raw_text(server_copy);
  std::string_view const local_text = local ? raw_text(*local) : std::string_view();
  if(server_text.data() == nullptr || local_text.data() == nullptr)
  {
    std::fprintf(stderr, "Fatal: Message %d has no raw text to verify against the server\n", id);
    std::abort();
  }
  if(same_message(server_text, local_text))
  {
    database.add_event(id, "Successfully verified");
  }
  else if(!column(stage, "#imap-expunge").exists_header(id))
  {
    std::fprintf(stderr,
      "Failed verifying message %d on server. Local and server versions are not identical. Scheduling local "
      "version for upload. Local version flagged.\n",
      id);
    // The local version is the one to keep: it is uploaded again, and shown
    // to the user.
    database._set_flag_state(id, "\\Flagged", true);
    database._set_flag_state(id, "\\Seen", false);
    database.clear_header(id, "#uid");
    database.clear_header(id, "#server-flags");
  }
  column(stage, "#verify").clear_header(id, header::with_callbacks);
}

} // namespace

database_header_oracle_t& stage_t::column(char const* name)
{
  for(auto const& [known, column] : _columns)
  {
    if(known == name || std::strcmp(known, name) == 0)
      return *column;
  }
  database_header_oracle_t* const column = database.oracle_manager.oracle_for_persistent_header(name);
  _columns.emplace_back(name, column);
  return *column;
}

void apply_size(stage_t& stage, std::uint32_t uid, message_update_t const& update)
{
  if(!stage.uid_values.contains(uid))
    return;
  std::int32_t const id = stage.uid_values.msg_id_for_uid(uid);
  database_header_oracle_t& size_column = column(stage, "#imap-size");
  std::uint32_t const size = update.get_size();
  if(size == 0)
  {
    size_column.clear_header(id, header::with_callbacks);
    return;
  }
  size_column.silent_set_header(id, std::to_string(size));
  size_column.did_change_header(id);
}

void apply_body(stage_t& stage, std::uint32_t uid, message_update_t& update)
{
  std::shared_ptr<body_part_t> const body = update.take_body_part();
  if(!body)
    return;
  if(!stage.uid_values.contains(uid))
  {
    store_new_message(stage, uid, body);
    return;
  }
  std::int32_t const id = stage.uid_values.msg_id_for_uid(uid);
  if(!column(stage, "#verify").exists_header(id))
  {
    stage.mailbox.uids_to_fetch.erase(uid); // already stored: nothing to do with a second copy
    return;
  }
  if(!is_integer(column(stage, "#uid").get_value_for_msg_id(id)))
    return; // verification waits until the message's own UID is known
  verify_message(stage, id, *body);
}

void apply_failure(stage_t& stage, std::uint32_t uid)
{
  if(!stage.uid_values.contains(uid))
    return;
  std::int32_t const id = stage.uid_values.msg_id_for_uid(uid);
  stage.database.set_header(id, "content-type", "text/plain; markup=markdown");
}

std::string join_uids(std::vector<std::uint32_t> const& uids)
{
  std::string text;
  for(std::uint32_t const uid : uids)
  {
    text += std::to_string(uid);
    text += ' ';
  }
  return text + text::format("(%zu)", uids.size());
}

} // namespace ks::message_updates

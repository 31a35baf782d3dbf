/*
 * Names, finds and clears the marker files that record how far a send got, and takes accepted
 * messages out of the send queue. The path builders and the scans share one folder layout, so a
 * name made for a send is the name a later start finds again. The scans read the disk, and what
 * they find is checked against the headers in the store. Where a header change and a marker
 * deletion belong together, both go into the store's pending save; a marker with nothing left to
 * record is removed directly.
 */
#include "sent_archive.h"

#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_file_name.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <platform/file_sync.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ks {

char const* const sent_markers_folder = "Database.noindex/SMTP";

char const* const unconfirmed_send_error =
  "Kestrion ended while it waited for the server to confirm the message. It is unknown whether or not the message "
  "was sent.";

namespace {

char const* const unconfirmed_suffix = ".unconfirmed";

// A decimal message id followed by `suffix`, as a marker names it; nothing
// else counts.
bool parse_id(std::string const& name, std::string_view suffix, std::int32_t& id)
{
  // With an empty suffix the size test rejects just the empty name. The test for '0' turns away
  // "0" and "042", so an id has one spelling only.
  if(name.size() <= suffix.size() || !std::string_view(name).ends_with(suffix) || name[0] == '0')
    return false;
  char const* const last = name.data() + name.size() - suffix.size();
  auto const [end, error] = std::from_chars(name.data(), last, id);
  // The digits must reach exactly to the suffix: "42.unconfirmed" scanned with an empty suffix
  // stops at the dot and fails. A number too large for 32 bits sets `error`, and "-5" parses but
  // fails the last test.
  return error == std::errc() && end == last && id > 0;
}

std::vector<sent_marker_t> find_markers(std::string const& support_folder, std::string_view suffix)
{
  // The list is complete before a caller sees it, so callers may delete the markers while they
  // loop over it. No marker folder yet gives an empty list, not an error.
  std::vector<sent_marker_t> markers;
  std::string const folder = support_folder + sent_markers_folder;
  if(!path::is_directory(folder))
    return markers;
  for(dirent const* server : path::entries(folder))
  {
    std::string const server_folder = path::join(folder, server->d_name);
    if(!path::is_directory(server_folder))
      continue;
    for(dirent const* marker : path::entries(server_folder))
    {
      std::int32_t id = 0;
      if(parse_id(marker->d_name, suffix, id))
        markers.push_back({ id, std::string(sent_markers_folder) + "/" + server->d_name + "/" + marker->d_name, server->d_name });
    }
  }
  return markers;
}

// Syncs the folder after the unlink, so that a crash does not bring the marker back at the next
// start. Used where no header change has to reach the disk together with the deletion.
void remove_now(std::string const& absolute)
{
  if(path::remove(absolute))
    vez::file::sync_parent(absolute);
}

} // namespace

std::string sent_marker_relative_path(std::string const& server_name, std::int32_t message_id)
{
  return std::string(sent_markers_folder) + "/" + header_files::encode_field_name(server_name) + "/"
    + std::to_string(message_id);
}

std::string sent_marker_path(std::string const& support_folder, std::string const& server_name, std::int32_t message_id)
{
  // Plain concatenation: without the "/" at the end of `support_folder` the path would name a
  // sibling of that folder.
  return support_folder + sent_marker_relative_path(server_name, message_id);
}

std::string unconfirmed_marker_relative_path(std::string const& server_name, std::int32_t message_id)
{
  // Built on the sent marker's name so that cutting the suffix off gives that name back;
  // settle_unconfirmed_sends depends on it.
  return sent_marker_relative_path(server_name, message_id) + unconfirmed_suffix;
}

std::string unconfirmed_marker_path(std::string const& support_folder, std::string const& server_name,
  std::int32_t message_id)
{
  return support_folder + unconfirmed_marker_relative_path(server_name, message_id);
}

std::vector<sent_marker_t> find_sent_markers(std::string const& support_folder)
{
  return find_markers(support_folder, std::string_view());
}

std::vector<sent_marker_t> find_unconfirmed_markers(std::string const& support_folder)
{
  return find_markers(support_folder, unconfirmed_suffix);
}

std::vector<std::int32_t> settle_unconfirmed_sends(database_t& store)
{
  std::vector<std::int32_t> settled;
  for(sent_marker_t const& marker : find_unconfirmed_markers(store.root_path))
  {
    std::int32_t const id = marker.message_id;
    std::string const absolute = store.root_path + marker.relative_path;
    // ".../42.unconfirmed" becomes ".../42". The length cannot underflow, because the scan returns
    // only names that end in the suffix.
    std::string const sent = absolute.substr(0, absolute.size() - std::strlen(unconfirmed_suffix));
    // Accepted (the sent marker archives it), refused, or no longer queued:
    // nothing is left in doubt.
    if(path::exists(sent) || !store.is_part_of_msgs(id) || !store.exists_header(id, "#relay")
      || store.exists_header(id, "#smtp-protocol-error"))
    {
      remove_now(absolute);
      continue;
    }
    std::fprintf(stderr, "Warning: Message %d may have been sent before Kestrion ended; it is not sent again on its own.\n",
      id);
    database::coalesce_t const scope(store, "unconfirmed send");
    // The error and the deletion of the marker share one save. Were the marker removed first, a
    // crash in between would leave a queued message with no sign that it may have gone out.
    store.set_header(id, "#smtp-protocol-error", unconfirmed_send_error);
    store.saving->add_file(marker.relative_path, atomic_saving::data_t());
    settled.push_back(id);
  }
  return settled;
}

send_controller_t::~send_controller_t() = default;

void send_controller_t::did_refuse_message(std::int32_t, std::string const&) {}

sent_archiver_t::sent_archiver_t(std::shared_ptr<database_t> database, sent_mailbox_t sent_mailbox)
  : _database(std::move(database)), _sent_mailbox(std::move(sent_mailbox))
{
}

sent_archiver_t::~sent_archiver_t() = default;

void sent_archiver_t::did_send_message(std::int32_t message_id, std::string const& server_name)
{
  // Builds the same relative path that smtp_account_t::send_message gives the action in absolute
  // form, so the archival deletes the file written for this send.
  archive(message_id, sent_marker_relative_path(server_name, message_id));
}

std::vector<std::int32_t> sent_archiver_t::complete_pending_archives()
{
  std::vector<std::int32_t> completed;
  for(sent_marker_t const& marker : find_sent_markers(_database->root_path))
  {
    std::fprintf(stderr, "Warning: Completing archival of previously sent message (%d).\n", marker.message_id);
    archive(marker.message_id, marker.relative_path);
    // Counts messages that no longer exist too: for those archive() only removes the marker.
    completed.push_back(marker.message_id);
  }
  return completed;
}

void sent_archiver_t::archive(std::int32_t message_id, std::string const& marker)
{
  database_t& store = *_database;
  if(!store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Warning: Message %d sent, but now it no longer exists (cannot move it to sent messages)\n",
      message_id);
    // Nothing left to archive with it: the marker simply goes.
    remove_now(store.root_path + marker);
    return;
  }
  database::coalesce_t const scope(store, "archive sent message");
  // "#relay" goes first: from here on the message is no candidate for
  // sending, whatever happens to the move.
  std::string const relay = store.get_header_string(message_id, "#relay");
  // The value is copied before "#relay" is cleared, so "#relayed" can keep it. Without a "#relay"
  // value, "#relayed" is still set, to an empty string.
  store.set_header(message_id, "#relayed", has_header_value(relay) ? relay : std::string());
  store.clear_header(message_id, "#relay");
  std::string const sent = _sent_mailbox ? _sent_mailbox(message_id) : std::string(no_header_value);
  // The message stays where it is when no mailbox is named, when the name is empty, or when it
  // already lies there. The archival is recorded in each case.
  if(has_header_value(sent) && !sent.empty() && sent != store.get_header_string(message_id, "#source"))
    store.set_source(message_id, sent);
  // Deleted in the same save that records the archival (the header changes
  // above ask for that save): a crash leaves both undone, and the scan at
  // start-up redoes them, or both done.
  store.saving->add_file(marker, atomic_saving::data_t());
}

} // namespace ks

#include <controller/rebuild_import.h>
#include <controller/controller.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/imap_sent_uploads.h>
#include <accounts/uid_values.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/header_file_name.h>
#include <store/store_check.h>

#include <VezMIME/body_part.h>
#include <VezMIME/now_date.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_attributes.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/trash.h>
#include <platform/dispatch_queue.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <unistd.h>

namespace import {

namespace {

char const* const uid_attribute = "com.zorvath.Kestrion.#uid";
char const* const running_marker = ".rebuilding.tmp";
// Stores from this revision on keep each message's UID on its file.
constexpr unsigned long uid_attribute_revision = 2545;

// The store names an account's folder by its encoded server name.
std::string account_of_folder(std::string const& folder)
{
  return header_files::decode_field_name(folder).value_or(folder);
}

bool old_store_keeps_uids_in_columns(std::string const& database_folder)
{
  plist::dictionary_t const main = plist::load(database_folder + "Main.plist");
  auto const found = main.find("revision");
  std::string const* revision = found == main.end() ? nullptr : std::get_if<std::string>(&found->second);
  if(!revision)
    return true;
  // Read as unsigned: a negative text counts as large.
  if(revision->starts_with("-"))
    return false;
  unsigned long value = 0;
  std::from_chars(revision->data(), revision->data() + revision->size(), value);
  return value < uid_attribute_revision;
}

// The message id of an old file ("17.eml" → 17); 0 for any other name.
int32_t old_message_id(std::string const& file)
{
  std::string const stem = path::strip_extension(path::name(file));
  int32_t id = 0;
  auto const [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  return error == std::errc() && end == stem.data() + stem.size() && id > 0 ? id : 0;
}

// The account's log of uploads whose answer may not be on the disk
// (imap_sent_uploads.h), beside its State.plist.
char const* const uploads_log_name = "Uploads Sent.txt";
// The account's record of the copies its deletions may have marked
// (imap_marked_deletions.h): it names old ids, and the rebuilt messages wait
// on no deletion.
char const* const marked_deletions_name = "Deletions Marked.txt";
// What setup_headers leaves for did_add_message on a message whose upload
// the old log names: the account's key. In memory only.
char const* const upload_sent_field = "##rebuild-upload-sent";

} // namespace

rebuild_import_t::rebuild_import_t(ks::controller_t* controller_, std::string support, std::string backup,
  std::vector<std::string> const& paths, std::set<std::string> mailboxes, std::shared_ptr<uid::uid_values_t> uids,
  std::map<std::string, std::string> sources)
  : import_t(paths, deferred_t()),
    controller(controller_),
    support_folder(std::move(support)),
    backup_folder(std::move(backup)),
    uid_values(std::move(uids)),
    sources_of_folders(std::move(sources))
{
  rebuild_mailboxes = std::move(mailboxes);
  rebuilding = true;
  create_submailboxes = true;
  verbatim = true;
  init();
  open_old_columns();
  read_old_upload_logs();
}

void rebuild_import_t::read_old_upload_logs()
{
  std::string const old_imap = path::join(backup_folder, "Messages/IMAP");
  if(!path::is_directory(old_imap))
    return;
  for(dirent const* entry : path::entries(old_imap))
  {
    std::string const log = path::join(path::join(old_imap, entry->d_name), uploads_log_name);
    if(!path::exists(log))
      continue;
    ks::sent_uploads_t old_log(log);
    std::set<int32_t> const& ids = old_log.ids();
    if(!ids.empty())
      old_uploads[account_of_folder(entry->d_name)] = ids;
  }
}

void rebuild_import_t::record_upload(body_part_t& message)
{
  std::string const key = message.get_header(upload_sent_field, no_header_value);
  if(!has_header_value(key))
    return;
  message.set_header(upload_sent_field, no_header_value);
  // Its UID came back and was saved: nothing is left to look for.
  if(has_header_value(message.get_header("#uid", no_header_value)) || !controller || !controller->imap_manager())
    return;
  auto* const account = dynamic_cast<ks::imap_account_t*>(controller->imap_manager()->account_for_key(key));
  if(account)
    account->sent_uploads().record({ message.get_id() }, [](int32_t) { return false; });
}

rebuild_import_t::~rebuild_import_t() = default;

void rebuild_import_t::did_finish()
{
  if(!completed)
    return;
  if(controller)
    controller->save_now();
  std::string const old_database = path::join(backup_folder, "Database.noindex");
  if(path::exists(old_database) && is_no_header_value(VezMoveToTrash(old_database)))
    std::fprintf(stderr, "Warning: Could not move the old store to the Trash (%s).\n", old_database.c_str());
  // The old logs of uploads name old ids: what they still meant is in the
  // new logs under the new ids (record_upload).
  std::string const old_imap = path::join(backup_folder, "Messages/IMAP");
  if(path::is_directory(old_imap))
  {
    for(dirent const* entry : path::entries(old_imap))
    {
      std::string const folder = path::join(old_imap, entry->d_name);
      path::remove(path::join(folder, uploads_log_name));
      path::remove(path::join(folder, marked_deletions_name));
      ::rmdir(folder.c_str());
    }
  }
  std::string const marker = support_folder + running_marker;
  if(::unlink(marker.c_str()) != 0)
    std::fprintf(stderr, "unlinking rebuilding_marker: %s\n", std::strerror(errno));
  // Only an empty backup folder goes; folders the rebuild did not read stay.
  ::rmdir(path::join(backup_folder, "Messages/IMAP").c_str());
  ::rmdir(path::join(backup_folder, "Messages").c_str());
  ::rmdir(backup_folder.c_str());
  if(controller)
    controller->hold_accounts_for_rebuild(false);
}

void rebuild_import_t::open_old_columns()
{
  std::string const database_folder = path::join(backup_folder, "Database.noindex") + "/";
  if(!path::is_directory(database_folder))
    return;
  for(char const* field : { "#flags", "#posting-style", "#signature-uuid", "#source" })
    open_column(field);
  uids_on_files = !old_store_keeps_uids_in_columns(database_folder);
  if(!uids_on_files)
    open_column("#uid");
}

bool rebuild_import_t::open_column(char const* field)
{
  std::string const database_folder = path::join(backup_folder, "Database.noindex") + "/";
  // The old store may be here because this very column is damaged: what
  // the rebuild cannot read it does without, rather than stop.
  if(std::optional<std::string> const damage = store_check::column_damage(database_folder, field))
  {
    std::fprintf(stderr, "Warning: The old store's column '%s' is damaged; the rebuild does without it.\n", field);
    return false;
  }
  old_columns[field] = std::make_shared<database_header_oracle_t>(database_folder, field, changes_callback_info_t());
  return true;
}

bool rebuild_import_t::has_uid_source()
{
  if(!uids_on_files || files.empty())
    return true;
  for(std::string const& file : files)
  {
    if(has_header_value(path::get_attr(file, uid_attribute)))
      return true;
  }
  // No file kept its UID: a file system without extended attributes (or a
  // copy that dropped them). The old column still knows them.
  if(!old_columns.contains("#uid") && !open_column("#uid"))
  {
    std::fprintf(stderr, "Error: Not rebuilding the store: its message files carry no UIDs (no extended attributes on this "
      "file system) and the old store's UID column cannot be read either, so every message would be uploaded to its "
      "server again. The old files stay in %s.\n", backup_folder.c_str());
    return false;
  }
  for(std::string const& file : files)
  {
    if(int32_t const id = old_message_id(file); id > 0 && old_columns["#uid"]->exists_header(id))
    {
      std::fprintf(stderr, "Warning: The message files in %s carry no UIDs (no extended attributes on this file system); "
        "the UIDs are taken from the old store instead.\n", backup_folder.c_str());
      return true;
    }
  }
  // A sound column that knows no UID of these messages either: none of them
  // has a copy on a server yet (imported or written here, never uploaded),
  // so they go up as the new messages they are.
  return true;
}

bool rebuild_import_t::setup_headers(std::shared_ptr<body_part_t> const& part, std::string const& submailbox, std::string const& file)
{
  body_part_t& message = *part;
  std::vector<std::string> parts = text::split(submailbox, "/");
  // A file directly in an account folder has no mailbox.
  if(parts.size() < 3)
    return false;
  parts[1] = account_of_folder(parts[1]);
  std::string source = text::ascii_lowercase(parts.front()) + "://"
    + text::join(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
  if(auto const found = sources_of_folders.find(source); found != sources_of_folders.end())
    source = found->second;
  message.set_header("##filepath", file);

  std::string const attribute_uid = path::get_attr(file, uid_attribute);
  bool const has_attribute_uid = has_header_value(attribute_uid);
  if(has_attribute_uid)
    message.set_header("#uid", attribute_uid);

  if(int32_t const id = old_message_id(file))
  {
    // The upload of the old message may have reached the server without its
    // UID reaching the old store: the new id goes into the account's log.
    if(auto const found = old_uploads.find(parts[1]); found != old_uploads.end() && found->second.contains(id))
      message.set_header(upload_sent_field, parts[1]);
    for(auto const& [field, column] : old_columns)
    {
      if(field == "#uid" && has_attribute_uid)
        continue;
      if(!column->exists_header(id))
        continue;
      std::string const value = column->get_value_for_msg_id(id);
      if(field != "#source")
      {
        message.set_header(field, value);
        continue;
      }
      if(value == source)
        continue;
      if(text::ascii_lowercase(value) != text::ascii_lowercase(source))
      {
        std::fprintf(stderr, "Warning: Path does not match #source ('%s' != '%s')\n", source.c_str(), value.c_str());
        return false;
      }
      source = value;
    }
  }
  message.set_header("#source", source);

  std::string const uid = message.get_header("#uid", no_header_value);
  if(has_header_value(uid) && !uids_by_mailbox[submailbox].insert(uid).second)
  {
    std::fprintf(stderr, "Warning: More than 1 message with the same UID (%s) in mailbox %s\n", uid.c_str(), submailbox.c_str());
    return false;
  }
  return true;
}

void rebuild_import_t::did_add_message(std::shared_ptr<body_part_t> const& part)
{
  body_part_t& message = *part;
  record_upload(message);
  if(!uid_values)
    return;
  int32_t const id = message.get_id();
  std::string const uid_text = message.get_header("#uid", no_header_value);
  std::string const source = message.get_header("#source", no_header_value);
  uint32_t uid = 0;
  if(has_header_value(uid_text))
    std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if(id == 0 || !has_header_value(uid_text))
  {
    std::fprintf(stderr, "Warning: Rebuilt message with no UID: %s/%d/%s\n", source.c_str(), id,
      has_header_value(uid_text) ? uid_text.c_str() : "");
    return;
  }
  if(uid == 0)
  {
    std::fprintf(stderr, "Warning: Rebuilt message with UID 0: %s/%d/%s\n", source.c_str(), id, uid_text.c_str());
    return;
  }
  uid_values->update_message_location(16, id, std::string(), 0, source, uid, uid, true);
}

} // namespace import

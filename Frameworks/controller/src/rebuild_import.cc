#include <controller/rebuild_import.h>
#include <controller/controller.h>

#include <accounts/uid_values.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/header_file_name.h>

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

#include <dirent.h>
#include <unistd.h>

namespace import {

namespace {

char const* const uid_attribute = "com.zorvath.Kestrion.#uid";
char const* const running_marker = ".rebuilding.tmp";
// Stores from this revision on keep each message's UID on its file.
constexpr unsigned long uid_attribute_revision = 2545;

// The store names a mailbox's folder "<name>.mailbox" and an account's folder
// by its encoded server name; these give the names back.
std::string mailbox_name_of_folder(std::string const& folder)
{
  return path::strip_extension(folder);
}

std::string account_of_folder(std::string const& folder)
{
  return header_files::decode_field_name(folder).value_or(folder);
}

// "IMAP/<account>/INBOX.mailbox/Sub.mailbox/Messages" → "imap://<account>/INBOX/Sub";
// empty for a folder that is no mailbox's message folder.
std::string mailbox_key(std::string const& relative_folder)
{
  std::vector<std::string> const parts = text::split(relative_folder, "/");
  if(parts.size() < 4 || parts.back() != "Messages")
    return std::string();
  std::string key = text::ascii_lowercase(parts[0]) + "://" + account_of_folder(parts[1]);
  for(size_t i = 2; i + 1 < parts.size(); ++i)
    key += "/" + mailbox_name_of_folder(parts[i]);
  return key;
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

} // namespace

rebuild_import_t::rebuild_import_t(ks::controller_t* controller_, std::string support, std::string backup,
  std::vector<std::string> const& paths, std::set<std::string> mailboxes, std::shared_ptr<uid::uid_values_t> uids)
  : controller(controller_),
    support_folder(std::move(support)),
    backup_folder(std::move(backup)),
    rebuild_mailboxes(std::move(mailboxes)),
    uid_values(std::move(uids))
{
  for(std::string const& given : paths)
  {
    std::string const folder = path::normalize(given);
    if(path::is_directory(folder))
      scan_directory(folder, path::parent(folder));
  }
  open_old_columns();
}

rebuild_import_t::~rebuild_import_t()
{
  if(!completed)
    return;
  if(controller)
    controller->save_now();
  std::string const old_database = path::join(backup_folder, "Database.noindex");
  if(path::exists(old_database) && is_no_header_value(VezMoveToTrash(old_database)))
    std::fprintf(stderr, "Warning: Could not move the old store to the Trash (%s).\n", old_database.c_str());
  std::string const marker = support_folder + running_marker;
  if(::unlink(marker.c_str()) != 0)
    std::fprintf(stderr, "unlinking rebuilding_marker: %s\n", std::strerror(errno));
  // Only an empty backup folder goes; folders the rebuild did not read stay.
  ::rmdir(path::join(backup_folder, "Messages/IMAP").c_str());
  ::rmdir(path::join(backup_folder, "Messages").c_str());
  ::rmdir(backup_folder.c_str());
}

void rebuild_import_t::scan_directory(std::string const& folder, std::string const& base)
{
  bool const skip = rebuild_mailboxes.count(mailbox_key(path::relative_to(folder, base))) == 0;
  std::vector<std::string> caches;
  for(dirent const* entry : path::entries(folder))
  {
    std::string const full = path::join(folder, entry->d_name);
    if(path::is_directory(full))
    {
      if(entry->d_type != DT_LNK)
        scan_directory(full, base);
      continue;
    }
    if(skip)
      continue;
    std::string const extension = path::extension(full);
    if(extension == ".eml")
    {
      files.push_back(full);
      bases.push_back(base);
    }
    else if(extension == ".emlh")
    {
      caches.push_back(full);
    }
  }
  for(std::string const& cache : caches)
    path::remove(cache);
}

void rebuild_import_t::open_old_columns()
{
  std::string const database_folder = path::join(backup_folder, "Database.noindex") + "/";
  if(!path::is_directory(database_folder))
    return;
  std::vector<char const*> fields = { "#flags", "#posting-style", "#signature-uuid", "#source" };
  if(old_store_keeps_uids_in_columns(database_folder))
    fields.push_back("#uid");
  for(char const* field : fields)
    old_columns[field] = std::make_shared<database_header_oracle_t>(database_folder, field, changes_callback_info_t());
}

std::string rebuild_import_t::submailbox_path(size_t index) const
{
  std::vector<std::string> parts = text::split(path::relative_to(path::parent(files[index]), bases[index]), "/");
  if(parts.size() >= 2 && parts.back() == "Messages" && parts[parts.size() - 2].ends_with(".mailbox"))
    parts.pop_back();
  for(size_t i = 2; i < parts.size(); ++i)
    parts[i] = mailbox_name_of_folder(parts[i]);
  if(parts.size() >= 2)
    parts[1] = account_of_folder(parts[1]);
  return text::join(parts, "/");
}

bool rebuild_import_t::setup_headers(body_part_t& message, std::string const& submailbox, std::string const& file)
{
  std::vector<std::string> const parts = text::split(submailbox, "/");
  // A file directly in an account folder has no mailbox.
  if(parts.size() < 3)
    return false;
  std::string source = text::ascii_lowercase(parts.front()) + "://"
    + text::join(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
  message.set_header("##filepath", file);

  std::string const attribute_uid = path::get_attr(file, uid_attribute);
  bool const has_attribute_uid = has_header_value(attribute_uid);
  if(has_attribute_uid)
    message.set_header("#uid", attribute_uid);

  if(int32_t const id = old_message_id(file))
  {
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

void rebuild_import_t::did_add_message(body_part_t& message)
{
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

namespace {

// One slice: files are read and added until a quarter second has passed.
void run_slice(std::weak_ptr<database_t> const& weak_store, std::shared_ptr<rebuild_import_t> job)
{
  std::shared_ptr<database_t> const store = weak_store.lock();
  if(!store || job->stopped)
    return;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  {
    database::coalesce_t const scope(*store, "rebuild");
    while(std::chrono::steady_clock::now() < deadline)
    {
      if(static_cast<size_t>(++job->file_index) >= job->files.size())
      {
        job->completed = true;
        break;
      }
      size_t const index = static_cast<size_t>(job->file_index);
      std::string const& file = job->files[index];
      std::string const text = path::content(file);
      if(text.empty())
      {
        std::fprintf(stderr, "Warning: Failed to read message file: “%s”\n", file.c_str());
        continue;
      }
      byte_vector_t bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> const message = copy_body_part(bytes);
      if(!message || !job->setup_headers(*message, job->submailbox_path(index), file))
        continue;
      if(!has_header_value(message->get_header("#flags", no_header_value)))
        message->set_header("#flags", "\\Seen");
      message->set_header("#import-date", now_date());
      if(store->add_message(message, database::add_none) != 0)
      {
        ++job->message_count;
        job->did_add_message(*message);
      }
    }
  }
  if(!job->completed)
    vez::dispatch::main_queue().async([weak_store, job] { run_slice(weak_store, job); });
}

} // namespace

void run_in_background(std::shared_ptr<database_t> const& database, std::shared_ptr<rebuild_import_t> job)
{
  std::weak_ptr<database_t> weak_store = database;
  vez::dispatch::main_queue().async([weak_store, job = std::move(job)] { run_slice(weak_store, job); });
}

} // namespace import

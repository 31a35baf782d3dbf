// Writing stored parts and messages to files (database.h, "Export").
#include "database.h"
#include <platform/main_thread.h>
#include "export_names.h"
#include "write_to_disk.h"

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/strip_seal.h>
#include <store/database_values.h>
#include <store/placeholder.h>

#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_group.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes messages and attachments from the store to files and works out their names and folders.
// new_save_body_part does the main work: on the main thread it picks the name, folder and bytes
// and packs them into a write job, which runs at once or on this serial queue. Results return
// through a wrapper that posts the store's header updates to the main queue, since a background
// job may not touch the store. save_body_part and new_save_body_parts are built on it, and a
// mutex-guarded count of retained files tells when a written file may be deleted.
vez::dispatch::queue_t const& write_queue()
{
  static vez::dispatch::queue_t const queue = vez::dispatch::queue_t::serial("com.zorvath.write-to-disk-queue");
  return queue;
}

// Guards the counts below. Hold it for the whole lookup and change, as retaining and releasing are
// not tied to the main thread.
std::mutex retained_mutex;
std::map<std::string, int>& retained_saved_body_parts()
{
  static std::map<std::string, int> counts;
  return counts;
}

bool is_retained(std::string const& file)
{
  std::lock_guard<std::mutex> lock(retained_mutex);
  auto const found = retained_saved_body_parts().find(file);
  return found != retained_saved_body_parts().end() && found->second > 0;
}

std::string expand_format(std::string const& format, values_data_source_t const& source)
{
  return header_format_string_t(format).expand({}, source);
}

// The folders whose files are only passing through: a file there never
// becomes the "#save-url" of its part.
bool is_temporary_location(std::string const& file)
{
  if(file.starts_with("/tmp/") || file.starts_with("/var/folders/") || file.starts_with("/var/tmp/"))
    return true;
  std::string const temp = path::temp();
  // Joining with an empty name is meant to compare against the folder itself, not against a
  // sibling whose name merely begins the same way.
  if(!is_no_header_value(temp) && path::is_below(file, path::join(temp, "")))
    return true;
  char const* const tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR names no folder, so the answer is then false.
  return tmpdir && *tmpdir && path::is_below(file, path::normalize(tmpdir));
}

// Whether the file's content is exactly the bytes.
bool holds_bytes(std::string const& file, std::vector<char> const& bytes)
{
  struct stat st;
  // Comparing the size first avoids reading a file that cannot match, and anything but a regular
  // file is rejected before it is opened.
  if(::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size())
    return false;
  std::string const content = path::content(file);
  return !is_no_header_value(content) && std::equal(content.begin(), content.end(), bytes.begin(), bytes.end());
}

// Whether the text starts with a URL's scheme ("https:", "smb:"): letters,
// digits, "+", "-" and "." after a first letter, then a colon.
bool has_url_scheme(std::string const& text)
{
  // A path such as "/Users/me" fails on its first character, and "My Files:" fails at the space
  // before the colon is reached.
  if(text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for(char const c : text)
  {
    if(c == ':')
      return true;
    if(!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

// KsDownloadsFolder, without a leading "file://" and then "localhost"; a URL
// of another scheme names no folder here, and the user's Downloads is taken.
std::string downloads_folder()
{
  std::string folder = get_cf_preferences_string("KsDownloadsFolder", no_header_value);
  if(is_no_header_value(folder) || folder.empty())
    return path::downloads();
  if(has_url_scheme(folder) && !folder.starts_with("file:"))
    return path::downloads();
  if(folder.starts_with("file://"))
    folder.erase(0, 7);
  if(folder.starts_with("localhost"))
    folder.erase(0, 9);
  return folder;
}

} // namespace

// Expands the user's format with the stored values of the part. An empty or absent result becomes
// "No subject", so callers get a usable name.
std::string name_for_message(database_t& store, body_part_t& part)
{
  std::string const format = get_cf_preferences_string("KsFilenameFormatString", "${#body-part-id}");
  database_values_data_source_t const source(part.unique_id, &store.oracle_manager);
  std::string const name = expand_format(format, source);
  return name.empty() || is_no_header_value(name) ? "No subject" : name;
}

std::string filename_for_message(database_t& store, body_part_t& part)
{
  std::string name = name_for_message(store, part);
  if(path::extension(name) != ".eml")
    name += ".eml";
  // Colons must be replaced before slashes, because slashes turn into colons. "a/b:c" becomes
  // "a/b;c" and then "a:b;c"; in the other order both would end as ";" and the difference would be
  // lost.
  for(char& c : name)
  {
    if(c == ':')
      c = ';';
  }
  for(char& c : name)
  {
    if(c == '/')
      c = ':';
  }
  return database::safe_file_name(name);
}

std::string database_t::name_for_msg_id(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_root_body_part(id))
    return "Unknown message?";
  return name_for_message(*this, *body_part_ptr_for_msg(id, false));
}

std::string database_t::filename_for_msg_id(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_root_body_part(id))
    return "Unknown message?";
  return filename_for_message(*this, *body_part_ptr_for_msg(id, false));
}

// Looks through security wrappers to the content and returns the parts after the first of a mixed
// or related multipart, the first being taken as the text. With subparts 11, 12 and 13 the result
// is 12 and 13. Other types, and wrappers without the expected children, give an empty list.
std::vector<int32_t> database_t::attachments(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  std::string const type = text::ascii_lowercase(get_header_string(id, "content-type.type"));
  std::string const subtype = text::ascii_lowercase(get_header_string(id, "content-type.subtype"));
  std::vector<int32_t> const subparts = oracle_manager.get_subpart_ids(id);
  if(type == "application" && (subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime"))
    return subparts.size() == 1 ? attachments(subparts[0]) : std::vector<int32_t>();
  if(type != "multipart")
    return { };
  // The first child of a signed multipart is the content and the second its signature, so only the
  // first is searched.
  if(subtype == "signed" && subparts.size() == 2)
    return attachments(subparts[0]);
  if(subtype == "encrypted" && subparts.size() == 2)
  {
    // The second child holds the encrypted data; the content appears as its single subpart.
    // Without that subpart there is nothing to list.
    std::vector<int32_t> const inner = oracle_manager.get_subpart_ids(subparts[1]);
    return inner.size() == 1 ? attachments(inner[0]) : std::vector<int32_t>();
  }
  if((subtype == "mixed" || subtype == "related") && !subparts.empty())
    return std::vector<int32_t>(subparts.begin() + 1, subparts.end());
  return { };
}

// Returns false for an unknown part and for the message itself, which has no parent it could be
// taken out of.
bool database_t::strip_attachment(int32_t part_id, std::string const& saved_file_url)
{
  KS_MAIN_THREAD_ONLY();
  int32_t message_id = 0;
  body_part_t* const part = body_part_for_body_part_id(part_id, false, &message_id);
  if(!part || message_id == part_id)
    return false;
  std::shared_ptr<body_part_t> const root = body_part_ptr_for_msg(message_id, false);
  return root->strip_subpart_or_undo_with_id(part_id, false, saved_file_url, nullptr, 0);
}

// Reports the path of the file, or no_header_value on failure, through completion. Depending on
// the options and on what is already on disk, completion runs before this returns or later on the
// write queue, so a caller must not count on either its time or its thread.
void database_t::new_save_body_part(vez::dispatch::group_t const* group, int32_t id, std::string const& folder_argument,
  std::string const& name_argument, database::save_options_t options, std::function<void(std::string const&)> completion)
{
  KS_MAIN_THREAD_ONLY();
  using namespace database;
  int32_t message_id = 0;
  // A negative id is looked up in the edit trees, any other in the stored ones and only if the
  // part exists. The same test, id < 0, picks the tree again further down and keeps header updates
  // away from such parts.
  body_part_t* const part = id < 0 || body_part_exists(id) ? body_part_for_body_part_id(id, id < 0, &message_id) : nullptr;
  if(!part)
  {
    completion(no_header_value);
    return;
  }
  // A placeholder stands in for a text the store does not have (its file
  // went missing, the server could not give it): it is our explanation, not
  // the message, and written as the message's file it was an export that
  // said it had the message.
  if((options & save_message) && is_own_placeholder(*this, message_id != 0 ? message_id : id, *part))
  {
    std::fprintf(stderr, "Warning: Message %d has no text to write: a placeholder stands in for it\n", id);
    completion(no_header_value);
    return;
  }

  // Message data decides these names: they are made safe, never trusted.
  std::string const default_name =
    (options & save_message) ? filename_for_message(*this, *part) : safe_file_name(part->get_filename(true));

  std::string cache_path;
  std::string cache_folder;
  // A whole message has its own file in the store, which serves as the cache. An attachment, a
  // message inside another message, or a save in place uses the attachment folder of the part
  // instead.
  if((options & save_message) && !(options & save_in_place) && id == message_id)
  {
    cache_path = get_full_filepath_for_msg(message_id, false);
    cache_folder = path::parent(cache_path);
  }
  else
  {
    cache_folder = get_new_attachment_path(id, message_id);
    cache_path = path::join(cache_folder, default_name);
  }

  std::string name = default_name;
  if(!is_no_header_value(name_argument))
  {
    name = name_argument;
    for(char& c : name)
    {
      // A slash in the given name would make it a path; "a/b.txt" becomes "a_b.txt" and stays one
      // file in the chosen folder.
      if(c == '/')
        c = '_';
    }
    name = safe_file_name(name);
  }

  std::string folder;
  if(options & save_in_place)
  {
    // Saving in place fixes the folder, so one given as well is a caller's error and ends the
    // process; the Downloads branch does the same.
    if(!is_no_header_value(folder_argument))
    {
      std::fprintf(stderr, "Fatal: A folder was given for saving in place (%s)\n", folder_argument.c_str());
      std::abort();
    }
    folder = cache_folder;
  }
  else if(options & save_downloads)
  {
    if(!is_no_header_value(folder_argument))
    {
      std::fprintf(stderr, "Fatal: A folder was given for saving to Downloads (%s)\n", folder_argument.c_str());
      std::abort();
    }
    folder = downloads_folder();
    std::string const format = get_cf_preferences_string("KsDownloadsFolderFormatString", no_header_value);
    if(vez::defaults::get_bool("KsDownloadsFolderFormatStringEnabled") && !is_no_header_value(format) && !format.empty())
    {
      std::string expanded;
      // An edited part's message is expanded from its edit tree, so current edits count; a stored
      // one uses the database's values.
      if(id < 0)
        expanded = expand_format(format, body_part_values_data_source_t(*body_part_ptr_for_msg(message_id, true)));
      else
        expanded = expand_format(format, database_values_data_source_t(message_id, &oracle_manager));
      // Header values become folder names below Downloads, never a way out of it.
      std::string const sub_folder = is_no_header_value(expanded) ? std::string() : safe_folder_path(expanded);
      if(!sub_folder.empty())
        folder = path::join(folder, sub_folder);
    }
  }
  else if((options & (save_command_files | save_pasteboard)) && is_no_header_value(folder_argument))
  {
    // Message and part id become folders of their own, so equally named attachments do not meet:
    // part 9 of message 7 goes to ".../7/9/".
    std::string const base = path::temp();
    if(is_no_header_value(base))
    {
      completion(no_header_value);
      return;
    }
    char const* const kind = (options & save_command_files) ? "com.zorvath.Kestrion.command.files" : "com.zorvath.Kestrion.pasteboard";
    folder = path::join({ base, kind, std::to_string(message_id), std::to_string(id) });
  }
  else
  {
    folder = folder_argument;
  }

  std::string saved_path = no_header_value;
  std::string saved_hash = no_header_value;
  if((options & save_reuse) && id > 0)
  {
    std::string const save_url = get_header_string(id, "#save-url");
    if(!is_no_header_value(save_url) && save_url.starts_with("file://"))
    {
      saved_path = url::replace_percent_escapes(std::string_view(save_url).substr(7));
      saved_hash = get_header_string(id, "#file-hash");
    }
  }

  // What would be written, taken from the tree here: the writer may run on
  // the write queue, where no tree may be touched.
  auto bytes = std::make_shared<std::vector<char>>();
  bool has_bytes = true;
  if(options & save_message)
  {
    // A message is written as its raw source, headers included. If the tree has no such range, the
    // job is left without bytes, which is different from having empty ones.
    if(part->header_begin && part->body_end)
      bytes->assign(part->header_begin, part->body_end);
    else
      has_bytes = false;
  }
  else
  {
    // The decoded body is preferred and the raw one is the fallback. If both are empty, has_bytes
    // stays true and the job carries an empty vector.
    part->decode_body();
    if(!part->decoded_body.empty())
      bytes->assign(part->decoded_body.begin(), part->decoded_body.end());
    else if(part->body_begin && part->body_end)
      bytes->assign(part->body_begin, part->body_end);
  }

  // The id is positive here, since saved_path is set only for such parts, so the header can be
  // stored for later saves.
  if(!is_no_header_value(saved_path) && is_no_header_value(saved_hash) && has_bytes)
  {
    std::fprintf(stderr, "Warning: Computing missing hash for body part %d\n", id);
    saved_hash = hash_for_data(bytes->data(), bytes->data() + bytes->size());
    set_header(id, "#file-hash", saved_hash);
  }

  std::string const target = path::join(folder, name);

  // The lifetime is captured weakly because the block posted to the main queue may run after the
  // store is gone; it then does nothing. completion does not wait for that block, so "#file-hash"
  // and "#save-url" may not be updated yet when it is called.
  auto wrapper = [this, lifetime = std::weak_ptr<char const>(_lifetime), id, options, completion](std::string const& result, std::string const& hash) {
    if(is_no_header_value(result))
    {
      completion(no_header_value);
      return;
    }
    if(id > 0)
    {
      // Command and pasteboard files and the store's own copies are not places the user chose, so
      // they must not replace a remembered "#save-url".
      bool const remember = !(options & (save_in_place | save_command_files | save_pasteboard)) && !is_temporary_location(result);
      vez::dispatch::main_queue().async([this, lifetime, id, hash, result, remember, options] {
        if(lifetime.expired())
          return;
        if(!is_no_header_value(hash) && get_header_string(id, "#file-hash") != hash)
          set_header(id, "#file-hash", hash);
        if(remember)
        {
          set_header(id, "#save-url", url::from_path(result));
          if(options & save_notify_download)
            notification_center::post("KsDownloadFileFinished", plist::dictionary_t{ { "path", result } });
        }
      });
    }
    completion(result);
  };

  // This shortcut is not taken when a unique name or printing is asked for, or when an earlier
  // saved file is known; those cases go on to the write job.
  if(!(options & (save_unique | save_print | save_print_view_width)) && path::exists(target) && is_no_header_value(saved_path))
  {
    // Our temporary folders outlive the process: a file there may be what a
    // run that ended before its save wrote for another message under the
    // same ids. It is taken only while it holds what would be written. One
    // that nobody holds is such a leftover and goes; one that is held stays
    // for its holder, and the new file is written beside it.
    bool const passing_through = (options & (save_command_files | save_pasteboard)) && is_temporary_location(target);
    // Outside the temporary folders an existing file of that name is the result as it stands,
    // neither compared nor rewritten. No hash is passed, so the stored "#file-hash" is left alone.
    if(!passing_through || (has_bytes && holds_bytes(target, *bytes)))
    {
      wrapper(target, no_header_value);
      return;
    }
    if(!is_retained(target) && ::unlink(target.c_str()) != 0)
      std::fprintf(stderr, "Warning: Unable to remove the stale file %s: %s\n", target.c_str(), std::strerror(errno));
  }

  write_job_t job;
  job.target = target;
  job.cache_path = cache_path;
  job.saved_path = saved_path;
  job.saved_hash = saved_hash;
  // An attachment usually has no Message-ID of its own, so the one of its message is used.
  job.message_id_address = part->get_header("message-id.split.address", no_header_value);
  if(is_no_header_value(job.message_id_address) && message_id > 0)
    job.message_id_address = body_part_ptr_for_msg(message_id, id < 0)->get_header("message-id.split.address", no_header_value);
  job.options = options;
  job.part_id = id;
  job.removed_attachment = !is_no_header_value(part->get_header("removed-attachment-date", no_header_value));
  job.stripped_file = no_header_value;
  job.stripped_file_hash = no_header_value;
  // The recorded file and its hash are handed on together, and only if trusted_saved_file_path
  // yields a path; otherwise both keep no_header_value.
  if(job.removed_attachment)
  {
    std::string const path = trusted_saved_file_path(*part);
    if(!is_no_header_value(path))
    {
      job.stripped_file = path;
      job.stripped_file_hash = part->get_header("saved-file-hash", no_header_value);
    }
  }
  if(has_bytes)
    job.bytes = std::move(bytes);
  job.print_to_file_hook = print_to_file_hook;

  if(options & save_background)
  {
    // The job moves into the closure, which owns everything the writer needs once this method has
    // returned. With a group, the block counts towards it, and new_save_body_parts can tell when
    // all are written.
    auto run = [job = std::move(job), wrapper] { database::write_to_disk(job, wrapper); };
    if(group)
      write_queue().async(*group, run);
    else
      write_queue().async(run);
    return;
  }
  database::write_to_disk(job, wrapper);
}

void database_t::new_save_body_parts(id_set_t const& ids, std::string const& folder, database::save_options_t options,
  std::function<void(std::vector<std::string> const&)> completion)
{
  KS_MAIN_THREAD_ONLY();
  // One slot per id is created up front and never resized, so each completion writes only its own
  // element, whatever thread it runs on. The results follow the order of ids, not the order of
  // finishing.
  auto results = std::make_shared<std::vector<std::string>>(ids.size());
  std::optional<vez::dispatch::group_t> group;
  if(options & database::save_background)
    group.emplace();
  size_t index = 0;
  for(int32_t const id : ids)
  {
    new_save_body_part(group ? &*group : nullptr, id, folder, no_header_value, options,
      [results, index](std::string const& result) { (*results)[index] = result; });
    ++index;
  }
  // The group reports once its queued writes are done, and completion then runs on a global queue,
  // not on the main thread. Without background saving it is called directly, before this method
  // returns.
  if(group)
    group->notify(vez::dispatch::global_queue(), [results, completion] { completion(*results); });
  else
    completion(*results);
}

// Works only because the save normally completes before the call returns, so background saving
// ends the process here.
std::string database_t::save_body_part(int32_t id, std::string const& folder, std::string const& name, database::save_options_t options)
{
  KS_MAIN_THREAD_ONLY();
  if(options & database::save_background)
  {
    std::fprintf(stderr, "Fatal: Old save-system does not support asynchronous saves\n");
    std::abort();
  }
  // The print options complete later, after this has returned.
  auto result = std::make_shared<std::string>();
  // The shared string outlives this call, so a late completion still has a valid place to write
  // to; the caller has by then received an empty string.
  new_save_body_part(nullptr, id, folder, name, options, [result](std::string const& written) { *result = written; });
  return *result;
}

// Each call must be matched by one to release_saved_body_part with the same path text, as the path
// is the key of the count.
void database_t::retain_saved_body_part(std::string const& file)
{
  std::lock_guard<std::mutex> lock(retained_mutex);
  ++retained_saved_body_parts()[file];
}

void database_t::release_saved_body_part(std::string const& file)
{
  std::lock_guard<std::mutex> lock(retained_mutex);
  auto const found = retained_saved_body_parts().find(file);
  // A release without a matching retain is ignored, so it cannot delete a file that was never held
  // here.
  if(found == retained_saved_body_parts().end() || found->second <= 0)
    return;
  // The last holder deletes the file: after two retains the first release leaves the count at 1,
  // and the second brings it to 0 and unlinks. This happens under the lock, so a new retain cannot
  // slip in between the count and the removal.
  if(--found->second == 0)
  {
    ::unlink(file.c_str());
    retained_saved_body_parts().erase(found);
  }
}

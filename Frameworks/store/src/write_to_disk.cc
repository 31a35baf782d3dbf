#include "write_to_disk.h"
#include "export_names.h"
#include "quarantine.h"

#include <VezMIME/body_part.h>

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/file_copy.h>
#include <platform/file_sync.h>
#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace database {
namespace {

// A name counter never runs further than this: a folder that full is a fault.
constexpr size_t max_counter = 10000;

std::mutex pending_mutex;
std::set<std::string>& pending_paths()
{
  static std::set<std::string> paths;
  return paths;
}

struct settings_t {
  bool immutable = true;
  bool trace = false;
};

settings_t const& settings()
{
  static settings_t const once = [] {
    settings_t s;
    s.immutable = !vez::defaults::get_bool("KsAttachmentsCacheImmutableStateDisabled");
    s.trace = vez::defaults::get_bool("KsDebugWriteToDisk");
    return s;
  }();
  return once;
}

void trace(char const* format, std::string const& value)
{
  if(settings().trace)
    std::fprintf(stderr, format, value.c_str());
}

bool is_regular_file(std::string const& file)
{
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_free(std::string const& candidate)
{
  struct stat st;
  return ::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT && !is_pending_path(candidate);
}

// Where each numbered series goes on: the counter after the last name it
// gave. Exporting thousands of files of one name (messages of one subject,
// attachments of one name) would otherwise look at every name before each
// new one, in time growing with the square of their number.
std::mutex series_mutex;
std::map<std::string, size_t>& series_ends()
{
  static std::map<std::string, size_t> ends;
  return ends;
}

std::string unique_target(std::string const& target)
{
  if(is_free(target))
    return target;
  // The series goes on after its last name while that file is there; once
  // it is gone (the folder emptied, say) the names are looked at from the
  // start again.
  size_t first = 2;
  {
    std::lock_guard<std::mutex> const lock(series_mutex);
    auto const found = series_ends().find(target);
    if(found != series_ends().end() && found->second > 2 && found->second < max_counter &&
       !is_free(numbered_path(target, found->second - 1)))
      first = found->second;
  }
  for(size_t counter = first; counter != max_counter; ++counter)
  {
    std::string const candidate = numbered_path(target, counter);
    if(is_free(candidate))
    {
      std::lock_guard<std::mutex> const lock(series_mutex);
      series_ends()[target] = counter + 1;
      return candidate;
    }
  }
  return no_header_value;
}

// A private file beside the target, for writing before it gets its name.
std::string temporary_beside(std::string const& target, int& fd)
{
  std::string templ = path::join(path::parent(target), ".ks-export-XXXXXX");
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  return fd == -1 ? std::string() : templ;
}

enum class naming_t { named, taken, refused, failed };

// Gives the file the name if it is free, never replacing a file there: a
// hard link, or where the file system has none (FAT and exFAT, the file
// systems of most memory sticks, and some network shares refuse link()), a
// rename that replaces nothing. The temporary name is gone once named.
naming_t name_if_free(std::string const& temporary, std::string const& candidate)
{
  if(::link(temporary.c_str(), candidate.c_str()) == 0)
  {
    ::unlink(temporary.c_str());
    return naming_t::named;
  }
  if(errno == EEXIST)
    return naming_t::taken;
  if(errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
    return naming_t::failed;
  if(::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
    return naming_t::named;
  if(errno == EINVAL)
    return naming_t::refused;
  return errno == EEXIST ? naming_t::taken : naming_t::failed;
}

// Gives the synced temporary file its name without replacing anything: the
// target or, when that is taken by now, the next free numbered name.
std::string link_new_file(std::string const& temporary, std::string const& requested)
{
  std::string target = requested;
  std::string candidate = target;
  for(size_t counter = 2; counter != max_counter; ++counter)
  {
    naming_t const naming = name_if_free(temporary, candidate);
    if(naming == naming_t::named)
    {
      if(!vez::file::sync_parent(candidate))
      {
        std::fprintf(stderr, "Warning: Unable to sync the folder of %s: %s\n", candidate.c_str(), std::strerror(errno));
        ::unlink(candidate.c_str());
        return no_header_value;
      }
      return candidate;
    }
    if(naming == naming_t::refused)
    {
      // A file system that refuses a character of the name (a subject with
      // "?" on a memory stick) gets the name as it accepts it, once.
      std::string const portable = path::join(path::parent(target), portable_file_name(path::name(target)));
      if(portable == target)
        break;
      target = portable;
      candidate = target;
      counter = 1;
      continue;
    }
    if(naming == naming_t::failed)
      break;
    candidate = numbered_path(target, counter);
  }
  std::fprintf(stderr, "Warning: Unable to create %s: %s\n", requested.c_str(), std::strerror(errno));
  ::unlink(temporary.c_str());
  return no_header_value;
}

// The folder with its missing parents; temporary export folders are private.
bool make_folder(std::string const& folder, save_options_t options)
{
  if(options & (save_command_files | save_pasteboard))
  {
    // Every folder from the private temporary folder down is ours alone.
    std::string const base = path::temp();
    if(!is_no_header_value(base) && path::is_below(folder, path::join(base, "")))
    {
      std::string current = path::join(base, "");
      for(std::string const& component : path::split(path::relative_to(folder, current)))
      {
        current = path::join(current, component);
        if(!path::make_private_dir(current))
          return false;
      }
      return true;
    }
  }
  return path::make_dir_synced(folder);
}

struct result_t {
  std::string path = no_header_value;
  std::string hash = no_header_value;
};

void finish(result_t const& result, write_completion_t const& completion)
{
  if(settings().trace)
    std::fprintf(stderr, " Result: %d Filepath: %s\n", !is_no_header_value(result.path), result.path.c_str());
  completion(result.path, result.hash);
}

void run_print_hook(write_job_t const& job, std::string const& target, write_completion_t const& completion)
{
  save_options_t const options = job.options;
  int32_t const id = job.part_id;
  print_to_file_hook_t const hook = job.print_to_file_hook;
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending_paths().insert(target);
  }
  vez::dispatch::main_queue().async([=] {
    auto done = [=](std::string const& finished) {
      {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if(pending_paths().erase(target) == 0 && vez::defaults::get_bool("KsInvariantChecksEnabled"))
        {
          std::fprintf(stderr, "Fatal: Failed to find pending filepath (%s)\n", target.c_str());
          for(std::string const& pending : pending_paths())
            std::fprintf(stderr, "%s\n", pending.c_str());
          std::abort();
        }
      }
      finish(result_t{ finished.empty() ? target : finished, no_header_value }, completion);
    };
    if(!hook)
    {
      {
        std::lock_guard<std::mutex> lock(pending_mutex);
        pending_paths().erase(target);
      }
      finish(result_t{}, completion);
      return;
    }
    hook(id, options, target, done);
  });
}

} // namespace

bool is_pending_path(std::string const& candidate)
{
  std::lock_guard<std::mutex> lock(pending_mutex);
  return pending_paths().contains(candidate);
}

std::string write_new_file(std::string const& target, char const* first, char const* last, prepare_t const& prepare)
{
  int fd = -1;
  std::string const temporary = temporary_beside(target, fd);
  if(temporary.empty())
  {
    std::fprintf(stderr, "Warning: Unable to write %s: %s\n", target.c_str(), std::strerror(errno));
    return no_header_value;
  }
  bool written = vez::file::write_all(fd, first, static_cast<size_t>(last - first));
  if(written && prepare)
    prepare(temporary);
  written = written && vez::file::sync(fd, temporary);
  int const error = errno;
  ::close(fd);
  if(!written)
  {
    std::fprintf(stderr, "Warning: Unable to write %s: %s\n", target.c_str(), std::strerror(error));
    ::unlink(temporary.c_str());
    return no_header_value;
  }
  return link_new_file(temporary, target);
}

std::string copy_to_new_file(std::string const& source, std::string const& target, prepare_t const& prepare)
{
  int fd = -1;
  std::string const temporary = temporary_beside(target, fd);
  if(temporary.empty())
    return no_header_value;
  ::close(fd);
  bool copied = vez::file::copy(source, temporary, vez::file::copy_data | vez::file::copy_xattr);
  if(copied)
  {
    // A clone of a read-only cache file is the user's to change.
    ::chmod(temporary.c_str(), 0600);
    if(prepare)
      prepare(temporary);
    copied = vez::file::sync(temporary);
  }
  if(!copied)
  {
    std::fprintf(stderr, "Warning: Unable to copy %s to %s: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return no_header_value;
  }
  return link_new_file(temporary, target);
}

void write_to_disk(write_job_t const& job, write_completion_t const& completion)
{
  bool const tracing = settings().trace;
  if(tracing)
  {
    std::fprintf(stderr, "_write_to_disk: %s, %s, %d\n", job.target.c_str(), job.message_id_address.c_str(), int(job.options));
    if(!is_no_header_value(job.cache_path))
      trace(" cache_filepath: %s\n", job.cache_path);
    if(!is_no_header_value(job.saved_path))
      trace(" saved_filepath: %s\n", job.saved_path);
    if(!is_no_header_value(job.saved_hash))
      trace(" saved_hash: %s\n", job.saved_hash);
    std::fprintf(stderr, "use_immutable_state: %d\n", settings().immutable);
  }

  if(!is_no_header_value(job.saved_path) && !is_no_header_value(job.saved_hash) && is_regular_file(job.saved_path))
  {
    std::string const content = path::content(job.saved_path);
    if(!is_no_header_value(content) && hash_for_data(content.data(), content.data() + content.size()) == job.saved_hash)
    {
      trace("found and using previously saved file: %s\n", job.saved_path);
      completion(job.saved_path, no_header_value);
      return;
    }
  }

  std::string const folder = path::parent(job.target);
  if(!make_folder(folder, job.options))
  {
    std::fprintf(stderr, "Warning: Unexpectedly unable to create folder (%s). %s\n", folder.c_str(), std::strerror(errno));
    finish(result_t{}, completion);
    return;
  }

  std::string target = job.target;
  if(job.options & save_unique)
  {
    target = unique_target(target);
    if(is_no_header_value(target))
    {
      std::fprintf(stderr, "Warning: No free name for %s\n", job.target.c_str());
      finish(result_t{}, completion);
      return;
    }
    trace(" Unique path: %s\n", target);
  }

  if(job.options & (save_print | save_print_view_width))
  {
    run_print_hook(job, target, completion);
    return;
  }

  std::string source_file = no_header_value;
  std::string kept_content = no_header_value;
  if(job.removed_attachment)
  {
    trace(" Attachment does not exist in body part: %s\n", target);
    if(!is_no_header_value(job.stripped_file) && is_regular_file(job.stripped_file))
    {
      std::string const content = path::content(job.stripped_file);
      if(!is_no_header_value(content) && !content.empty() && hash_for_saved_file(content) == job.stripped_file_hash)
      {
        if(job.options & save_in_place)
        {
          trace(" Found identical saved file: %s\n", job.stripped_file);
          finish(result_t{ job.stripped_file, no_header_value }, completion);
          return;
        }
        source_file = job.stripped_file;
        kept_content = content;
      }
    }
  }
  else if(!is_no_header_value(job.cache_path) && is_regular_file(job.cache_path))
  {
    source_file = job.cache_path;
  }

  if(!is_no_header_value(source_file))
  {
    if(source_file == target)
    {
      finish(result_t{ target, no_header_value }, completion);
      return;
    }
    // The clone carries the origin mark too, whatever its source had.
    std::string const copied = copy_to_new_file(source_file, target,
      [&job](std::string const& file) { set_quarantine_properties(file, job.message_id_address); });
    if(!is_no_header_value(copied))
    {
      trace(" Cloned file: %s\n", copied);
      finish(result_t{ copied, no_header_value }, completion);
      return;
    }
    std::fprintf(stderr, "Warning: clonefile failed (%s)\n", source_file.c_str());
  }

  std::string_view bytes;
  if(!is_no_header_value(kept_content))
    bytes = kept_content;
  else if(!job.removed_attachment && job.bytes)
    bytes = std::string_view(job.bytes->data(), job.bytes->size());
  else
  {
    finish(result_t{}, completion);
    return;
  }
  // A saved file's content counts only when the file still carries the mark
  // our own export gave it (a mark that cannot be read is none).
  if(!is_no_header_value(kept_content) && !get_quarantine_state(source_file))
  {
    finish(result_t{}, completion);
    return;
  }
  char const* const first = bytes.data();
  char const* const last = first + bytes.size();

  // Marked (and, in the cache, made read-only) before it gets its name, so
  // that the file never appears without its mark.
  bool const read_only = settings().immutable && (job.options & save_in_place) && target == job.cache_path;
  auto const prepare = [&job, read_only](std::string const& file) {
    set_quarantine_properties(file, job.message_id_address);
    if(read_only && ::fchmodat(AT_FDCWD, file.c_str(), 0400, 0) != 0)
      std::fprintf(stderr, "Warning: Failed to make saved attachment immutable (%s, %s)\n", file.c_str(), std::strerror(errno));
  };
  result_t result;
  std::string const written = write_new_file(target, first, last, prepare);
  if(!is_no_header_value(written))
  {
    trace(" Wrote file: %s\n", written);
    result.hash = hash_for_data(first, last);
    result.path = written;
  }
  finish(result, completion);
}

} // namespace database

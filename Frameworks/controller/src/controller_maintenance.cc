// The messages folder and the maintenance operations (controller.h,
// "messages folder and maintenance").
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <accounts/account_manager.h>
#include <accounts/log_archive.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <platform/file_sync.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

char const* const app_folder_name = "com.zorvath.Kestrion";
char const* const logs_name = "kestrion_logs";
// The error-log folders dump_error_logs makes: one per server.
constexpr int server_folder_depth = 1;

bool is_link(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool entry_exists(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void report(char const* what)
{
  std::fprintf(stderr, "Error: %s: %s\n", what, std::strerror(errno));
}

// Points `link` at `content` in one step: a new link under a name of our own
// replaces the old entry by rename, so there is never a moment without one.
bool replace_link(std::string const& link, std::string const& content)
{
  std::string const fresh = link + ".new-link";
  if(::unlink(fresh.c_str()) != 0 && errno != ENOENT)
    return false;
  if(::symlink(content.c_str(), fresh.c_str()) != 0)
    return false;
  if(::rename(fresh.c_str(), link.c_str()) != 0)
  {
    int const error = errno;
    ::unlink(fresh.c_str());
    errno = error;
    return false;
  }
  vez::file::sync_parent(link);
  return true;
}

// Moves the folder by one rename and puts both folders on the disk.
bool move_folder(std::string const& from, std::string const& to)
{
  if(::rename(from.c_str(), to.c_str()) != 0)
    return false;
  vez::file::sync_parents({ from, to });
  return true;
}

std::string read_link(std::string const& path)
{
  // As long as the target is: a cut target would name another folder.
  std::vector<char> buffer(256);
  while(true)
  {
    ssize_t const length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if(length < 0)
      return std::string();
    if(static_cast<size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

std::string resolve_messages_folder(std::string const& path)
{
  if(!is_link(path))
    return path;
  std::string const target = read_link(path);
  if(target.empty())
    return path;
  return path::is_absolute(target) ? path::normalize(target) : path::join(path::parent(path), target);
}

std::string controller_t::messages_folder() const
{
  KS_MAIN_THREAD_ONLY();
  std::string const link = path::join(support_folder, "Messages");
  return entry_exists(link) ? resolve_messages_folder(link) : link;
}

std::string controller_t::first_level_messages_folder() const
{
  KS_MAIN_THREAD_ONLY();
  std::string const real = messages_folder();
  std::string const parent = path::parent(real);
  return path::name(parent) == app_folder_name ? parent : real;
}

std::string controller_t::messages_folder_location() const
{
  KS_MAIN_THREAD_ONLY();
  std::string const first = first_level_messages_folder();
  return path::name(first) == app_folder_name ? path::parent(first) : no_header_value;
}

bool controller_t::messages_folder_enabled() const
{
  KS_MAIN_THREAD_ONLY();
  return !is_no_header_value(messages_folder_location());
}

bool controller_t::indexing_enabled() const
{
  KS_MAIN_THREAD_ONLY();
  return path::extension(messages_folder()) != ".noindex";
}

bool controller_t::hidden_messages() const
{
  KS_MAIN_THREAD_ONLY();
  // No file flag hides a folder here (a leading dot would rename it).
  return false;
}

void controller_t::update_messages_folder(bool indexing, bool custom_location, std::string location, bool hidden)
{
  KS_MAIN_THREAD_ONLY();
  static_cast<void>(hidden);
  if(location.starts_with("file://"))
    location = url::replace_percent_escapes(std::string_view(location).substr(7));
  save_now();

  std::string const link = path::join(support_folder, "Messages");
  std::string target = link;
  std::string first = link;
  if(custom_location && !is_no_header_value(location) && !location.empty())
  {
    first = path::join(location, app_folder_name);
    target = path::join(first, "Messages");
  }
  if(!indexing)
    target += ".noindex";

  std::string current = link;
  if(entry_exists(link))
    current = resolve_messages_folder(link);
  if(current == target)
    return;
  // The name "Messages" itself is wanted for the folder: the link must go
  // first. Should the process die right after, the next start links the
  // default folder again, which is where the messages still are.
  if(target == link && is_link(link) && ::unlink(link.c_str()) != 0)
    report("unlink failed");

  if(path::name(first) != "Messages" && !path::exists(first))
    path::make_dir(first);

  if(entry_exists(target))
  {
    std::fprintf(stderr, "Warning: A Messages folder already exists in the destination folder.\n");
    target = current;
  }
  else if(path::parent(current) == path::parent(target))
  {
    if(!move_folder(current, target))
    {
      report("rename failed");
      target = current;
    }
  }
  else
  {
    struct stat from, to;
    bool const have_from = ::stat(current.c_str(), &from) == 0;
    bool const have_to = ::stat(path::parent(first).c_str(), &to) == 0;
    bool const same_device = have_from && have_to ? from.st_dev == to.st_dev : !have_from && !have_to;
    if(!same_device)
    {
      // Copying every message file to another volume is not done behind
      // the user's back: the link keeps naming the folder where it is.
      target = current;
    }
    else if(!move_folder(current, target))
    {
      report("rename failed");
      target = current;
    }
    else if(std::string const old_parent = path::parent(current); path::name(old_parent) == app_folder_name)
    {
      // Only when empty: rmdir never removes what is inside.
      if(::rmdir(old_parent.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
        report("rmdir failed");
    }
  }

  if(target != link && !replace_link(link, path::relative_to(target, support_folder)))
    report("symlink failed");
}

std::string controller_t::archive_of_error_logs()
{
  KS_MAIN_THREAD_ONLY();
  std::string const logs = path::logs();
  if(is_no_header_value(logs))
    return no_header_value;
  std::string const folder = path::join(logs, logs_name);
  if(path::exists(folder) && !log_archive::empty_folder(folder, server_folder_depth))
  {
    std::fprintf(stderr, "Error: Cannot empty %s\n", folder.c_str());
    return no_header_value;
  }
  if(!path::make_private_dir(folder))
    return no_header_value;

  bool wrote = false;
  for(account_manager_t* manager : { imap_account_manager.get(), smtp_account_manager.get() })
  {
    if(manager && manager->dump_error_logs(folder))
      wrote = true;
  }
  if(!wrote)
    return no_header_value;

  std::string archive;
  std::string error;
  std::string const destination = path::join(logs, std::string(logs_name) + ".tar.gz");
  if(!log_archive::pack(path::parent(folder), logs_name, archive, error) || !log_archive::write(destination, archive, error))
  {
    std::fprintf(stderr, "Error: Cannot write %s: %s\n", destination.c_str(), error.c_str());
    return no_header_value;
  }
  return destination;
}

size_t controller_t::dump_space_usage(std::string const& identifier)
{
  KS_MAIN_THREAD_ONLY();
  if(!identifier.empty())
    std::fprintf(stderr, "===================\nIdentifier: %s\n", identifier.c_str());
  size_t connections = 0;
  for(account_manager_t* manager : { imap_account_manager.get(), smtp_account_manager.get() })
  {
    if(manager)
      connections += manager->dump_space_usage();
  }
  std::fprintf(stderr, " Connections: %.3fMB\n", static_cast<double>(connections) / 1048576);
  size_t total = connections;
  if(database)
    total += database->dump_space_usage();

  // Pages: the whole size first, then the resident part.
  std::ifstream statm("/proc/self/statm");
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  if(statm >> size_pages >> resident_pages)
  {
    uint64_t const page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fprintf(stderr, "Real memory usage: %s (%s)\n", text::format_size(resident_pages * page).c_str(),
      text::format_size(size_pages * page).c_str());
  }
  return total;
}

} // namespace ks

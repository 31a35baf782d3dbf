// The parts of path:: that look at the file system: link resolution, the
// existence and permission tests, numbered free names and the per-user folders.
#include "path.h"
#include "perrorf.h"
#include "regexp.h"

#include <foundation/text.h>
#include <platform/log.h>
#include <platform/write_all.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace path {
namespace {

// Each step of a resolution adds one path; a chain of distinct links longer
// than this cannot be a real folder layout, so resolution stops there.
constexpr size_t max_visited_paths = 8192;

char const* const application_folder_name = "Kestrion";

} // namespace

std::string resolve_links(std::string const& path, bool resolve_parents, std::set<std::string>& visited)
{
  if(path == "/" || !is_absolute(path))
    return path;
  if(visited.size() >= max_visited_paths || !visited.insert(path).second)
    return path;

  std::string const folder = resolve_parents ? resolve_links(parent(path), true, visited) : parent(path);
  std::string const result = join(folder, name(path));

  struct stat st;
  if(::lstat(result.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return result;

  char target[PATH_MAX];
  ssize_t const len = ::readlink(result.c_str(), target, sizeof(target));
  if(len <= 0 || size_t(len) >= sizeof(target))
  {
    std::string const why = len < 0 ? std::strerror(errno) : text::format("Result outside allowed range %zd", len);
    vez::log::error("readlink(\"%s\"): %s", result.c_str(), why.c_str());
    return result;
  }
  return resolve_links(join(folder, std::string(target, len)), resolve_parents, visited);
}

std::string resolve(std::string const& path)
{
  std::set<std::string> visited;
  return resolve_links(normalize(path), true, visited);
}

std::string resolve_head(std::string const& path)
{
  std::set<std::string> visited;
  return resolve_links(normalize(path), false, visited);
}

bool exists(std::string const& path)
{
  return has_header_value(path) && ::access(path.c_str(), F_OK) == 0;
}

bool is_writable(std::string const& path)
{
  return has_header_value(path) && ::access(path.c_str(), W_OK) == 0;
}

bool is_executable(std::string const& path)
{
  return has_header_value(path) && ::access(path.c_str(), X_OK) == 0 && !is_directory(path);
}

bool is_directory(std::string const& path)
{
  if(is_no_header_value(path))
    return false;
  struct stat st;
  return ::lstat(resolve_head(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// File systems whose data lives on another machine. FUSE is counted here too:
// its most common uses reach remote storage, and "not local" is the safe
// answer for the callers (they then replace files instead of writing in place).
bool is_remote_file_system(long type)
{
  switch(static_cast<unsigned long>(type))
  {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x6B414653: // AFS (kernel client)
    case NCP_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x00C36400: // Ceph
    case 0x65735546: // FUSE
    case 0x47504653: // GPFS
    case 0x0BD00BD0: // Lustre
      return true;
  }
  return false;
}

bool statfs_of(std::string const& path, struct statfs& info)
{
  return has_header_value(path) && ::statfs(path.c_str(), &info) == 0;
}

// sysfs tells removable media per disk; a partition's own folder has no such
// file, its disk's folder (one level up) has.
bool is_removable_device(dev_t device)
{
  if(major(device) == 0)
    return false;
  std::string const folder = text::format("/sys/dev/block/%u:%u", major(device), minor(device));
  for(char const* candidate : { "/removable", "/../removable" })
  {
    std::ifstream in(folder + candidate);
    char flag = 0;
    if(in >> flag)
      return flag == '1';
  }
  return false;
}

} // namespace

bool is_local(std::string const& path)
{
  struct statfs info;
  return statfs_of(path, info) && !is_remote_file_system(info.f_type);
}

bool is_internal(std::string const& path)
{
  struct stat st;
  return is_local(path) && ::stat(path.c_str(), &st) == 0 && !is_removable_device(st.st_dev);
}

namespace {

// The base name without an old counter: a space and digits at its end.
void drop_counter(std::string& base)
{
  static regexp::pattern_t const counter(" \\d+$");
  regexp::match_t const found = regexp::search(counter, base.data(), base.data() + base.size());
  if(found)
    base.resize(found.begin());
}

} // namespace

std::string unique(std::string const& path, std::string const& suffix)
{
  if(!exists(path))
    return path;

  std::string const folder = parent(path);
  std::string base = name(strip_extension(path));
  std::string const ext = extension(path);
  drop_counter(base);

  if(!suffix.empty() && suffix.size() < base.size())
  {
    size_t const found = base.find(suffix);
    if(found != std::string::npos && found + suffix.size() == base.size())
      base.resize(found);
  }

  for(size_t n = 1; n < 500; ++n)
  {
    std::string const counter = n == 1 ? std::string() : text::format(" %zu", n);
    std::string const candidate = join(folder, base + suffix + counter + ext);
    if(!exists(candidate))
      return candidate;
  }
  return no_header_value;
}

namespace {

std::string environment_folder(char const* variable)
{
  // The base-directory conventions ignore relative values.
  char const* value = std::getenv(variable);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

// A folder that only this user can enter: ours, a real folder (not a link)
// and mode 0700, tightened when it was looser.
bool is_private_folder(std::string const& folder)
{
  struct stat st;
  if(::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

bool make_folders(std::string const& folder, mode_t mode)
{
  if(folder.empty() || folder == "/")
    return true;
  struct stat st;
  if(::stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if(!make_folders(parent(folder), mode))
    return false;
  return ::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST;
}

std::string with_final_slash(std::string folder)
{
  if(folder.empty() || folder.back() != '/')
    folder += '/';
  return folder;
}

std::mutex private_folder_mutex;
std::string made_private_folder;

// At exit the process's own folder goes if nothing was left in it; a file
// still there (an attachment handed to another program) keeps it.
void remove_private_folder_if_empty()
{
  std::lock_guard<std::mutex> lock(private_folder_mutex);
  if(!made_private_folder.empty())
    ::rmdir(made_private_folder.c_str());
}

// A private folder made for this process when no runtime folder exists.
// Kept for the life of the process and made again if it disappears or the
// temporary base changes; without this removal every run without a runtime
// folder would leave an empty folder behind in /tmp.
std::string private_temporary_folder()
{
  static std::string made_base;
  std::string& made_folder = made_private_folder;
  std::lock_guard<std::mutex> lock(private_folder_mutex);

  std::string base = environment_folder("TMPDIR");
  if(base.empty())
    base = "/tmp";
  if(made_base == base && is_private_folder(made_folder))
    return made_folder;

  std::string const name = std::string(application_folder_name) + "-XXXXXX";
  std::string pattern = join(base, name);
  bool made = ::mkdtemp(pattern.data()) != nullptr;
  if(!made && base != "/tmp")
  {
    // A TMPDIR that a session left behind (a folder since removed, one on a
    // read-only file system) would leave the process without any temporary
    // folder; the shared /tmp still holds a private one.
    std::fprintf(stderr, "Warning: The temporary folder “%s” (TMPDIR) cannot hold a folder of ours (%s); /tmp is used instead.\n",
      base.c_str(), std::strerror(errno));
    pattern = join("/tmp", name);
    made = ::mkdtemp(pattern.data()) != nullptr;
  }
  if(!made)
  {
    perrorf("path::temp: mkdtemp(\"%s\")", pattern.c_str());
    return no_header_value;
  }
  static bool const removal_registered = std::atexit(remove_private_folder_if_empty) == 0;
  (void)removal_registered;
  if(!made_folder.empty() && made_folder != pattern)
    ::rmdir(made_folder.c_str());
  made_base = base;
  made_folder = pattern;
  return made_folder;
}

std::string temporary_folder()
{
  std::string const runtime = environment_folder("XDG_RUNTIME_DIR");
  if(!runtime.empty())
  {
    std::string const folder = join(runtime, application_folder_name);
    if(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    {
      if(is_private_folder(folder))
        return with_final_slash(folder);
    }
  }
  std::string const folder = private_temporary_folder();
  return has_header_value(folder) ? with_final_slash(folder) : folder;
}

std::string cache_folder()
{
  std::string base = environment_folder("XDG_CACHE_HOME");
  if(base.empty())
    base = join(home(), ".cache");
  std::string const folder = join(base, application_folder_name);
  if(!make_folders(folder, 0700))
  {
    perrorf("path::cache: mkdir(\"%s\")", folder.c_str());
    return no_header_value;
  }
  return with_final_slash(folder);
}

std::string logs_folder()
{
  std::string base = environment_folder("XDG_STATE_HOME");
  if(base.empty())
    base = join(home(), ".local/state");
  std::string const folder = join({ base, application_folder_name, "Logs" });
  if(!make_folders(folder, 0700) || !is_private_folder(folder))
  {
    perrorf("path::logs: \"%s\" is not a private folder", folder.c_str());
    return no_header_value;
  }
  return with_final_slash(folder);
}

// The text between the quotes of a user-dirs.dirs value as the shell reads
// it: a backslash before "$", "`", '"' or another backslash stands for that
// character (xdg-user-dirs-update writes them so), before anything else it
// stays. Nothing when the text holds a quote of its own.
std::optional<std::string> unquoted_user_dirs_value(std::string const& text)
{
  std::string value;
  for(std::size_t i = 0; i < text.size(); ++i)
  {
    char const c = text[i];
    if(c == '"')
      return std::nullopt;
    if(c == '\\' && i + 1 < text.size() && std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos)
      ++i;
    value += text[i];
  }
  return value;
}

// A folder of user-dirs.dirs: lines of the form NAME="$HOME/sub" or
// NAME="/absolute"; empty when the file or the line is missing or the value
// is neither.
std::string user_dirs_entry(std::string const& name)
{
  std::string base = environment_folder("XDG_CONFIG_HOME");
  if(base.empty())
    base = join(home(), ".config");
  std::ifstream file(join(base, "user-dirs.dirs"));
  std::string line;
  std::string const prefix = name + "=\"";
  for(size_t count = 0; count != 1000 && std::getline(file, line); ++count)
  {
    if(line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
      continue;
    std::string const quoted = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // "$HOME" only unescaped, as the shell expands it.
    bool const in_home = quoted == "$HOME" || quoted.compare(0, 6, "$HOME/") == 0;
    std::optional<std::string> const value = unquoted_user_dirs_value(in_home ? quoted.substr(5) : quoted);
    if(!value)
      return std::string();
    if(in_home)
      return value->empty() ? home() : join(home(), value->substr(1));
    return !value->empty() && (*value)[0] == '/' ? *value : std::string();
  }
  return std::string();
}

char const* program_name()
{
  char const* name = program_invocation_short_name;
  return name && *name ? name : "untitled";
}

} // namespace

std::string home()
{
  // HOME first: the base-directory conventions derive every per-user folder
  // from it, and a process run with another HOME (tests, sandboxes) must not
  // reach the account's real folder.
  std::string const from_environment = environment_folder("HOME");
  if(!from_environment.empty())
    return from_environment;
  struct passwd const* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string();
}

namespace {

// A folder of the user-dirs convention: the variable from the environment,
// else its line in user-dirs.dirs, else the folder of that name in the home.
std::string user_folder(char const* variable, char const* fallback)
{
  std::string const from_environment = environment_folder(variable);
  if(!from_environment.empty())
    return from_environment;
  std::string const from_file = user_dirs_entry(variable);
  return from_file.empty() ? join(home(), fallback) : from_file;
}

} // namespace

std::string desktop()
{
  return user_folder("XDG_DESKTOP_DIR", "Desktop");
}

std::string downloads()
{
  return user_folder("XDG_DOWNLOAD_DIR", "Downloads");
}

std::string cwd()
{
  char* buffer = ::getcwd(nullptr, 0);
  if(!buffer)
    return no_header_value;
  std::string result(buffer);
  std::free(buffer);
  return result;
}

std::string absolute(std::string const& path)
{
  if(path.empty() || is_no_header_value(path))
    return no_header_value;
  if(path[0] == '/')
    return normalize(path);
  std::string const current = cwd();
  return is_no_header_value(current) ? no_header_value : join(current, path);
}

std::string system_directory(folder_t which, std::string const& file_name, std::string const& content)
{
  std::string const folder = which == folder_t::temporary ? temporary_folder() : cache_folder();
  if(is_no_header_value(file_name) || is_no_header_value(folder))
    return folder;

  std::string file = join(folder, std::string(program_name()) + "_" + file_name + ".XXXXXX");
  int const fd = ::mkostemp(file.data(), O_CLOEXEC);
  if(fd == -1)
  {
    perrorf("path::system_directory: mkstemp(\"%s\")", file.c_str());
    return no_header_value;
  }
  if(is_no_header_value(content))
  {
    ::close(fd);
    return file;
  }

  ::fchmod(fd, 0700);
  if(!vez::file::write_all(fd, content.data(), content.size()))
  {
    std::perror("path::system_directory: write");
    ::close(fd);
    ::unlink(file.c_str());
    return no_header_value;
  }
  ::close(fd);
  return file;
}

std::string temp(std::string const& file_name, std::string const& content)
{
  return system_directory(folder_t::temporary, file_name, content);
}

std::string cache(std::string const& file_name)
{
  return system_directory(folder_t::cache, file_name, no_header_value);
}

std::string logs()
{
  return logs_folder();
}

bool make_private_dir(std::string const& folder)
{
  return make_folders(folder, 0700) && is_private_folder(folder);
}

} // namespace path

#include "trash.h"
#include "path.h"
#include "path_file_ops.h"

#include <foundation/text.h>
#include <platform/clock.h>
#include <platform/write_all.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace path {
namespace {

// Names tried for one item before giving up: "a.txt", "a.2.txt" ... "a.999.txt".
constexpr unsigned max_name_attempts = 999;

struct trash_folder_t {
  std::string folder;    // holds files/ and info/
  std::string top;       // what a relative Path= is relative to; empty for absolute paths
  bool same_volume;      // the item can be renamed into it
};

std::string data_home()
{
  char const* value = std::getenv("XDG_DATA_HOME");
  if(value && value[0] == '/')
    return value;
  return join(home(), ".local/share");
}

bool make_private_folder(std::string const& folder)
{
  if(::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool prepare(std::string const& folder)
{
  make_dir(parent(folder));
  return make_private_folder(folder) && make_private_folder(join(folder, "files")) && make_private_folder(join(folder, "info"));
}

// The mount point that holds the item: the highest folder on its device.
std::string top_folder(std::string const& item, dev_t device)
{
  std::string top = item;
  while(top != "/")
  {
    std::string const up = parent(top);
    struct stat st;
    if(::stat(up.c_str(), &st) != 0 || st.st_dev != device)
      break;
    top = up;
  }
  return top;
}

// $top/.Trash/$uid when the administrator made a shared, sticky, real .Trash
// folder; $top/.Trash-$uid otherwise.
bool volume_trash(std::string const& top, trash_folder_t& result)
{
  std::string const uid = text::format("%u", unsigned(::getuid()));
  std::string const shared = join(top, ".Trash");
  struct stat st;
  if(::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
  {
    std::string const own = join(shared, uid);
    if(prepare(own))
    {
      result = { own, top, true };
      return true;
    }
  }
  std::string const own = join(top, ".Trash-" + uid);
  if(prepare(own))
  {
    result = { own, top, true };
    return true;
  }
  return false;
}

std::string percent_encoded(std::string const& text)
{
  static char const hex[] = "0123456789ABCDEF";
  std::string result;
  for(unsigned char c : text)
  {
    bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("-_.~/").find(c) != std::string_view::npos;
    if(plain)
      result += char(c);
    else
      result += { '%', hex[c >> 4], hex[c & 15] };
  }
  return result;
}

std::string deletion_date()
{
  time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  struct tm local;
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

std::string candidate_name(std::string const& base, unsigned attempt)
{
  if(attempt == 1)
    return base;
  std::string const ext = extension(base);
  std::string const stem = ext.size() < base.size() ? base.substr(0, base.size() - ext.size()) : base;
  return text::format("%s.%u%s", stem.c_str(), attempt, ext.c_str());
}

std::string move_into(trash_folder_t const& trash, std::string const& item)
{
  std::string const original = trash.top.empty() ? item : relative_to(item, trash.top);
  std::string const info = text::format("[Trash Info]\nPath=%s\nDeletionDate=%s\n", percent_encoded(original).c_str(), deletion_date().c_str());
  std::string const base = name(item);

  for(unsigned attempt = 1; attempt <= max_name_attempts; ++attempt)
  {
    std::string const entry = candidate_name(base, attempt);
    std::string const info_path = join({ trash.folder, "info", entry + ".trashinfo" });
    std::string const file_path = join({ trash.folder, "files", entry });

    // The info file is made first and exclusively: it reserves the name.
    int const fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if(fd == -1)
    {
      if(errno == EEXIST)
        continue;
      return no_header_value;
    }
    bool const written = vez::file::write_all(fd, info.data(), info.size());
    ::close(fd);

    struct stat st;
    if(written && ::lstat(file_path.c_str(), &st) != 0)
    {
      if(trash.same_volume)
      {
        if(::rename(item.c_str(), file_path.c_str()) == 0)
          return file_path;
      }
      else if(copy(item, file_path))
      {
        // The copy in the Trash is complete; an original that cannot be
        // removed fully is reported as not trashed, and nothing is lost.
        return remove(item) ? file_path : std::string(no_header_value);
      }
      else
      {
        remove(file_path);
      }
      ::unlink(info_path.c_str());
      return no_header_value;
    }
    ::unlink(info_path.c_str());
    if(!written)
      return no_header_value;
  }
  return no_header_value;
}

} // namespace

std::string trash(std::string const& path)
{
  if(path.empty() || is_no_header_value(path))
    return no_header_value;
  std::string const working = cwd();
  if(!is_absolute(path) && is_no_header_value(working))
    return no_header_value;
  std::string const item = is_absolute(path) ? normalize(path) : join(working, path);

  struct stat st;
  if(item == "/" || ::lstat(item.c_str(), &st) != 0)
    return no_header_value;

  // A mount point cannot leave its place.
  if(top_folder(item, st.st_dev) == item)
    return no_header_value;

  std::string const home_trash = join(data_home(), "Trash");
  struct stat trash_st;
  bool const home_ready = prepare(home_trash) && ::stat(home_trash.c_str(), &trash_st) == 0;
  if(home_ready && trash_st.st_dev == st.st_dev)
    return move_into({ home_trash, "", true }, item);

  trash_folder_t volume;
  if(volume_trash(top_folder(item, st.st_dev), volume))
  {
    std::string const moved = move_into(volume, item);
    if(has_header_value(moved))
      return moved;
  }
  // Copying into the home trash (and only then removing the original) is the
  // last way; a failed copy leaves the item where it was.
  if(home_ready)
    return move_into({ home_trash, "", false }, item);
  return no_header_value;
}

} // namespace path

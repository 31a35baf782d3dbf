#include "file_copy.h"
#include "write_all.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vez::file {
namespace {

// Keeps errno of the first failure while the clean-up calls run.
struct errno_keeper_t {
  errno_keeper_t() : _saved(errno) { }
  ~errno_keeper_t() { errno = _saved; }
  int _saved;
};

struct fd_t {
  explicit fd_t(int fd = -1) : value(fd) { }
  ~fd_t() { if(value != -1) { errno_keeper_t keep; ::close(value); } }
  fd_t(fd_t const&) = delete;
  fd_t& operator=(fd_t const&) = delete;
  int value;
};

bool copy_by_reading(int src, int dst)
{
  std::vector<char> buffer(1 << 16);
  for(;;)
  {
    ssize_t const n = ::read(src, buffer.data(), buffer.size());
    if(n < 0 && errno == EINTR)
      continue;
    if(n < 0)
      return false;
    if(n == 0)
      return true;
    if(!write_all(dst, buffer.data(), n))
      return false;
  }
}

bool copy_contents(int src, int dst)
{
  if(::ioctl(dst, FICLONE, src) == 0)
    return true;

  off_t copied = 0;
  for(;;)
  {
    ssize_t const n = ::copy_file_range(src, nullptr, dst, nullptr, size_t(1) << 30, 0);
    if(n > 0)
    {
      copied += n;
      continue;
    }
    if(n < 0 && errno == EINTR)
      continue;
    if(n == 0 && copied > 0)
      return true;
    if(n < 0 && copied > 0)
      return false;
    // Nothing went through the kernel: either the file systems cannot do it or
    // the source reports no size (as some pseudo files do). Plain reading
    // handles both and copies nothing for a file that is really empty.
    return copy_by_reading(src, dst);
  }
}

bool is_ignorable_xattr_error(int err)
{
  return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES || err == ENODATA || err == E2BIG || err == ERANGE;
}

bool wanted_xattr(std::string_view name, unsigned flags)
{
  if(flags & copy_xattr && name.substr(0, 5) == "user.")
    return true;
  if(flags & copy_acl && (name == "system.posix_acl_access" || name == "system.posix_acl_default"))
    return true;
  return false;
}

std::vector<char> list_xattrs(int fd)
{
  // The list can grow between the two calls; a few rounds settle it.
  for(int round = 0; round < 4; ++round)
  {
    ssize_t const size = ::flistxattr(fd, nullptr, 0);
    if(size <= 0)
      return { };
    std::vector<char> names(size);
    ssize_t const got = ::flistxattr(fd, names.data(), names.size());
    if(got >= 0)
    {
      names.resize(got);
      return names;
    }
    if(errno != ERANGE)
      return { };
  }
  return { };
}

bool copy_xattrs(int src, int dst, unsigned flags)
{
  std::vector<char> const names = list_xattrs(src);
  size_t pos = 0;
  while(pos < names.size())
  {
    char const* name = names.data() + pos;
    size_t const len = strnlen(name, names.size() - pos);
    pos += len + 1;
    if(len == 0 || !wanted_xattr(std::string_view(name, len), flags))
      continue;
    std::string const key(name, len);
    ssize_t const size = ::fgetxattr(src, key.c_str(), nullptr, 0);
    if(size < 0)
      continue;
    std::vector<char> value(size);
    ssize_t const got = size ? ::fgetxattr(src, key.c_str(), value.data(), value.size()) : 0;
    if(got < 0)
      continue;
    if(::fsetxattr(dst, key.c_str(), value.data(), got, 0) != 0 && !is_ignorable_xattr_error(errno))
      return false;
  }
  return true;
}

// Owner first: changing it clears set-user-id bits, which the mode then restores.
// Times last, since every earlier step touches them.
bool apply_stat(int dst, struct stat const& st)
{
  if(::fchown(dst, st.st_uid, st.st_gid) != 0)
    (void)0; // only a privileged process may give a file away
  if(::fchmod(dst, st.st_mode & 07777) != 0 && errno != EPERM)
    return false;
  struct timespec const times[2] = { st.st_atim, st.st_mtim };
  if(::futimens(dst, times) != 0 && errno != EPERM)
    return false;
  return true;
}

bool copy_metadata(int src, int dst, struct stat const& st, unsigned flags)
{
  if(flags & (copy_xattr | copy_acl) && !copy_xattrs(src, dst, flags))
    return false;
  if(flags & copy_stat && !apply_stat(dst, st))
    return false;
  return true;
}

bool copy_regular(std::string const& from, std::string const& to, unsigned flags)
{
  fd_t src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (flags & copy_nofollow_src ? O_NOFOLLOW : 0)));
  if(src.value == -1)
    return false;
  struct stat st;
  if(::fstat(src.value, &st) != 0)
    return false;
  if(!S_ISREG(st.st_mode))
  {
    errno = ENOTSUP;
    return false;
  }

  // Truncating the destination would empty the source when both are one file.
  struct stat existing;
  if(flags & copy_data && ::stat(to.c_str(), &existing) == 0 && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino)
  {
    errno = EINVAL;
    return false;
  }

  if(flags & copy_unlink && ::unlink(to.c_str()) != 0 && errno != ENOENT)
    return false;

  int const open_flags = flags & copy_data ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY | O_CREAT;
  fd_t dst(::open(to.c_str(), open_flags | O_CLOEXEC | O_NOCTTY, st.st_mode & 0777));
  if(dst.value == -1)
    return false;
  if(flags & copy_data && !copy_contents(src.value, dst.value))
    return false;
  return copy_metadata(src.value, dst.value, st, flags);
}

bool copy_folder(std::string const& from, std::string const& to, unsigned flags)
{
  fd_t src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (flags & copy_nofollow_src ? O_NOFOLLOW : 0)));
  if(src.value == -1)
    return false;
  struct stat st;
  if(::fstat(src.value, &st) != 0)
    return false;
  // The owner must be able to fill the new folder; copy_stat sets the exact
  // bits, so a caller that copies entries afterwards applies it last.
  if(::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0)
  {
    if(errno != EEXIST)
      return false;
    struct stat existing;
    if(::lstat(to.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
    {
      errno = EEXIST;
      return false;
    }
  }
  fd_t dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if(dst.value == -1)
    return false;
  return copy_metadata(src.value, dst.value, st, flags);
}

bool copy_link(std::string const& from, std::string const& to, struct stat const& st, unsigned flags)
{
  // A link's size is its target's length, but the link may change in between.
  std::vector<char> target(st.st_size > 0 && st.st_size < PATH_MAX ? st.st_size + 1 : PATH_MAX);
  ssize_t const len = ::readlink(from.c_str(), target.data(), target.size());
  if(len < 0)
    return false;
  if(size_t(len) >= target.size())
  {
    errno = ENAMETOOLONG;
    return false;
  }
  target[len] = '\0';

  struct stat existing;
  if(::lstat(to.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode) && ::unlink(to.c_str()) != 0)
    return false;
  if(::symlink(target.data(), to.c_str()) != 0)
    return false;
  if(flags & copy_stat)
  {
    if(::lchown(to.c_str(), st.st_uid, st.st_gid) != 0)
      (void)0; // only a privileged process may give a link away
    struct timespec const times[2] = { st.st_atim, st.st_mtim };
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return true;
}

} // namespace

bool copy(std::string const& from, std::string const& to, unsigned flags)
{
  struct stat st;
  if((flags & copy_nofollow_src ? ::lstat(from.c_str(), &st) : ::stat(from.c_str(), &st)) != 0)
    return false;

  bool ok;
  if(S_ISLNK(st.st_mode))
    ok = copy_link(from, to, st, flags);
  else if(S_ISDIR(st.st_mode))
    ok = copy_folder(from, to, flags);
  else if(S_ISREG(st.st_mode))
    ok = copy_regular(from, to, flags);
  else
  {
    errno = ENOTSUP;
    ok = false;
  }

  if(ok && flags & copy_move && ::remove(from.c_str()) != 0)
    return false;
  return ok;
}

bool exchange(std::string const& first, std::string const& second)
{
  if(::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  // EINVAL is how a file system says that it does not know the flag.
  if(errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
    errno = ENOTSUP;
  return false;
}

} // namespace vez::file

#include "intermediate.h"
#include "path.h"
#include "path_file_ops.h"
#include "perrorf.h"

#include <foundation/text.h>
#include <platform/file_copy.h>
#include <platform/file_sync.h>
#include <platform/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace path {
namespace {

void set_error(std::string* error, std::string text)
{
  if(error)
    *error = std::move(text);
}

} // namespace

// ==================
// = intermediate_t =
// ==================

intermediate_t::intermediate_t(std::string const& destination, atomic_t choice, uint16_t mode) : _mode(mode)
{
  std::string const resolved = resolve_head(destination);
  _destination = choice == atomic_t::temporary_rename ? resolve_head(resolved) : resolved;
  int const value = static_cast<int>(choice);

  if(choice == atomic_t::temporary_rename)
  {
    _strategy = std::make_unique<atomic_strategy_t>(resolve_head(resolved));
    return;
  }

  if(value >= 0 && value < static_cast<int>(atomic_t::in_place) && exists(resolved))
  {
    struct stat st;
    if(::stat(resolved.c_str(), &st) == 0)
      _mode = st.st_mode & 07777;

    bool const replace = choice == atomic_t::always_replace
      || (choice == atomic_t::replace_off_internal && !is_internal(resolved))
      || (choice == atomic_t::replace_off_local && !is_local(resolved));
    if(replace)
    {
      _strategy = std::make_unique<filemanager_strategy_t>(resolved);
      return;
    }
  }
  _strategy = std::make_unique<non_atomic_strategy_t>(resolved);
}

intermediate_t::~intermediate_t()
{
  if(_fd != -1)
    ::close(_fd);
  if(!_committed)
    _strategy->discard();
}

int intermediate_t::open(std::string* error, int flags)
{
  if(_fd != -1)
  {
    errno = EBUSY;
    set_error(error, text::format("open: %s", std::strerror(errno)));
    return -1;
  }
  char const* path = _strategy->setup(error);
  if(!path)
    return -1;
  _fd = ::open(path, flags, static_cast<mode_t>(_mode));
  if(_fd == -1)
    set_error(error, text::format("open(\"%s\"): %s", path, std::strerror(errno)));
  else
    _opened = path;
  return _fd;
}

bool intermediate_t::close(std::string* error)
{
  int const fd = _fd;
  _fd = -1;
  // A replacement must not become visible before its bytes are on the disk,
  // or a power loss right after it would leave an empty file in the old
  // one's place; a file written in place is relied on as soon as we return.
  if(fd != -1 && !vez::file::sync(fd, _opened))
  {
    set_error(error, text::format("fsync(\"%s\"): %s", _opened.c_str(), std::strerror(errno)));
    int const saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  if(::close(fd) != 0)
  {
    set_error(error, text::format("close(\"%d\"): %s", fd, std::strerror(errno)));
    return false;
  }
  std::string local;
  _committed = _strategy->commit(error ? error : &local);
  // The new name (or, after a copy across volumes, the new file) is on the
  // disk only once the folder (and the file) are synced. A file written at
  // its own name was synced through our descriptor above, as was a
  // destination we may write but not read: syncing it again only waits for
  // the disk a second time.
  bool const written_in_place = _opened == _destination;
  if(_committed
    && !((written_in_place || vez::file::sync(_destination) || errno == EACCES) && vez::file::sync_parent(_destination)))
  {
    set_error(error, text::format("fsync(\"%s\"): %s", _destination.c_str(), std::strerror(errno)));
    return false;
  }
  return _committed;
}

// =====================
// = atomic_strategy_t =
// =====================

atomic_strategy_t::atomic_strategy_t(std::string const& destination) : _destination(destination)
{
  if(!exists(_destination))
  {
    make_dir_synced(parent(_destination));
    _temporary = _destination;
    return;
  }

  if(path::device_of(_destination) != path::device_of(temp()) && ::access(parent(_destination).c_str(), W_OK) == 0)
    _temporary = _destination + "~";
  else
  {
    _temporary = temp("atomic_save");
    _temporary_is_ours = has_header_value(_temporary);
    // Without a temporary folder the only place left is beside the file.
    if(!_temporary_is_ours)
      _temporary = _destination + "~";
  }
}

char const* atomic_strategy_t::setup(std::string* error)
{
  _opened = true;
  return _temporary.c_str();
}

bool atomic_strategy_t::carry_metadata()
{
  struct stat st;
  if(::stat(_destination.c_str(), &st) != 0)
    return false;
  if(is_local(_temporary))
  {
    if(vez::file::copy(_destination, _temporary, vez::file::copy_acl | vez::file::copy_stat | vez::file::copy_xattr))
      return ::utimes(_temporary.c_str(), nullptr) == 0;
  }
  return ::chmod(_temporary.c_str(), st.st_mode & 0777) == 0;
}

bool atomic_strategy_t::commit(std::string* error)
{
  if(_temporary == _destination)
    return true;

  if(::access(_destination.c_str(), F_OK) != 0)
  {
    std::string const folder = parent(_destination);
    if(!make_dir_synced(folder))
    {
      *error = perrorf_text("mkdir_p(\"%s\")", folder.c_str());
      return false;
    }
  }
  else
  {
    // The exchange swaps names, not contents: the new file has to carry the
    // old one's owner, permissions and attributes before it takes its place.
    carry_metadata();
  }

  if(vez::file::exchange(_temporary, _destination))
  {
    if(::unlink(_temporary.c_str()) == 0)
      return true;
    *error = perrorf_text("unlink(\"%s\")", _temporary.c_str());
    return false;
  }

  if(errno != ENOTSUP && errno != ENOENT && errno != EXDEV)
  {
    perrorf("renameat2(\"%s\", \"%s\", RENAME_EXCHANGE)", _temporary.c_str(), _destination.c_str());
    errno = ENOTSUP;
  }

  if(errno == ENOTSUP || errno == ENOENT)
  {
    if(::rename(_temporary.c_str(), _destination.c_str()) == 0)
      return true;
    *error = perrorf_text("rename(\"%s\", \"%s\")", _temporary.c_str(), _destination.c_str());
  }

  if(errno != EXDEV)
    return false;

  if(!vez::file::copy(_temporary, _destination, vez::file::copy_data | vez::file::copy_move))
  {
    *error = perrorf_text("copying \"%s\" to \"%s\" across volumes", _temporary.c_str(), _destination.c_str());
    return false;
  }
  // The copy removed the source already; only a file still there is a failure.
  if(::unlink(_temporary.c_str()) != 0 && errno != ENOENT)
  {
    *error = perrorf_text("unlink(\"%s\")", _temporary.c_str());
    return false;
  }
  return true;
}

void atomic_strategy_t::discard()
{
  // An unfinished temporary file is of no use to anyone and, after a full
  // disk, would keep the disk full for the next attempt. A new destination
  // that was being written in place did not exist before, so it goes too.
  // A "~" file that was never opened may be the user's own and stays.
  if(_temporary_is_ours || _opened)
    ::unlink(_temporary.c_str());
}

// ==========================
// = filemanager_strategy_t =
// ==========================

filemanager_strategy_t::filemanager_strategy_t(std::string const& destination) : _destination(destination)
{
}

filemanager_strategy_t::~filemanager_strategy_t()
{
  if(!_folder.empty() && !remove(_folder))
    vez::log::error("Failed removing %s: %s", _folder.c_str(), std::strerror(errno));
}

char const* filemanager_strategy_t::setup(std::string* error)
{
  // A private folder beside the destination is on the same volume, so the
  // final rename cannot turn into a copy.
  std::string pattern = join(parent(_destination), ".Kestrion-replace-XXXXXX");
  if(!::mkdtemp(pattern.data()))
  {
    std::string const why = std::strerror(errno);
    set_error(error, text::format("Failed to obtain replacement directory for %s: %s", name(_destination).c_str(), why.c_str()));
    vez::log::error("Failed to make a replacement folder beside %s: %s", _destination.c_str(), why.c_str());
    return nullptr;
  }
  _folder = pattern;
  _temporary = join(_folder, name(_destination));
  return _temporary.c_str();
}

bool filemanager_strategy_t::commit(std::string* error)
{
  struct stat st;
  if(::stat(_destination.c_str(), &st) == 0)
  {
    if(is_local(_destination))
      vez::file::copy(_destination, _temporary, vez::file::copy_acl | vez::file::copy_xattr);
    if(::chown(_temporary.c_str(), st.st_uid, st.st_gid) != 0)
      (void)0; // only a privileged process may give a file away
    ::chmod(_temporary.c_str(), st.st_mode & 0777);
  }
  if(::rename(_temporary.c_str(), _destination.c_str()) == 0)
    return true;

  std::string const why = std::strerror(errno);
  *error = text::format("Failed replacing %s with %s: %s", name(_destination).c_str(), _temporary.c_str(), why.c_str());
  vez::log::error("Failed replacing %s with %s: %s", _destination.c_str(), _temporary.c_str(), why.c_str());
  return false;
}

// =========================
// = non_atomic_strategy_t =
// =========================

non_atomic_strategy_t::non_atomic_strategy_t(std::string const& destination) : _destination(destination)
{
}

char const* non_atomic_strategy_t::setup(std::string* error)
{
  return _destination.c_str();
}

bool non_atomic_strategy_t::commit(std::string* error)
{
  return true;
}

} // namespace path

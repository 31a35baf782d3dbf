#include <controller/import_source.h>

#include <foundation/text.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace import {

std::unique_ptr<import_source_t> import_source_t::open(std::string const& path, std::string& why)
{
  // Without O_NONBLOCK the open of a named pipe waits for a writer that may
  // never come, and the job could neither end nor be stopped.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if(fd == -1)
  {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat status;
  if(::fstat(fd, &status) != 0)
  {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  if(!S_ISREG(status.st_mode))
  {
    why = S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file";
    ::close(fd);
    return nullptr;
  }
  // A regular file never blocks; the flag goes so that nothing later reads
  // EAGAIN from it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<import_source_t> source(new import_source_t());
  source->_fd = fd;
  source->_size = static_cast<uint64_t>(status.st_size);
  if(source->_size == 0)
    source->end_reading();
  return source;
}

import_source_t::~import_source_t()
{
  if(_fd != -1)
    ::close(_fd);
}

void import_source_t::release(char const* p)
{
  size_t const upto = static_cast<size_t>(p - _buffer.data());
  if(upto <= _start || upto > _filled)
    return;
  _offset += upto - _start;
  _start = upto;
}

void import_source_t::compact()
{
  // The buffer of a run of short entries is a few reads long and moves its
  // bytes to the front as it reads on: only a long entry leaves this much
  // released before the held bytes.
  if(_start <= 4 * read_chunk)
    return;
  size_t const held = _filled - _start;
  std::vector<char> kept(std::max<size_t>(held, read_chunk));
  std::memcpy(kept.data(), _buffer.data() + _start, held);
  _buffer.swap(kept);
  _start = 0;
  _filled = held;
}

bool import_source_t::read_more()
{
  if(_ended)
    return false;
  // What is held moves to the front; it is never more than what the read
  // then adds, so the moves cost as much as the reading once more at most.
  size_t const held = _filled - _start;
  if(_start != 0)
  {
    std::memmove(_buffer.data(), _buffer.data() + _start, held);
    _start = 0;
    _filled = held;
  }
  uint64_t const wanted = std::min<uint64_t>(std::max<uint64_t>(read_chunk, held), _size - _read);
  if(_buffer.size() < held + wanted)
    _buffer.resize(held + wanted);

  size_t added = 0;
  while(added < wanted)
  {
    ssize_t const n = ::read(_fd, _buffer.data() + _filled + added, static_cast<size_t>(wanted - added));
    if(n < 0 && errno == EINTR)
      continue;
    if(n < 0)
    {
      _changed = text::format("it could not be read after %s (%s)", text::format_size(_read + added).c_str(), std::strerror(errno));
      break;
    }
    if(n == 0)
    {
      _changed = text::format("it ends after %s, but held %s when the import began", text::format_size(_read + added).c_str(),
        text::format_size(_size).c_str());
      break;
    }
    added += static_cast<size_t>(n);
  }
  _filled += added;
  _read += added;
  // A file cut behind the part already read ends no read early; its size
  // tells, and what comes after the cut is not read as the file's.
  if(_changed.empty() && _read < _size)
  {
    struct stat status;
    if(::fstat(_fd, &status) == 0 && static_cast<uint64_t>(status.st_size) < _size)
      _changed = text::format("it shrank to %s from the %s it held when the import began",
        text::format_size(static_cast<uint64_t>(status.st_size)).c_str(), text::format_size(_size).c_str());
  }
  if(!_changed.empty() || _read == _size)
    end_reading();
  return added != 0;
}

void import_source_t::read_all()
{
  while(read_more())
  {
  }
}

void import_source_t::end_reading()
{
  _ended = true;
  struct stat status;
  if(_changed.empty() && ::fstat(_fd, &status) == 0 && static_cast<uint64_t>(status.st_size) > _size)
    _grown = static_cast<uint64_t>(status.st_size) - _size;
  ::close(_fd);
  _fd = -1;
}

} // namespace import

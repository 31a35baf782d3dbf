#pragma once
// A message file the import reads (import_readers.h), from its start up to
// the size it had when it was opened, through a buffer that holds only the
// bytes its reader still needs: an mbox of several gigabytes is read in
// order, never held whole.
//
// The file is read, not mapped. A mapped file that shrinks while it is read
// (an mbox another program compacts, a file on a network or removable disk
// that goes away) stops the process with SIGBUS at the first page past its
// new end; read, it only ends early. `changed` then says what happened, and
// the readers yield only the messages they hold whole.
//
// Only a regular file is opened, and the open never waits: a named pipe or
// device (also one put in a file's place after its folder was scanned) and a
// folder are refused. Bytes added while the file is read belong to a later
// import: the reading stops at the size of the open, and `grown` tells how
// much more the file held by then.
//
// Owned by one reader on one thread; closes its file when destroyed.
// Failures are returned, never thrown: `open` gives null and a reason,
// `read_more` gives false and leaves the reason in `changed`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace import {

class import_source_t {
public:
  // The least one read_more asks for: large enough that the system calls
  // cost nothing beside the parse, small enough to stay in the caches.
  static constexpr uint64_t read_chunk = 1 << 20;

  // The file at `path`; null when it cannot be opened or is no regular
  // file, with the reason (the system's error text) in `why`.
  static std::unique_ptr<import_source_t> open(std::string const& path, std::string& why);
  ~import_source_t();
  import_source_t(import_source_t const&) = delete;
  import_source_t& operator=(import_source_t const&) = delete;

  // The size at the open.
  uint64_t size() const { return _size; }

  // The bytes held, [begin, end); `offset` is the file position of begin.
  char const* begin() const { return _buffer.data() + _start; }
  char const* end() const { return _buffer.data() + _filled; }
  uint64_t offset() const { return _offset; }
  // No more bytes will come: the size of the open was reached, or the file
  // ended before it or could not be read further (see `changed`).
  bool at_end() const { return _ended; }

  // Reads on, at least as much again as is held, so that one long entry
  // takes few rounds. Every pointer into the held bytes is invalid after
  // it. False when no byte was added (at the end, or the file changed).
  bool read_more();
  // The held bytes before `p` are not needed again.
  void release(char const* p);
  // Gives back the memory of the bytes released, when they are many: a
  // long entry grows the buffer, which otherwise kept that size until the
  // file was closed. Every pointer into the held bytes is invalid after it.
  void compact();
  // Holds everything up to the size of the open, or what the file gave.
  void read_all();
  // The memory the buffer takes, whatever part of it is held.
  size_t allocated() const { return _buffer.size(); }

  // Empty while the file reads as it was at the open; else what changed
  // ("it ends after 4.2 MB", a read error).
  std::string const& changed() const { return _changed; }
  // At the end: the bytes the file held beyond the size of the open.
  uint64_t grown() const { return _grown; }

private:
  import_source_t() = default;
  void end_reading();

  int _fd = -1;
  uint64_t _size = 0;
  std::vector<char> _buffer;
  size_t _start = 0;
  size_t _filled = 0;
  uint64_t _offset = 0;
  uint64_t _read = 0;
  bool _ended = false;
  std::string _changed;
  uint64_t _grown = 0;
};

} // namespace import

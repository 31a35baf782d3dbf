#pragma once
// A read-only shared mapping of a whole file, for the store's column and
// offset files. Held by shared pointer; it cannot be copied.
#include <cstdint>
#include <string>

namespace vez::strict_io {

class file_mmap_t {
public:
  // Maps the whole file. An empty or unreadable file, or a mapping the
  // system refuses, gives no mapping (a line on standard error says why);
  // running out of memory for the mapping is fatal.
  explicit file_mmap_t(std::string const& path);
  ~file_mmap_t();
  file_mmap_t(file_mmap_t const&) = delete;
  file_mmap_t& operator=(file_mmap_t const&) = delete;

  // Null when there is no mapping.
  char const* data() const { return static_cast<char const*>(_address); }
  // The file's size, also when the mapping failed.
  uint64_t size() const { return _length; }

private:
  void* _address = nullptr;
  uint64_t _length = 0;
};

} // namespace vez::strict_io

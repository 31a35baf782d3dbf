#pragma once
// What the benchmarks over synthetic stores share: a fixed mixing function
// that turns a message number into its pseudo-random properties, so every
// run builds the same store without storing it, and the scratch folder the
// store's columns live in for the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace bench {

inline uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A new folder below /tmp (the path ends with "/"), removed with everything
// in it at the end.
class scratch_folder_t {
public:
  explicit scratch_folder_t(std::string const& prefix)
  {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if(!::mkdtemp(name.data()))
    {
      std::fprintf(stderr, "Fatal: could not make a folder in /tmp\n");
      std::abort();
    }
    _path = name + "/";
  }
  ~scratch_folder_t()
  {
    std::error_code error;
    std::filesystem::remove_all(_path, error);
    if(error)
      std::fprintf(stderr, "Warning: could not remove %s: %s\n", _path.c_str(), error.message().c_str());
  }
  scratch_folder_t(scratch_folder_t const&) = delete;
  scratch_folder_t& operator=(scratch_folder_t const&) = delete;

  std::string const& path() const { return _path; }

private:
  std::string _path;
};

} // namespace bench

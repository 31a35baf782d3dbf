#pragma once
// Reading and writing a whole test file, and whether a path exists (links
// not followed). No error reporting: a test checks what it reads.
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace ks::test {

inline void write_file(std::string const& path, std::string const& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline bool lexists(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace ks::test

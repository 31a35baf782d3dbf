#pragma once
// Shared by the fuzz targets: a broken expectation names its line before the
// target stops, so that a finding explains itself, and text the program
// promises as UTF-8 is held to the strict form.
#include <foundation/utf8_strict.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace fuzz {

inline void check(bool condition, int line = __builtin_LINE())
{
  if(condition)
    return;
  std::fprintf(stderr, "Expectation at line %d does not hold\n", line);
  std::abort();
}

// Shortest forms only, no surrogates, nothing above U+10FFFF.
inline bool is_strict_utf8(std::string_view text)
{
  return utf8::is_well_formed(text);
}

inline bool is_ascii(std::string_view text)
{
  for(char c : text)
  {
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

// The bytes before the first line feed and those after it (nothing when there
// is no line feed), for targets that take two texts.
inline std::pair<std::string_view, std::string_view> split_at_line_feed(std::string_view input)
{
  std::size_t const line_feed = input.find('\n');
  if(line_feed == std::string_view::npos)
    return { input, {} };
  return { input.substr(0, line_feed), input.substr(line_feed + 1) };
}

// A new empty file in TMPDIR (or /tmp) for targets whose code reads files;
// the caller removes it.
inline std::string make_scratch_file(char const* stem)
{
  char const* const folder = std::getenv("TMPDIR");
  std::string path = std::string(folder && *folder ? folder : "/tmp") + "/" + stem + "-XXXXXX";
  int const descriptor = ::mkstemp(path.data());
  if(descriptor == -1)
  {
    std::perror("mkstemp");
    std::abort();
  }
  ::close(descriptor);
  return path;
}

inline bool write_file(std::string const& path, uint8_t const* data, size_t size)
{
  FILE* const file = std::fopen(path.c_str(), "wb");
  if(!file)
    return false;
  bool const written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

} // namespace fuzz

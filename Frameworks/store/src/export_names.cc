#include "export_names.h"

#include <foundation/path.h>
#include <foundation/text.h>

#include <cstddef>

namespace database {
namespace {

// NAME_MAX of the usual Linux file systems, in bytes.
constexpr size_t max_name_bytes = 255;

// The length of a character at `at` that a file name must not hold, else
// 0: "/", a control byte, a C1 control (U+0080-U+009F; U+009B starts a
// terminal's control sequence), and a bidirectional embedding, override or
// isolate (U+202A-U+202E, U+2066-U+2069). In a sender's file name one of
// the last turns "invoice<RLO>fdp.sh" into what every window draws as
// "invoicehs.pdf", hiding the ending that decides whether opening it runs a
// program.
size_t unsafe_character_at(std::string_view text, size_t at)
{
  size_t const left = text.size() - at;
  unsigned char const first = static_cast<unsigned char>(text[at]);
  if(first == '/' || first < 0x20 || first == 0x7f)
    return 1;
  if(first == 0xC2 && left >= 2)
  {
    unsigned char const second = static_cast<unsigned char>(text[at + 1]);
    return second >= 0x80 && second <= 0x9F ? 2 : 0;
  }
  return ::text::reordering_control_at(text, at);
}

// The length of the longest prefix of `text` no longer than `limit` that
// does not end inside a UTF-8 character.
size_t utf8_prefix(std::string_view text, size_t limit)
{
  if(text.size() <= limit)
    return text.size();
  size_t end = limit;
  while(end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return end;
}

} // namespace

std::string safe_file_name(std::string_view name)
{
  std::string result;
  result.reserve(name.size());
  for(size_t at = 0; at < name.size(); ++at)
  {
    if(size_t const unsafe = unsafe_character_at(name, at))
    {
      result += '_';
      at += unsafe - 1;
    }
    else
      result += name[at];
  }
  for(char& c : result)
  {
    if(c != '.')
      break;
    c = '_';
  }
  if(result.size() > max_name_bytes)
  {
    std::string extensions = path::extensions(result);
    if(extensions.size() > max_name_bytes / 2)
      extensions.clear();
    std::string_view const stem = std::string_view(result).substr(0, result.size() - extensions.size());
    result = std::string(stem.substr(0, utf8_prefix(stem, max_name_bytes - extensions.size()))) + extensions;
  }
  return result.empty() ? "Untitled" : result;
}

std::string safe_folder_path(std::string_view path)
{
  std::string result;
  while(!path.empty())
  {
    size_t const slash = path.find('/');
    std::string_view const component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if(component.empty())
      continue;
    if(!result.empty())
      result += '/';
    result += safe_file_name(component);
  }
  return result;
}

std::string portable_file_name(std::string_view name)
{
  std::string result(name);
  for(char& c : result)
  {
    if(std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos)
      c = '_';
  }
  // The systems of those sticks drop trailing dots themselves, so "x. "
  // would still end in the space they refuse.
  size_t const kept = result.find_last_not_of(". ");
  result.erase(kept == std::string::npos ? 0 : kept + 1);
  return result.empty() ? "Untitled" : result;
}

std::string numbered_path(std::string const& path, size_t counter)
{
  std::string const folder = path::parent(path);
  std::string const name = path::name(path);
  std::string const number = " " + std::to_string(counter);
  std::string extensions = path::extensions(name);
  if(extensions.size() > max_name_bytes / 2)
    extensions.clear();
  // A name already as long as a name may be makes room for the counter
  // before its extensions; else every numbered name is refused by the file
  // system and a second file of that name is never written.
  std::string_view stem = std::string_view(name).substr(0, name.size() - extensions.size());
  size_t const room = max_name_bytes - number.size() - extensions.size();
  stem = stem.substr(0, utf8_prefix(stem, room));
  return path::join(folder, std::string(stem) + number + extensions);
}

} // namespace database

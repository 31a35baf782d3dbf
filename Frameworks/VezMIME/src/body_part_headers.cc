// Reading header fields through field paths, and the three writers with their
// different bookkeeping.
#include "body_part.h"

#include "field_parser_registry.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <iterator>
#include <optional>
#include <string_view>

namespace {

// Type questions are meaningless without the field parsers, so a tree asked
// before the program loaded them loads them itself.
field_parsers_init const& field_parsers()
{
  if(!field_parsers_singleton.initialised())
    field_parsers_singleton.init();
  return field_parsers_singleton;
}

bool keeps_empty_value(std::string const& name)
{
  return name == "#flags" || name == "#imap-keywords" || name == "##tags";
}

bool starts_with(std::string const& text, std::string_view prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_plain_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_plain_token_byte(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == '_';
}

// Where the run of token bytes from `at` ends, when it is not empty and a
// space, ';', the end or (with `slash_ends`) '/' follows it; npos otherwise.
size_t plain_token_end(std::string_view value, size_t at, bool slash_ends)
{
  size_t const start = at;
  while(at < value.size() && is_plain_token_byte(value[at]))
    ++at;
  if(at == start)
    return std::string_view::npos;
  if(at < value.size() && !is_plain_space(value[at]) && value[at] != ';' && !(slash_ends && value[at] == '/'))
    return std::string_view::npos;
  return at;
}

size_t skip_plain_space(std::string_view value, size_t at)
{
  while(at < value.size() && is_plain_space(value[at]))
    ++at;
  return at;
}

enum class structure_field_t { none, type, subtype, disposition };

structure_field_t structure_field(std::string const& path)
{
  if(path == "content-type.type")
    return structure_field_t::type;
  if(path == "content-type.subtype")
    return structure_field_t::subtype;
  if(path == "content-disposition.type")
    return structure_field_t::disposition;
  return structure_field_t::none;
}

// The type, subtype or disposition of the usual shapes ("text/plain;
// charset=...", "attachment; filename=..."), read without the field
// parsers, as their patterns read them: the first word after leading
// space, for a type up to '/'; the subtype after the '/'. Nothing for any
// other shape (a comment, bytes outside ASCII, other separators, no
// subtype): the parsers read those. Every part's type and subtype are asked
// several times while a message is stored, and the parsers' lookups and
// patterns are what a freshly arrived message pays most for after its words.
std::optional<std::string_view> plain_structure_value(std::string_view value, structure_field_t field)
{
  size_t const start = skip_plain_space(value, 0);
  size_t const end = plain_token_end(value, start, field != structure_field_t::disposition);
  if(end == std::string_view::npos)
    return std::nullopt;
  if(field != structure_field_t::subtype)
    return value.substr(start, end - start);
  size_t const slash = skip_plain_space(value, end);
  if(slash == value.size() || value[slash] != '/')
    return std::nullopt;
  size_t const sub_start = skip_plain_space(value, slash + 1);
  size_t const sub_end = plain_token_end(value, sub_start, false);
  if(sub_end == std::string_view::npos)
    return std::nullopt;
  return value.substr(sub_start, sub_end - sub_start);
}

} // namespace

bool body_part_t::get_header_bodies(field_path_t const& path, std::vector<std::string>& out) const
{
  if(path.empty())
    return false;
  std::string const key = header_prefix.empty() ? path.front() : header_prefix + path.front();
  auto const [first, last] = headers.equal_range(key);
  if(first == last)
    return false;

  std::vector<std::string> values;
  for(auto it = first; it != last; ++it)
    values.push_back(it->second);
  field_parsers().parse_bodies_with_field_path(path, values);
  if(values.empty())
    return false;
  out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  return true;
}

std::string body_part_t::get_header(field_path_t const& path, std::string const& default_value) const
{
  std::vector<std::string> values;
  if(!get_header_bodies(path, values))
    return default_value;
  return std::move(values.front());
}

std::string body_part_t::get_header(std::string const& path, std::string const& default_value) const
{
  return get_header(string_to_field_path(path), default_value);
}

std::string body_part_t::get_header_lowercased(std::string const& path, std::string const& default_value) const
{
  if(structure_field_t const field = structure_field(path); field != structure_field_t::none)
  {
    std::string const name = field == structure_field_t::disposition ? "content-disposition" : "content-type";
    auto const [first, last] = headers.equal_range(header_prefix.empty() ? name : header_prefix + name);
    if(first != last && std::next(first) == last)
    {
      if(std::optional<std::string_view> const value = plain_structure_value(first->second, field))
        return text::ascii_lowercase(*value);
    }
  }
  std::string value = get_header(path, default_value);
  if(is_no_header_value(value))
    return value;
  return text::ascii_lowercase(value);
}

void body_part_t::set_header(std::string const& name, std::string const& value)
{
  // Without its raw text the part is written from its decoded body, so a body
  // that was never decoded is decoded now (under the headers it was written
  // with) rather than lost.
  bool const clears_raw_text = !starts_with(name, "#") && !starts_with(name, "resent-");
  if(clears_raw_text && !is_decoded && subparts.empty() && body_begin && body_end)
    decode_body();

  headers.erase(name);
  bool const removes = is_no_header_value(value) || (value.empty() && !keeps_empty_value(name));
  if(!removes)
    headers.emplace(name, value);

  if(name != "##tags")
    updated_headers.insert(name);
  if(clears_raw_text)
    header_begin = body_begin = body_end = nullptr;
  if(name != "#root-body-part" && name != "#parse-error")
    has_changed = true;
}

void body_part_t::add_header(std::string const& name, std::string const& value)
{
  headers.emplace(name, value);
}

void body_part_t::silent_set_header(std::string const& name, std::string const& value)
{
  headers.erase(name);
  if(!is_no_header_value(value))
    headers.emplace(name, value);
}

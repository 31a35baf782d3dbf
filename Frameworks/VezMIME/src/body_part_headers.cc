// Reading header fields through field paths, and the three writers with their
// different bookkeeping.
#include "body_part.h"

#include "field_parser_registry.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>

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

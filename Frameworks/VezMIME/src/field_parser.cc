/*
 * Turns one value into the values of a path step, by searching a pattern or by running a function
 * chosen from the step's name. The constructor makes that choice once; `parse_field` then tries an
 * attached value function, a date formatter, a header function and the pattern, in that order, and
 * hands the results to one of two sinks. Slices point into the input value, so they live no longer
 * than it does. The list forms copy what both sinks receive into strings.
 */
#include "field_parser.h"

#include "address_list.h"
#include "header_parameters.h"
#include "header_quoting.h"
#include "public_suffix.h"
#include "url_components.h"
#include "value_formatters.h"

#include <foundation/lazy_pattern.h>
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

bool is_parameter_name(std::string const& step)
{
  static std::array<char const*, 11> const names = {
    "boundary", "charset", "delsp", "filename", "format", "markup", "math", "micalg", "name", "protocol", "smime-type",
  };
  for(char const* name : names)
  {
    if(step == name)
      return true;
  }
  return false;
}

// Steps are told apart by their neighbours, not by name alone: "split" cuts parameters right after
// "parameter" and addresses otherwise, and needs a step before it. A null result sends the
// constructor on to the date formatters.
header::value_function_t header_function_for_step(field_path_t const& path)
{
  std::string const& step = path.back();
  size_t const count = path.size();
  if(step == "split")
  {
    if(count < 2)
      return nullptr;
    if(path[count - 2] == "parameter")
      return header::parameter_split_function;
    return header::address_split_function;
  }
  // Tested before the table because "name" and "protocol" stand in both: in a path such as
  // content-type, parameter, split, name, the step two places after "parameter" reads a parameter
  // value, while elsewhere the same word runs the address function.
  if(count > 2 && path[count - 3] == "parameter" && is_parameter_name(step))
    return header::create_parameter_value_function(step);

  struct named_t { char const* step; header::match_t (*function)(char const*&, char const*); };
  static std::array<named_t, 10> const functions = { {
    { "name", header::address_name_function },
    { "address", header::address_email_function },
    { "protocol", header::protocol_function },
    { "server", header::server_function },
    { "path", header::path_function },
    { "mailbox", header::mailbox_function },
    { "mailto", header::mailto_function },
    { "psl-top-level", header::psl_top_level_function },
    { "psl-second-level", header::psl_second_level_function },
    { "psl-third-level", header::psl_third_level_function },
  } };
  for(auto const& entry : functions)
  {
    if(step == entry.step)
      return entry.function;
  }
  return nullptr;
}

field_parser_t::date_formatter_t date_formatter_for_step(std::string const& step)
{
  if(step == "#relative")
    return static_cast<field_parser_t::date_formatter_t>(relative_date);
  if(step == "#local")
    return static_cast<field_parser_t::date_formatter_t>(local_date);
  if(step == "time")
    return static_cast<field_parser_t::date_formatter_t>(time_of_date);
  return nullptr;
}

// The bytes of the character at `p`, so that a search that found an empty
// match moves on by a whole character.
size_t character_length(char const* p, char const* last)
{
  unsigned char const lead = static_cast<unsigned char>(*p);
  // A stray continuation byte or an invalid lead counts as one byte, and a character cut off by
  // the end counts only what is left: 0xE2 with two bytes remaining gives 2, not 3.
  size_t const length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  return std::min<size_t>(length, last - p);
}

} // namespace

field_parser_t::field_parser_t(field_path_t path, regexp::lazy_pattern_t const* pattern, unsigned capture_index, type_t type, bool quoted)
  : _path(std::move(path)), _pattern(pattern), _type(type), _capture_indices{ capture_index }
{
  if(quoted)
    _quoted_captures.insert(capture_index);
  // A function step that matches no table is left with neither function and yields nothing until
  // `set_value_function` attaches one.
  if(_type == function_type && !_path.empty())
  {
    _header_value_function = header_function_for_step(_path);
    if(!_header_value_function)
      _date_formatter = date_formatter_for_step(_path.back());
  }
}

void field_parser_t::add_capture_index(unsigned index, type_t type, bool quoted)
{
  if(type != _type)
  {
    std::fprintf(stderr, "Fatal: Mismatching capture types (%u != %u)\n", unsigned(_type), unsigned(type));
    std::abort();
  }
  _capture_indices.push_back(index);
  if(quoted)
    _quoted_captures.insert(index);
}

void field_parser_t::emit_plain(char const* first, char const* last, bool quoted, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const
{
  if(quoted)
  {
    std::string unquoted;
    if(header::dequote_string_if_needed(first, last, unquoted))
    {
      string_sink(std::move(unquoted));
      return;
    }
  }
  slice_sink(std::string_view(first, last - first));
}

void field_parser_t::parse_with_header_value_function(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const
{
  // Function parsers are created with capture index 0, so that is where their quoted flag is kept.
  bool const quoted = _quoted_captures.count(0) != 0;
  char const* cursor = value.data();
  char const* const end = value.data() + value.size();
  while(true)
  {
    char const* const before = cursor;
    header::match_t const match = _header_value_function(cursor, end);
    if(match.empty())
      break;
    emit_plain(match.first, match.last, quoted, slice_sink, string_sink);
    // A function that does not move on would yield the same value forever.
    if(cursor >= end || cursor <= before)
      break;
  }
}

regexp::pattern_t const* field_parser_t::pattern() const
{
  return _pattern ? &_pattern->get() : nullptr;
}

void field_parser_t::parse_with_pattern(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const
{
  char const* const first = value.data();
  char const* const last = value.data() + value.size();
  char const* from = first;
  char const* previous_end = nullptr;
  while(from <= last)
  {
    // The search starts at `from` but is given the whole value, and its offsets count from
    // `first`.
    regexp::match_t const match = regexp::search(_pattern->get(), first, last, from);
    if(!match)
      break;
    char const* const match_first = first + match.begin();
    char const* const match_last = first + match.end();

    // An empty match where the previous one ended adds nothing ("abc" and
    // ".*" give one value, not a second, empty one at the end).
    bool const repeats = match_first == match_last && match_first == previous_end;
    if(!repeats)
    {
      previous_end = match_last;
      // The first group that took part supplies the only value of this match. With groups 1 and 2
      // on two branches of an alternation, a match through the second branch skips 1 and takes 2.
      for(unsigned index : _capture_indices)
      {
        if(!match.participated(index))
          continue;
        char const* const capture_first = first + match.begin(index);
        char const* capture_last = first + match.end(index);
        switch(_type)
        {
          case formatted_date_type:
            string_sink(formatted_date(capture_first, capture_last));
            break;
          case relative_date_type:
            string_sink(relative_date(capture_first, capture_last));
            break;
          case formatted_size_type:
            string_sink(formatted_size(capture_first, capture_last));
            break;
          case no_tabs_type:
          {
            // Cut before the tab test, so a value with tabs only at its end still goes out as a
            // slice; an inner tab is what calls for a new string.
            while(capture_last != capture_first && (capture_last[-1] == ' ' || capture_last[-1] == '\t'))
              --capture_last;
            std::string_view const cut(capture_first, capture_last - capture_first);
            if(cut.find('\t') != std::string_view::npos)
              string_sink(no_tabs(capture_first, capture_last));
            else
              slice_sink(cut);
            break;
          }
          default:
            emit_plain(capture_first, capture_last, _quoted_captures.count(index) != 0, slice_sink, string_sink);
            break;
        }
        break;
      }
    }

    // An empty match moves on by a character, or the search would find it again. For ".*" on "abc"
    // the first match sets `from` to 3; the second is empty at 3 and ends the loop.
    if(match_last > match_first && !repeats)
      from = match_last;
    else if(match_first < last)
      from = match_first + character_length(match_first, last);
    else
      break;
  }
}

void field_parser_t::parse_field(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const
{
  // An attached value function wins over whatever the constructor picked. A result that
  // `has_header_value` rejects is dropped, so the input value then has no counterpart in the
  // output.
  if(_value_function)
  {
    std::string result = _value_function(std::string(value));
    if(has_header_value(result))
      string_sink(std::move(result));
  }
  else if(_date_formatter)
  {
    std::string result = _date_formatter(value.data(), value.data() + value.size());
    if(has_header_value(result))
      string_sink(std::move(result));
  }
  else if(_header_value_function)
  {
    parse_with_header_value_function(value, slice_sink, string_sink);
  }
  else if(_pattern)
  {
    parse_with_pattern(value, slice_sink, string_sink);
  }
}

void field_parser_t::parse_field(std::string_view value, std::vector<std::string>& out) const
{
  parse_field(value,
    [&out](std::string_view slice) { out.emplace_back(slice); },
    [&out](std::string&& text) { out.push_back(std::move(text)); });
}

void field_parser_t::parse_fields(std::vector<std::string> const& values, std::vector<std::string>& out) const
{
  // A function parser without a function does not pass values through: it goes on to
  // `parse_field`, which emits nothing, so the list gains no values.
  if(!_pattern && _type != function_type)
  {
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  for(auto const& value : values)
    parse_field(value, out);
}

std::string field_parser_t::parse_simple_field(std::string_view body) const
{
  std::vector<std::string> values;
  parse_field(body, values);
  return values.empty() ? std::string(no_header_value) : std::move(values.front());
}

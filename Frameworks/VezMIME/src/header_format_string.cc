/*
 * Resolves the variables of a format string to field paths once, at construction, and looks those
 * paths up in a value source on each expansion. An expansion is either one pass over the whole
 * source or one pass per value of an iterated path; both end in expand_once, which applies the
 * escaping flags. Only the registry's address is kept, so the registry must outlive the object.
 */
#include "header_format_string.h"

#include "field_parser_registry.h"
#include "value_formatters.h"
#include "values_data_source.h"

#include <foundation/html_entities.h>
#include <foundation/no_header_value.h>

#include <algorithm>
#include <iterator>

header_format_string_t::header_format_string_t(std::string const& text)
  : header_format_string_t(text, field_parsers_singleton)
{
}

header_format_string_t::header_format_string_t(std::string const& text, field_parsers_init const& registry)
  : _format(text), _registry(&registry)
{
  for(auto const& name : format_string::get_variables(_format))
  {
    field_path_t path = string_to_field_path(name);
    // Renamed before the implicit steps are filled in, so the registry sees the new name; the pair
    // keeps the variable's name as written, which expand_once uses as its key.
    if(!path.empty() && path.front() == "#thread-id")
      path.front() = "##thread-id";
    registry.expand_implicit_field_path(path);
    variable_paths.emplace_back(name, std::move(path));
  }

  if(variable_paths.size() == 1)
  {
    common_path = variable_paths.front().second;
  }
  else if(variable_paths.size() > 1)
  {
    field_path_t const& first = variable_paths.front().second;
    // Stops at the first component that differs or that some path lacks: { from, name } and {
    // from, address } leave { from }.
    for(size_t i = 0; i < first.size(); ++i)
    {
      bool const shared = std::all_of(variable_paths.begin() + 1, variable_paths.end(), [&](auto const& entry) {
        return entry.second.size() > i && entry.second[i] == first[i];
      });
      if(!shared)
        break;
      common_path.push_back(first[i]);
    }
  }
  if(common_path == field_path_t{ "##replied" })
    common_path.clear();
}

namespace {

std::vector<std::string> values_of(values_data_source_t const& source, field_path_t const& path,
  plist::dictionary_t const* options, plist::dictionary_t* attributes)
{
  return attributes ? source.get_values_and_attributes(path, options, *attributes) : source.get_values_for_key(path, options);
}

} // namespace

std::string header_format_string_t::expand_once(values_data_source_t const& source, plist::dictionary_t const* options,
  plist::dictionary_t* attributes) const
{
  format_string::variable_map_t values;
  for(auto const& [name, path] : variable_paths)
  {
    std::vector<std::string> const found = values_of(source, path, options, attributes);
    // Leaving the name out of the map makes the variable undefined, not empty. Of several values
    // only the first is used.
    if(found.empty() || is_no_header_value(found.front()))
      continue;

    std::string value = found.front();
    if(escape_html)
    {
      std::string escaped;
      html_copy(value.begin(), value.end(), std::back_inserter(escaped), false);
      value = std::move(escaped);
    }
    if(escape_single_quotes)
    {
      value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
      value = text::escape_single_quotes(value);
    }
    values.emplace(name, std::move(value));
  }
  return _format.expand(values);
}

std::string header_format_string_t::expand(field_path_t const& iterate, values_data_source_t const& source, plist::dictionary_t const* options,
  plist::dictionary_t* attributes) const
{
  if(iterate.empty())
    return expand_once(source, options, attributes);

  std::vector<std::string> const values = values_of(source, iterate, options, attributes);
  if(values.empty())
  {
    // A format that shows something of its own for a missing value (a
    // fallback) shows it; one that only surrounds the value with fixed text
    // shows nothing.
    std::string const missing = _format.expand(format_string::variable_map_t());
    if(missing.empty())
      return missing;
    // Defining the variable as empty shows whether the format reacts to its absence: "To: ${to}"
    // gives "To: " both ways, so nothing is returned.
    std::string const empty = _format.expand(format_string::variable_map_t{ { to_s(iterate), std::string() } });
    return missing == empty ? std::string() : missing;
  }

  std::string result;
  for(auto const& value : values)
  {
    string_values_data_source_t const one(iterate, value, *_registry);
    // The attributes were already collected by the lookup of the iterated path above.
    std::string const expansion = expand_once(one, options, nullptr);
    if(expansion.empty() || is_no_header_value(expansion))
      continue;
    // Testing the result, not the position, keeps skipped values from leaving a stray separator.
    if(!result.empty())
      result += separator;
    result += expansion;
  }
  return result;
}

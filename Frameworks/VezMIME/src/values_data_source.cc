/*
 * Answers lookups by field path, with the convenience overloads reduced to the one virtual lookup
 * that a source must supply. Text paths are split and expanded through the registry first, and a
 * single result is the first value or the missing-value marker. A source that holds one string
 * runs field parsers over it for longer paths.
 */
#include "values_data_source.h"

#include "field_parser_registry.h"

#include <foundation/no_header_value.h>

std::vector<std::string> values_data_source_t::get_values_and_attributes(field_path_t const& path,
  plist::dictionary_t const* options, plist::dictionary_t&) const
{
  return get_values_for_key(path, options);
}

unsigned values_data_source_t::limit_for_header(std::string const& name) const
{
  return disabled_limits.count(name) ? 0 : header_limit;
}

void values_data_source_t::disable_limit_for_header(std::string const& name)
{
  disabled_limits.insert(name);
}

std::vector<std::string> values_data_source_t::get_values_for_key(field_path_t const& path) const
{
  plist::dictionary_t const no_options;
  return get_values_for_key(path, &no_options);
}

std::string values_data_source_t::get_value_for_key(field_path_t const& path) const
{
  std::vector<std::string> values = get_values_for_key(path);
  return values.empty() ? std::string(no_header_value) : std::move(values.front());
}

std::string values_data_source_t::get_value_for_key(std::string const& path) const
{
  field_path_t components = string_to_field_path(path);
  field_parsers_singleton.expand_implicit_field_path(components);
  return get_value_for_key(components);
}

string_values_data_source_t::string_values_data_source_t(field_path_t path, std::string value)
  : string_values_data_source_t(std::move(path), std::move(value), field_parsers_singleton)
{
}

// The registry is kept by reference, so it must outlive this object.
string_values_data_source_t::string_values_data_source_t(field_path_t path, std::string value, field_parsers_init const& registry)
  : value_path(std::move(path)), single_value(std::move(value)), _registry(registry)
{
}

std::vector<std::string> string_values_data_source_t::get_values_for_key(field_path_t const& path, plist::dictionary_t const*) const
{
  if(path == value_path)
    return { single_value };

  std::string value = single_value;
  field_path_t prefix;
  // Parsers are found by the whole prefix, and each result feeds the next step. With a value for
  // to.split, the path to.split.name skips two steps and looks up one parser; a step without a
  // parser leaves the value unchanged.
  for(size_t i = 0; i < path.size(); ++i)
  {
    prefix.push_back(path[i]);
    if(i < value_path.size() && value_path[i] == path[i])
      continue;
    if(field_parser_t const* parser = _registry.field_parser_for_field_path(prefix))
    {
      value = parser->parse_simple_field(value);
      // Going on would hand the marker to the next parser as if it were field text.
      if(is_no_header_value(value))
        break;
    }
  }
  return { value };
}

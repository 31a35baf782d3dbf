#pragma once
// Header format strings: format strings whose variables are field paths, such
// as "${from.name:-${from.address}} wrote" or ${to.split.name}, expanded over
// a value source. A variable whose path has no value is undefined, so the
// format string's fallbacks and conditions decide what is shown.
//
// HTML escaping uses html_copy of foundation/html_entities.h.
#include <VezMIME/field_path.h>

#include <foundation/format_string.h>
#include <foundation/plist.h>

#include <string>
#include <utility>
#include <vector>

class field_parsers_init;
class values_data_source_t;

class header_format_string_t {
public:
  // Variables are read as field paths with their implicit steps filled in by
  // the registry (the process-wide one unless given).
  explicit header_format_string_t(std::string const& text);
  header_format_string_t(std::string const& text, field_parsers_init const& registry);

  // With an empty `iterate` path: one expansion of the values of `source`.
  // With a path: one expansion per value of that path (each against a source
  // standing for that one value), the non-empty ones joined by `separator`;
  // when the path has no value, the format's own text for a missing value
  // unless it is just the fixed text around an empty one.
  // `attributes`, when given, collects the display attributes the source
  // reports for the values (values_data_source.h).
  std::string expand(field_path_t const& iterate, values_data_source_t const& source, plist::dictionary_t const* options = nullptr,
    plist::dictionary_t* attributes = nullptr) const;

  // One pair (variable name, field path) per distinct variable, by name.
  std::vector<std::pair<std::string, field_path_t>> variable_paths;
  // The leading components that the paths of all variables share.
  field_path_t common_path;

  // Values are HTML-escaped (without quotes) when set.
  bool escape_html = false;
  // Joins the expansions of an iteration.
  std::string separator = ", ";
  // Values lose NUL bytes and have their single quotes doubled when set.
  bool escape_single_quotes = false;

private:
  std::string expand_once(values_data_source_t const& source, plist::dictionary_t const* options, plist::dictionary_t* attributes) const;

  format_string::format_string_t _format;
  field_parsers_init const* _registry;
};

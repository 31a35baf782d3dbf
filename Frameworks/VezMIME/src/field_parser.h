#pragma once
// The parser of one field path: it turns each value of the path one step
// shorter into the values of its own last step. A parser either searches a
// regular expression and takes some of its groups (a capture parser), or runs
// a function: a value function of the header namespace (split, name, address,
// parameter values, URL pieces, public-suffix levels), a date formatter
// ("#relative", "#local", "time"), or a text function that the application
// attaches at start ("#source.#name", "#correspondent", "#md5", ...).
//
// Parsers are created and owned by the registry (field_parser_registry.h); callers
// keep plain pointers. Parsing never fails and never changes the parser.
#include <VezMIME/field_path.h>
#include <VezMIME/header_match.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace regexp { class pattern_t; class lazy_pattern_t; }

class field_parser_t {
public:
  enum type_t : unsigned {
    plain_type = 0,          // the captured text (unquoted when declared quoted)
    formatted_date_type = 1, // the date in the user's locale
    relative_date_type = 2,  // the date as elapsed time in words
    formatted_size_type = 3, // a human-readable size
    no_tabs_type = 4,        // trailing blanks cut, tabs turned into spaces
    function_type = 5,       // the result of the step's function
  };

  using date_formatter_t = std::string (*)(char const* first, char const* last);
  using value_function_t = std::function<std::string(std::string const& value)>;

  // Values that are unchanged ranges of the input go to the slice sink, values
  // the parser has to build to the string sink.
  using slice_sink_t = std::function<void(std::string_view slice)>;
  using string_sink_t = std::function<void(std::string&& value)>;

  // `pattern` (owned by the registry's cache, compiled when first searched
  // with) is null for function parsers. A function parser picks its
  // function from the last step of `path`.
  field_parser_t(field_path_t path, regexp::lazy_pattern_t const* pattern, unsigned capture_index, type_t type, bool quoted);

  field_parser_t(field_parser_t const&) = delete;
  field_parser_t& operator=(field_parser_t const&) = delete;

  // Another capture group for the same step. Every capture of one parser has
  // the same type; a different one stops the program.
  void add_capture_index(unsigned index, type_t type, bool quoted);

  // The values of one input value, in order.
  void parse_field(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const;
  void parse_field(std::string_view value, std::vector<std::string>& out) const;
  // All values of a list; a parser with neither pattern nor function passes
  // the values through.
  void parse_fields(std::vector<std::string> const& values, std::vector<std::string>& out) const;
  // The first value of a header body, or the missing-value marker.
  std::string parse_simple_field(std::string_view body) const;

  // Installed by the application during start-up, before the first use.
  void set_value_function(value_function_t function) { _value_function = std::move(function); }

  field_path_t const& path() const { return _path; }
  type_t type() const { return _type; }
  // The expression of a capture parser (null for function parsers); the
  // folding of long header lines uses it to find where an element ends.
  regexp::pattern_t const* pattern() const;
  header::value_function_t const& header_value_function() const { return _header_value_function; }
  value_function_t const& value_function() const { return _value_function; }
  std::vector<unsigned> const& capture_indices() const { return _capture_indices; }
  std::set<unsigned> const& quoted_captures() const { return _quoted_captures; }

private:
  void parse_with_header_value_function(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const;
  void parse_with_pattern(std::string_view value, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const;
  void emit_plain(char const* first, char const* last, bool quoted, slice_sink_t const& slice_sink, string_sink_t const& string_sink) const;

  field_path_t _path;
  date_formatter_t _date_formatter = nullptr;
  value_function_t _value_function;
  header::value_function_t _header_value_function;
  regexp::lazy_pattern_t const* _pattern = nullptr;
  type_t _type = plain_type;
  std::vector<unsigned> _capture_indices;
  std::set<unsigned> _quoted_captures;
};

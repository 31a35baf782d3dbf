#pragma once
// Format strings: text built from named values. A format string is parsed once
// into an immutable tree (see format_string_parser.h for the language) and then
// expanded any number of times with a source of variables.
#include <foundation/format_string_parser.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace regexp { class pattern_t; }

namespace format_string {

// Answers the value of a variable, or nothing when the variable is undefined.
// Undefined and defined-but-empty differ: fallbacks and conditions test
// definedness, never emptiness.
using variables_t = std::function<std::optional<std::string>(std::string const& name)>;
using variable_map_t = std::map<std::string, std::string>;

class format_string_t {
public:
  format_string_t() : format_string_t(std::string()) { }
  format_string_t(std::string const& text, std::string const& stop_chars = "");
  format_string_t(char const* text, std::string const& stop_chars = "");

  std::string expand(variables_t const& variables) const;
  std::string expand(variable_map_t const& variables) const;

  parser::nodes_t const& nodes() const { return *_nodes; }
  // The number of bytes of the text that the parse took.
  size_t length() const { return _length; }

private:
  void init(std::string_view text, std::string_view stop_chars);

  std::shared_ptr<parser::nodes_t const> _nodes;
  size_t _length = 0;
};

// The names the format string refers to, in byte order. Names used only inside
// the pattern or format of a substitution are not included.
std::set<std::string> get_variables(format_string_t const& format);

// A text without "$", "(" and "\" comes back as it is, without being parsed.
std::string expand(std::string const& text, variables_t const& variables);
std::string expand(std::string const& text, variable_map_t const& variables);

// Replaces the first match of `pattern` in `text` (every match when `repeat`) by
// the expansion of `replacement`, in which $0, $1, ... and named groups give the
// captures and other names come from `variables` (undefined when absent).
std::string replace(std::string const& text, regexp::pattern_t const& pattern,
  format_string_t const& replacement, bool repeat = false, variable_map_t const& variables = { });

} // namespace format_string

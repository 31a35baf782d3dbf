#pragma once
// The parse tree of format strings and the parser that builds it.
//
// A format string is text with embedded variables ($name, ${name}), fallbacks
// (${name:-text}), conditions (${name:+text}, ${name:?set:unset}, (?1:set:unset)),
// regular-expression substitutions (${name/pattern/format/options}), named
// transformations (${name:/upcase/number}) and case changes (\u \l \U \L \E).
// The parser never fails: anything malformed is kept as literal text.
//
// The parser remembers constructs and scans that failed from an offset, so
// malformed text costs at most quadratic time instead of exponential.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parser {

struct node_t;
using nodes_t = std::vector<node_t>;

namespace case_change {
enum type : uint8_t {
  none       = 0, // \E
  upper_next = 1, // \u
  lower_next = 2, // \l
  upper      = 3, // \U
  lower      = 4, // \L
};
} // namespace case_change

namespace regexp_options {
enum type : uint32_t {
  none        = 0x01,
  g           = 0x02, // replace every match
  i           = 0x04, // ignore case
  e           = 0x08, // extended syntax
  m           = 0x10, // dot matches a newline
  s           = 0x20, // single line
};
} // namespace regexp_options

// The bits of a variable change; applied in ascending order.
namespace transform {
enum type : uint16_t {
  upcase      = 0x001,
  downcase    = 0x002,
  titlecase   = 0x004,
  asciify     = 0x008,
  urlencode   = 0x010,
  shellescape = 0x020,
  relative    = 0x040,
  number      = 0x080,
  duration    = 0x100,
  dirname     = 0x200,
  basename    = 0x400,
};
// The bit of a change name ("upcase", "capitalize", ...), 0 for an unknown name.
uint16_t bit_for_name(std::string_view name);
} // namespace transform

struct text_t {
  std::string text;
  bool operator==(text_t const&) const = default;
};

struct variable_t {
  std::string name;
  bool operator==(variable_t const&) const = default;
};

struct variable_transform_t {
  std::string name;
  nodes_t pattern; // text and nested complex variables, expanded before compiling
  nodes_t format;
  uint32_t options = regexp_options::none;
  bool operator==(variable_transform_t const&) const;
};

struct variable_fallback_t {
  std::string name;
  nodes_t fallback;
  bool operator==(variable_fallback_t const&) const;
};

struct variable_condition_t {
  std::string name;
  nodes_t if_set;
  nodes_t if_not_set;
  bool operator==(variable_condition_t const&) const;
};

struct variable_change_t {
  std::string name;
  uint16_t change = 0;
  bool operator==(variable_change_t const&) const = default;
};

struct case_change_t {
  case_change::type type = case_change::none;
  bool operator==(case_change_t const&) const = default;
};

using node_variant_t = std::variant<text_t, variable_t, variable_transform_t,
  variable_fallback_t, variable_condition_t, variable_change_t, case_change_t>;

struct node_t : node_variant_t {
  using node_variant_t::node_variant_t;
  node_variant_t const& base() const { return *this; }
  bool operator==(node_t const& rhs) const { return base() == rhs.base(); }
};

// Nesting deeper than this is not parsed as constructs but kept as text, so
// hostile input can neither exhaust the stack here nor when the tree is expanded
// or destroyed.
constexpr size_t max_nesting = 64;

// A cursor over the bytes [start, end). Every scanner that fails leaves the
// cursor where it was.
class parser_base_t {
public:
  parser_base_t(char const* start, char const* end) : _start(start), _pos(start), _end(end) { }

  bool at_end() const { return _pos == _end; }
  char peek(size_t ahead = 0) const { return ahead < size_t(_end - _pos) ? _pos[ahead] : '\0'; }
  bool has(size_t count) const { return count <= size_t(_end - _pos); }
  size_t offset() const { return _pos - _start; }
  void reset(size_t offset) { _pos = _start + offset; }
  void advance(size_t count = 1) { _pos += count; }
  char last() const { return _pos[-1]; }

  // Takes bytes while they belong to `set`; true when at least one was taken.
  bool parse_chars(std::string_view set, std::string& out);
  // Takes decimal digits and gives them as decimal text without leading zeros
  // ("007" gives "7", "000" gives "0"); false when the next byte is no digit.
  // Text instead of an integer, so that any number of digits is safe.
  bool parse_int(std::string& out);
  // Takes bytes up to and including the first byte of `stops`, giving the bytes
  // before it. A backslash before a backslash or a stop byte stands for that byte;
  // any other backslash stays. False, taking nothing, when no stop byte comes.
  bool parse_until(std::string_view stops, std::string& out);

private:
  char const* _start;
  char const* _pos;
  char const* _end;
};

// Parses `text` as a format string. With no stop characters the whole text is
// taken. With stop characters the parse ends after the first unescaped one; when
// none comes, the whole text is taken as if there had been no stop characters.
// `consumed`, when given, receives the number of bytes taken.
nodes_t parse_format_string(std::string_view text, std::string_view stops = { }, size_t* consumed = nullptr);

} // namespace parser

#pragma once
// The reader of the query language: every message set of the program
// (smart mailboxes, server mailboxes, rule conditions, counts) is written
// as a query string, and this turns one into a parse tree, or says no.
// What the tree means, and which live queries it becomes, is the query
// creator's (query_creator.h).
//
// A query string is either a filter, conditions on the fields of messages
// combined with "and", "xor", "or" and parentheses:
//
//   from ~ bob and (size >[n] 2MB or #flags !~ seen)
//
// or a set expression, named sets combined the same way, each optionally
// negated with "!" and narrowed with ".filter(" filter ")":
//
//   $Inbox and !$'Sent Items'.filter(from ~ me)
//
// "and" binds tighter than "xor", which binds tighter than "or"; each level
// is a flat list. Whitespace, /* block */ and // line comments may stand
// between tokens where the grammar allows whitespace; keywords need none
// after them ("a = 1 andb = 2" is two terms). Texts are bytes: nothing is
// decoded, and every character class is ASCII.
//
// Option letters between brackets after an operator: "c" case-sensitive,
// "x" every value must match, "a" values of all body parts, "f" calendar-
// floored relative date, "n" numeric with size units.
//
// The rules report only success or failure; parse() with a parse_error_t
// also tells where the reading stopped (the furthest byte any rule reached)
// and why, for texts a person or a file supplied. No input makes it read
// outside its text.
#include <VezMIME/field_path.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace query_parser {

// An owning pointer with value semantics (deep copy), so that the tree's
// types can contain themselves. Null only after being moved from.
template <typename T>
class indirect_t {
public:
  indirect_t() : _value(std::make_unique<T>()) { }
  indirect_t(T value) : _value(std::make_unique<T>(std::move(value))) { }
  indirect_t(indirect_t const& other) : _value(other._value ? std::make_unique<T>(*other._value) : nullptr) { }
  indirect_t(indirect_t&& other) noexcept = default;
  indirect_t& operator=(indirect_t const& other)
  {
    if(this != &other)
      _value = other._value ? std::make_unique<T>(*other._value) : nullptr;
    return *this;
  }
  indirect_t& operator=(indirect_t&& other) noexcept = default;
  ~indirect_t() = default;

  T& operator*() { return *_value; }
  T const& operator*() const { return *_value; }
  T* operator->() { return _value.get(); }
  T const* operator->() const { return _value.get(); }

private:
  std::unique_ptr<T> _value;
};

struct parsed_filter_t;
struct parsed_set_union_t;

// ".reduce(" count ")": parsed, refused when a query is made of it.
struct parsed_reduce_t {
  uint64_t count = 0;
};

// ".filter(" filter ")" or ".reduce(" count ")".
using parsed_action_t = std::variant<indirect_t<parsed_filter_t>, parsed_reduce_t>;

// A set operand: a name ("$Inbox", "$'Sent Items'", "$$Selection" names
// "$Selection") or a parenthesised union, then its actions in order.
struct parsed_set_with_actions_t {
  std::string text; // left empty by the parser
  std::variant<std::string, indirect_t<parsed_set_union_t>> set;
  std::vector<parsed_action_t> actions;
  bool negated = false;
};

// "!(" union ")" where no actions may follow. The reader gives the same
// text as a set with a nested union and no actions; the creator takes both.
struct parsed_group_set_t {
  indirect_t<parsed_set_union_t> set_union;
  bool negated = false;
};

using parsed_set_operand_t = std::variant<parsed_group_set_t, parsed_set_with_actions_t>;

// The right-hand side of a set comparison: a set operand, ".", a field path
// ("$Contacts.from").
struct parsed_field_set_t {
  parsed_set_with_actions_t set;
  field_path_t field_path;
};

// Terms. `text` is the exact slice of the query string the term covered:
// from its first token to its last (an exists term with bracketed options
// also keeps the whitespace and comments after the closing bracket). It
// becomes the query string of the query made for the term. Field paths keep
// their components as written, quotes removed; a first component
// "#thread-id" is read as "##thread-id". Operators are "=", "~", "<", ">",
// optionally preceded by "!". Options hold the letters as written.

// field [!]exists[options]
struct parsed_exists_term_t {
  std::string text;
  field_path_t field_path;
  bool negated = false;
  std::string options;
};

// field op[options] value
struct parsed_comparison_term_t {
  std::string text;
  field_path_t field_path;
  std::string op;
  std::string options;
  std::string value;
};

// field op[options] $set.field
struct parsed_set_comparison_term_t {
  std::string text;
  field_path_t field_path;
  std::string op;
  std::string options;
  parsed_field_set_t other_set;
};

// field op[f] count unit ago
struct parsed_date_comparison_term_t {
  std::string text;
  field_path_t field_path;
  std::string op;
  uint64_t count = 0;
  std::string unit;
  std::string options;
};

// "(" filter ")"
struct parsed_group_term_t {
  indirect_t<parsed_filter_t> filter;
};

using parsed_term_t = std::variant<parsed_exists_term_t, parsed_comparison_term_t, parsed_set_comparison_term_t,
  parsed_date_comparison_term_t, parsed_group_term_t>;

// Or-alternatives, each a list of xor-operands, each a list of and-operands.
template <typename Operand>
using parsed_lists_t = std::vector<std::vector<std::vector<Operand>>>;

struct parsed_filter_t {
  parsed_lists_t<parsed_term_t> alternatives;
};

struct parsed_set_union_t {
  parsed_lists_t<parsed_set_operand_t> alternatives;
};

using parsed_query_t = std::variant<parsed_filter_t, parsed_set_union_t>;

// (label, snippet) pairs of the conditions editor.
using substitutions_t = std::vector<std::pair<std::string, std::string>>;

class query_parser_t {
public:
  query_parser_t(char const* first, char const* last) : _first(first), _last(last), _cursor(first), _furthest(first) { }
  explicit query_parser_t(std::string_view text) : query_parser_t(text.data(), text.data() + text.size()) { }

  // From the start: whitespace, a filter or else a set union read from the
  // same place, whitespace. Does not check that the end was reached.
  bool parse(parsed_query_t& result);
  // The same with the filter rule only.
  bool parse_filter(parsed_filter_t& result);
  bool at_end() const { return _cursor == _last; }
  // The furthest byte any rule reached, for a position in an error.
  char const* furthest() const { return _cursor > _furthest ? _cursor : _furthest; }
  // Whether a rule was refused for nesting deeper than max_nesting.
  bool too_deep() const { return _too_deep; }

  // The rules. Each returns whether it matched; one that fails leaves the
  // cursor where it found it (the set-comparison attempt of a term aside).
  bool parse_logical_or(parsed_filter_t& result);
  bool parse_union(parsed_set_union_t& result);
  bool parse_set_with_actions(parsed_set_with_actions_t& result);
  bool parse_actions(std::vector<parsed_action_t>& result);
  bool parse_field_path(field_path_t& result);
  bool parse_options(std::string& result);
  // A single- or double-quoted string, or a non-empty bare word of the
  // bytes `is_word` accepts.
  bool parse_string(std::string& result, bool (*is_word)(char));
  bool parse_single_quoted_string(std::string& result);
  bool parse_double_quoted_string(std::string& result);
  // Decimal digits; on overflow the largest count, stopping before the
  // digit that would overflow (`overflowed` tells).
  bool parse_size(uint64_t& result, bool* overflowed = nullptr);
  // One byte of `set`, appended to `result`.
  bool parse_char(char const* set, std::string& result);
  void skip_whitespace();
  bool parse_c_comment();
  bool parse_cplusplus_comment();

private:
  bool parse_and_list(std::vector<parsed_term_t>& result);
  bool parse_term(parsed_term_t& result);
  bool parse_field_term(parsed_term_t& result);
  bool parse_comparison_tail(field_path_t& path, char const* start, parsed_term_t& result);
  bool parse_exists_tail(field_path_t& path, char const* start, parsed_term_t& result);
  bool parse_date_tail(parsed_date_comparison_term_t& result);
  bool parse_component(std::string& result);
  bool parse_set_operand(parsed_set_operand_t& result);
  bool parse_set_name(std::string& result);
  bool parse_action(parsed_action_t& result);
  bool parse_word(std::string& result, bool (*is_word)(char));
  // Consumes `literal` when the text continues with it.
  bool parse_literal(std::string_view literal);
  bool next_is(char c) const { return _cursor != _last && *_cursor == c; }
  // Goes back to `p` after a rule failed, remembering how far it got.
  void back_to(char const* p)
  {
    if(_cursor > _furthest)
      _furthest = _cursor;
    _cursor = p;
  }

  template <typename Operand, typename ParseOperand>
  bool parse_lists(parsed_lists_t<Operand>& result, ParseOperand parse_operand);

  char const* _first;
  char const* _last;
  char const* _cursor;
  char const* _furthest;
  bool _too_deep = false;
  // Lists nested inside each other (parentheses, filters of sets, sets of
  // set comparisons, each further action of a chain): deeper texts are
  // refused before the stack runs out, here or in the graph made of them.
  size_t _depth = 0;
};

// The deepest nesting of lists a query may have.
inline constexpr size_t max_nesting = 200;

// Whether the whole text reads as a query (a filter, else a set union), with
// nothing but whitespace and comments after it. With substitutions, every
// occurrence of a pair's snippet (pairs in order, left to right, not
// overlapping) is first replaced by ##querystring = 'label'.
bool parse(std::string_view text, parsed_query_t& result, substitutions_t const& substitutions = {});
// Where and why a text does not read as a query: `position` is a byte
// offset into the text, `message` says what was found there.
struct parse_error_t {
  size_t position = 0;
  std::string message;
  // "at byte <position>: <message>"
  std::string describe() const;
};

// parse without substitutions that also says where and why it failed.
bool parse(std::string_view text, parsed_query_t& result, parse_error_t& error);
// Whether the whole text reads as a filter (a set union is never tried).
bool is_filter(std::string_view text);

// The text with the substitutions applied (what parse reads).
std::string apply_substitutions(std::string_view text, substitutions_t const& substitutions);

} // namespace query_parser

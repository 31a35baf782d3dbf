/*
 * Reads query text by recursive descent with backtracking and builds nested lists of terms or set
 * operands. The rules share one cursor: a match advances it, and most failures return it through
 * back_to, which also remembers the furthest byte reached. Filters and set unions go through the
 * same list reader, which calls itself again for parentheses, filter actions and set comparisons,
 * with a depth counter bounding that recursion. A successful rule may have read only a prefix, so
 * the free functions at the end also ask at_end before they accept a text.
 */
#include "query_parser.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace query_parser {
namespace {

// Ranges are spelled out so that the locale has no say, and a negative char is simply refused,
// where std::isalnum would be undefined for it.
bool is_ascii_alnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// The dot is left out because it separates path components; a component that contains one has to
// be quoted.
bool is_component_char(char c)
{
  return is_ascii_alnum(c) || c == '_' || c == '-';
}

// With "." and "@" accepted, values such as 1.5 or me@host need no quotes. Brackets and spaces end
// a bare value, so in "(a = 1)" the value is "1".
bool is_value_char(char c)
{
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
}

// The dot is left out so that a bare name ends before ".filter(" or before the field path of a set
// comparison.
bool is_name_char(char c)
{
  return is_ascii_alnum(c) || c == '$' || c == '_' || c == '-';
}

// Quotes doubled, so that a label can never end the value it stands in.
std::string single_quoted(std::string_view text)
{
  std::string result = "'";
  for(char c : text)
  {
    if(c == '\'')
      result += '\'';
    result += c;
  }
  return result + "'";
}

} // namespace

// ---------------------------------------------------------------------------
// Whole texts

bool query_parser_t::parse(parsed_query_t& result)
{
  _cursor = _first;
  skip_whitespace();
  char const* const start = _cursor;
  parsed_filter_t filter;
  // The filter goes first, yet a text such as "$Inbox" still becomes a union: "$" can start
  // neither a field path nor a group, so the filter rule fails on its first operand.
  if(parse_logical_or(filter))
  {
    result = std::move(filter);
    skip_whitespace();
    return true;
  }
  // A filter that matched only a prefix is not retried as a union.
  back_to(start);
  parsed_set_union_t set_union;
  if(parse_union(set_union))
  {
    result = std::move(set_union);
    skip_whitespace();
    return true;
  }
  back_to(start);
  return false;
}

bool query_parser_t::parse_filter(parsed_filter_t& result)
{
  _cursor = _first;
  skip_whitespace();
  if(!parse_logical_or(result))
    return false;
  skip_whitespace();
  return true;
}

// ---------------------------------------------------------------------------
// Lists

template <typename Operand, typename ParseOperand>
bool query_parser_t::parse_lists(parsed_lists_t<Operand>& result, ParseOperand parse_operand)
{
  // ws operand, then any number of: ws "and" ws operand. When no keyword
  // follows, the cursor stays after the whitespace.
  auto and_list = [&](std::vector<Operand>& list) {
    char const* const start = _cursor;
    skip_whitespace();
    Operand operand;
    if(!parse_operand(operand))
    {
      back_to(start);
      return false;
    }
    list.push_back(std::move(operand));
    for(;;)
    {
      skip_whitespace();
      char const* const keyword = _cursor;
      if(!parse_literal("and"))
        break;
      skip_whitespace();
      Operand next;
      if(!parse_operand(next))
      {
        // A keyword without an operand is handed back and the list ends before it. For "a = 1 and"
        // the list holds one term and the cursor stands on "and", so at_end is false, while the
        // furthest byte is already the end of the text.
        back_to(keyword);
        break;
      }
      list.push_back(std::move(next));
    }
    return true;
  };

  // Checked before the cursor moves, so there is nothing to restore. The outermost list enters
  // with _depth 0, the 200th nested list with 199, and the next one is refused. The flag stays set
  // for the life of the parser, even if backtracking goes on to read the text another way.
  if(_depth >= max_nesting)
  {
    _too_deep = true;
    return false;
  }
  // Undoes the increment on every return below, so that sibling lists are counted at the same
  // depth and not added up.
  struct nesting_t {
    size_t& depth;
    explicit nesting_t(size_t& d) : depth(++d) { }
    ~nesting_t() { --depth; }
  } const nesting(_depth);

  char const* const start = _cursor;
  skip_whitespace();
  parsed_lists_t<Operand> lists(1);
  lists.back().emplace_back();
  if(!and_list(lists.back().back()))
  {
    back_to(start);
    return false;
  }
  for(;;)
  {
    // The loop ends with the whitespace after the last operand already consumed. Callers rely on
    // this when they test for ")" directly.
    skip_whitespace();
    char const* const keyword = _cursor;
    bool const is_xor = parse_literal("xor");
    if(!is_xor && !parse_literal("or"))
      break;
    std::vector<Operand> list;
    if(!and_list(list))
    {
      back_to(keyword);
      break;
    }
    // "or" opens a new alternative, while "xor" adds to the current one. "a=1 or b=2 xor c=3 and
    // d=4" gives { {{a}}, {{b}, {c, d}} }: the and-list was read whole before it is stored here.
    if(!is_xor)
      lists.emplace_back();
    lists.back().push_back(std::move(list));
  }
  result = std::move(lists);
  return true;
}

bool query_parser_t::parse_logical_or(parsed_filter_t& result)
{
  return parse_lists<parsed_term_t>(result.alternatives, [this](parsed_term_t& term) { return parse_term(term); });
}

bool query_parser_t::parse_union(parsed_set_union_t& result)
{
  return parse_lists<parsed_set_operand_t>(result.alternatives,
    [this](parsed_set_operand_t& operand) { return parse_set_operand(operand); });
}

// ---------------------------------------------------------------------------
// Terms

bool query_parser_t::parse_term(parsed_term_t& result)
{
  char const* const start = _cursor;
  if(parse_field_term(result))
    return true;
  back_to(start);
  if(parse_literal("("))
  {
    parsed_filter_t filter;
    if(parse_logical_or(filter) && parse_literal(")"))
    {
      result = parsed_group_term_t{ std::move(filter) };
      return true;
    }
  }
  back_to(start);
  return false;
}

bool query_parser_t::parse_field_term(parsed_term_t& result)
{
  char const* const start = _cursor;
  field_path_t path;
  if(!parse_field_path(path))
    return false;
  char const* const after_path = _cursor;
  // The tails move from path only when they succeed, so it is still intact for the second attempt.
  // In "a !exists" the comparison tail takes the "!", fails on "e", and the exists tail then
  // starts again right after the path.
  if(parse_comparison_tail(path, start, result))
    return true;
  back_to(after_path);
  if(parse_exists_tail(path, start, result))
    return true;
  back_to(start);
  return false;
}

bool query_parser_t::parse_comparison_tail(field_path_t& path, char const* start, parsed_term_t& result)
{
  skip_whitespace();
  std::string op;
  // One optional "!" and exactly one operator character are gathered in op. "<=" is therefore no
  // operator: "<" is taken, and "=" cannot start a value.
  parse_char("!", op);
  if(!parse_char("=~<>", op))
    return false;
  skip_whitespace();
  std::string options;
  if(!parse_options(options))
    return false;

  // A set operand directly followed by "." and a field path. When only the
  // operand parses, the attempts below start where it ended.
  parsed_field_set_t other;
  // For "from = $Contacts.from" the set name stops at the dot, the action reader finds neither
  // ".filter(" nor ".reduce(" and steps back, and the dot and path are then read here.
  if(parse_set_with_actions(other.set) && parse_literal(".") && parse_field_path(other.field_path))
  {
    result = parsed_set_comparison_term_t{ std::string(start, _cursor), std::move(path), std::move(op),
      std::move(options), std::move(other) };
    return true;
  }

  // The date form is tried before the plain value, which would accept the count alone. "date > 3
  // days ago" gives count 3 and unit "days"; "size > 2MB" reads 2 and "MB", finds no "ago", and
  // goes back to become the value "2MB".
  if(options.empty() || options == "f")
  {
    char const* const count_start = _cursor;
    parsed_date_comparison_term_t date;
    if(parse_date_tail(date))
    {
      date.text.assign(start, _cursor);
      date.field_path = std::move(path);
      date.op = std::move(op);
      date.options = std::move(options);
      result = std::move(date);
      return true;
    }
    back_to(count_start);
  }

  // A quoted value may be empty, a bare one may not.
  std::string value;
  if(!parse_string(value, is_value_char))
    return false;
  result = parsed_comparison_term_t{ std::string(start, _cursor), std::move(path), std::move(op), std::move(options),
    std::move(value) };
  return true;
}

bool query_parser_t::parse_date_tail(parsed_date_comparison_term_t& result)
{
  // A count that overflowed leaves digits behind: no date.
  bool overflowed = false;
  // Of twenty 9s the first nineteen fit, and without the overflow test the last one would pass for
  // the unit in "99999999999999999999 ago".
  if(!parse_size(result.count, &overflowed) || overflowed)
    return false;
  skip_whitespace();
  if(!parse_string(result.unit, is_value_char))
    return false;
  skip_whitespace();
  return parse_literal("ago");
}

bool query_parser_t::parse_exists_tail(field_path_t& path, char const* start, parsed_term_t& result)
{
  skip_whitespace();
  bool negated = false;
  if(next_is('!'))
  {
    ++_cursor;
    negated = true;
  }
  if(!parse_literal("exists"))
    return false;
  std::string options;
  if(!parse_options(options))
    return false;
  result = parsed_exists_term_t{ std::string(start, _cursor), std::move(path), negated, std::move(options) };
  return true;
}

bool query_parser_t::parse_options(std::string& result)
{
  // Options are optional: without a bracket this succeeds and leaves result alone. "[]" is
  // accepted too and gives no letters, but an unknown letter or a missing "]" fails the rule.
  if(!next_is('['))
    return true;
  char const* const start = _cursor;
  ++_cursor;
  std::string letters;
  while(parse_char("cxafn", letters))
    ;
  if(!parse_literal("]"))
  {
    back_to(start);
    return false;
  }
  skip_whitespace();
  result += letters;
  return true;
}

// ---------------------------------------------------------------------------
// Field paths

bool query_parser_t::parse_field_path(field_path_t& result)
{
  field_path_t path(1);
  if(!parse_component(path.back()))
    return false;
  for(;;)
  {
    // A dot is kept only if a component follows; otherwise it is given back and the path ends
    // before it.
    char const* const dot = _cursor;
    if(!parse_literal("."))
      break;
    std::string component;
    if(!parse_component(component))
    {
      back_to(dot);
      break;
    }
    path.push_back(std::move(component));
  }
  // Compared after quotes are removed, so the quoted spelling is rewritten as well. Later
  // components are left as they are.
  if(path.front() == "#thread-id")
    path.front() = "##thread-id";
  result = std::move(path);
  return true;
}

bool query_parser_t::parse_component(std::string& result)
{
  char const* const start = _cursor;
  std::string text;
  // The longer prefix must be tested first: after a single "#", the second one could not start a
  // word or a quoted string.
  if(parse_literal("##"))
    text = "##";
  else if(parse_literal("#"))
    text = "#";
  std::string body;
  if(parse_single_quoted_string(body) || parse_double_quoted_string(body) || parse_word(body, is_component_char))
  {
    text += body;
    if(!text.empty())
    {
      result = std::move(text);
      return true;
    }
  }
  back_to(start);
  return false;
}

// ---------------------------------------------------------------------------
// Sets

bool query_parser_t::parse_set_operand(parsed_set_operand_t& result)
{
  // The group form ("!(" union ")" without actions) would read exactly the
  // text the nested-union form just refused, so it is not tried again:
  // trying it at every level of nested parentheses doubled the work per
  // level.
  parsed_set_with_actions_t set;
  if(!parse_set_with_actions(set))
    return false;
  result = std::move(set);
  return true;
}

bool query_parser_t::parse_set_with_actions(parsed_set_with_actions_t& result)
{
  char const* const start = _cursor;
  parsed_set_with_actions_t set;
  // At most one "!" is taken, and no whitespace is skipped between it and the "(" or "$" that must
  // follow.
  if(next_is('!'))
  {
    ++_cursor;
    set.negated = true;
  }
  if(parse_literal("("))
  {
    parsed_set_union_t nested;
    if(!parse_union(nested) || !parse_literal(")"))
    {
      back_to(start);
      return false;
    }
    set.set = indirect_t<parsed_set_union_t>(std::move(nested));
  }
  else if(parse_literal("$"))
  {
    std::string name;
    if(!parse_set_name(name))
    {
      back_to(start);
      return false;
    }
    set.set = std::move(name);
  }
  else
  {
    back_to(start);
    return false;
  }
  // Having no actions is a match too and parse_actions returns true in either case, so its result
  // is not tested. Whatever it cannot read stays for the caller.
  parse_actions(set.actions);
  result = std::move(set);
  return true;
}

bool query_parser_t::parse_set_name(std::string& result)
{
  char const* const start = _cursor;
  std::string name;
  // Unlike field components and values, names take no double quotes. An empty name, as in "$''",
  // is refused below.
  if(parse_single_quoted_string(name) || parse_word(name, is_name_char))
  {
    if(!name.empty())
    {
      result = std::move(name);
      return true;
    }
  }
  back_to(start);
  return false;
}

bool query_parser_t::parse_actions(std::vector<parsed_action_t>& result)
{
  // Each action narrows the set the ones before it made, so a chain nests
  // as deeply as parentheses do (its live query is as deep as it is long)
  // and counts against the same bound: the filter of an action read at the
  // deepest nesting is refused.
  size_t const depth = _depth;
  parsed_action_t action;
  while(parse_action(action))
  {
    result.push_back(std::move(action));
    // For a set outside parentheses _depth is 1 at the first action, so the filter of the 200th
    // action meets _depth 200 and is refused. Reduce actions count as well. The chain then ends
    // early and its rest stays unread.
    ++_depth;
  }
  _depth = depth;
  return true;
}

bool query_parser_t::parse_action(parsed_action_t& result)
{
  char const* const start = _cursor;
  // The dot, word and parenthesis are one literal, and nothing skips whitespace before it, so
  // "$Inbox .filter(" is not read as an action.
  if(parse_literal(".filter("))
  {
    parsed_filter_t filter;
    if(parse_logical_or(filter) && parse_literal(")"))
    {
      result = indirect_t<parsed_filter_t>(std::move(filter));
      return true;
    }
  }
  else if(parse_literal(".reduce("))
  {
    parsed_reduce_t reduce;
    // An overflowing count needs no flag here: parse_size stops before a digit, so the ")" is not
    // found and the action is refused.
    if(parse_size(reduce.count) && parse_literal(")"))
    {
      result = reduce;
      return true;
    }
  }
  back_to(start);
  return false;
}

// ---------------------------------------------------------------------------
// Tokens

bool query_parser_t::parse_string(std::string& result, bool (*is_word)(char))
{
  return parse_single_quoted_string(result) || parse_double_quoted_string(result) || parse_word(result, is_word);
}

bool query_parser_t::parse_word(std::string& result, bool (*is_word)(char))
{
  char const* const start = _cursor;
  while(_cursor != _last && is_word(*_cursor))
    ++_cursor;
  if(_cursor == start)
    return false;
  result.assign(start, _cursor);
  return true;
}

bool query_parser_t::parse_single_quoted_string(std::string& result)
{
  if(!next_is('\''))
    return false;
  char const* const start = _cursor++;
  std::string text;
  while(_cursor != _last)
  {
    char const c = *_cursor++;
    if(c == '\'')
    {
      // A doubled quote stands for one: the second is skipped and the first appended below, so
      // 'it''s' gives it's. A backslash has no special meaning in this form.
      if(!next_is('\''))
      {
        result = std::move(text);
        return true;
      }
      ++_cursor;
    }
    text += c;
  }
  // The cursor is at the end of the text by now, so an unclosed quote makes the end the furthest
  // byte, and the error reports a query that ends too early.
  back_to(start);
  return false;
}

bool query_parser_t::parse_double_quoted_string(std::string& result)
{
  if(!next_is('"'))
    return false;
  char const* const start = _cursor++;
  std::string text;
  while(_cursor != _last)
  {
    char const c = *_cursor++;
    if(c == '"')
    {
      result = std::move(text);
      return true;
    }
    if(c == '\\')
    {
      if(_cursor == _last)
        break;
      char const escaped = *_cursor++;
      // Only \t and \n are translated; after any other backslash the next character stands for
      // itself, which is how a quote or a backslash gets into the text.
      text += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
      continue;
    }
    text += c;
  }
  back_to(start);
  return false;
}

bool query_parser_t::parse_size(uint64_t& result, bool* overflowed)
{
  if(_cursor == _last || !is_digit(*_cursor))
    return false;
  uint64_t constexpr largest = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  while(_cursor != _last && is_digit(*_cursor))
  {
    unsigned const digit = unsigned(*_cursor - '0');
    // Tests value * 10 + digit against the limit without computing it. With value
    // 1844674407370955161 the digit 5 still fits and gives exactly the largest uint64_t, while 6
    // is refused.
    if(value > (largest - digit) / 10)
    {
      value = largest;
      if(overflowed)
        *overflowed = true;
      break;
    }
    value = value * 10 + digit;
    ++_cursor;
  }
  result = value;
  return true;
}

bool query_parser_t::parse_char(char const* set, std::string& result)
{
  // strchr also finds the terminating null of the set, so without the explicit test a null byte in
  // the text would match any set.
  if(_cursor == _last || *_cursor == '\0' || !std::strchr(set, *_cursor))
    return false;
  result += *_cursor++;
  return true;
}

bool query_parser_t::parse_literal(std::string_view literal)
{
  // The length is compared first, so memcmp never reads past the end. No word boundary is required
  // after the literal.
  if(size_t(_last - _cursor) < literal.size() || std::memcmp(_cursor, literal.data(), literal.size()) != 0)
    return false;
  _cursor += literal.size();
  return true;
}

void query_parser_t::skip_whitespace()
{
  for(;;)
  {
    if(_cursor != _last && (*_cursor == ' ' || *_cursor == '\t' || *_cursor == '\n' || *_cursor == '\r'))
      ++_cursor;
    else if(!parse_c_comment() && !parse_cplusplus_comment())
      return;
  }
}

bool query_parser_t::parse_c_comment()
{
  if(_last - _cursor < 2 || _cursor[0] != '/' || _cursor[1] != '*')
    return false;
  // "/**/" is complete: the end is searched from after the opening.
  for(char const* p = _cursor + 2; _last - p >= 2; ++p)
  {
    if(p[0] == '*' && p[1] == '/')
    {
      _cursor = p + 2;
      return true;
    }
  }
  return false;
}

bool query_parser_t::parse_cplusplus_comment()
{
  if(_last - _cursor < 2 || _cursor[0] != '/' || _cursor[1] != '/')
    return false;
  char const* const newline = static_cast<char const*>(std::memchr(_cursor + 2, '\n', size_t(_last - _cursor - 2)));
  // Without a newline the comment runs to the end of the text. A carriage return alone does not
  // end it.
  _cursor = newline ? newline + 1 : _last;
  return true;
}

// ---------------------------------------------------------------------------
// Free functions

std::string apply_substitutions(std::string_view text, substitutions_t const& substitutions)
{
  std::string result(text);
  for(auto const& [label, snippet] : substitutions)
  {
    // An empty snippet would be found at every position, and the loop below would insert
    // replacements without end.
    if(result.empty() || snippet.empty())
      continue;
    std::string const replacement = "##querystring = " + single_quoted(label);
    for(size_t at = result.find(snippet); at != std::string::npos; at = result.find(snippet, at))
    {
      result.replace(at, snippet.size(), replacement);
      // Continues after the inserted text, so a label that contains its own snippet is not
      // replaced again. Later pairs do search the inserted text.
      at += replacement.size();
    }
  }
  return result;
}

bool parse(std::string_view text, parsed_query_t& result, substitutions_t const& substitutions)
{
  if(!substitutions.empty())
  {
    // The terms keep copies of their text: the rewritten text may go.
    std::string const rewritten = apply_substitutions(text, substitutions);
    query_parser_t parser(rewritten);
    return parser.parse(result) && parser.at_end();
  }
  query_parser_t parser(text);
  // On false, result may still have been overwritten: "a = 1 )" yields a filter for its prefix and
  // then fails at_end.
  return parser.parse(result) && parser.at_end();
}

namespace {

// Up to 24 bytes of the text from `at`, printable ASCII as it is, anything
// else (controls, bytes of UTF-8 sequences, valid or not) as \xNN.
std::string snippet(std::string_view text, size_t at)
{
  std::string out;
  for(size_t i = at; i < text.size() && i < at + 24; ++i)
  {
    // Unsigned, so that bytes from 0x80 up print as two hex digits instead of as a negative int
    // widened to eight.
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if(c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
    {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  if(text.size() > at + 24)
    out += "...";
  return out;
}

} // namespace

std::string parse_error_t::describe() const
{
  return "at byte " + std::to_string(position) + ": " + message;
}

bool parse(std::string_view text, parsed_query_t& result, parse_error_t& error)
{
  query_parser_t parser(text);
  if(parser.parse(result) && parser.at_end())
    return true;
  // The parser reads the caller's own text here, so the difference is an offset into it. For "a =
  // 1 )" it is 6, the position of the parenthesis.
  size_t const at = size_t(parser.furthest() - text.data());
  error.position = at;
  if(parser.too_deep())
    error.message = "parentheses or filters nested deeper than " + std::to_string(max_nesting) + " levels";
  else if(at >= text.size())
    error.message = "the query ends too early (an unclosed parenthesis or quote, or a missing value?)";
  else
    error.message = "cannot read the query from here: \"" + snippet(text, at) + "\"";
  return false;
}

bool is_filter(std::string_view text)
{
  query_parser_t parser(text);
  parsed_filter_t filter;
  // The tree is thrown away. A set expression such as "$Inbox" gives false, and so does a filter
  // with anything but whitespace or comments after it.
  return parser.parse_filter(filter) && parser.at_end();
}

} // namespace query_parser

/*
 * Turns text into a tree of nodes by recursive descent. A construct that parses is appended as a
 * node; one that doesn't puts the position back to its start, and its first byte is then taken as
 * plain text. Nested texts are parsed by the same loop with other stop bytes, and last() tells
 * which stop ended a scan. Half-built nodes live in locals until their construct is complete, so a
 * failed attempt leaves no trace in the caller's list.
 */
#include "format_string_parser.h"

#include <foundation/text.h>
#include <foundation/utf8.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace parser {

// Patterns and formats are node lists themselves, so the comparison descends through the whole
// tree.
bool variable_transform_t::operator==(variable_transform_t const& rhs) const
{
  return name == rhs.name && pattern == rhs.pattern && format == rhs.format && options == rhs.options;
}

bool variable_fallback_t::operator==(variable_fallback_t const& rhs) const
{
  return name == rhs.name && fallback == rhs.fallback;
}

bool variable_condition_t::operator==(variable_condition_t const& rhs) const
{
  return name == rhs.name && if_set == rhs.if_set && if_not_set == rhs.if_not_set;
}

namespace transform {

// An unknown name gives 0, which adds no bit when the caller combines the results, so it is
// ignored and the construct still parses. "capitalize" and "titlecase" share one bit.
uint16_t bit_for_name(std::string_view name)
{
  static struct { std::string_view name; uint16_t bit; } const table[] = {
    { "upcase",      upcase      },
    { "downcase",    downcase    },
    { "titlecase",   titlecase   },
    { "capitalize",  titlecase   },
    { "asciify",     asciify     },
    { "urlencode",   urlencode   },
    { "shellescape", shellescape },
    { "relative",    relative    },
    { "number",      number      },
    { "duration",    duration    },
    { "dirname",     dirname     },
    { "basename",    basename    },
  };
  for(auto const& row : table)
  {
    if(row.name == name)
      return row.bit;
  }
  return 0;
}

} // namespace transform

bool parser_base_t::parse_chars(std::string_view set, std::string& out)
{
  char const* from = _pos;
  while(_pos != _end && set.find(*_pos) != std::string_view::npos)
    ++_pos;
  // `out` is overwritten even when nothing matched; it is then empty and the result is false.
  out.assign(from, _pos);
  return from != _pos;
}

bool parser_base_t::parse_int(std::string& out)
{
  std::string digits;
  if(!parse_chars("0123456789", digits))
    return false;
  // The number stays text, so its length is no concern. "007" becomes "7" and "000" becomes "0",
  // the form in which groups are looked up.
  size_t const first_significant = digits.find_first_not_of('0');
  out = first_significant == std::string::npos ? "0" : digits.substr(first_significant);
  return true;
}

// Position and `out` change only on success. A backslash is dropped before a stop byte or another
// backslash and kept otherwise: with the stop "}", `a\}b}` gives `a}b`, while `a\nb}` keeps its
// backslash.
bool parser_base_t::parse_until(std::string_view stops, std::string& out)
{
  std::string res;
  for(char const* it = _pos; it != _end; ++it)
  {
    if(*it == '\\' && it + 1 != _end && (it[1] == '\\' || stops.find(it[1]) != std::string_view::npos))
    {
      res += *++it;
    }
    else if(stops.find(*it) != std::string_view::npos)
    {
      _pos = it + 1;
      out = std::move(res);
      return true;
    }
    else
    {
      res += *it;
    }
  }
  return false;
}

namespace {


char const* const kVariableChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_abcdefghijklmnopqrstuvwxyz";

// The kinds of scan whose failures are remembered: each stop set the grammar uses,
// and the pattern of a substitution.
enum scan_kind_t : uint8_t {
  scan_brace   = 0x01, // "}"
  scan_colon   = 0x02, // ":"
  scan_capture = 0x04, // ":)"
  scan_paren   = 0x08, // ")"
  scan_slash   = 0x10, // "/"
  scan_pattern = 0x20,
  scan_changes = 0x40, // the list of change names
};

// A stop set outside the table gives 0, which turns the remembering off for that scan.
uint8_t scan_kind(std::string_view stops)
{
  static std::pair<std::string_view, uint8_t> const kinds[] = {
    { "}", scan_brace }, { ":", scan_colon }, { ":)", scan_capture }, { ")", scan_paren }, { "/", scan_slash },
  };
  for(auto const& [set, kind] : kinds)
  {
    if(set == stops)
      return kind;
  }
  return 0;
}

// The parser proper.
//
// Malformed constructs are tried and then taken as text, which on hostile input
// (say "${a:-" repeated) would retry the same failing work again and again, in
// time exponential or quadratic in the length. Failures are therefore remembered:
// how a construct, a nested scan or a name scan goes from a given offset depends
// only on the text from there on, so a failure seen once is final. A scan that
// reaches an offset from which the same kind of scan already failed fails too.
class parse_context_t : public parser_base_t {
public:
  // One entry more than there are bytes, because the end is looked up too: in "${a:/upcase/" the
  // list of changes goes on at offset 12, the length of the text.
  parse_context_t(std::string_view text) : parser_base_t(text.data(), text.data() + text.size()), _failed_scans(text.size() + 1, 0) { }

  bool parse_format_string(std::string_view stops, nodes_t& nodes);

private:
  bool parse_variable_simple(nodes_t& nodes);
  bool parse_variable_complex(nodes_t& nodes);
  bool parse_capture_condition(nodes_t& nodes);
  bool parse_escape(std::string_view escapable, nodes_t& nodes);
  bool parse_pattern(nodes_t& nodes);
  void parse_text(nodes_t& nodes);
  bool parse_nested(std::string_view stops, nodes_t& nodes);
  uint32_t parse_regexp_options();
  static std::string& text_node(nodes_t& nodes);

  bool complex_variable_body(nodes_t& nodes);
  bool capture_condition_body(nodes_t& nodes);
  bool until(std::string_view stops, std::string& out);
  bool known_to_fail(uint8_t kind) const { return kind && (_failed_scans[offset()] & kind); }
  void remember_failure(uint8_t kind, std::vector<size_t> const& offsets);

  // Counts the nested texts and patterns being parsed. At max_nesting, braced variables and
  // conditions are refused and become text, which bounds the recursion.
  size_t _depth = 0;
  std::unordered_set<size_t> _failed_complex;
  std::unordered_set<size_t> _failed_condition;
  std::vector<uint8_t> _failed_scans;                       // per offset, the scan kinds that failed from it
  std::vector<std::pair<std::string, size_t>> _failed_until; // per stop set, the first offset with no stop after it
};

void parse_context_t::remember_failure(uint8_t kind, std::vector<size_t> const& offsets)
{
  if(!kind)
    return;
  // These are the offsets at which the failed scan stood between two nodes; a later scan of the
  // same kind that arrives at one of them can give up there.
  for(size_t at : offsets)
    _failed_scans[at] |= kind;
}

// Once no stop byte follows an offset, none follows a later offset either, as long
// as that offset does not come right after a backslash (which could pair up with
// the bytes after it differently).
bool parse_context_t::until(std::string_view stops, std::string& out)
{
  size_t const start = offset();
  auto known = std::find_if(_failed_until.begin(), _failed_until.end(), [&](auto const& entry) { return entry.first == stops; });
  // The backslash matters: in `a\}` a scan for "}" fails from offset 0, where `\}` is an escape,
  // but succeeds from offset 2, where the brace stands alone.
  if(known != _failed_until.end() && known->second <= start && (start == known->second || last() != '\\'))
    return false;

  if(parse_until(stops, out))
    return true;

  // The lowest failing offset is kept, as it covers the most later starts.
  if(known != _failed_until.end())
    known->second = std::min(known->second, start);
  else
    _failed_until.emplace_back(std::string(stops), start);
  return false;
}

// Adjacent bytes are gathered in one text node; a new one starts after any other kind of node. The
// reference holds only until the list grows.
std::string& parse_context_t::text_node(nodes_t& nodes)
{
  if(nodes.empty() || !std::holds_alternative<text_t>(nodes.back()))
    nodes.emplace_back(text_t());
  return std::get<text_t>(nodes.back()).text;
}

void parse_context_t::parse_text(nodes_t& nodes)
{
  text_node(nodes) += peek();
  advance();
}

bool parse_context_t::parse_format_string(std::string_view stops, nodes_t& nodes)
{
  size_t const start = offset();
  // The stop bytes of this level can be escaped as well: in "${a:-x\}y}" the fallback is "x}y".
  std::string escapable = "\\$(";
  escapable += stops;
  uint8_t const kind = scan_kind(stops);
  std::vector<size_t> visited;

  while(true)
  {
    if(at_end() || known_to_fail(kind))
    {
      // Without stop bytes the end of the text is the regular end. With them it is a failure, and
      // `nodes` may hold partial results that the caller has to discard.
      if(stops.empty())
        return true;
      remember_failure(kind, visited);
      reset(start);
      return false;
    }
    if(kind)
      visited.push_back(offset());

    char const ch = peek();
    // Tested ahead of the constructs, so a stop byte ends the text even where it could open one.
    if(!stops.empty() && stops.find(ch) != std::string_view::npos)
    {
      advance();
      return true;
    }

    if(ch == '$' && (parse_variable_simple(nodes) || parse_variable_complex(nodes)))
      continue;
    if(ch == '(' && parse_capture_condition(nodes))
      continue;
    if(ch == '\\' && parse_escape(escapable, nodes))
      continue;
    parse_text(nodes);
  }
}

bool parse_context_t::parse_nested(std::string_view stops, nodes_t& nodes)
{
  ++_depth;
  bool const res = parse_format_string(stops, nodes);
  --_depth;
  return res;
}

bool parse_context_t::parse_variable_simple(nodes_t& nodes)
{
  size_t const start = offset();
  advance(); // the dollar sign
  std::string name;
  // Digits are tried first: "$1st" is the variable "1" followed by the text "st". A "{" fits
  // neither form and leaves "${" to parse_variable_complex.
  if(parse_int(name) || parse_chars(kVariableChars, name))
  {
    nodes.emplace_back(variable_t{ std::move(name) });
    return true;
  }
  reset(start);
  return false;
}

bool parse_context_t::parse_variable_complex(nodes_t& nodes)
{
  size_t const start = offset();
  // A refusal for depth is not put into _failed_complex, since the same offset may be reached
  // again at a lesser depth.
  if(peek(1) != '{' || _depth >= max_nesting || _failed_complex.count(start))
    return false;

  advance(2);
  if(complex_variable_body(nodes))
    return true;

  _failed_complex.insert(start);
  reset(start);
  return false;
}

bool parse_context_t::complex_variable_body(nodes_t& nodes)
{
  std::string name;
  // The name may hold any bytes up to an unescaped stop, and may be empty.
  if(!until("/:}", name))
    return false;

  switch(last())
  {
    case '}':
    {
      nodes.emplace_back(variable_t{ std::move(name) });
      return true;
    }

    case ':':
    {
      if(at_end())
        return false;

      // The byte after the colon picks the form: "+" a text for the defined case, "?" one for
      // either case, "/" a list of changes. In "${v:-a}" the dash is skipped, in "${v:a}" nothing
      // is, and both fall back to "a"; "${v:}" has an empty fallback.
      char const kind = peek();
      if(kind == '+' || kind == '-' || kind == '?' || kind == '/')
        advance();

      if(kind == '+')
      {
        variable_condition_t node{ std::move(name), { }, { } };
        if(!parse_nested("}", node.if_set))
          return false;
        nodes.emplace_back(std::move(node));
      }
      else if(kind == '?')
      {
        variable_condition_t node{ std::move(name), { }, { } };
        // The first text ends at a colon, so a literal colon in it has to be written as "\:".
        if(!parse_nested(":", node.if_set) || !parse_nested("}", node.if_not_set))
          return false;
        nodes.emplace_back(std::move(node));
      }
      else if(kind == '/')
      {
        uint16_t change = 0;
        std::string option;
        std::vector<size_t> visited;
        do {
          visited.push_back(offset());
          if(known_to_fail(scan_changes) || !until("/}", option))
          {
            remember_failure(scan_changes, visited);
            return false;
          }
          // Changes are gathered as bits, so their order in the text and repeated names make no
          // difference.
          change |= transform::bit_for_name(option);
        } while(last() == '/');
        nodes.emplace_back(variable_change_t{ std::move(name), change });
      }
      else // '-' or any other byte: a fallback
      {
        variable_fallback_t node{ std::move(name), { } };
        if(!parse_nested("}", node.fallback))
          return false;
        nodes.emplace_back(std::move(node));
      }
      return true;
    }

    default: // '/'
    {
      variable_transform_t node{ std::move(name), { }, { }, regexp_options::none };
      // The parts are read in the order of the text: "${v/a/b/g}" gives the pattern "a", the
      // format "b" and the option g.
      if(!parse_pattern(node.pattern) || !parse_nested("/", node.format))
        return false;
      node.options = parse_regexp_options();
      // An unknown option letter stops parse_regexp_options short of the brace, and the whole
      // construct then fails and becomes text.
      if(at_end() || peek() != '}')
        return false;
      advance();
      nodes.emplace_back(std::move(node));
      return true;
    }
  }
}

// The pattern of a substitution keeps regular-expression escapes as they are;
// only \\ and \/ are taken apart, and ${…} is a nested variable.
bool parse_context_t::parse_pattern(nodes_t& nodes)
{
  // Raised by hand because the loop calls parse_variable_complex itself instead of going through
  // parse_nested.
  ++_depth;
  bool found = false;
  std::vector<size_t> visited;
  while(!at_end() && !known_to_fail(scan_pattern))
  {
    visited.push_back(offset());
    char const ch = peek();
    if(ch == '\\' && (peek(1) == '\\' || peek(1) == '/') && has(2))
    {
      // `\/` leaves "/" and `\\` leaves one backslash, while `\d` takes the text branch and keeps
      // both bytes.
      text_node(nodes) += peek(1);
      advance(2);
    }
    else if(ch == '/')
    {
      advance();
      found = true;
      break;
    }
    else if(ch == '$' && parse_variable_complex(nodes))
    {
      // The braced form alone is a variable here; a bare "$" stays in the pattern, where the
      // engine reads it as an anchor.
      continue;
    }
    else
    {
      parse_text(nodes);
    }
  }
  if(!found)
    remember_failure(scan_pattern, visited);
  --_depth;
  return found;
}

uint32_t parse_context_t::parse_regexp_options()
{
  uint32_t options = regexp_options::none;
  while(!at_end())
  {
    switch(peek())
    {
      case 'g': options |= regexp_options::g; break;
      case 'i': options |= regexp_options::i; break;
      case 'e': options |= regexp_options::e; break;
      case 'm': options |= regexp_options::m; break;
      case 's': options |= regexp_options::s; break;
      default:  return options;
    }
    advance();
  }
  return options;
}

bool parse_context_t::parse_capture_condition(nodes_t& nodes)
{
  size_t const start = offset();
  if(peek(1) != '?' || _depth >= max_nesting || _failed_condition.count(start))
    return false;

  advance(2);
  if(capture_condition_body(nodes))
    return true;

  _failed_condition.insert(start);
  reset(start);
  return false;
}

bool parse_context_t::capture_condition_body(nodes_t& nodes)
{
  // Yields the same node as the "?" form of a braced variable: "(?1:a:b)" becomes the name "1"
  // with "a" and "b", and "(?1:a)" leaves the second text empty.
  variable_condition_t node;
  if(!parse_int(node.name) || at_end() || peek() != ':')
    return false;
  advance();

  if(!parse_nested(":)", node.if_set))
    return false;
  // The first text ends at either stop; a second one follows only if that was the colon.
  if(last() == ':' && !parse_nested(")", node.if_not_set))
    return false;

  nodes.emplace_back(std::move(node));
  return true;
}

bool parse_context_t::parse_escape(std::string_view escapable, nodes_t& nodes)
{
  // A backslash at the very end escapes nothing and is kept as text.
  if(!has(2))
    return false;

  char const ch = peek(1);
  switch(ch)
  {
    case 'n': text_node(nodes) += '\n'; advance(2); return true;
    case 'r': text_node(nodes) += '\r'; advance(2); return true;
    case 't': text_node(nodes) += '\t'; advance(2); return true;

    case 'x':
    {
      if(peek(2) == '{' && has(3))
      {
        uint32_t cp = 0;
        size_t digits = 0;
        // Reading a ninth digit is enough to know the escape is too long.
        while(digits < 9 && text::hex_digit_value(peek(3 + digits)) != -1)
          cp = (cp << 4) | text::hex_digit_value(peek(3 + digits++));
        // The length is checked together with the brace: "\x{e9}" has 2 digits and takes 3 + 2 + 1
        // = 6 bytes. A malformed escape falls out to the final false and stays text.
        if(1 <= digits && digits <= 8 && has(3 + digits + 1) && peek(3 + digits) == '}')
        {
          text_node(nodes) += utf8::to_s(cp);
          advance(3 + digits + 1);
          return true;
        }
      }
      else if(has(4) && text::hex_digit_value(peek(2)) != -1 && text::hex_digit_value(peek(3)) != -1)
      {
        // Two digits give one raw byte, not a code point: "\x41" is 4 << 4 | 1 = 65, "A", and
        // "\xe9" is the single byte 0xE9, whereas the braced form goes through UTF-8 encoding.
        text_node(nodes) += char(text::hex_digit_value(peek(2)) << 4 | text::hex_digit_value(peek(3)));
        advance(4);
        return true;
      }
      return false;
    }

    // Case changes become nodes in their own right and are applied on expansion, when the text of
    // the variables is known.
    case 'U': nodes.emplace_back(case_change_t{ case_change::upper });      advance(2); return true;
    case 'L': nodes.emplace_back(case_change_t{ case_change::lower });      advance(2); return true;
    case 'E': nodes.emplace_back(case_change_t{ case_change::none });       advance(2); return true;
    case 'u': nodes.emplace_back(case_change_t{ case_change::upper_next }); advance(2); return true;
    case 'l': nodes.emplace_back(case_change_t{ case_change::lower_next }); advance(2); return true;
  }

  if(escapable.find(ch) != std::string_view::npos)
  {
    text_node(nodes) += ch;
    advance(2);
    return true;
  }
  // The caller now takes the backslash as text and reads the byte after it afresh, so an unknown
  // escape keeps both bytes.
  return false;
}

} // namespace

nodes_t parse_format_string(std::string_view text, std::string_view stops, size_t* consumed)
{
  nodes_t nodes;
  parse_context_t context(text);
  if(!context.parse_format_string(stops, nodes))
  {
    // No stop character came: the whole text is the format string.
    nodes.clear();
    // A new context starts again at offset 0 with no remembered failures. Without stop bytes the
    // parse can't fail, so its result isn't tested.
    parse_context_t whole(text);
    whole.parse_format_string({ }, nodes);
    if(consumed)
      *consumed = text.size();
    return nodes;
  }
  // The stop byte is included: "ab/c" with the stop "/" consumes 3 bytes.
  if(consumed)
    *consumed = context.offset();
  return nodes;
}

} // namespace parser

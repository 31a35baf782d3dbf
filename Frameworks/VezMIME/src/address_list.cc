#include "address_list.h"

#include "header_scan.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace header {

namespace {

using scan::is_blank;
using scan::skip_blanks;
using scan::skip_quoted;
using scan::trim_blanks_right;

// Comments inside comments are looked into only this deep, so hostile
// nesting cannot exhaust the stack.
constexpr int max_comment_depth = 16;

// Next positions of ">" and "<", remembered between the steps of one scan
// over a text so that the "<" rule of the token scanner stays linear. A
// remembered position answers every later question that starts at or before
// it; the scanners only move forward.
struct lookahead_t {
  char const* next_gt = nullptr;
  char const* next_lt = nullptr;
};

char const* next_of(char const*& remembered, char c, char const* from, char const* end)
{
  if(from >= end)
    return end;
  if(remembered && remembered >= from)
    return remembered;
  void const* found = std::memchr(from, c, end - from);
  remembered = found ? static_cast<char const*>(found) : end;
  return remembered;
}

// A "<" is an ordinary byte when another "<", not directly after it, comes
// before the next ">": the first one cannot open the address.
bool is_ordinary_lt(char const* p, char const* end, lookahead_t& lookahead)
{
  char const* gt = next_of(lookahead.next_gt, '>', p + 1, end);
  if(end - p <= 2)
    return false;
  char const* lt = next_of(lookahead.next_lt, '<', p + 2, end);
  return lt < gt;
}

struct scanned_t {
  bool found = false;
  char const* stop = nullptr; // where the scan ended
};

scanned_t scan_token(char const*& cursor, char const* end, char opening, std::string_view stops, bool closing_required,
                     bool backslash_escapes, match_t& match, lookahead_t& lookahead)
{
  char const* const start = cursor;
  char const* p = start;
  std::size_t depth = 1;
  bool at_stop = false;
  while(p < end)
  {
    char const c = *p;
    if(c == '\0')
    {
      ++p;
      continue;
    }
    if(backslash_escapes && c == '\\')
    {
      p += end - p >= 2 ? 2 : 1;
      continue;
    }
    if(stops.find(c) != std::string_view::npos && !(c == '<' && is_ordinary_lt(p, end, lookahead)))
    {
      if(depth > 1)
      {
        --depth;
        ++p;
        continue;
      }
      at_stop = true;
      break;
    }
    if(opening != '\0' && c == opening)
      ++depth;
    ++p;
  }

  scanned_t result;
  result.stop = p;
  if(p == start || (!at_stop && closing_required))
    return result;

  char const* first = skip_blanks(start, p);
  char const* last = trim_blanks_right(first, p);
  if(last - first >= 2)
  {
    bool too_short = false;
    if(*first == '\'' && last[-1] == '\'')
    {
      ++first;
      --last;
      too_short = last - first < 2;
    }
    if(!too_short)
    {
      while(opening != '\0' && last - first >= 2 && *first == opening && stops.find(last[-1]) != std::string_view::npos)
      {
        ++first;
        --last;
      }
      while(last - first >= 2 && last[-1] == '\0')
        --last;
      while(last - first >= 2 && *first == '\0')
        ++first;
    }
  }
  if(first == last)
    return result;

  match = make_match(first, last);
  cursor = at_stop && closing_required ? p + 1 : p;
  result.found = true;
  return result;
}

struct token_t {
  match_t match;
  bool quoted = false;
};

// Whether the token holds the byte as syntax. In a comment a quoted pair
// ("\\@", "\\<") is text: that is how text decoded from an encoded word
// stays text there.
bool holds_unescaped(match_t const& token, char c)
{
  for(char const* p = token.first; p < token.last; ++p)
  {
    if(*p == '\\' && token.is_comment)
      ++p;
    else if(*p == c)
      return true;
  }
  return false;
}

bool holds_nul_between(char const* first, char const* last)
{
  return first < last && std::memchr(first, '\0', last - first) != nullptr;
}

using text::ascii_lower;

// Case-insensitive (ASCII) search in linear time, so that a long hostile
// name cannot make the search quadratic.
std::size_t find_ignoring_case(std::string_view haystack, std::string_view needle)
{
  if(needle.empty() || needle.size() > haystack.size())
    return std::string_view::npos;

  std::vector<std::size_t> border(needle.size(), 0);
  for(std::size_t i = 1, k = 0; i < needle.size(); ++i)
  {
    while(k > 0 && ascii_lower(needle[i]) != ascii_lower(needle[k]))
      k = border[k - 1];
    if(ascii_lower(needle[i]) == ascii_lower(needle[k]))
      ++k;
    border[i] = k;
  }
  for(std::size_t i = 0, k = 0; i < haystack.size(); ++i)
  {
    while(k > 0 && ascii_lower(haystack[i]) != ascii_lower(needle[k]))
      k = border[k - 1];
    if(ascii_lower(haystack[i]) == ascii_lower(needle[k]))
      ++k;
    if(k == needle.size())
      return i + 1 - k;
  }
  return std::string_view::npos;
}

bool is_enclosing_pair(char open, char close)
{
  return (open == '"' && close == '"') || (open == '\'' && close == '\'') || (open == '(' && close == ')') || (open == '<' && close == '>');
}

void strip_single_quotes(match_t& name)
{
  if(name.size() >= 2 && name.first[0] == '\'' && name.last[-1] == '\'')
  {
    ++name.first;
    --name.last;
  }
}

name_and_email_t parse_address(char const* value_first, char const* value_end, int depth);

// Whether an angle address that opens at a position closes before the end,
// as the token scanner would find it; one that never closes is an ordinary
// byte. Knowing this in advance keeps a text full of "<" that never close
// from being scanned to its end once per bracket. The scan from an opening
// closes at the closing that matches it, as brackets pair: one pass pairs
// them all, keeping the openings still open and a bit for each position.
// Two numbers kept for every byte made a display name of a megabyte cost
// 16 MB, and three times the time of its reading, at each look-up.
class closing_table_t {
public:
  closing_table_t(char const* first, char const* last, char opening, char closing)
    : _first(first), _last(last), _opening(opening), _closing(closing) {}

  bool closes(char const* open)
  {
    if(!_computed)
      compute();
    return _closed[open - _first];
  }

private:
  void compute()
  {
    _computed = true;
    std::size_t const n = _last - _first;
    _closed.assign(n, false);
    std::vector<std::size_t> open;
    for(std::size_t i = 0; i < n; ++i)
    {
      if(_first[i] == _opening)
        open.push_back(i);
      else if(_first[i] == _closing && !open.empty())
      {
        _closed[open.back()] = true;
        open.pop_back();
      }
    }
  }

  char const* _first;
  char const* _last;
  char _opening;
  char _closing;
  bool _computed = false;
  std::vector<bool> _closed; // for each opening, whether a closing pairs with it
};

std::vector<token_t> tokenise(char const* value_first, char const* end, int depth)
{
  std::vector<token_t> tokens;
  lookahead_t lookahead;
  closing_table_t angles(value_first, end, '<', '>');

  char const* p = skip_blanks(value_first, end);
  while(p < end)
  {
    char const c = *p;
    token_t token;
    bool found = false;
    char const* next = p + 1;
    auto take_word = [&] {
      next = p;
      found = scan_token(next, end, '\0', "\"(< ", false, false, token.match, lookahead).found;
      if(!found)
        next = p + 1;
    };
    switch(c)
    {
      case '"':
      {
        // A quoted string that is never closed runs to the end, as RFC 5322
        // reads it (and as the list splitter does): what follows its quote
        // is text, never an address.
        scanned_t const scanned = scan_token(next, end, '\0', "\"", false, true, token.match, lookahead);
        found = scanned.found;
        token.quoted = true;
        next = std::min(scanned.stop + 1, end);
        // A quoted string with "@" straight after its closing quote is the
        // local part of an address ("john doe"@example.org), not a name:
        // split there, the address would be "@example.org".
        if(found && scanned.stop < end && *scanned.stop == '"' && next < end && *next == '@')
        {
          match_t domain;
          char const* after = next;
          if(scan_token(after, end, '\0', "\"(< ", false, false, domain, lookahead).found)
          {
            token.match.first = p;
            token.match.last = domain.last;
            token.quoted = false;
            next = after;
          }
        }
        break;
      }
      case '(':
      {
        // Comments take quoted pairs ("\)" does not end one); one that is never
        // closed runs to the end, as a quoted string does.
        scanned_t const scanned = scan_token(next, end, '(', ")", false, true, token.match, lookahead);
        found = scanned.found;
        next = std::min(scanned.stop + 1, end);
        token.match.is_comment = true;
        // A comment that repeats the leading address stands for its display name.
        if(found && !tokens.empty() && depth < max_comment_depth)
        {
          name_and_email_t const inner = parse_address(token.match.first, token.match.last, depth + 1);
          if(!inner.email.empty() && inner.email.view() == tokens.front().match.view())
          {
            token.match.first = inner.name.first;
            token.match.last = inner.name.last;
            found = !inner.name.empty();
          }
        }
        break;
      }
      case '<':
      {
        // A "<" that never closes is read as it would be inside a word.
        if(!angles.closes(p))
        {
          take_word();
          break;
        }
        scanned_t const scanned = scan_token(next, end, '<', ">", true, false, token.match, lookahead);
        found = scanned.found;
        if(!found)
          next = std::min(scanned.stop + 1, end);
        token.match.in_angle_brackets = true;
        break;
      }
      case ')':
      case '>':
        break;
      default:
        take_word();
        break;
    }
    if(found)
      tokens.push_back(token);
    p = skip_blanks(next, end);
  }
  return tokens;
}

// Walks the tokens from the last to the first and decides which is the
// address and which form the display name.
struct selection_t {
  match_t name;
  match_t email;
  bool has_name = false;
  bool has_email = false;
  bool joined = false;
  bool name_not_word = false; // the name holds a quoted string or a comment
};

selection_t select(std::vector<token_t> const& tokens)
{
  selection_t s;
  for(auto it = tokens.rbegin(); it != tokens.rend(); ++it)
  {
    match_t const& token = it->match;
    auto grow_name = [&] {
      s.name.first = token.first;
      s.joined = true;
      s.name_not_word = s.name_not_word || it->quoted || token.is_comment;
    };
    auto take_name = [&] {
      s.name = token;
      s.has_name = true;
      s.name_not_word = it->quoted || token.is_comment;
    };

    // A quoted string is a phrase: an "@" in it makes no address (so one at
    // the end of the value no longer needs to hide the addresses before it).
    if(!it->quoted && holds_unescaped(token, '@') && !holds_unescaped(token, '<'))
    {
      if(!s.has_email || s.email.is_comment)
      {
        if(s.has_email && !s.has_name)
        {
          s.name = s.email;
          s.has_name = true;
          s.name_not_word = s.email.is_comment;
        }
        s.email = token;
        s.has_email = true;
      }
      else if(!s.has_name || s.name.is_comment)
      {
        take_name();
      }
      else
      {
        grow_name();
      }
      continue;
    }

    if(!s.has_name)
    {
      take_name();
    }
    else if(token.is_comment)
    {
    }
    else if(token.size() == 1 && (*token.first == '\0' || *token.first == '"' || *token.first == '\''))
    {
    }
    else if(s.name.is_comment || holds_nul_between(token.last, s.name.first))
    {
      take_name();
    }
    else
    {
      grow_name();
    }
  }
  return s;
}

// Grows a name that was joined from several tokens over the quotes,
// parentheses and angle brackets that it leaves unbalanced.
void balance(match_t& name, char const* value_first, char const* value_end)
{
  std::size_t double_quotes = 0, single_quotes = 0, open_parens = 0, close_parens = 0, open_angles = 0, close_angles = 0;
  auto count = [&](char c) {
    switch(c)
    {
      case '"': ++double_quotes; break;
      case '\'': ++single_quotes; break;
      case '(': ++open_parens; break;
      case ')': ++close_parens; break;
      case '<': ++open_angles; break;
      case '>': ++close_angles; break;
      default: break;
    }
  };
  for(char const* p = name.first; p < name.last; ++p)
    count(*p);

  while(name.first > value_first)
  {
    char const b = name.first[-1];
    bool const grow = (b == '"' && double_quotes % 2 == 1) || (b == '\'' && single_quotes % 2 == 1)
                      || (b == '(' && close_parens > open_parens) || (b == '<' && close_angles > open_angles);
    if(!grow)
      break;
    --name.first;
    count(b);
  }
  while(name.last < value_end)
  {
    char const b = *name.last;
    bool const grow = (b == '"' && double_quotes % 2 == 1) || (b == '\'' && single_quotes % 2 == 1)
                      || (b == ')' && open_parens > close_parens) || (b == '>' && open_angles > close_angles);
    if(!grow)
      break;
    ++name.last;
    count(b);
  }
  strip_single_quotes(name);
}

// A name that only repeats the address (perhaps in quotes or brackets) is
// cut down to what stands beside it.
void remove_repeated_address(match_t& name, match_t const& email)
{
  std::size_t const found = find_ignoring_case(name.view(), email.view());
  if(found == std::string_view::npos)
    return;

  char const* first = name.first + found;
  char const* last = first + email.size();
  while(first > name.first && last < name.last && is_enclosing_pair(first[-1], *last))
  {
    --first;
    ++last;
  }

  char const* before_end = trim_blanks_right(name.first, first);
  char const* after_start = skip_blanks(last, name.last);
  if(before_end > name.first)
    name.last = before_end;
  else if(after_start < name.last)
    name.first = after_start;
  else
    name.last = name.first;
  strip_single_quotes(name);
}

// Just past the ")" that closes the comment opening at `open`, nested ones
// and quoted pairs included; `end` when it never closes (an unclosed comment
// runs to the end of the field, as RFC 5322 reads it).
char const* skip_comment(char const* open, char const* end)
{
  std::size_t depth = 0;
  for(char const* p = open; p < end; ++p)
  {
    if(*p == '\\')
    {
      if(++p == end)
        break;
    }
    else if(*p == '(')
    {
      ++depth;
    }
    else if(*p == ')' && --depth == 0)
    {
      return p + 1;
    }
  }
  return end;
}

// The ";" of an empty group when only blanks and comments stand between the
// group's ":" (just before `p`) and it; nullptr otherwise.
char const* empty_group_end(char const* p, char const* end)
{
  for(;;)
  {
    p = skip_blanks(p, end);
    if(p < end && *p == '(')
    {
      p = skip_comment(p, end);
      continue;
    }
    return p < end && *p == ';' ? p : nullptr;
  }
}

// What a name that is a lone word holds none of: a blank, or the start of a
// comment or quoted string that the name was joined over.
constexpr std::string_view lone_word_breaks = " (\"";

name_and_email_t parse_address(char const* value_first, char const* value_end, int depth)
{
  name_and_email_t result;
  if(!value_first || value_first >= value_end)
    return result;

  selection_t s = select(tokenise(value_first, value_end, depth));
  match_t& name = s.name;

  // Inside quotes, ":" and ";" are text of the name, never group syntax.
  bool const quoted_name = !name.empty() && name.first > value_first && name.last < value_end && name.first[-1] == '"'
    && *name.last == '"';
  if(s.has_name && !name.empty())
  {
    if(name.last[-1] == ';' && !quoted_name)
    {
      // "Group name:;" is an empty group: the name is what precedes the colon.
      char const* p = trim_blanks_right(name.first, name.last - 1);
      if(p > name.first && p[-1] == ':')
        name.last = trim_blanks_right(name.first, p - 1);
    }
    else if(!s.has_email && !s.name_not_word && std::find_first_of(name.first, name.last, lone_word_breaks.begin(), lone_word_breaks.end()) == name.last)
    {
      // A lone word such as a local mailbox name is the address. A quoted
      // string or a comment is no word and never (part of) an address:
      // "ceo@bank.example" in quotes must not be shown as the sender's
      // address; nor is a name that runs over one.
      s.email = name;
      s.has_email = true;
      name = {};
    }
  }

  if(!name.empty() && s.joined)
    balance(name, value_first, value_end);

  if(!name.empty() && s.has_email && !s.email.empty() && s.email.size() <= name.size())
    remove_repeated_address(name, s.email);

  if(name.view() == "\xE2\x80\xAA")
    name.last = name.first;

  // Hand quoted names over with their quotes, so the caller unquotes them.
  if(!name.empty() && name.first > value_first && name.last < value_end && (name.first[-1] == '"' || *name.last == '"'))
  {
    --name.first;
    ++name.last;
  }

  if(!name.empty())
    result.name = name;
  if(s.has_email)
    result.email = s.email;
  return result;
}

} // namespace

match_t address_split_function(char const*& cursor, char const* end)
{
  char const* p = cursor;
  // Empty elements ("a@b,,c@d") and a ";" left over are no values.
  while(p < end && (is_blank(*p) || *p == ',' || *p == ';'))
    ++p;
  char const* first = p;
  bool address_seen = false, in_group = false, angle_seen = false;
  while(p < end)
  {
    char const c = *p;
    if(c == '"')
    {
      p = skip_quoted(p, end);
      continue;
    }
    if(c == '(')
    {
      p = skip_comment(p, end);
      continue;
    }
    if(c == ';' || (c == ',' && (address_seen || in_group)))
    {
      // A ";" ends a group (also one whose ":" an earlier element had) and
      // separates elements as "," does where some writers use it so.
      char const* const last = trim_blanks_right(first, p);
      if(last == first)
      {
        // Nothing before it ("Team: , a@b"): the element starts after it.
        if(c == ';')
          in_group = address_seen = angle_seen = false;
        first = skip_blanks(++p, end);
        continue;
      }
      cursor = p + 1;
      return make_match(first, last);
    }
    if(c == ':' && !address_seen && !angle_seen && !in_group)
    {
      // A group: "Team: a@x, b@y;" gives its members without the label;
      // an empty one ("Undisclosed recipients:;") stays one element, whose
      // name is the label.
      if(char const* const semicolon = empty_group_end(p + 1, end))
      {
        cursor = semicolon + 1;
        return make_match(first, semicolon + 1);
      }
      in_group = true;
      first = skip_blanks(++p, end);
      continue;
    }
    if(c == '@')
      address_seen = true;
    else if(c == '<')
      angle_seen = true;
    else if(c == '>' && angle_seen)
      address_seen = true;
    ++p;
  }
  cursor = end;
  return make_match(first, trim_blanks_right(first, end));
}

name_and_email_t address_name_and_email_function(char const*& cursor, char const* end)
{
  char const* first = cursor;
  cursor = end;
  return parse_address(first, end, 0);
}

bool parse_token_until(char const*& cursor, char const* end, char opening_character, char const* stop_characters,
                       bool closing_required, bool backslash_escapes, match_t& match)
{
  if(!cursor || cursor >= end)
    return false;
  std::string_view const stops = stop_characters ? std::string_view(stop_characters) : std::string_view();
  lookahead_t lookahead;
  return scan_token(cursor, end, opening_character, stops, closing_required, backslash_escapes, match, lookahead).found;
}

void for_each_address(char const* first, char const* last,
                      std::function<void(match_t const& element, name_and_email_t const& parts)> const& visit)
{
  char const* cursor = first;
  while(cursor < last)
  {
    match_t const element = address_split_function(cursor, last);
    if(element.empty())
      break;
    char const* element_cursor = element.first;
    visit(element, address_name_and_email_function(element_cursor, element.last));
  }
}

namespace {

// The part of the next element of the list that has one, the cursor moved
// past that element: a field meant for one address ("From") may still hold
// several, and each is a value of its own.
template <typename Part>
match_t next_element_part(char const*& cursor, char const* end, Part part)
{
  while(cursor && cursor < end)
  {
    match_t const element = address_split_function(cursor, end);
    if(element.empty())
      continue;
    char const* element_cursor = element.first;
    match_t const found = part(address_name_and_email_function(element_cursor, element.last));
    if(!found.empty())
      return found;
  }
  return {};
}

} // namespace

match_t address_name_function(char const*& cursor, char const* end)
{
  return next_element_part(cursor, end, [](name_and_email_t const& parts) { return parts.name; });
}

match_t address_email_function(char const*& cursor, char const* end)
{
  return next_element_part(cursor, end, [](name_and_email_t const& parts) { return parts.email; });
}

} // namespace header

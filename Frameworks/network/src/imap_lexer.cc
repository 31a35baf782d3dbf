// The grammar pieces with which every IMAP parser of the client reads the
// current response: each starts at the cursor, moves it behind what it read,
// and leaves it where it was when the piece is missing or malformed. Every
// loop here consumes at least one byte per turn, so the text bounds the work.
#include "imap.h"

#include "imap_helpers.h"
#include "modified_utf7.h"

#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace ks {
namespace {

bool is_digit(char c)
{
  // Comparing the char directly keeps the result independent of the locale, and a negative char
  // (an 8-bit byte where char is signed) simply falls outside the range.
  return c >= '0' && c <= '9';
}

bool is_atom_special(char c)
{
  // "]" is absent on purpose: is_atom_char decides it by its bracket argument before it asks here.
  switch(c)
  {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\': case '\0': return true;
    default: return false;
  }
}

bool is_control_or_8bit(char c)
{
  unsigned char const u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F || u >= 0x80;
}

bool is_quoted_special(char c)
{
  // A quote or backslash counts as special only when it stands bare; parse_quoted_char takes the
  // escaped pairs before it calls this.
  return c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_atom_char(char c, bool bracket)
{
  // parse_astring passes true, so a name such as "a]b" is read whole; keywords pass false and stop
  // in front of the bracket.
  if(c == ']')
    return bracket;
  return !is_atom_special(c) && !is_control_or_8bit(c);
}

// A byte that may go on a keyword some server took from another client
// though it is no atom (8-bit text, DEL, "]"): everything but what ends an
// element of a flag list or the line.
bool is_odd_keyword_char(char c)
{
  // Where char is signed, an 8-bit byte would be negative without the cast, fail the last test and
  // be refused.
  unsigned char const u = static_cast<unsigned char>(c);
  return c != ' ' && c != '(' && c != ')' && c != '"' && u >= 0x20;
}

} // namespace

bool is_flag_atom(std::string_view flag)
{
  // A system flag is a backslash in front of an atom; a keyword is an atom.
  if(!flag.empty() && flag.front() == '\\')
    flag.remove_prefix(1);
  // The emptiness test comes after the backslash is removed, so a lone "\" is no flag; "\Seen" is
  // one, and "\*" is not, because "*" is an atom special.
  return !flag.empty() && std::all_of(flag.begin(), flag.end(), [](char c) { return is_atom_char(c, false); });
}

namespace {

bool never_use_move()
{
  // Read once per process: a changed setting has no effect until the next start.
  static bool const enabled = vez::defaults::get_bool("KsNeverUseIMAPMOVE");
  return enabled;
}

// Whose MOVE is known to lose messages.
std::string const& yandex_imap_host()
{
  static std::string const host = [] {
    auto const value = vez::defaults::get("KsYandexIMAPHost");
    std::string text;
    if(value && plist::convert_to(*value, text))
      return text;
    // Used when the setting is missing or does not convert to text. Like the setting above, the
    // result is fixed at the first call.
    return std::string("imap.yandex.com");
  }();
  return host;
}

} // namespace

void imap_t::set_response(std::string text, std::vector<std::vector<char>> literals)
{
  _response = std::move(text);
  _literals = std::move(literals);
  _next_literal = 0;
  // Both pointers go into _response, so they are taken after the move and hold only until
  // _response changes. Literals are handed out from index 0 in the order of their markers in the
  // text.
  _cursor = _response.data();
  _end = _response.data() + _response.size();
}

std::string imap_t::next_characters(std::size_t count) const
{
  return std::string(_cursor, std::min<std::size_t>(count, static_cast<std::size_t>(_end - _cursor)));
}

void imap_t::skip_spaces()
{
  while(_cursor != _end && *_cursor == ' ')
    ++_cursor;
}

bool imap_t::parse_until(std::string& out)
{
  char const* const start = _cursor;
  char const* p = _cursor;
  while(p != _end && *p != ' ' && *p != '\0')
    ++p;
  // The text is appended even when no space or NUL follows. In that case the result is false and
  // the cursor stays, so a caller may still use the final word of the response.
  out.append(start, p);
  if(p == _end)
    return false;
  _cursor = p + 1;
  return true;
}

bool imap_t::parse_nocase_literal(char const* upper_case_text)
{
  char const* p = _cursor;
  for(char const* q = upper_case_text; *q; ++q)
  {
    // Only the byte from the response is folded to upper case, so a lower-case letter in the
    // expected text could never match.
    if(*q >= 'a' && *q <= 'z')
      programming_error("parse_nocase_literal with an upper-case text");
    if(p == _end)
      return false;
    char c = *p++;
    if(c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if(c != *q)
      return false;
  }
  // Only a prefix is compared: "OK" also matches the start of "okay" and leaves the cursor at
  // "ay". A caller that needs a whole word checks what follows.
  _cursor = p;
  return true;
}

namespace {

// Reads the digits at `p` (there is at least one) and leaves `p` after them;
// nothing when the number is greater than `limit`.
std::optional<std::uint64_t> read_number(char const*& p, char const* end, std::uint64_t limit)
{
  std::uint64_t value = 0;
  bool overflow = false;
  for(; p != end && is_digit(*p); ++p)
  {
    std::uint64_t const digit = static_cast<std::uint64_t>(*p - '0');
    // The test is rearranged so that it cannot overflow itself. With the limit 4294967295 and
    // value 429496729, digit 5 gives 4294967290 / 10 = 429496729 and passes, while digit 6 gives
    // 429496728 and fails. The flag must stick, since value keeps its old size: in "42949672960"
    // the final 0 would otherwise be accepted again.
    if(overflow || value > (limit - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  return overflow ? std::nullopt : std::optional<std::uint64_t>(value);
}

} // namespace

// The largest value stands for "no number" to callers, so it is refused too.
bool imap_t::parse_uint64_t(std::uint64_t& out)
{
  char const* p = _cursor;
  if(p == _end || !is_digit(*p))
    return false;
  std::optional<std::uint64_t> const value = read_number(p, _end, std::numeric_limits<std::uint64_t>::max() - 1);
  // On overflow out becomes the "no number" value; when there is no digit at all, out is not
  // touched.
  out = value.value_or(std::numeric_limits<std::uint64_t>::max());
  if(value)
    _cursor = p;
  return value.has_value();
}

bool imap_t::parse_unsigned(std::uint32_t& out)
{
  char const* p = _cursor;
  if(p == _end || !is_digit(*p))
    return false;
  std::optional<std::uint64_t> const value = read_number(p, _end, std::numeric_limits<std::uint32_t>::max());
  // Unlike the 64-bit version, the largest value is accepted here, so 4294967295 in out can be a
  // real number or an overflow. Only the result tells them apart.
  out = static_cast<std::uint32_t>(value.value_or(std::numeric_limits<std::uint32_t>::max()));
  if(value)
    _cursor = p;
  return value.has_value();
}

bool imap_t::parse_uidvalidity(std::uint32_t& out)
{
  if(parse_unsigned(out))
    return true;
  std::uint64_t wide = 0;
  // The failed attempt above left the cursor in front of the digits, so the same number is read
  // again with the wider limit. For example, 4294967298 is then cut to 2.
  if(parse_uint64_t(wide) && wide != 0)
  {
    log_line("Warning: Unexpected 64 bit UIDVALIDITY value. Truncated to 32 bit.");
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
  if(_cursor != _end && *_cursor == '-')
  {
    // The sign is stepped over for the attempt only: "-5" yields 5, but "-x" puts the cursor back
    // on the minus.
    char const* const minus = _cursor++;
    if(parse_unsigned(out))
    {
      log_line("Warning: Negative UIDVALIDITY value parsed (handled by skipping the minus sign).");
      return true;
    }
    _cursor = minus;
  }
  return false;
}

// There is no result value: an unmoved cursor tells a missing, malformed or refused set. Numbers
// are appended to out as they are read, and those of earlier elements stay there when a later
// element fails.
void imap_t::parse_sequence_set(std::vector<std::uint32_t>& out)
{
  // The list never grows beyond the limit, however many sets a server sends:
  // a few bytes of a range must not become gigabytes of UIDs.
  auto const refuse = [&](char const* start) {
    log_line(text::format("Warning: UID set beyond %zu UIDs ignored.", imap_limit::max_uid_set));
    _cursor = start;
  };
  char const* const start = _cursor;
  for(;;)
  {
    char const* const element = _cursor;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    // The comma operator steps over the colon before the second number is read. When that number
    // is missing, as in "5:*", the else branch goes back to the element, takes 5 alone and ends
    // with the cursor on the colon.
    if(parse_unsigned(first) && _cursor != _end && *_cursor == ':' && (++_cursor, parse_unsigned(second)))
    {
      // A range may be written either way round: 7:5 yields 5, 6, 7.
      std::uint32_t const low = std::min(first, second);
      std::uint32_t const high = std::max(first, second);
      // Widened before the addition: for 0:4294967295 a 32-bit sum would wrap to 0 and pass the
      // limit below.
      std::size_t const count = std::size_t(high - low) + 1;
      // The first test keeps the subtraction in the second from wrapping when the caller passes in
      // a list that is already over the limit.
      if(out.size() > imap_limit::max_uid_set || count > imap_limit::max_uid_set - out.size())
        return refuse(start);
      out.reserve(out.size() + count);
      // The counter is 64 bits wide because a 32-bit one could never exceed a high of 4294967295,
      // and the loop would not end.
      for(std::uint64_t uid = low; uid <= high; ++uid)
        out.push_back(static_cast<std::uint32_t>(uid));
    }
    else
    {
      _cursor = element;
      if(!parse_unsigned(first))
      {
        _cursor = start;
        return;
      }
      if(out.size() >= imap_limit::max_uid_set)
        return refuse(start);
      out.push_back(first);
    }
    if(_cursor == _end || *_cursor != ',')
      return;
    ++_cursor;
  }
}

bool imap_t::parse_quoted_char(char& out)
{
  if(_cursor == _end)
    return false;
  // A backslash is taken only in front of a quote or another backslash. Before anything else, or
  // as the last byte, it falls to the test below and is refused.
  if(*_cursor == '\\' && _end - _cursor >= 2 && (_cursor[1] == '"' || _cursor[1] == '\\'))
  {
    out = _cursor[1];
    _cursor += 2;
    return true;
  }
  if(is_quoted_special(*_cursor))
    return false;
  out = *_cursor++;
  return true;
}

bool imap_t::parse_quoted_string(std::vector<char>& out)
{
  if(_cursor == _end || *_cursor != '"')
    return false;
  char const* const start = _cursor++;
  while(_cursor != _end)
  {
    if(*_cursor == '"')
    {
      ++_cursor;
      return true;
    }
    char c;
    if(!parse_quoted_char(c))
      break;
    out.push_back(c);
  }
  // Only the cursor is put back; characters read before the failure remain in out.
  _cursor = start;
  return false;
}

bool imap_t::parse_literal_marker()
{
  char const* p = _cursor;
  if(p == _end || *p != '{')
    return false;
  ++p;
  if(p == _end || !is_digit(*p))
    return false;
  // The length itself is not used, because the literal's bytes were already set aside in
  // _literals. The marker must end in "}" and a line feed, with no carriage return between them.
  while(p != _end && is_digit(*p))
    ++p;
  if(_end - p < 2 || p[0] != '}' || p[1] != '\n')
    return false;
  _cursor = p + 2;
  return true;
}

bool imap_t::parse_string(std::vector<char>& out)
{
  if(parse_quoted_string(out))
    return true;
  char const* const start = _cursor;
  if(!parse_literal_marker())
    return false;
  if(_next_literal >= _literals.size())
  {
    // A marker without a literal read for it: only a bare line feed inside
    // a line of the server can make one.
    _cursor = start;
    return false;
  }
  std::vector<char>& literal = _literals[_next_literal++];
  // An empty out takes over the buffer, which spares a copy of a large literal; otherwise the
  // bytes are appended. The memory left in the list is then released, as each literal is handed
  // out once.
  if(out.empty())
    out.swap(literal);
  else
    out.insert(out.end(), literal.begin(), literal.end());
  literal.clear();
  literal.shrink_to_fit();
  return true;
}

bool imap_t::parse_string(std::string& out)
{
  // The separate buffer keeps the remains of a broken quoted string away from out. parse_astring
  // tries parse_atom next, which would take a non-empty out for success.
  std::vector<char> bytes;
  if(!parse_string(bytes))
    return false;
  out.append(bytes.begin(), bytes.end());
  return true;
}

bool imap_t::parse_nstring(std::vector<char>& out)
{
  // NIL succeeds without touching out, so a caller with an empty out cannot tell it from an empty
  // string.
  if(_end - _cursor >= 3 && std::equal(_cursor, _cursor + 3, "NIL"))
  {
    _cursor += 3;
    return true;
  }
  return parse_string(out);
}

bool imap_t::parse_atom(std::string& out, bool bracket)
{
  char const* p = _cursor;
  while(p != _end && is_atom_char(*p, bracket))
    ++p;
  out.append(_cursor, p);
  _cursor = p;
  // This tests the whole of out, not what was read now: a caller that passes in text gets true
  // even when no atom follows.
  return !out.empty();
}

// An empty quoted string succeeds with nothing appended, whereas an empty atom fails.
bool imap_t::parse_astring(std::string& out)
{
  if(parse_string(out))
    return true;
  return parse_atom(out, true);
}

bool imap_t::parse_mailbox_name(std::string& out)
{
  if(parse_astring(out))
    return true;
  char const* const start = _cursor;
  if(_cursor == _end || *_cursor != '"')
    return false;
  std::string name;
  bool eight_bit = false;
  for(++_cursor; _cursor != _end && *_cursor != '"';)
  {
    char c = *_cursor;
    // 8-bit bytes are taken here because parse_quoted_char refuses them; other characters still go
    // through it, so escapes and forbidden bytes are treated as in any quoted string.
    if(static_cast<unsigned char>(c) >= 0x80)
    {
      eight_bit = true;
      ++_cursor;
    }
    else if(!parse_quoted_char(c))
      break;
    name += c;
  }
  // Anything else wrong with it stays wrong.
  if(_cursor == _end || *_cursor != '"' || !eight_bit)
  {
    _cursor = start;
    return false;
  }
  ++_cursor;
  log_line("Warning: The mailbox name “" + name
    + "” came in a quoted string with 8-bit bytes, which only a literal may carry; it is taken as it came.");
  out = std::move(name);
  return true;
}

bool imap_t::parse_delimiter(char& out)
{
  if(_end - _cursor >= 3 && std::equal(_cursor, _cursor + 3, "NIL"))
  {
    _cursor += 3;
    // NUL stands for "no delimiter"; parse_namespaces tests for it before it trims a prefix.
    out = '\0';
    return true;
  }
  char const* const start = _cursor;
  if(_cursor == _end || *_cursor != '"')
    return false;
  ++_cursor;
  char c;
  // Exactly one character must stand between the quotes, where an escaped backslash counts as one.
  // An empty string fails, since its closing quote is no quoted character.
  if(parse_quoted_char(c) && _cursor != _end && *_cursor == '"')
  {
    ++_cursor;
    out = c;
    return true;
  }
  _cursor = start;
  return false;
}

void imap_t::parse_odd_keyword_tail(std::string& element)
{
  // Returning early keeps the warning for keywords that really have a non-standard part.
  if(_cursor == _end || !is_odd_keyword_char(*_cursor))
    return;
  while(_cursor != _end && is_odd_keyword_char(*_cursor))
    element += *_cursor++;
  log_line(text::format("Warning: Parsed IMAP keyword with non-standard name (%s)\n", element.c_str()));
}

bool imap_t::parse_flags(name_set_t& out, bool gmail_labels)
{
  out.clear();
  char const* const start = _cursor;
  if(_cursor == _end || *_cursor != '(')
  {
    set_error_string("Missing '(' at beginning of flag group.");
    return false;
  }
  ++_cursor;
  // What a list keeps is bounded; the rest of it is still read.
  std::size_t bytes = 0;
  bool bounded = false;
  for(;;)
  {
    std::string element;
    if(_cursor != _end && *_cursor == '\\')
    {
      // A system flag; Gmail writes its system labels ("\\Inbox") the same
      // way, unquoted, in label lists too.
      element = "\\";
      ++_cursor;
      // "*" is an atom special, so parse_atom would stop in front of it and "\*" needs its own
      // branch.
      if(_cursor != _end && *_cursor == '*')
      {
        element += '*';
        ++_cursor;
      }
      else
        parse_atom(element, gmail_labels);
      if(!gmail_labels)
        parse_odd_keyword_tail(element);
    }
    else if(gmail_labels)
    {
      // The closing parenthesis starts no astring, so the normal end of a label list leaves the
      // loop here too; the check after the loop tells it from an error.
      if(!parse_astring(element))
        break;
      element = decode_modified_utf_7(element);
    }
    else if(parse_atom(element, false) || (_cursor != _end && *_cursor != '{' && is_odd_keyword_char(*_cursor)))
    {
      parse_odd_keyword_tail(element);
    }
    else
    {
      std::vector<char> quoted;
      if(!parse_quoted_string(quoted))
        break;
      element.assign(quoted.begin(), quoted.end());
      log_line(text::format("Warning: Parsed unexpectedly quoted IMAP keyword (%s)\n", element.c_str()));
      // The stored flags are one text of keywords between single spaces:
      // kept, this one would read back as others, or as none.
      if(element.empty() || element.find(' ') != std::string::npos)
      {
        log_line(text::format("Warning: Ignored IMAP keyword that cannot be stored among the others (%s)\n",
          element.c_str()));
        skip_spaces();
        continue;
      }
    }
    if(out.count(element) == 0)
    {
      // Repeated flags do not get here and cost nothing. bytes never exceeds its limit, so the
      // subtraction cannot wrap.
      if(out.size() >= imap_limit::max_flags_per_list || element.size() > imap_limit::max_flag_bytes_per_list - bytes)
      {
        if(!bounded)
          log_line(text::format("Warning: Ignoring flags beyond %zu (or %zu bytes) in one list; the first is “%.40s”.",
            imap_limit::max_flags_per_list, imap_limit::max_flag_bytes_per_list, element.c_str()));
        bounded = true;
      }
      else
      {
        // The size is added before the move, which may leave element empty.
        bytes += element.size();
        out.insert(std::move(element));
      }
    }
    skip_spaces();
  }
  if(_cursor != _end && *_cursor == ')')
  {
    ++_cursor;
    return true;
  }
  set_error_string("Missing ')' at end of flag group.");
  _cursor = start;
  return false;
}

bool imap_t::parse_namespaces(namespace_list_t& out)
{
  char const* const start = _cursor;
  skip_spaces();
  if(_end - _cursor >= 3 && std::equal(_cursor, _cursor + 3, "NIL"))
  {
    _cursor += 3;
    return true;
  }
  if(_cursor == _end || *_cursor != '(')
  {
    _cursor = start;
    return false;
  }
  ++_cursor;
  while(_cursor != _end && *_cursor == '(')
  {
    char const* const descriptor = _cursor++;
    std::string prefix;
    char delimiter = 0;
    // The steps run in wire order: prefix, one space, delimiter, closing parenthesis. Anything
    // further inside the descriptor makes it fail.
    bool const matched = parse_string(prefix) && _cursor != _end && *_cursor == ' ' && (++_cursor, parse_delimiter(delimiter))
      && _cursor != _end && *_cursor == ')';
    if(!matched)
    {
      // Back on the opening parenthesis, the check for ")" after the loop fails, and so the whole
      // list is refused.
      _cursor = descriptor;
      break;
    }
    ++_cursor;
    // One trailing delimiter is dropped: "INBOX." with "." becomes "INBOX", while a prefix without
    // it stays as it is.
    if(delimiter != '\0' && !prefix.empty() && prefix.back() == delimiter)
      prefix.pop_back();
    out.emplace_back(std::move(prefix), delimiter);
  }
  if(_cursor != _end && *_cursor == ')')
  {
    ++_cursor;
    return true;
  }
  _cursor = start;
  return false;
}

// One response is the whole answer: it replaces the lists, and one that
// breaks off leaves them as they were.
bool imap_t::parse_namespace_response()
{
  char const* const start = _cursor;
  namespace_list_t personal;
  namespace_list_t other_users;
  namespace_list_t shared;
  if(parse_namespaces(personal) && parse_namespaces(other_users) && parse_namespaces(shared))
  {
    _personal_namespaces = std::move(personal);
    _other_users_namespaces = std::move(other_users);
    _shared_namespaces = std::move(shared);
    return true;
  }
  _cursor = start;
  return false;
}

void imap_t::parse_capabilities()
{
  _capabilities.clear();
  std::string atom;
  while(parse_atom(atom, false))
  {
    std::string upper = text::ascii_uppercase(atom);
    if(upper.rfind("APPENDLIMIT", 0) == 0)
    {
      // "APPENDLIMIT=1000" leaves "1000". Without "=" the whole name remains, its first character
      // is no digit, and the limit becomes 0.
      std::string const last = upper.substr(upper.rfind('=') == std::string::npos ? 0 : upper.rfind('=') + 1);
      std::uint64_t value = 0;
      bool valid = !last.empty() && is_digit(last.front());
      for(char const c : last)
      {
        if(!is_digit(c))
          break;
        std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
        if(value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        {
          valid = false;
          break;
        }
        value = value * 10 + digit;
      }
      _append_limit = valid && value != std::numeric_limits<std::uint64_t>::max() ? value : 0;
    }
    _capabilities.insert(std::move(upper));
    // Without this the loop would not end: parse_atom appends, and returns true for any non-empty
    // text even when it read nothing.
    atom.clear();
    skip_spaces();
  }
  // These changes follow the loop because they must override what the server listed. Names are
  // stored in upper case, so the erased ones match however the server wrote them.
  if(never_use_move() || get_hostname() == yandex_imap_host())
    _capabilities.erase("MOVE");
  if(!auth_mechanism.empty())
  {
    // The three are removed first and the configured one is added last, so it remains even when it
    // is one of them. Other AUTH entries are kept.
    _capabilities.erase("AUTH=XOAUTH2");
    _capabilities.erase("AUTH=CRAM-MD5");
    _capabilities.erase("AUTH=PLAIN");
    _capabilities.insert(text::format("AUTH=%s", auth_mechanism.c_str()));
  }
}

bool imap_t::parse_quota_response()
{
  char const* const start = _cursor;
  std::string root;
  if(!parse_astring(root))
  {
    _cursor = start;
    return false;
  }
  if(root.empty())
    root = "-";
  skip_spaces();
  // A root without a resource list is a complete answer and adds no quota.
  if(_cursor == _end)
    return true;
  if(*_cursor != '(')
  {
    _cursor = start;
    return false;
  }
  ++_cursor;
  for(;;)
  {
    skip_spaces();
    if(_cursor != _end && *_cursor == ')')
    {
      ++_cursor;
      return true;
    }
    std::string resource;
    std::uint64_t usage = 0;
    std::uint64_t limit = 0;
    if(!parse_astring(resource))
      break;
    skip_spaces();
    if(!parse_uint64_t(usage))
      break;
    skip_spaces();
    if(!parse_uint64_t(limit))
      break;
    auto& quotas = result().quotas;
    // An unnamed root with (STORAGE 10 512) is stored under "-" and "storage" with usage 10 and
    // limit 512. The lower case makes differently written resource names share one entry.
    std::pair<std::string, std::string> key{ root, text::lowercase(resource) };
    // A known entry is updated even when the table is full; the limit holds back new ones only.
    if(auto const known = quotas.find(key); known != quotas.end())
      known->second = { usage, limit };
    else if(quotas.size() < imap_limit::max_quota_entries)
      quotas.emplace(std::move(key), std::make_pair(usage, limit));
    else if(!_quota_entries_dropped)
    {
      // Once per connection: the entries go on the account's state file.
      _quota_entries_dropped = true;
      log_line(text::format("Warning: Ignoring quotas beyond %zu entries (root “%s”).", imap_limit::max_quota_entries,
        root.c_str()));
    }
  }
  _cursor = start;
  return false;
}

} // namespace ks

#include "header_block.h"

#include "encoded_words.h"
#include "header_parameters.h"
#include "header_scan.h"
#include "idn.h"
#include "rfc822_date_parser.h"

#include <foundation/user_defaults.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t max_name_length = 200;
constexpr std::size_t context_characters = 50;

// Where each parsed field goes: the caller's sequence or multimap.
struct header_sink_t {
  void (*add)(void* target, std::string&& name, std::string&& value);
  void* target;
};

bool is_name_byte(char c)
{
  return c >= '!' && c <= '~' && c != ':';
}

bool is_ascii_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The length of the header name at `first` when a field starts there: 1 to
// 200 printable ASCII characters other than ":", then ":". 0 otherwise.
std::size_t header_start(char const* first, char const* last)
{
  std::size_t length = 0;
  while(first + length != last && length <= max_name_length && is_name_byte(first[length]))
    ++length;
  if(length == 0 || length > max_name_length || first + length == last || first[length] != ':')
    return 0;
  return length;
}

// Unicode white space in UTF-8, as the program's regular expressions see it.
bool starts_with_white_space(char const* first, char const* last)
{
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(first[i]); };
  std::size_t const available = last - first;
  if(available == 0)
    return false;
  if(is_ascii_space(first[0]))
    return true;
  if(available >= 2 && byte(0) == 0xC2)
    return byte(1) == 0x85 || byte(1) == 0xA0;
  if(available >= 3 && byte(0) == 0xE1)
    return byte(1) == 0x9A && byte(2) == 0x80; // U+1680
  if(available >= 3 && byte(0) == 0xE2 && byte(1) == 0x80)
    return byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF; // U+2000-200A, 2028, 2029, 202F
  if(available >= 3 && byte(0) == 0xE2 && byte(1) == 0x81)
    return byte(2) == 0x9F; // U+205F
  if(available >= 3 && byte(0) == 0xE3 && byte(1) == 0x80)
    return byte(2) == 0x80; // U+3000
  return false;
}

// An empty line: a line feed, or the CR LF of mail that kept its wire form
// (a CR at the very end counts too).
bool is_empty_line(char const* first, char const* last)
{
  return *first == '\n' || (*first == '\r' && (first + 1 == last || first[1] == '\n'));
}

// A field ends at the first line feed after which comes an empty line or a
// line that does not begin with white space; else at the end of the text.
char const* field_end(char const* first, char const* last)
{
  for(char const* it = first; (it = static_cast<char const*>(std::memchr(it, '\n', last - it))); ++it)
  {
    char const* const next = it + 1;
    if(next != last && (is_empty_line(next, last) || !starts_with_white_space(next, last)))
      return it;
  }
  return last;
}

// The end of a line's text: before its line feed and a CR in front of it.
char const* text_end(char const* first, char const* eol)
{
  return eol != first && eol[-1] == '\r' ? eol - 1 : eol;
}

char const* line_end(char const* first, char const* last)
{
  auto const found = static_cast<char const*>(std::memchr(first, '\n', last - first));
  return found ? found : last;
}

// The start of a line for a note: at most 50 characters, never cutting a UTF-8
// sequence in two.
std::string line_context(char const* first, char const* last)
{
  std::size_t characters = 0;
  char const* it = first;
  for(; it != last; ++it)
  {
    bool const continuation = (static_cast<unsigned char>(*it) & 0xC0) == 0x80;
    if(!continuation && characters++ == context_characters)
      break;
  }
  return std::string(first, it);
}

void note(vez::error::handler_t* collector, char const* description, std::string const& context)
{
  if(collector)
    collector->push_back({ { "description", description }, { "context", context } });
}

std::string ascii_lowercase(std::string_view text)
{
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return result;
}

bool is_ascii_alnum(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool only_white_space(std::string const& value)
{
  return std::all_of(value.begin(), value.end(), is_ascii_space);
}

// The dates seen while the block is read, and the pseudo-headers they become.
class date_bookkeeping_t {
public:
  date_bookkeeping_t(vez::error::handler_t* collector, bool disable_return_path_check)
    : _collector(collector), _disable_return_path_check(disable_return_path_check) { }

  void field(std::string_view name, std::string const& value)
  {
    if(name == "return-path")
      return_path();
    else if(name == "received")
      received(value);
    else if(name == "date")
      date(value);
  }

  void finish(header_sink_t const& sink)
  {
    if(!_return_path_seen && !_date_sent.empty() && !_disable_return_path_check)
      _received.clear();
    if(_received.empty())
      _received = _date_sent.empty() ? _saved_received : _date_sent;
    std::string date_sent = _date_sent.empty() ? _received : _date_sent;

    if(!_received.empty())
      sink.add(sink.target, "#date-received", std::move(_received));
    if(!date_sent.empty())
      sink.add(sink.target, "#date-sent", std::move(date_sent));
    if(!_local_date.empty())
      sink.add(sink.target, "#date", std::move(_local_date));
  }

private:
  // Received fields above a Return-Path were added after delivery (by a
  // forwarder or a filter); the arrival is the first Received below it.
  void return_path()
  {
    if(_disable_return_path_check)
      return;
    _saved_received = _received;
    _received.clear();
    _return_path_seen = true;
  }

  void received(std::string const& value)
  {
    if(!_received.empty() || !_local_date.empty())
      return;
    std::size_t const semicolon = value.rfind(';');
    if(semicolon == std::string::npos)
      return;
    std::string_view text = std::string_view(value).substr(semicolon + 1);
    while(!text.empty() && !is_ascii_alnum(text.front()))
      text.remove_prefix(1);
    std::string canonical = rfc822_date_t(text, _collector).canonical_format();
    if(!canonical.empty())
      _received = std::move(canonical);
  }

  void date(std::string const& value)
  {
    rfc822_date_t const parsed(value, _collector);
    std::string canonical = parsed.canonical_format();
    if(!canonical.empty())
      _date_sent = std::move(canonical);
    std::string local = parsed.local_canonical_format();
    if(!local.empty())
      _local_date = std::move(local);
  }

  vez::error::handler_t* _collector;
  bool const _disable_return_path_check;
  std::string _received;
  std::string _saved_received;
  std::string _date_sent;
  std::string _local_date;
  bool _return_path_seen = false;
};

char const* parse_headers(char const* first, char const* last, header_sink_t const& sink, vez::error::handler_t* collector,
  std::string const& default_charset, fallback_charset_t const& fallback_charset, bool disable_return_path_check)
{
  date_bookkeeping_t dates(collector, disable_return_path_check);
  std::string content_type;
  char const* body = last;

  for(char const* it = first; it != last;)
  {
    if(is_empty_line(it, last))
    {
      body = std::min(last, it + (*it == '\r' ? 2 : 1));
      break;
    }

    if(std::size_t const name_length = header_start(it, last))
    {
      std::string_view const raw_name(it, name_length);
      std::string name = ascii_lowercase(raw_name);
      // Compared with one field name after another: lengths first.
      std::string_view const name_view = name;
      std::optional<vez::error::scoped_context_t> context;
      if(collector)
        context.emplace(*collector, "header", raw_name);
      char const* const end = field_end(it, last);
      char const* value_first = it + name_length + 1;
      while(value_first != end && is_ascii_space(*value_first))
        ++value_first;

      std::string value;
      decode_header_line(value_first, end, value, collector, default_charset, fallback_charset,
        value_syntax_of(name_view));
      if(only_white_space(value))
        value.clear();
      else
        cleanup_header_body(value);
      // A value of NUL bytes is as empty as one of blanks once they are gone.
      if(!value.empty())
      {
        if(name.front() == '#')
        {
          note(collector, "Warning: Raw message contained virtual header (it has been skipped since Kestrion cannot handle it)",
            std::string(it, end));
        }
        else
        {
          // Decoded parameters may spell line breaks ("%0D%0A", quoted CR);
          // a stored value is one line, or writing it back could add a field.
          // What neither conversion changed was cleaned up above.
          if(is_name_address_header(name_view) && idn::is_encoded(value))
          {
            value = idn::header_domains_conversion(value, false);
            cleanup_header_body(value);
          }
          else if(name_view == "content-type" || name_view == "content-disposition")
          {
            header::decode_parameters(value);
            cleanup_header_body(value);
          }
          dates.field(name_view, value);
          if(name_view == "content-type")
            content_type = value;
          sink.add(sink.target, std::move(name), std::move(value));
        }
      }
      it = end == last ? last : end + 1;
      continue;
    }

    char const* const eol = line_end(it, last);
    char const* const eot = text_end(it, eol);
    if(eot - it >= 2 && it[0] == '-' && it[1] == '-'
       && content_type.find(std::string_view(it + 2, eot - (it + 2))) != std::string::npos)
    {
      note(collector, "Warning: Unexpected boundary string within headers", line_context(it, eot));
      body = it;
      break;
    }

    note(collector, "Warning: Skipping malformed header line", line_context(it, eot));
    it = eol == last ? last : eol + 1;
  }

  dates.finish(sink);
  return body;
}

// Read once per process: a message's dates must not change meaning halfway
// through a run.
bool disable_return_path_check()
{
  static bool const value = vez::defaults::get_bool("KsDisableReturnPathCheck");
  return value;
}

} // namespace

bool opens_header_field(char const* first, char const* last)
{
  return header_start(first, last) != 0;
}

bool is_name_address_header(std::string_view name)
{
  // Every field of every message is asked about: the lengths first.
  static constexpr std::string_view names[] = {
    "bcc", "cc", "from", "reply-to", "resent-bcc", "resent-from", "resent-to", "to" };
  return std::any_of(std::begin(names), std::end(names), [name](std::string_view field) { return field == name; });
}

char const* parse_headers_func(char const* first, char const* last, header_list_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset,
  bool disable_return_path_check)
{
  header_sink_t const sink{ [](void* target, std::string&& name, std::string&& value) {
    static_cast<header_list_t*>(target)->emplace_back(std::move(name), std::move(value));
  }, &headers };
  return parse_headers(first, last, sink, collector, default_charset, fallback_charset, disable_return_path_check);
}

char const* parse_headers_func(char const* first, char const* last, header_list_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset)
{
  return parse_headers_func(first, last, headers, collector, default_charset, fallback_charset,
    disable_return_path_check());
}

char const* parse_headers_func(char const* first, char const* last, header_map_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset)
{
  header_sink_t const sink{ [](void* target, std::string&& name, std::string&& value) {
    static_cast<header_map_t*>(target)->emplace(std::move(name), std::move(value));
  }, &headers };
  return parse_headers(first, last, sink, collector, default_charset, fallback_charset,
    disable_return_path_check());
}

namespace {

bool is_break(char c)
{
  return c == '\n' || c == '\r';
}

// Unfolding drops every line break; a blank that follows one stays only
// when no blank came before the break (as one space). Between two breaks
// the text is copied as it is but for its first byte, so it goes in runs.
void unfold(std::string& body)
{
  enum class state_t { plain, after_blank, after_break, after_break_without_blank };
  state_t state = state_t::plain;
  std::string unfolded;
  unfolded.reserve(body.size());
  char const* p = body.data();
  char const* const end = p + body.size();
  for(;;)
  {
    char const* line_end = p;
    while(line_end != end && !is_break(*line_end))
      ++line_end;
    if(line_end != p)
    {
      if(!header::scan::is_blank(*p) || state == state_t::plain || state == state_t::after_blank)
        unfolded += *p;
      else if(state == state_t::after_break_without_blank)
        unfolded += ' ';
      unfolded.append(p + 1, line_end);
      state = header::scan::is_blank(line_end[-1]) ? state_t::after_blank : state_t::plain;
    }
    if(line_end == end)
      break;
    // A CR LF pair is one break: the blank before the CR still counts.
    bool const blank_before = state == state_t::after_blank || state == state_t::after_break;
    state = blank_before ? state_t::after_break : state_t::after_break_without_blank;
    p = line_end + 1;
  }
  body = std::move(unfolded);
}

} // namespace

// Every value of every header goes through here: each pass looks for its
// bytes first (most values have no break and no NUL).
void cleanup_header_body(std::string& body)
{
  if(std::memchr(body.data(), '\n', body.size()) || std::memchr(body.data(), '\r', body.size()))
    unfold(body);
  if(std::memchr(body.data(), '\0', body.size()))
    body.erase(std::remove(body.begin(), body.end(), '\0'), body.end());
  while(!body.empty() && is_ascii_space(body.back()))
    body.pop_back();
}

std::string strip_comments(std::string const& value)
{
  std::size_t const first = value.find_first_not_of(" \t");
  if(first == std::string::npos)
    return {};
  std::size_t const last = value.find_last_not_of(" \t");

  std::string result;
  long depth = 0;
  bool quoted = false;
  for(char const c : std::string_view(value).substr(first, last + 1 - first))
  {
    if(c == '(' && !quoted)
      ++depth;
    if(depth == 0)
      result += c;
    if(c == '"')
      quoted = !quoted;
    if(c == ')' && !quoted)
      --depth;
  }
  return result;
}

#include "value_syntax.h"

#include <set>
#include <vector>

namespace {

// Bytes that would read as syntax in a phrase of an address list: RFC 5322's
// specials without ".", which is common in names and separates nothing here.
constexpr std::string_view address_specials = "\"(),:;<>@[\\]";
// MIME's tspecials.
constexpr std::string_view parameter_specials = "()<>@,;:\\\"/[]?=";

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

// Our address reader also takes a single quote that begins a word as a quote,
// which could run on over the syntax after the decoded text.
bool opens_single_quote(std::string_view text)
{
  for(std::size_t i = 0; i < text.size(); ++i)
  {
    if(text[i] == '\'' && (i == 0 || is_blank(text[i - 1])))
      return true;
  }
  return false;
}

bool needs_quotes(std::string_view text, value_syntax_t syntax)
{
  if(syntax == value_syntax_t::addresses)
    return text.find_first_of(address_specials) != std::string_view::npos || opens_single_quote(text);
  return text.find_first_of(parameter_specials) != std::string_view::npos;
}

// Inside a quoted string the quote and the backslash take a backslash; in an
// address list so does the single quote, which the text before may have
// opened for our address reader.
void append_escaped_quoted(std::string_view text, std::string& out, value_syntax_t syntax)
{
  for(char const c : text)
  {
    if(c == '"' || c == '\\' || (c == '\'' && syntax == value_syntax_t::addresses))
      out += '\\';
    out += c;
  }
}

// Inside a comment a nested pair of parentheses is still a comment; only a
// parenthesis that would end the comment early or leave one open, and the
// backslash, take a backslash.
void append_escaped_comment(std::string_view text, std::string& out)
{
  std::vector<std::size_t> open; // positions in `out` of "(" not yet closed
  for(char const c : text)
  {
    if(c == '\\' || (c == ')' && open.empty()))
    {
      out += '\\';
    }
    else if(c == ')')
    {
      open.pop_back();
    }
    else if(c == '(')
    {
      open.push_back(out.size());
    }
    out += c;
  }
  for(auto it = open.rbegin(); it != open.rend(); ++it)
    out.insert(*it, 1, '\\');
}

} // namespace

value_syntax_t value_syntax_of(std::string_view name)
{
  static std::set<std::string_view> const address_fields = {
    "apparently-to", "bcc", "cc", "delivered-to", "disposition-notification-to", "envelope-to", "errors-to", "from",
    "mail-followup-to", "mail-reply-to", "reply-to", "resent-bcc", "resent-cc", "resent-from", "resent-reply-to",
    "resent-sender", "resent-to", "return-path", "return-receipt-to", "sender", "to", "x-envelope-to", "x-original-to",
  };
  if(address_fields.count(name))
    return value_syntax_t::addresses;
  if(name == "content-type" || name == "content-disposition")
    return value_syntax_t::parameters;
  return value_syntax_t::text;
}

void value_syntax_tracker_t::written(std::string_view text)
{
  if(_syntax == value_syntax_t::text)
    return;
  for(char const c : text)
  {
    if(_escaped)
    {
      _escaped = false;
    }
    else if(_quoted)
    {
      if(c == '\\')
        _escaped = true;
      else if(c == '"')
        _quoted = false;
    }
    else if(_comment_depth > 0)
    {
      if(c == '\\')
        _escaped = true;
      else if(c == '(')
        ++_comment_depth;
      else if(c == ')')
        --_comment_depth;
    }
    else if(c == '"')
    {
      _quoted = true;
    }
    else if(c == '(')
    {
      _comment_depth = 1;
    }
    else if(c == '<' && _syntax == value_syntax_t::addresses)
    {
      _in_angle = true;
    }
    else if(c == '>')
    {
      _in_angle = false;
    }
  }
}

bool value_syntax_tracker_t::keeps_encoded_words() const
{
  return _syntax == value_syntax_t::addresses && _in_angle && !_quoted && _comment_depth == 0;
}

std::string value_syntax_tracker_t::protect(std::string_view decoded)
{
  if(_syntax == value_syntax_t::text || decoded.empty())
    return std::string(decoded);

  std::string out;
  out.reserve(decoded.size() + 2);
  if(_escaped)
  {
    // The backslash written before the word takes its first byte.
    out += decoded.front();
    decoded.remove_prefix(1);
    _escaped = false;
  }

  if(_quoted)
  {
    append_escaped_quoted(decoded, out, _syntax);
  }
  else if(_comment_depth > 0)
  {
    append_escaped_comment(decoded, out);
  }
  else if(needs_quotes(decoded, _syntax))
  {
    out += '"';
    append_escaped_quoted(decoded, out, _syntax);
    out += '"';
  }
  else
  {
    out.append(decoded);
  }
  return out;
}

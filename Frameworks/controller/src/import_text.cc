#include <controller/import_text.h>

#include <foundation/text.h>

#include <cstring>
#include <string>
#include <string_view>

namespace import {

namespace {

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
  while(!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while(!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The value of the "boundary" parameter of a Content-Type body; empty when
// there is none.
std::string boundary_of(std::string_view content_type)
{
  size_t at = content_type.find(';');
  while(at != std::string_view::npos && at < content_type.size())
  {
    ++at;
    // One parameter: up to the next ";" outside quotes.
    size_t end = at;
    bool quoted = false;
    for(; end < content_type.size(); ++end)
    {
      char const c = content_type[end];
      if(quoted && c == '\\' && end + 1 < content_type.size())
        ++end;
      else if(c == '"')
        quoted = !quoted;
      else if(c == ';' && !quoted)
        break;
    }
    std::string_view const parameter = content_type.substr(at, end - at);
    size_t const equals = parameter.find('=');
    if(equals != std::string_view::npos && text::ascii_lowercase(trimmed(parameter.substr(0, equals))) == "boundary")
    {
      std::string_view const raw = trimmed(parameter.substr(equals + 1));
      if(raw.empty() || raw.front() != '"')
        return std::string(raw);
      std::string value;
      for(size_t i = 1; i < raw.size() && raw[i] != '"'; ++i)
      {
        if(raw[i] == '\\' && i + 1 < raw.size())
          ++i;
        value += raw[i];
      }
      return value;
    }
    at = end;
  }
  return std::string();
}

// The mechanism of a Content-Transfer-Encoding body in lower case, without
// comments.
std::string mechanism_of(std::string_view encoding)
{
  std::string result;
  int depth = 0;
  for(char const c : encoding)
  {
    if(c == '(')
      ++depth;
    else if(c == ')' && depth > 0)
      --depth;
    else if(depth == 0 && !is_blank(c) && c != '\r' && c != '\n')
      result += c;
  }
  return text::ascii_lowercase(result);
}

class converter_t {
public:
  converter_t(char const* first, char const* last, bool unquote, std::vector<char>& out)
    : _at(first), _last(last), _unquote(unquote), _out(out)
  {
  }

  void run()
  {
    _out.reserve(_out.size() + static_cast<size_t>(_last - _at));
    while(_at < _last)
    {
      switch(_mode)
      {
      case mode_t::headers: read_header_line(); break;
      case mode_t::text: read_text_line(); break;
      case mode_t::binary: read_binary(); break;
      }
    }
  }

private:
  enum class mode_t { headers, text, binary };

  struct line_t {
    char const* begin;
    char const* end;  // before the line break
    char const* next; // after it
  };

  // A line of text: it ends at LF, CR LF or a lone CR. The next LF is
  // remembered: a file whose lines end in a lone CR may have none, and
  // looking for it again at every line went through the rest of the file
  // each time.
  line_t text_line()
  {
    if(!_lf_known || (_lf && _lf < _at))
    {
      _lf = static_cast<char const*>(std::memchr(_at, '\n', static_cast<size_t>(_last - _at)));
      _lf_known = true;
    }
    char const* const lf = _lf;
    char const* const stop = lf ? lf : _last;
    auto const* const cr = static_cast<char const*>(std::memchr(_at, '\r', static_cast<size_t>(stop - _at)));
    if(cr)
      return { _at, cr, cr + 1 < _last && cr[1] == '\n' ? cr + 2 : cr + 1 };
    return { _at, stop, lf ? lf + 1 : _last };
  }

  // Appends a line, LF-terminated when it had a line break; with mbox
  // unquoting, ">From" loses its first ">".
  void put_line(char const* begin, char const* end, bool had_break)
  {
    if(_unquote && begin != end && *begin == '>')
    {
      char const* p = begin;
      while(p != end && *p == '>')
        ++p;
      if(end - p >= 4 && std::memcmp(p, "From", 4) == 0)
        ++begin;
    }
    _out.insert(_out.end(), begin, end);
    if(had_break)
      _out.push_back('\n');
  }

  // The index of the open boundary that the line delimits (innermost
  // first), or -1.
  int delimiter(char const* begin, char const* end, bool& closing) const
  {
    size_t const length = static_cast<size_t>(end - begin);
    if(length < 3 || begin[0] != '-' || begin[1] != '-')
      return -1;
    for(size_t i = _boundaries.size(); i-- > 0;)
    {
      std::string const& boundary = _boundaries[i];
      if(length >= 2 + boundary.size() && std::memcmp(begin + 2, boundary.data(), boundary.size()) == 0)
      {
        char const* const rest = begin + 2 + boundary.size();
        closing = end - rest >= 2 && rest[0] == '-' && rest[1] == '-';
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  void after_delimiter(int index, bool closing)
  {
    _boundaries.resize(static_cast<size_t>(index) + (closing ? 0 : 1));
    _mode = closing ? mode_t::text : mode_t::headers;
    reset_part();
    _block_start = true;
  }

  void reset_part()
  {
    _content_type.clear();
    _encoding.clear();
    _field = field_t::other;
    _skipping = false;
    _without_fields = false;
  }

  // "\S+:" at the line's start, as a field begins.
  static bool field_line(std::string_view line)
  {
    for(size_t i = 0; i < line.size(); ++i)
    {
      if(line[i] == ':')
        return i > 0;
      if(is_blank(line[i]))
        return false;
    }
    return false;
  }

  void read_header_line()
  {
    line_t const line = text_line();
    bool const had_break = line.next != line.end;
    bool closing = false;
    if(int const index = delimiter(line.begin, line.end, closing); index >= 0)
    {
      // A part without a blank line after its headers.
      put_line(line.begin, line.end, had_break);
      _at = line.next;
      after_delimiter(index, closing);
      return;
    }
    _at = line.next;
    if(line.begin == line.end)
    {
      _out.push_back('\n');
      end_of_headers();
      return;
    }
    std::string_view const text(line.begin, static_cast<size_t>(line.end - line.begin));
    if(is_blank(text.front()))
    {
      if(_skipping)
        return;
      if(_field == field_t::content_type)
        _content_type.append(" ").append(text);
      else if(_field == field_t::encoding)
        _encoding.append(" ").append(text);
      put_line(line.begin, line.end, had_break);
      return;
    }
    // A block whose first line is no field ("word:") is text that came
    // without a header block (an mbox entry of a body alone): its lines are
    // the sender's, "# Agenda" as much as any other.
    if(_block_start)
      _without_fields = !field_line(text);
    _block_start = false;
    _skipping = !_without_fields && text.front() == '#';
    if(_skipping)
      return;
    size_t const colon = text.find(':');
    std::string const name = colon == std::string_view::npos ? std::string() : text::ascii_lowercase(trimmed(text.substr(0, colon)));
    _field = name == "content-type" ? field_t::content_type : name == "content-transfer-encoding" ? field_t::encoding : field_t::other;
    if(_field == field_t::content_type)
      _content_type = std::string(text.substr(colon + 1));
    else if(_field == field_t::encoding)
      _encoding = std::string(text.substr(colon + 1));
    put_line(line.begin, line.end, had_break);
  }

  void end_of_headers()
  {
    std::string_view const content_type = trimmed(_content_type);
    std::string const type = text::ascii_lowercase(trimmed(content_type.substr(0, content_type.find(';'))));
    std::string const mechanism = mechanism_of(_encoding);
    reset_part();
    if(type.starts_with("multipart/"))
    {
      if(std::string boundary = boundary_of(content_type); !boundary.empty())
      {
        _boundaries.push_back(std::move(boundary));
        _mode = mode_t::text;
        return;
      }
    }
    if((type == "message/rfc822" || type == "message/global") && mechanism != "base64" && mechanism != "quoted-printable")
    {
      _mode = mode_t::headers;
      _block_start = true;
      return;
    }
    _mode = mechanism == "binary" ? mode_t::binary : mode_t::text;
  }

  void read_text_line()
  {
    line_t const line = text_line();
    _at = line.next;
    bool closing = false;
    put_line(line.begin, line.end, line.next != line.end);
    if(int const index = delimiter(line.begin, line.end, closing); index >= 0)
      after_delimiter(index, closing);
  }

  // The body of a binary part, up to the delimiter line of an open boundary
  // (or to the end): its bytes are copied as they are.
  void read_binary()
  {
    char const* held = nullptr; // the previous line's break, not yet written
    char const* held_end = nullptr;
    while(_at < _last)
    {
      auto const* const lf = static_cast<char const*>(std::memchr(_at, '\n', static_cast<size_t>(_last - _at)));
      char const* const next = lf ? lf + 1 : _last;
      char const* const content_end = lf ? (lf > _at && lf[-1] == '\r' ? lf - 1 : lf) : _last;
      bool closing = false;
      if(int const index = delimiter(_at, content_end, closing); index >= 0)
      {
        // The line end before a delimiter belongs to the delimiter.
        if(held)
          _out.push_back('\n');
        put_line(_at, content_end, lf != nullptr);
        _at = next;
        after_delimiter(index, closing);
        return;
      }
      if(held)
        _out.insert(_out.end(), held, held_end);
      put_line(_at, content_end, false);
      held = lf ? content_end : nullptr;
      held_end = next;
      _at = next;
    }
    if(held)
      _out.insert(_out.end(), held, held_end);
  }

  enum class field_t { other, content_type, encoding };

  char const* _at;
  char const* const _last;
  // Once known: the first LF at or after `_at` when it is not behind it,
  // null when there is none up to `_last`.
  char const* _lf = nullptr;
  bool _lf_known = false;
  bool const _unquote;
  std::vector<char>& _out;
  std::vector<std::string> _boundaries;
  mode_t _mode = mode_t::headers;
  field_t _field = field_t::other;
  bool _skipping = false;
  // At the first line of a header block; the block's first line is no field.
  bool _block_start = true;
  bool _without_fields = false;
  std::string _content_type;
  std::string _encoding;
};

} // namespace

void copy_without_return(char const* first, char const* last, std::vector<char>& out)
{
  converter_t(first, last, false, out).run();
}

void copy_without_return_and_unquote_froms(char const* first, char const* last, std::vector<char>& out)
{
  converter_t(first, last, true, out).run();
}

} // namespace import

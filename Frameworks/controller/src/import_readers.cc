#include <controller/import_readers.h>
#include <controller/import_source.h>
#include <controller/import_text.h>

#include <VezMIME/body_part.h>
#include <foundation/regexp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>


namespace import {

namespace {

bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// "\S+:" at `p`: a run of non-blank bytes with a colon after its first byte.
bool header_like_at(char const* p, char const* last)
{
  if(p == last || is_space(*p))
    return false;
  for(++p; p != last && !is_space(*p); ++p)
  {
    if(*p == ':')
      return true;
  }
  return false;
}

// "\s*\d+\s*\n" at `p`: the end of the match (after the last LF of the blank
// run that follows the digits), or null.
char const* count_line_at(char const* p, char const* last)
{
  while(p != last && is_space(*p))
    ++p;
  if(p == last || !is_digit(*p))
    return nullptr;
  while(p != last && is_digit(*p))
    ++p;
  char const* end = nullptr;
  for(; p != last && is_space(*p); ++p)
  {
    if(*p == '\n')
      end = p + 1;
  }
  return end;
}

// The first byte-count line starting at `p` or at a line start after it;
// `last` when there is none. Every line start inside the blank run at a
// line start reaches the same first non-blank byte, so when the run's first
// one holds no count line none of them does: the search goes on after that
// byte's line instead of going through the same run from each of them.
char const* next_count_line(char const* p, char const* last)
{
  while(p != last)
  {
    if(count_line_at(p, last))
      return p;
    while(p != last && is_space(*p))
      ++p;
    auto const* const lf = static_cast<char const*>(std::memchr(p, '\n', static_cast<size_t>(last - p)));
    if(!lf)
      break;
    p = lf + 1;
  }
  return last;
}

// "From [^\r\n]+(?:\r\n|\r|\n)" at `p`: the end of the line with its one
// line break, or null.
char const* from_line_at(char const* p, char const* last)
{
  if(last - p < 6 || std::memcmp(p, "From ", 5) != 0)
    return nullptr;
  char const* q = p + 5;
  char const* const text = q;
  while(q != last && *q != '\r' && *q != '\n')
    ++q;
  if(q == text || q == last)
    return nullptr;
  return *q == '\r' && q + 1 != last && q[1] == '\n' ? q + 2 : q + 1;
}

// "From <sender> ... <date>" as an mbox writer puts it: a time of day and a
// year after the sender.
bool postmark_at(char const* p, char const* line_end)
{
  static regexp::pattern_t const pattern("\\AFrom \\S+ .*\\b\\d{1,2}:\\d\\d\\b.*\\b(?:19|2\\d)\\d\\d\\b|"
                                         "\\AFrom \\S+ .*\\b(?:19|2\\d)\\d\\d\\b.*\\b\\d{1,2}:\\d\\d\\b");
  return static_cast<bool>(regexp::search(pattern, p, line_end));
}

bool only_line_breaks(char const* p, char const* last)
{
  for(; p != last; ++p)
  {
    if(*p != '\n' && *p != '\r')
      return false;
  }
  return true;
}

// An empty line ends just before `p` (or `p` starts the text).
bool after_empty_line(char const* text, char const* p)
{
  if(p == text)
    return true;
  if(p[-1] == '\r')
    return p - 1 == text || p[-2] == '\n' || p[-2] == '\r';
  if(p[-1] != '\n')
    return false;
  char const* q = p - 1; // the LF ending the line before
  if(q > text && q[-1] == '\r')
    --q;
  return q == text || q[-1] == '\n' || q[-1] == '\r';
}

// The bytes [p, last) reach the first line end after the first non-blank
// byte, and the first non-blank byte after that: every test of
// create_importer is decided there, whatever follows.
bool lead_held(char const* p, char const* last)
{
  while(p != last && is_space(*p))
    ++p;
  while(p != last && *p != '\n' && *p != '\r')
    ++p;
  while(p != last && is_space(*p))
    ++p;
  return p != last;
}

// Where the first "From " line starts when only blank lines (line breaks,
// spaces, tabs) come before it: some writers start a file with one. Null
// when something else comes first or nothing does.
char const* after_leading_blank_lines(char const* first, char const* last)
{
  char const* p = first;
  while(p != last && is_space(*p))
    ++p;
  if(p == first || p == last || (p[-1] != '\n' && p[-1] != '\r'))
    return nullptr;
  return p;
}

// A "From " line that only blank lines precede counts as the first
// separator when it is one by the test between entries: a header-like line
// after it, or a postmark's date and time. A text file that merely opens a
// paragraph with "From " is not taken for an mbox.
bool separator_after_blank_lines(char const* first, char const* last)
{
  char const* const p = after_leading_blank_lines(first, last);
  if(!p)
    return false;
  char const* const next_line = from_line_at(p, last);
  return next_line && (header_like_at(next_line, last) || postmark_at(p, next_line));
}

} // namespace

importer_t::importer_t(std::unique_ptr<import_source_t> source, bool verbatim) : _source(std::move(source)), _verbatim(verbatim)
{
}

importer_t::~importer_t() = default;

char const* importer_t::at_position() const
{
  return _source->begin() + (_position - _source->offset());
}

void importer_t::move_to(char const* p)
{
  _position = _source->offset() + static_cast<uint64_t>(p - _source->begin());
  _source->release(p);
}

void importer_t::pass_rest()
{
  if(_source->size() > _position)
    last_step += _source->size() - _position;
  _position = std::max(_position, _source->size());
  _source->release(_source->end());
}

std::shared_ptr<body_part_t> importer_t::make_message(char const* begin, char const* end, bool unquote_froms, char const* next)
{
  byte_vector_t bytes;
  if(_verbatim)
    bytes.assign(begin, end);
  else if(unquote_froms)
    copy_without_return_and_unquote_froms(begin, end, bytes);
  else
    copy_without_return(begin, end, bytes);
  move_to(next);
  _source->compact();
  if(bytes.empty())
    return nullptr;
  return create_body_part(bytes, true);
}

bool eml_importer_t::match(char const* first, char const* last)
{
  return header_like_at(first, last);
}

std::shared_ptr<body_part_t> eml_importer_t::parse()
{
  last_step = 0;
  if(_position >= _source->size())
    return nullptr;
  _source->read_all();
  char const* const begin = at_position();
  char const* const end = _source->end();
  if(!_source->changed().empty())
  {
    cut_short = true;
    pass_rest();
    return nullptr;
  }
  last_step = static_cast<uint64_t>(end - begin);
  return make_message(begin, end, false, end);
}

bool emlx_importer_t::match(char const* first, char const* last)
{
  return count_line_at(first, last) != nullptr;
}

std::shared_ptr<body_part_t> emlx_importer_t::parse()
{
  // One message and its property list: the file is held whole.
  _source->read_all();
  bool const changed = !_source->changed().empty();
  char const* first = at_position();
  last_step = static_cast<uint64_t>(_source->end() - first);
  while(char const* const begin = count_line_at(first, _source->end()))
  {
    char const* const last = _source->end();
    // The count as the 32-bit signed number it was written as.
    char const* digits = first;
    while(!is_digit(*digits))
      ++digits;
    uint64_t value = 0;
    for(; is_digit(*digits); ++digits)
      value = value * 10 + static_cast<uint64_t>(*digits - '0');
    auto const count = static_cast<int32_t>(static_cast<uint32_t>(value));
    bool const to_the_end = count < 0 || count > last - begin;
    if(to_the_end && changed)
    {
      // The message reaches bytes the file no longer gave.
      cut_short = true;
      move_to(last);
      pass_rest();
      return nullptr;
    }
    char const* const end = to_the_end ? last : begin + count;

    std::shared_ptr<body_part_t> message = make_message(begin, end, false, next_count_line(end, last));
    if(message)
      return message;
    ++passed_over;
    first = at_position();
  }
  move_to(_source->end());
  pass_rest();
  return nullptr;
}

bool mbox_importer_t::match(char const* first, char const* last)
{
  // The separator may be followed by further line breaks.
  return from_line_at(first, last) != nullptr || separator_after_blank_lines(first, last);
}

// Whether the "From " line at `p` (a line start) separates two entries.
bool mbox_importer_t::separator_at(char const* p) const
{
  char const* const last = _source->end();
  char const* const next_line = from_line_at(p, last);
  if(!next_line)
    return false;
  if(header_like_at(next_line, last))
    return true;
  // Nothing before the entry is held; the look-back stays inside it.
  return after_empty_line(_source->begin(), p) && postmark_at(p, next_line);
}

bool mbox_importer_t::separator_held(char const* p) const
{
  if(_source->at_end())
    return true;
  char const* const last = _source->end();
  char const* q = p + 5;
  while(q < last && *q != '\r' && *q != '\n')
    ++q;
  if(last - q < 2)
    return false;
  char const* const next_line = *q == '\r' && q[1] == '\n' ? q + 2 : q + 1;
  if(next_line == last)
    return false;
  if(is_space(*next_line))
    return true;
  for(char const* r = next_line + 1; r != last; ++r)
  {
    if(*r == ':' || is_space(*r))
      return true;
  }
  return false;
}

void mbox_importer_t::hold_line(size_t p)
{
  while(!_source->at_end())
  {
    char const* const begin = _source->begin();
    char const* const last = _source->end();
    char const* q = begin + p;
    while(q < last && *q != '\r' && *q != '\n')
      ++q;
    if(last - q >= 2)
      return;
    _source->read_more();
  }
}

std::shared_ptr<body_part_t> mbox_importer_t::parse()
{
  last_step = 0;
  without_header_block = false;
  if(_position == 0)
  {
    // The blank lines before the first separator belong to no entry. The
    // choice of the reader held them with the line after it.
    if(char const* const first = after_leading_blank_lines(_source->begin(), _source->end()))
    {
      last_step += static_cast<uint64_t>(first - _source->begin());
      move_to(first);
    }
  }
  while(true)
  {
    // Indices into the held bytes stay valid when more are read; pointers
    // do not.
    size_t const first = static_cast<size_t>(_position - _source->offset());
    hold_line(first);
    char const* const begin_at = from_line_at(_source->begin() + first, _source->end());
    if(!begin_at)
      break;
    size_t const begin = static_cast<size_t>(begin_at - _source->begin());
    // The next separator line; the end of the file when there is none.
    size_t end = 0;
    for(size_t p = begin;;)
    {
      char const* const held = _source->begin();
      size_t const count = static_cast<size_t>(_source->end() - held);
      auto const* const found = static_cast<char const*>(memmem(held + p, count - p, "From ", 5));
      if(!found)
      {
        if(_source->at_end())
        {
          end = count;
          break;
        }
        // A "From " may start in the last bytes held.
        p = std::max(p, count >= 4 ? count - 4 : 0);
        _source->read_more();
        continue;
      }
      if(!separator_held(found))
      {
        _source->read_more();
        p = static_cast<size_t>(found - held);
        continue;
      }
      // At `begin` too: a separator line right after the last one ends an
      // empty entry.
      if((found[-1] == '\n' || found[-1] == '\r') && separator_at(found))
      {
        end = static_cast<size_t>(found - held);
        break;
      }
      p = static_cast<size_t>(found - held) + 5;
    }
    char const* const held = _source->begin();
    if(end == static_cast<size_t>(_source->end() - held) && !_source->changed().empty())
    {
      // The entry runs into the part of the file that changed: its end is
      // not known, and a cut message is not stored.
      cut_short = true;
      break;
    }
    last_step += end - first;
    bool const headerless = !header_like_at(held + begin, held + end);
    // An entry of line breaks alone is the blank line that ends an empty
    // one, not a message.
    std::shared_ptr<body_part_t> message;
    if(only_line_breaks(held + begin, held + end))
      move_to(held + end);
    else
      message = make_message(held + begin, held + end, true, held + end);
    if(message)
    {
      without_header_block = headerless;
      return message;
    }
    ++passed_over;
  }
  pass_rest();
  return nullptr;
}

std::shared_ptr<importer_t> create_importer(std::unique_ptr<import_source_t> source, std::string const& extension, bool verbatim)
{
  if(!source || source->size() == 0)
    return nullptr;
  // The tests look at the first line only, and a first line, or a blank
  // run before one, longer than the first read is no header, byte count or
  // separator any writer puts there. Without that bound a file with no line
  // end near its start (a disk image, a zero-filled file) was read whole
  // before anything was chosen, and one larger than memory ended the
  // program.
  while(!lead_held(source->begin(), source->end()) && static_cast<uint64_t>(source->end() - source->begin()) < import_source_t::read_chunk
    && source->read_more())
  {
  }
  char const* const first = source->begin();
  char const* const last = source->end();
  if(first == last)
    return nullptr;
  if(eml_importer_t::match(first, last))
    return std::make_shared<eml_importer_t>(std::move(source), verbatim);
  if(emlx_importer_t::match(first, last))
    return std::make_shared<emlx_importer_t>(std::move(source), verbatim);
  if(mbox_importer_t::match(first, last))
    return std::make_shared<mbox_importer_t>(std::move(source), verbatim);
  if(extension == ".eml")
    return std::make_shared<eml_importer_t>(std::move(source), verbatim);
  return nullptr;
}

} // namespace import

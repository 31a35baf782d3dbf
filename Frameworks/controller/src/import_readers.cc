#include <controller/import_readers.h>
#include <controller/import_text.h>

#include <VezMIME/body_part.h>
#include <foundation/file_mmap.h>
#include <foundation/regexp.h>

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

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

} // namespace

importer_t::importer_t(std::shared_ptr<vez::strict_io::file_mmap_t> mapping, bool verbatim)
  : file(std::move(mapping)), _verbatim(verbatim)
{
  if(file && file->data())
  {
    first = file->data();
    last = first + file->size();
  }
}

importer_t::~importer_t() = default;

void importer_t::release_read_pages()
{
  static uintptr_t const page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if(!file || !file->data())
    return;
  if(!_released)
    _released = file->data();
  auto const done = reinterpret_cast<uintptr_t>(first) & ~(page - 1);
  auto const from = reinterpret_cast<uintptr_t>(_released);
  if(done <= from)
    return;
  ::madvise(reinterpret_cast<void*>(from), done - from, MADV_DONTNEED);
  _released = reinterpret_cast<char const*>(done);
}

std::shared_ptr<body_part_t> importer_t::make_message(char const* begin, char const* end, bool unquote_froms) const
{
  byte_vector_t bytes;
  if(_verbatim)
    bytes.assign(begin, end);
  else if(unquote_froms)
    copy_without_return_and_unquote_froms(begin, end, bytes);
  else
    copy_without_return(begin, end, bytes);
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
  last_step = static_cast<uint64_t>(last - first);
  if(first == last)
    return nullptr;
  char const* const begin = first;
  first = last;
  return make_message(begin, last, false);
}

bool emlx_importer_t::match(char const* first, char const* last)
{
  return count_line_at(first, last) != nullptr;
}

std::shared_ptr<body_part_t> emlx_importer_t::parse()
{
  last_step = static_cast<uint64_t>(last - first);
  while(char const* const begin = count_line_at(first, last))
  {
    // The count as the 32-bit signed number it was written as.
    char const* digits = first;
    while(!is_digit(*digits))
      ++digits;
    uint64_t value = 0;
    for(; is_digit(*digits); ++digits)
      value = value * 10 + static_cast<uint64_t>(*digits - '0');
    auto const count = static_cast<int32_t>(static_cast<uint32_t>(value));
    char const* const end = count < 0 || count > last - begin ? last : begin + count;

    first = next_count_line(end, last);
    std::shared_ptr<body_part_t> message = make_message(begin, end, false);
    release_read_pages();
    if(message)
      return message;
    ++passed_over;
  }
  return nullptr;
}

bool mbox_importer_t::match(char const* first, char const* last)
{
  // The separator may be followed by further line breaks.
  return from_line_at(first, last) != nullptr;
}

// Whether the "From " line at `p` (a line start) separates two entries.
bool mbox_importer_t::separator_at(char const* p) const
{
  char const* const next_line = from_line_at(p, last);
  if(!next_line)
    return false;
  if(header_like_at(next_line, last))
    return true;
  return after_empty_line(file->data(), p) && postmark_at(p, next_line);
}

std::shared_ptr<body_part_t> mbox_importer_t::parse()
{
  last_step = 0;
  without_header_block = false;
  while(char const* const begin = from_line_at(first, last))
  {
    // The next separator line.
    char const* end = last;
    for(char const* p = begin; p != last;)
    {
      auto const* const found = static_cast<char const*>(memmem(p, static_cast<size_t>(last - p), "From ", 5));
      if(!found)
        break;
      // At `begin` too: a separator line right after the last one ends an
      // empty entry.
      if((found[-1] == '\n' || found[-1] == '\r') && separator_at(found))
      {
        end = found;
        break;
      }
      p = found + 5;
    }
    last_step += static_cast<uint64_t>(end - first);
    first = end;
    // An entry of line breaks alone is the blank line that ends an empty
    // one, not a message.
    std::shared_ptr<body_part_t> message = only_line_breaks(begin, end) ? nullptr : make_message(begin, end, true);
    release_read_pages();
    if(message)
    {
      without_header_block = !header_like_at(begin, end);
      return message;
    }
    ++passed_over;
  }
  last_step += static_cast<uint64_t>(last - first);
  return nullptr;
}

std::shared_ptr<importer_t> create_importer(std::shared_ptr<vez::strict_io::file_mmap_t> const& mapping, std::string const& extension,
  bool verbatim)
{
  if(!mapping || !mapping->data())
    return nullptr;
  char const* const first = mapping->data();
  char const* const last = first + mapping->size();
  if(eml_importer_t::match(first, last))
    return std::make_shared<eml_importer_t>(mapping, verbatim);
  if(emlx_importer_t::match(first, last))
    return std::make_shared<emlx_importer_t>(mapping, verbatim);
  if(mbox_importer_t::match(first, last))
    return std::make_shared<mbox_importer_t>(mapping, verbatim);
  if(extension == ".eml")
    return std::make_shared<eml_importer_t>(mapping, verbatim);
  return nullptr;
}

} // namespace import

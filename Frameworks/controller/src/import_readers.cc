#include <controller/import_readers.h>
#include <controller/import_text.h>

#include <VezMIME/body_part.h>
#include <foundation/file_mmap.h>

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
  char const* const begin = count_line_at(first, last);
  if(!begin)
    return nullptr;
  // The count as the 32-bit signed number it was written as.
  char const* digits = first;
  while(!is_digit(*digits))
    ++digits;
  uint64_t value = 0;
  for(; is_digit(*digits); ++digits)
    value = value * 10 + static_cast<uint64_t>(*digits - '0');
  auto const count = static_cast<int32_t>(static_cast<uint32_t>(value));
  char const* const end = count < 0 || count > last - begin ? last : begin + count;

  // The next count line starts at the end of the message or at a line start
  // after it.
  char const* next = last;
  for(char const* p = end; p != last;)
  {
    if(count_line_at(p, last))
    {
      next = p;
      break;
    }
    auto const* const lf = static_cast<char const*>(std::memchr(p, '\n', static_cast<size_t>(last - p)));
    if(!lf)
      break;
    p = lf + 1;
  }
  first = next;
  std::shared_ptr<body_part_t> message = make_message(begin, end, false);
  release_read_pages();
  return message;
}

bool mbox_importer_t::match(char const* first, char const* last)
{
  // The separator may be followed by further line breaks.
  return from_line_at(first, last) != nullptr;
}

std::shared_ptr<body_part_t> mbox_importer_t::parse()
{
  char const* const begin = from_line_at(first, last);
  if(!begin)
  {
    last_step = static_cast<uint64_t>(last - first);
    return nullptr;
  }
  // The next "From " line that a header-like line follows.
  char const* end = last;
  for(char const* p = begin; p != last;)
  {
    auto const* const found = static_cast<char const*>(memmem(p, static_cast<size_t>(last - p), "From ", 5));
    if(!found)
      break;
    if(found > begin && (found[-1] == '\n' || found[-1] == '\r'))
    {
      if(char const* const next_line = from_line_at(found, last); next_line && header_like_at(next_line, last))
      {
        end = found;
        break;
      }
    }
    p = found + 5;
  }
  last_step = static_cast<uint64_t>(end - first);
  first = end;
  std::shared_ptr<body_part_t> message = make_message(begin, end, true);
  release_read_pages();
  return message;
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

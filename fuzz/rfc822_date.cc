// Reads arbitrary text as a mail date. Besides crashes and runaway parses it
// checks the shape of the outputs: both empty for an invalid date, otherwise
// the two fixed formats, and the same result for a second reading.
#include <VezMIME/rfc822_date_parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool digits(std::string const& text, size_t from, size_t count)
{
  for(size_t i = from; i < from + count; ++i)
  {
    if(i >= text.size() || text[i] < '0' || text[i] > '9')
      return false;
  }
  return true;
}

// "YYYY-MM-DD hh:mm:ss": the year is printed at least four wide (years
// before 1000 with leading blanks) and may have five digits; returns the
// width of the year.
size_t check_timestamp(std::string const& text)
{
  size_t const year = text.size() >= 20 && text[4] != '-' ? 5 : 4;
  size_t blanks = 0;
  while(blanks < year - 1 && blanks < text.size() && text[blanks] == ' ')
    ++blanks;
  if(text.size() < year + 15 || !digits(text, blanks, year - blanks) || text[year] != '-' || !digits(text, year + 1, 2)
     || text[year + 3] != '-' || !digits(text, year + 4, 2) || text[year + 6] != ' ' || !digits(text, year + 7, 2)
     || text[year + 9] != ':' || !digits(text, year + 10, 2) || text[year + 12] != ':' || !digits(text, year + 13, 2))
    std::abort();
  return year;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  char const* first = reinterpret_cast<char const*>(data);
  vez::error::handler_t collector;
  rfc822_date_t const date(first, first + size, &collector);
  std::string const utc = date.canonical_format();
  std::string const local = date.local_canonical_format();

  if(!date.valid())
  {
    if(!utc.empty() || !local.empty() || !collector.empty())
      std::abort();
    return 0;
  }
  if(check_timestamp(utc) + 15 != utc.size())
    std::abort();
  size_t const year = check_timestamp(local);
  if(local.size() < year + 20 || (local[year + 16] != '+' && local[year + 16] != '-'))
    std::abort();
  for(auto const& entry : collector.entries())
  {
    if(!entry.count("description") || !entry.count("context"))
      std::abort();
  }

  rfc822_date_t const again(first, first + size);
  if(again.canonical_format() != utc || again.local_canonical_format() != local)
    std::abort();
  return 0;
}

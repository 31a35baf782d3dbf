// Compiles arbitrary patterns and searches arbitrary text with them, then reads every
// group, capture and capture index and checks that they stay inside the text.
//
// Input layout: byte 0 compile options, byte 1 search options, byte 2 pattern length,
// bytes 3 and 4 choose `from` and `to`, then the pattern, then the text. Sizes are
// capped so that backtracking, already bounded by the engine's retry limits, stays fast.
#include <foundation/regexp.h>
#include <platform/log.h>
#include "support/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using fuzz::check;

namespace {

constexpr size_t max_text = 4096;

// The engine is not instrumented, so the text is placed to end right before an
// unreadable page: a read past `last` faults instead of going unnoticed.
char* guarded_copy(uint8_t const* data, size_t size)
{
  static size_t const page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  static size_t const usable = (max_text + page - 1) / page * page;
  static char* const base = [] {
    void* mem = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if(mem == MAP_FAILED)
      abort();
    if(mprotect(static_cast<char*>(mem) + usable, page, PROT_NONE) != 0)
      abort();
    return static_cast<char*>(mem);
  }();
  char* first = base + usable - size;
  if(size)
    std::memcpy(first, data, size);
  return first;
}

unsigned compile_options(uint8_t bits)
{
  using namespace regexp::options;
  unsigned const table[] = { ignore_case, extend, multiline, singleline,
                              find_longest, find_not_empty, negate_singleline, dont_capture_group };
  unsigned res = 0;
  for(unsigned i = 0; i < 8; ++i) {
    if(bits & (1u << i))
      res |= table[i];
  }
  return res;
}

unsigned search_options(uint8_t bits)
{
  using namespace regexp::options;
  return (bits & 1 ? not_bol : 0) | (bits & 2 ? not_eol : 0) | (bits & 4 ? no_gpos : 0) | (bits & 8 ? find_not_empty : 0);
}

void inspect(regexp::match_t const& m, char const* first, size_t size, size_t from)
{
  if(!m) {
    check(m.begin() == -1 && m.end() == -1 && m.captures().empty() && m.capture_indices().empty());
    return;
  }
  check(m.buffer() == first);
  check(m.begin() >= static_cast<ssize_t>(from) && m.begin() <= m.end() && m.end() <= static_cast<ssize_t>(size));
  for(size_t g = 0; g <= m.size(); ++g) {
    check(m.begin(g) >= 0 && m.begin(g) <= m.end(g) && m.end(g) <= static_cast<ssize_t>(size));
  }
  for(auto const& [key, span] : m.capture_indices())
    check(span.first <= span.second && span.second <= size && !key.empty());
  auto const& captures = m.captures();
  check(captures.at("0") == std::string(first + m.begin(), first + m.end()));
  for(auto const& [key, text] : captures)
    check(text.size() <= size * m.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  static bool const quiet = [] {
    vez::log::set_sink([](vez::log::level_t, std::string const&) {});
    return true;
  }();
  (void)quiet;

  if(size < 5)
    return 0;
  unsigned const copts = compile_options(data[0]);
  unsigned const sopts = search_options(data[1]);
  size_t const pattern_len = std::min<size_t>(data[2], size - 5);
  uint8_t const from_sel = data[3], to_sel = data[4];
  data += 5, size -= 5;

  std::string const source(reinterpret_cast<char const*>(data), pattern_len);
  data += pattern_len, size -= pattern_len;
  size = std::min(size, max_text);

  regexp::pattern_t const ptrn(source, copts);
  char const* first = guarded_copy(data, size);
  char const* last = first + size;

  size_t const from = size * from_sel / 255;
  size_t const to = from + (size - from) * to_sel / 255;
  inspect(regexp::search(ptrn, first, last, first + from, first + to, sopts), first, size, from);

  // A global scan as callers do it: continue after each match, one step past an empty one.
  size_t pos = 0;
  for(int i = 0; i < 16 && pos <= size; ++i) {
    regexp::match_t const m = regexp::search(ptrn, first, last, first + pos, nullptr, sopts);
    inspect(m, first, size, pos);
    if(!m)
      break;
    pos = m.end() > m.begin() ? static_cast<size_t>(m.end()) : static_cast<size_t>(m.end()) + 1;
  }

  // Letters and copies go through the same paths.
  regexp::pattern_t const lettered(source, std::string(reinterpret_cast<char const*>(&from_sel), 1));
  regexp::pattern_t copy = lettered;
  check(copy == lettered);
  inspect(regexp::search(copy, first, last), first, size, 0);
  return 0;
}

// The kept thread ids' reader on arbitrary pairs behind a sound header: the
// whole decoding and the reading of one thread must never read out of
// bounds, and they must agree: one thread is refused exactly when the
// decoding is, and otherwise holds the parts whose thread id is its first.
#include <query/stored_threads.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
  if(!condition)
    std::abort();
}

// The held ids from the input's first bytes: how many, from where, and how
// far apart (1 makes a run, which the reader treats apart).
id_set_t held_from(uint8_t const*& data, size_t& size)
{
  uint8_t spec[3] = { 16, 1, 1 };
  for(size_t i = 0; i != 3 && size != 0; ++i, ++data, --size)
    spec[i] = *data;
  std::vector<int32_t> ids;
  int32_t const start = 1 + spec[1] % 8;
  int32_t const step = 1 + spec[2] % 40;
  for(int32_t n = 0; n != spec[0] % 64; ++n)
    ids.push_back(start + n * step);
  return id_set_t(ks::sorted_unique, std::move(ids));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  id_set_t const held = held_from(data, size);
  std::span<int32_t const> const in_place(held.data(), held.size());
  // The header of a file of these ids without pairs, then the input as
  // pairs, their count patched in.
  std::string bytes = ks::stored_threads::encode(held, std::vector<int32_t>(held.begin(), held.end()));
  check(bytes.size() == 28);
  size_t const pairs = size / 8;
  bytes.append(reinterpret_cast<char const*>(data), pairs * 8);
  for(size_t i = 0; i != 4; ++i)
    bytes[24 + i] = char((uint32_t(pairs) >> (8 * i)) & 0xFF);

  std::optional<std::vector<int32_t>> const decoded = ks::stored_threads::decode(bytes, held);
  check(!decoded || decoded->size() == held.size());
  // What is believed: every part's thread id is a held part at or below it
  // that is the first of its own thread.
  for(size_t at = 0; decoded && at != held.size(); ++at)
  {
    int32_t const thread = (*decoded)[at];
    check(thread <= held[at] && held.contains(thread));
    check((*decoded)[size_t(held.find(thread) - held.begin())] == thread);
  }
  std::vector<int32_t> asked(held.begin(), held.end());
  asked.push_back(0);
  asked.push_back(held.empty() ? 1 : held.back() + 1);
  for(int32_t const first : asked)
  {
    std::optional<id_set_t> const thread = ks::stored_threads::thread_with_first(bytes, in_place, first);
    check(thread.has_value() == decoded.has_value());
    if(!decoded)
      continue;
    id_set_t expected;
    bool const is_first = held.contains(first) && (*decoded)[size_t(held.find(first) - held.begin())] == first;
    for(size_t at = 0; is_first && at != held.size(); ++at)
    {
      if((*decoded)[at] == first)
        expected.insert(held[at]);
    }
    check(*thread == expected);
  }
  return 0;
}

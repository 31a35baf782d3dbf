#include "stored_threads.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ks::stored_threads {
namespace {

// Files saved before the fingerprint's chains were interleaved (see
// fingerprint below) carry the first magic: they are still read, and the
// next save that writes the file writes the second.
constexpr char serial_magic[] = "KSTHRDS1";
constexpr char magic[] = "KSTHRDS2";
constexpr size_t magic_size = 8;
constexpr size_t header_size = magic_size + 4 + 4 + 8 + 4;

void append_u32(std::string& out, uint32_t value)
{
  for(int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_u64(std::string& out, uint64_t value)
{
  append_u32(out, uint32_t(value));
  append_u32(out, uint32_t(value >> 32));
}

// One load where the machine is little-endian: a cold thread question
// reads every pair.
uint32_t read_u32(char const* at)
{
  uint32_t value = 0;
  if constexpr(std::endian::native == std::endian::little)
  {
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  for(int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

uint64_t read_u64(char const* at)
{
  return uint64_t(read_u32(at)) | uint64_t(read_u32(at + 4)) << 32;
}

constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;

uint64_t finish(uint64_t hash)
{
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  return hash ^ (hash >> 33);
}

// FNV-1a over the ids, an id at a time, then mixed: a set that lost,
// gained or swapped an id gives another value.
uint64_t serial_fingerprint(std::span<int32_t const> ids)
{
  uint64_t hash = fnv_basis;
  for(int32_t id : ids)
    hash = (hash ^ uint32_t(id)) * fnv_prime;
  return finish(hash);
}

// The same over four chains, the ids dealt to them in turn, then folded
// into one. A cold thread question reads it over every stored part: one
// chain spends the multiplication's latency per id, four overlap.
uint64_t fingerprint(std::span<int32_t const> ids)
{
  constexpr size_t chains = 4;
  uint64_t lanes[chains];
  for(size_t lane = 0; lane != chains; ++lane)
    lanes[lane] = fnv_basis ^ lane;
  size_t at = 0;
  for(; at + chains <= ids.size(); at += chains)
  {
    for(size_t lane = 0; lane != chains; ++lane)
      lanes[lane] = (lanes[lane] ^ uint32_t(ids[at + lane])) * fnv_prime;
  }
  for(size_t lane = 0; at != ids.size(); ++at, ++lane)
    lanes[lane] = (lanes[lane] ^ uint32_t(ids[at])) * fnv_prime;
  uint64_t hash = fnv_basis;
  for(uint64_t const lane : lanes)
    hash = (hash ^ finish(lane)) * fnv_prime;
  return finish(hash);
}

// The number of pairs when the header describes exactly `held`.
std::optional<uint32_t> pair_count(std::string_view bytes, std::span<int32_t const> held)
{
  if(bytes.size() < header_size)
    return std::nullopt;
  bool const serial = std::memcmp(bytes.data(), serial_magic, magic_size) == 0;
  if(!serial && std::memcmp(bytes.data(), magic, magic_size) != 0)
    return std::nullopt;
  char const* const data = bytes.data();
  uint32_t const count = read_u32(data + magic_size);
  int32_t const largest = int32_t(read_u32(data + magic_size + 4));
  uint64_t const stored_fingerprint = read_u64(data + magic_size + 8);
  uint32_t const pairs = read_u32(data + magic_size + 16);
  if(count != held.size() || largest != (held.empty() ? 0 : held.back()) || uint64_t(pairs) * 8 != bytes.size() - header_size
    || pairs > count || stored_fingerprint != (serial ? serial_fingerprint(held) : fingerprint(held)))
    return std::nullopt;
  return pairs;
}

uint64_t bit_of(int32_t id) { return uint64_t(1) << (uint32_t(id) % 64); }

// The table of firsts by id as the walk over the pairs holds it: its place
// and bounds in registers, not read again from the table's owner at every
// pair (whose address the lookups without a table take).
struct table_firsts_t {
  uint64_t* words;
  int32_t lowest;
  int32_t highest;

  bool is_first(int32_t id) const { return id >= lowest && id <= highest && (words[size_t(id) / 64] & bit_of(id)); }
  void read_pair_of(int32_t id) { words[size_t(id) / 64] &= ~bit_of(id); }
};

// The held parts that are the first of their thread as far as the pairs
// read so far tell: held, and no pair read names them. A pair's thread id
// is below its id and pairs ascend, so a thread id asked about when its
// pair comes is already final.
class firsts_t {
public:
  firsts_t(std::span<int32_t const> held, char const* pairs)
    : _held(held)
    , _pairs(pairs)
  {
    // Ids are dense enough for a table by id (else they are looked up).
    // Bits: a cold thread question fills it for every part, and a table of
    // bytes is eight times the pages to clear. Ids without a gap are held by
    // their range: the table marks only the parts the pairs name.
    if(held.empty() || uint64_t(held.back()) > 16 * uint64_t(held.size()))
      return;
    bool const run = int64_t(held.back()) - held.front() == int64_t(held.size()) - 1;
    _table.assign(size_t(held.back()) / 64 + 1, run ? ~uint64_t(0) : 0);
    // A run's table has every bit set: its range holds it.
    _lowest = run ? std::max(held.front(), 1) : 1;
    _highest = held.back();
    if(!run)
    {
      // An id below 1 (a damaged set) is no part: never a first.
      for(int32_t id : held)
      {
        if(id >= 1)
          _table[size_t(id) / 64] |= bit_of(id);
      }
    }
  }

  bool is_first(int32_t id) const
  {
    if(!_table.empty())
      return table().is_first(id);
    return looked_up_first(id);
  }

  // The pair just read names `id`, a held part, as following another.
  void read_pair_of(int32_t id)
  {
    if(!_table.empty())
      table().read_pair_of(id);
    ++_read;
  }

  // Calls `walk` with what answers is_first and read_pair_of as this does:
  // the table alone where there is one.
  template <typename Walk>
  bool walk_with(Walk&& walk)
  {
    if(_table.empty())
      return walk(*this);
    table_firsts_t in_table = table();
    return walk(in_table);
  }

private:
  // The table's test changes nothing: the const owner lends its words.
  table_firsts_t table() const { return { const_cast<uint64_t*>(_table.data()), _lowest, _highest }; }

  // Without a table: the held ids and the pairs read so far, halved. Kept
  // out of line so that the table's test inlines into the walk over pairs.
  [[gnu::noinline]] bool looked_up_first(int32_t id) const
  {
    if(!std::binary_search(_held.begin(), _held.end(), id))
      return false;
    size_t low = 0, high = _read;
    while(low < high)
    {
      size_t const middle = low + (high - low) / 2;
      int32_t const paired = int32_t(read_u32(_pairs + middle * 8));
      if(paired == id)
        return false;
      if(paired < id)
        low = middle + 1;
      else
        high = middle;
    }
    return true;
  }

  std::span<int32_t const> _held;
  char const* _pairs;
  size_t _read = 0;
  std::vector<uint64_t> _table;
  int32_t _lowest = 0;
  int32_t _highest = 0;
};

// Checks every pair as a reader relies on it (ascending held ids, each
// after its thread id, which is a held part first of its own thread) and
// hands each to `each(id, thread)`; false at the first that fails.
template <typename Firsts, typename Each>
bool read_pairs(char const* pairs, uint32_t count, Firsts& firsts, Each&& each)
{
  int32_t previous = 0;
  for(uint32_t i = 0; i != count; ++i)
  {
    char const* const pair = pairs + size_t(i) * 8;
    int32_t const id = int32_t(read_u32(pair));
    int32_t const thread = int32_t(read_u32(pair + 4));
    if(id <= previous || thread <= 0 || thread >= id || !firsts.is_first(id) || !firsts.is_first(thread))
      return false;
    firsts.read_pair_of(id);
    previous = id;
    each(id, thread);
  }
  return true;
}

} // namespace

std::string encode(id_set_t const& held, std::vector<int32_t> const& thread_ids)
{
  std::string out(magic, magic_size);
  append_u32(out, uint32_t(held.size()));
  append_u32(out, uint32_t(held.empty() ? 0 : held.back()));
  append_u64(out, fingerprint(std::span<int32_t const>(held.data(), held.size())));
  size_t const count_at = out.size();
  append_u32(out, 0);
  uint32_t pairs = 0;
  for(size_t at = 0; at != held.size(); ++at)
  {
    if(thread_ids[at] == held[at])
      continue;
    append_u32(out, uint32_t(held[at]));
    append_u32(out, uint32_t(thread_ids[at]));
    ++pairs;
  }
  for(int i = 0; i < 4; ++i)
    out[count_at + size_t(i)] = static_cast<char>((pairs >> (8 * i)) & 0xFF);
  return out;
}

std::optional<std::vector<int32_t>> decode(std::string_view bytes, id_set_t const& held)
{
  std::span<int32_t const> const ids(held.data(), held.size());
  std::optional<uint32_t> const pairs = pair_count(bytes, ids);
  if(!pairs)
    return std::nullopt;
  char const* const first_pair = bytes.data() + header_size;
  firsts_t firsts(ids, first_pair);
  std::vector<int32_t> thread_ids(held.begin(), held.end());
  // Held ids and pairs both ascend: one walk places every pair.
  size_t at = 0;
  bool const sound = firsts.walk_with([&](auto& walking) {
    return read_pairs(first_pair, *pairs, walking, [&](int32_t id, int32_t thread) {
      while(held[at] < id)
        ++at;
      thread_ids[at] = thread;
    });
  });
  if(!sound)
    return std::nullopt;
  return thread_ids;
}

std::optional<id_set_t> thread_with_first(std::string_view bytes, std::span<int32_t const> held, int32_t first)
{
  std::optional<uint32_t> const pairs = pair_count(bytes, held);
  if(!pairs)
    return std::nullopt;
  char const* const first_pair = bytes.data() + header_size;
  firsts_t firsts(held, first_pair);
  // The first comes before every part that follows it.
  std::vector<int32_t> members{ first };
  bool const sound = firsts.walk_with([&](auto& walking) {
    return read_pairs(first_pair, *pairs, walking, [&](int32_t id, int32_t thread) {
      if(thread == first)
        members.push_back(id);
    });
  });
  if(!sound)
    return std::nullopt;
  // Once every pair is read, a first is a held id that none of them names.
  if(!firsts.is_first(first))
    return id_set_t();
  return id_set_t(ks::sorted_unique, std::move(members));
}

} // namespace ks::stored_threads

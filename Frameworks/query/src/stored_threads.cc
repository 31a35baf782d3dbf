#include "stored_threads.h"

#include <cstring>

namespace ks::stored_threads {
namespace {

constexpr char magic[] = "KSTHRDS1";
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

uint32_t read_u32(char const* at)
{
  uint32_t value = 0;
  for(int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

uint64_t read_u64(char const* at)
{
  return uint64_t(read_u32(at)) | uint64_t(read_u32(at + 4)) << 32;
}

// FNV-1a over the ids, an id at a time, then mixed: a set that lost,
// gained or swapped an id gives another value. One multiplication an id:
// a cold thread question reads it over every stored part.
uint64_t fingerprint(id_set_t const& ids)
{
  uint64_t hash = 0xcbf29ce484222325ull;
  for(int32_t id : ids)
    hash = (hash ^ uint32_t(id)) * 0x100000001b3ull;
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  return hash ^ (hash >> 33);
}

} // namespace

std::string encode(id_set_t const& held, std::vector<int32_t> const& thread_ids)
{
  std::string out(magic, magic_size);
  append_u32(out, uint32_t(held.size()));
  append_u32(out, uint32_t(held.empty() ? 0 : held.back()));
  append_u64(out, fingerprint(held));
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
  if(bytes.size() < header_size || std::memcmp(bytes.data(), magic, magic_size) != 0)
    return std::nullopt;
  char const* const data = bytes.data();
  uint32_t const count = read_u32(data + magic_size);
  int32_t const largest = int32_t(read_u32(data + magic_size + 4));
  uint64_t const stored_fingerprint = read_u64(data + magic_size + 8);
  uint32_t const pairs = read_u32(data + magic_size + 16);
  if(count != held.size() || largest != (held.empty() ? 0 : held.back()) || uint64_t(pairs) * 8 != bytes.size() - header_size
    || pairs > count || stored_fingerprint != fingerprint(held))
    return std::nullopt;

  std::vector<int32_t> thread_ids(held.begin(), held.end());
  // Held ids and pairs both ascend: one walk places every pair.
  size_t at = 0;
  int32_t previous = 0;
  for(uint32_t i = 0; i != pairs; ++i)
  {
    char const* const pair = data + header_size + size_t(i) * 8;
    int32_t const id = int32_t(read_u32(pair));
    int32_t const thread = int32_t(read_u32(pair + 4));
    if(id <= previous || thread <= 0 || thread >= id)
      return std::nullopt;
    previous = id;
    while(at != held.size() && held[at] < id)
      ++at;
    if(at == held.size() || held[at] != id)
      return std::nullopt;
    thread_ids[at] = thread;
  }
  // A thread id names a held part that is the first of its own thread. Ids
  // are dense enough for a table by id (else they are looked up).
  bool const table = !held.empty() && uint64_t(held.back()) <= 16 * uint64_t(held.size());
  // Bytes, not bits: a cold thread question fills and reads one per part.
  std::vector<uint8_t> first_of_thread(table ? size_t(held.back()) + 1 : 0);
  if(table)
  {
    for(size_t i = 0; i != held.size(); ++i)
      first_of_thread[size_t(held[i])] = thread_ids[i] == held[i];
  }
  for(size_t i = 0; i != held.size(); ++i)
  {
    int32_t const thread = thread_ids[i];
    if(thread == held[i])
      continue;
    if(table)
    {
      if(!first_of_thread[size_t(thread)])
        return std::nullopt;
      continue;
    }
    auto const first = held.find(thread);
    if(first == held.end() || thread_ids[size_t(first - held.begin())] != thread)
      return std::nullopt;
  }
  return thread_ids;
}

} // namespace ks::stored_threads

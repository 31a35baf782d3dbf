#pragma once
// A hash table from texts (views of bytes kept elsewhere) to small values,
// for the columns' saves: the texts a column wrote before and where, and the
// distinct texts of a values file. A save looks up every value it writes,
// hundreds of thousands of them, and a node-based map allocated and later
// freed an entry for each new text and hashed every text again as it grew.
// Here the entries live in one array with their hashes: open addressing
// with linear probing, at most half full, an entry removed by moving the
// ones after it back, so no marker of a removed entry is ever left.
//
// Texts are equal when their bytes are (two empty texts are equal wherever
// they point). The table keeps views, not copies: a key's bytes must outlive
// its entry, as later look-ups compare them. Entry pointers stay valid until
// the table next changes.
//
// Not thread-safe: owned by one column's save state (or one call).
#include <VezMIME/cityhash.h>
#include <VezMIME/header_string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace text_table {

template <typename Value>
class text_table_t {
public:
  // `first` and `second` as a map's entries have them.
  struct entry_t {
    header_string_t first;
    Value second;
  };

  size_t size() const { return _count; }
  bool empty() const { return _count == 0; }

  // The entry of `key`, made with `value` when there was none; true when made.
  std::pair<entry_t*, bool> try_emplace(header_string_t key, Value value = Value())
  {
    if((_count + 1) * 2 > _slots.size())
      grow();
    uint64_t const hash = hash_of(key);
    size_t const at = find_slot(key, hash);
    slot_t& slot = _slots[at];
    if(slot.hash != 0)
      return { &slot.entry, false };
    slot.hash = hash;
    slot.entry = entry_t{ key, std::move(value) };
    ++_count;
    return { &slot.entry, true };
  }

  entry_t* find(header_string_t key)
  {
    if(_count == 0)
      return nullptr;
    slot_t& slot = _slots[find_slot(key, hash_of(key))];
    return slot.hash != 0 ? &slot.entry : nullptr;
  }
  size_t count(header_string_t key) const { return _count != 0 && _slots[find_slot(key, hash_of(key))].hash != 0 ? 1 : 0; }

  // Removes the entry of `key`; false when there was none.
  bool erase(header_string_t key)
  {
    entry_t* const entry = find(key);
    if(!entry)
      return false;
    erase(entry);
    return true;
  }
  // Removes an entry this table gave.
  void erase(entry_t* entry)
  {
    size_t hole = size_t(reinterpret_cast<slot_t*>(reinterpret_cast<char*>(entry) - offsetof(slot_t, entry)) - _slots.data());
    size_t const mask = _slots.size() - 1;
    // Every entry after the hole, up to the next free slot, moves into the
    // hole when its own place does not lie between the hole and it.
    for(size_t next = (hole + 1) & mask; _slots[next].hash != 0; next = (next + 1) & mask)
    {
      size_t const home = size_t(_slots[next].hash) & mask;
      bool const stays = hole < next ? (hole < home && home <= next) : (hole < home || home <= next);
      if(stays)
        continue;
      _slots[hole] = std::move(_slots[next]);
      hole = next;
    }
    _slots[hole].hash = 0;
    --_count;
  }

  // A large table's room goes with its entries: a column's table of written
  // texts is cleared after a large save and may stay small for long.
  void clear()
  {
    _count = 0;
    if(_slots.size() > kept_room)
    {
      std::vector<slot_t>().swap(_slots);
      return;
    }
    for(slot_t& slot : _slots)
      slot.hash = 0;
  }

  // Calls `function(entry)` for every entry, in no set order.
  template <typename F>
  void for_each(F&& function) const
  {
    for(slot_t const& slot : _slots)
    {
      if(slot.hash != 0)
        function(slot.entry);
    }
  }

private:
  static constexpr size_t kept_room = 1024;

  struct slot_t {
    uint64_t hash = 0; // 0: free
    entry_t entry{};
  };

  // Never 0, so that 0 marks a free slot; compared before the bytes.
  static uint64_t hash_of(header_string_t key) { return CityHash64(key.buf ? key.buf : "", key.len) | 1; }

  static bool same_text(header_string_t const& a, header_string_t const& b)
  {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.buf, b.buf, a.len) == 0);
  }

  // The slot holding `key`, else the free slot where it belongs.
  size_t find_slot(header_string_t key, uint64_t hash) const
  {
    size_t const mask = _slots.size() - 1;
    for(size_t at = size_t(hash) & mask;; at = (at + 1) & mask)
    {
      slot_t const& slot = _slots[at];
      if(slot.hash == 0 || (slot.hash == hash && same_text(slot.entry.first, key)))
        return at;
    }
  }

  void grow()
  {
    std::vector<slot_t> old(_slots.empty() ? 16 : _slots.size() * 2);
    old.swap(_slots);
    size_t const mask = _slots.size() - 1;
    for(slot_t& slot : old)
    {
      if(slot.hash == 0)
        continue;
      size_t at = size_t(slot.hash) & mask;
      while(_slots[at].hash != 0)
        at = (at + 1) & mask;
      _slots[at] = std::move(slot);
    }
  }

  std::vector<slot_t> _slots;
  size_t _count = 0;
};

} // namespace text_table

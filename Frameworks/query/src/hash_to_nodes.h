#pragma once
// A map from a 64-bit Message-ID hash to the threading nodes registered
// under it, in registration order: the two indexes of the global threading
// (which nodes carry a Message-ID, which nodes look for one). It holds an
// entry for nearly every stored message, so it is an open-addressing table
// of 24-byte slots, with a single node kept inline (the common case) and a
// vector only for hashes shared by several nodes. Hash 0 means "no hash"
// and is never a key.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ks {

struct threading_node_t;

class hash_to_nodes_t {
public:
  hash_to_nodes_t() = default;
  ~hash_to_nodes_t();
  hash_to_nodes_t(hash_to_nodes_t const&) = delete;
  hash_to_nodes_t& operator=(hash_to_nodes_t const&) = delete;

  // The nodes under a hash (none: an empty range), valid until the next
  // change of the map.
  struct range_t {
    threading_node_t* const* first = nullptr;
    threading_node_t* const* last = nullptr;
    threading_node_t* const* begin() const { return first; }
    threading_node_t* const* end() const { return last; }
    bool empty() const { return first == last; }
    size_t size() const { return size_t(last - first); }
  };
  range_t find(uint64_t hash) const;

  void append(uint64_t hash, threading_node_t* node);
  // Removes every node with this message id from the hash's entry, keeping
  // the order of the rest, and the entry when it empties. False when the
  // entry holds no such node.
  bool remove(uint64_t hash, int32_t msg_id);
  // The same for every entry (a full scan); answers how many were removed.
  size_t remove_everywhere(int32_t msg_id);
  void clear();

  size_t size() const { return _count; }
  // Every entry, in no particular order.
  template <typename F>
  void for_each(F&& function) const
  {
    for(slot_t const& slot : _slots)
    {
      if(slot.key != 0)
        function(slot.key, view(slot));
    }
  }

private:
  struct slot_t {
    uint64_t key = 0;
    threading_node_t* one = nullptr;
    std::vector<threading_node_t*>* many = nullptr;
  };

  size_t home(uint64_t hash) const;
  size_t find_slot(uint64_t hash) const;
  void grow();
  void erase_slot(size_t index);
  bool remove_at(size_t at, int32_t msg_id);
  static range_t view(slot_t const& slot);

  std::vector<slot_t> _slots;
  size_t _count = 0;
};

} // namespace ks

#pragma once
// The words the word index (word_index.h) gained since its last save: for
// each word (its column's tag byte, then the word lowered) the ids of the
// parts that hold it.
//
// Every arriving message adds a few hundred words, and between two adds
// another process has usually run (the caches are cold), so one add must
// touch as little memory as it can: the words live in one open-addressing
// table of fixed-size slots, a short word's bytes inside its slot (a long
// one's in one shared arena). A word's ids are a chain of links through one
// pool appended in order, the slot naming the newest link and keeping the
// last id; a link holds the previous link of its word and the word's number
// (words are numbered as they first come), and the id comes from the runs:
// the adds of one value are one run of links under one id. A lookup walks
// one word's chain; the save, which wants every word's ids, reads the pool
// once from the start instead (following hundreds of thousands of chains
// back through the pool, each link a cache miss and a search for its run,
// cost the main thread tens of milliseconds per save). Adding a word
// already known touches one slot and the end of the pool;
// nothing is allocated per word. The pool grows by fixed chunks: an index
// built from a whole store holds millions of links, which a growing array
// would copy, and hold twice over, at every doubling.
//
// Ids come out ascending and once each however they were added (a revived
// id comes after larger ones). Words come out in byte order from
// sorted_words(); lookups and the walk over every word see the table as it
// stands. Views of words stay valid until the next add or clear.
//
// Owned by its word index; main thread only, like the store.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace words {

class unsaved_words_t {
public:
  unsaved_words_t() = default;
  unsaved_words_t(unsaved_words_t const&) = delete;
  unsaved_words_t& operator=(unsaved_words_t const&) = delete;

  // Notes that part `id` holds `word` (tag and lowered bytes, not empty).
  void add(std::string_view word, int32_t id);
  bool empty() const { return _count == 0; }
  size_t size() const { return _count; }
  void clear();

  // Appends the word's ids (ascending, once each); false when the word is
  // not here.
  bool append_ids(std::string_view word, std::vector<int32_t>& out) const;
  // Calls `function(word, slot)` for every word, in no set order; `slot`
  // is for append_ids_of.
  template <typename F>
  void for_each(F&& function) const
  {
    for(uint32_t slot = 0; slot != _slots.size(); ++slot)
    {
      if(_slots[slot].length != 0)
        function(word_at(slot), slot);
    }
  }
  void append_ids_of(uint32_t slot, std::vector<int32_t>& out) const;
  // Every word's slot, the words in byte order.
  std::vector<uint32_t> sorted_words() const;
  // Every word with its ids, the words in byte order; one pass over the
  // pool.
  std::vector<std::pair<std::string_view, std::vector<int32_t>>> words_with_ids() const;
  std::string_view word_at(uint32_t slot) const;

private:
  // Words up to this many bytes are kept in their slot.
  static constexpr uint32_t inline_size = 12;
  static constexpr uint32_t no_link = UINT32_MAX;

  struct slot_t {
    uint32_t hash = 0;
    uint32_t length = 0; // 0: empty
    union {
      char bytes[inline_size];
      uint32_t offset; // into _arena, for longer words
    };
    int32_t last_id = 0;
    uint32_t newest = no_link; // the newest link of its chain
    uint32_t number = 0;       // the word's, in the order words came
  };
  static_assert(sizeof(slot_t) == 32);
  // The links from `first_link` on, up to the next run's, are of `id`.
  struct run_t {
    uint32_t first_link;
    int32_t id;
  };
  struct link_t {
    uint32_t previous; // of its word, or no_link
    uint32_t word;     // the word's number
  };
  static constexpr uint32_t chunk_bits = 14;
  static constexpr uint32_t chunk_size = uint32_t(1) << chunk_bits;

  static uint32_t hash_of(std::string_view word);
  // The slot holding the word, or the empty slot where it would go.
  uint32_t find_slot(std::string_view word, uint32_t hash) const;
  void grow();
  // Links a new id to word `word`'s chain, whose newest link is `previous`;
  // the new link's index.
  uint32_t append_link(uint32_t previous, uint32_t word, int32_t id);
  link_t const& link_at(uint32_t link) const { return _link_chunks[link >> chunk_bits][link & (chunk_size - 1)]; }
  uint32_t next_link(uint32_t link) const { return link_at(link).previous; }
  // The id of the link. `run` is the run of a link at or after it (a chain
  // is walked from newest to oldest), moved to the link's own run.
  int32_t id_of(uint32_t link, size_t& run) const;

  std::vector<slot_t> _slots;
  std::string _arena;
  std::vector<std::unique_ptr<link_t[]>> _link_chunks;
  uint32_t _link_count = 0;
  std::vector<run_t> _runs;
  // The slot of each word, by number.
  std::vector<uint32_t> _slot_of_word;
  size_t _count = 0;
};

} // namespace words

#pragma once
// Copies of value texts at addresses that never change: slots point at
// them, so the bytes must not move when more values arrive (a vector of
// strings would move short strings whenever it grows). Texts are packed
// into blocks of a fixed size; a text longer than a block gets a block of
// its own. Nothing is freed before the whole store of copies is.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class value_blocks_t {
public:
  explicit value_blocks_t(size_t block_size = 4096) : _block_size(block_size) { }
  // Slots point into the blocks: the store of copies stays where it is.
  value_blocks_t(value_blocks_t const&) = delete;
  value_blocks_t& operator=(value_blocks_t const&) = delete;

  // The copy's first byte; the text is not terminated. An empty text gets a
  // valid (non-null) address too.
  char const* copy(std::string_view text);

  // Frees every copy.
  void clear();

  // Bytes used in the newest block.
  size_t fill() const { return _fill; }
  // Bytes allocated for blocks.
  size_t allocated() const { return _allocated; }
  size_t block_count() const { return _blocks.size(); }

private:
  std::vector<std::unique_ptr<char[]>> _blocks; // the newest last
  // The newest block's first byte: a copy that fits reads it here, beside
  // the fill, instead of from the end of the list of blocks (another line
  // of memory, which a store's arrival, one value per column, finds cold).
  char* _newest = nullptr;
  size_t _block_size;
  size_t _fill = 0;     // bytes used in the newest block
  size_t _capacity = 0; // size of the newest block
  size_t _allocated = 0;
};

#include "value_blocks.h"

#include <cstring>

char const* value_blocks_t::copy(std::string_view text)
{
  size_t const length = text.size();
  if(!_newest || _fill + length > _capacity)
  {
    // At least one byte, so that an empty text has an address of its own.
    size_t const size = length > _block_size ? length : (_block_size ? _block_size : 1);
    _blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    _newest = _blocks.back().get();
    _capacity = size;
    _fill = 0;
    _allocated += size;
  }
  char* const destination = _newest + _fill;
  if(length)
    std::memcpy(destination, text.data(), length);
  _fill += length;
  return destination;
}

void value_blocks_t::clear()
{
  _blocks.clear();
  _newest = nullptr;
  _fill = 0;
  _capacity = 0;
  _allocated = 0;
}

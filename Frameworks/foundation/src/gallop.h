#pragma once
// Galloping search over an ascending range: from a position known to be at
// or before the answer, strides double until they pass `value`, then the
// last stride is bisected. A run of k ascending lookups in n values costs
// O(k log(n/k)) and reads the range in one direction.
#include <algorithm>
#include <cstddef>

namespace ks {

// The first position at or after `from` whose element is not below `value`
// by `below(element, value)`.
template <typename Iterator, typename Value, typename Below>
Iterator gallop_to(Iterator from, Iterator last, Value const& value, Below below)
{
  size_t step = 1;
  auto low = from;
  while(true)
  {
    size_t const left = size_t(last - low);
    if(left == 0 || !below(*low, value))
      return low;
    if(step >= left)
      return std::lower_bound(low, last, value, below);
    auto const probe = low + step;
    if(!below(*probe, value))
      return std::lower_bound(low, probe, value, below);
    low = probe;
    step *= 2;
  }
}

// The first position at or after `from` whose value is not below `value`.
template <typename Iterator, typename Value>
Iterator gallop_to(Iterator from, Iterator last, Value const& value)
{
  return gallop_to(from, last, value, [](auto const& element, Value const& v) { return element < v; });
}

} // namespace ks

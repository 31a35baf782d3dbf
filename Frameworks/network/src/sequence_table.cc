#include "sequence_table.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace ks {

std::size_t sequence_table_t::find(std::size_t index) const
{
  // The word holding the entry: the last one whose predecessors hold no
  // more than `index` present entries.
  std::size_t const words = _present.size();
  std::size_t word = 0;
  std::size_t rest = index;
  for(std::size_t step = std::bit_floor(words); step != 0; step >>= 1)
  {
    if(word + step <= words && _counts[word + step] <= rest)
    {
      word += step;
      rest -= _counts[word];
    }
  }
  std::uint64_t bits = _present[word];
  for(; rest != 0; --rest)
    bits &= bits - 1;
  return word * 64 + std::size_t(std::countr_zero(bits));
}

void sequence_table_t::mark_all_present() const
{
  std::size_t const count = _values.size();
  std::size_t const words = (count + 63) / 64;
  _present.assign(words, ~std::uint64_t(0));
  if(count % 64 != 0)
    _present.back() = (std::uint64_t(1) << (count % 64)) - 1;
  _counts.assign(words + 1, 0);
  for(std::size_t i = 1; i <= words; ++i)
  {
    _counts[i] += std::uint32_t(std::popcount(_present[i - 1]));
    std::size_t const parent = i + (i & (~i + 1));
    if(parent <= words)
      _counts[parent] += _counts[i];
  }
}

void sequence_table_t::erase(std::size_t index)
{
  // One of the newest messages, gone while nothing else is: moving the few
  // entries behind it costs less than the marks, which touch a word per 64
  // entries of the table.
  if(_erased == 0 && _values.size() - index <= std::max<std::size_t>(64, _values.size() / 64))
  {
    _values.erase(_values.begin() + std::ptrdiff_t(index));
    return;
  }
  std::size_t const at = physical(index);
  if(_erased == 0)
  {
    mark_all_present();
    _first_erased = at;
  }
  _first_erased = std::min(_first_erased, at);
  _present[at / 64] &= ~(std::uint64_t(1) << (at % 64));
  for(std::size_t i = at / 64 + 1; i < _counts.size(); i += i & (~i + 1))
    --_counts[i];
  ++_erased;
  // Once most entries are gone, dropping them costs less than the entries
  // erased since the last time: each erase stays constant time on average.
  if(_erased * 2 > _values.size())
    close();
}

void sequence_table_t::push_back(std::uint32_t uid)
{
  close();
  _values.push_back(uid);
}

void sequence_table_t::resize(std::size_t count, std::uint32_t uid)
{
  close();
  _values.resize(count, uid);
}

void sequence_table_t::assign(std::vector<std::uint32_t> uids)
{
  _values = std::move(uids);
  _present.clear();
  _counts.clear();
  _erased = 0;
}

void sequence_table_t::clear()
{
  std::vector<std::uint32_t>().swap(_values);
  std::vector<std::uint64_t>().swap(_present);
  std::vector<std::uint32_t>().swap(_counts);
  _erased = 0;
}

std::vector<std::uint32_t> const& sequence_table_t::values() const
{
  close();
  return _values;
}

void sequence_table_t::close() const
{
  if(_erased == 0)
    return;
  // The entries before the first one erased stay where they are.
  std::size_t kept = _first_erased;
  for(std::size_t i = _first_erased; i < _values.size(); ++i)
  {
    if(_present[i / 64] & (std::uint64_t(1) << (i % 64)))
      _values[kept++] = _values[i];
  }
  _values.resize(kept);
  _present.clear();
  _counts.clear();
  _erased = 0;
}

} // namespace ks

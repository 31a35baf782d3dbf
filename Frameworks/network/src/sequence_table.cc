#include "sequence_table.h"

#include <algorithm>
#include <utility>

namespace ks {

void sequence_table_t::erase(std::size_t index)
{
  if(gap() == 0)
  {
    _gap_begin = index;
    _gap_end = index + 1;
    return;
  }
  if(index >= _gap_begin)
  {
    // The entries between the gap and the one erased move down across it.
    std::size_t const between = index - _gap_begin;
    auto const from = _values.begin() + std::ptrdiff_t(_gap_end);
    std::copy(from, from + std::ptrdiff_t(between), _values.begin() + std::ptrdiff_t(_gap_begin));
    _gap_begin += between;
    _gap_end += between + 1;
    return;
  }
  // Below the gap: the entries behind the erased one move up across it.
  std::size_t const between = _gap_begin - index - 1;
  auto const from = _values.begin() + std::ptrdiff_t(index + 1);
  std::copy_backward(from, from + std::ptrdiff_t(between), _values.begin() + std::ptrdiff_t(_gap_end));
  _gap_end -= between;
  _gap_begin = index;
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
  _gap_begin = _gap_end = 0;
}

void sequence_table_t::clear()
{
  std::vector<std::uint32_t>().swap(_values);
  _gap_begin = _gap_end = 0;
}

std::vector<std::uint32_t> const& sequence_table_t::values() const
{
  close();
  return _values;
}

void sequence_table_t::close() const
{
  if(gap() == 0)
    return;
  auto const end = std::copy(_values.begin() + std::ptrdiff_t(_gap_end), _values.end(), _values.begin() + std::ptrdiff_t(_gap_begin));
  _values.erase(end, _values.end());
  _gap_begin = _gap_end = 0;
}

} // namespace ks

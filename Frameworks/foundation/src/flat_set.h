#pragma once
// Sorted sets kept in one contiguous array: the id sets of the store and the
// query graph (message and body-part ids), which are walked in ascending
// order far more often than they change. Lookups bisect; single inserts and
// erases move the tail; whole sorted ranges are merged in one pass.
//
// The interface follows the standard's flat_set where it has an equivalent
// (insert, erase, find, contains, lower_bound, extract, replace), so the
// type can be swapped for it once the compiler offers one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace ks {

// Tag: the range handed over is already sorted and free of duplicates.
struct sorted_unique_t { explicit sorted_unique_t() = default; };
inline constexpr sorted_unique_t sorted_unique{};

template <typename T, typename Compare = std::less<T>>
class flat_set {
public:
  using value_type = T;
  using key_type = T;
  using container_type = std::vector<T>;
  using size_type = std::size_t;
  using const_iterator = typename container_type::const_iterator;
  using iterator = const_iterator; // elements are keys: never changed in place

  flat_set() = default;
  flat_set(std::initializer_list<T> values) { insert(values.begin(), values.end()); }
  template <typename It>
  flat_set(It first, It last) { insert(first, last); }
  flat_set(sorted_unique_t, container_type values) : _values(std::move(values)) { }

  const_iterator begin() const { return _values.begin(); }
  const_iterator end() const { return _values.end(); }
  T const* data() const { return _values.data(); }
  size_type size() const { return _values.size(); }
  bool empty() const { return _values.empty(); }
  size_type capacity() const { return _values.capacity(); }
  void reserve(size_type n) { _values.reserve(n); }
  void shrink_to_fit() { _values.shrink_to_fit(); }
  void clear() { _values.clear(); }
  T const& front() const { return _values.front(); }
  T const& back() const { return _values.back(); }
  T const& operator[](size_type i) const { return _values[i]; }

  std::pair<iterator, bool> insert(T const& value)
  {
    // Ascending inserts are the common case: they append.
    if(_values.empty() || Compare()(_values.back(), value))
    {
      _values.push_back(value);
      return { std::prev(_values.cend()), true };
    }
    auto it = std::lower_bound(_values.begin(), _values.end(), value, Compare());
    if(it != _values.end() && !Compare()(value, *it))
      return { it, false };
    return { _values.insert(it, value), true };
  }

  // Any order, duplicates allowed: appended, sorted and merged once.
  template <typename It>
  void insert(It first, It last)
  {
    size_type const old_size = _values.size();
    _values.insert(_values.end(), first, last);
    auto const middle = _values.begin() + old_size;
    std::sort(middle, _values.end(), Compare());
    merge_tail(middle);
  }

  // A sorted range without duplicates (it may share values with the set).
  template <typename It>
  void insert(sorted_unique_t, It first, It last)
  {
    if(first == last)
      return;
    if(_values.empty() || Compare()(_values.back(), *first))
    {
      _values.insert(_values.end(), first, last);
      return;
    }
    size_type const old_size = _values.size();
    _values.insert(_values.end(), first, last);
    merge_tail(_values.begin() + old_size);
  }

  size_type erase(T const& value)
  {
    auto it = find(value);
    if(it == end())
      return 0;
    _values.erase(it);
    return 1;
  }
  iterator erase(const_iterator position) { return _values.erase(position); }
  iterator erase(const_iterator first, const_iterator last) { return _values.erase(first, last); }

  const_iterator lower_bound(T const& value) const { return std::lower_bound(begin(), end(), value, Compare()); }
  const_iterator upper_bound(T const& value) const { return std::upper_bound(begin(), end(), value, Compare()); }
  const_iterator find(T const& value) const
  {
    auto it = lower_bound(value);
    return it != end() && !Compare()(value, *it) ? it : end();
  }
  // A value above the last (a new message's id, in a set of ids) is no
  // member without a search: after other work the bisection of a large
  // set meets a cache miss at nearly every step.
  bool contains(T const& value) const { return !_values.empty() && !Compare()(_values.back(), value) && find(value) != end(); }
  size_type count(T const& value) const { return contains(value) ? 1 : 0; }

  // Hands the array out (the set is left empty) or takes a sorted,
  // duplicate-free one in.
  container_type extract() && { container_type out = std::move(_values); _values.clear(); return out; }
  void replace(container_type&& values) { _values = std::move(values); }
  container_type const& sequence() const { return _values; }

  void swap(flat_set& other) noexcept { _values.swap(other._values); }
  friend bool operator==(flat_set const& lhs, flat_set const& rhs) { return lhs._values == rhs._values; }

private:
  // [begin, middle) and [middle, end) are each sorted; the result is sorted
  // and without duplicates. Only the part from where the tail lands on is
  // touched: adding a few ids to a large set costs no pass over all of it.
  void merge_tail(typename container_type::iterator middle)
  {
    if(middle == _values.end())
      return;
    // Everything before `from` is less than every tail value, so it stays
    // in place and holds no duplicate of one.
    size_type const from = std::lower_bound(_values.begin(), middle, *middle, Compare()) - _values.begin();
    if(_values.begin() + from != middle)
      std::inplace_merge(_values.begin() + from, middle, _values.end(), Compare());
    auto const equal = [](T const& a, T const& b) { return !Compare()(a, b) && !Compare()(b, a); };
    _values.erase(std::unique(_values.begin() + from, _values.end(), equal), _values.end());
  }

  container_type _values;
};

} // namespace ks

// Sets of message and body-part ids.
using id_set_t = ks::flat_set<int32_t>;

namespace ks {

namespace detail {

// includes_ids over a short stretch, `sub` not below `super`: each id
// looked for where the run from the last one found would put it, searched
// for only across a gap.
inline bool includes_ids_by_runs(std::span<int32_t const> super, std::span<int32_t const> sub)
{
  size_t at = 0;
  int32_t found_last = super.front();
  for(int32_t const id : sub)
  {
    // Strictly ascending: `id` lies no further on than `id - super[at]`.
    size_t const run_end = at + size_t(int64_t(id) - found_last);
    if(run_end < super.size() && super[run_end] == id)
    {
      at = run_end;
      found_last = id;
      continue;
    }
    auto const limit = super.begin() + ptrdiff_t(std::min(run_end, super.size()));
    auto const found = std::lower_bound(super.begin() + ptrdiff_t(at), limit, id);
    if(found == limit || *found != id)
      return false;
    at = size_t(found - super.begin());
    found_last = id;
  }
  return true;
}

} // namespace detail

// Whether `super` holds every id of `sub`, both strictly ascending. Ids are
// handed out in order and a message's parts follow it, so a store's part
// ids run without gaps for long stretches, and a stretch without a gap
// holds every id between its ends: halved until the stretches have none,
// the work follows the gaps, not the ids (a merge of both sets was most of
// a cold open of the store).
inline bool includes_ids(std::span<int32_t const> super, std::span<int32_t const> sub)
{
  if(sub.empty())
    return true;
  if(super.empty() || sub.front() < super.front() || sub.back() > super.back())
    return false;
  if(int64_t(super.back()) - super.front() == int64_t(super.size()) - 1)
    return true;
  if(super.size() <= 64 || sub.size() <= 16)
    return detail::includes_ids_by_runs(super, sub);
  size_t const half = super.size() / 2;
  size_t const below = size_t(std::lower_bound(sub.begin(), sub.end(), super[half]) - sub.begin());
  return includes_ids(super.first(half), sub.first(below)) && includes_ids(super.subspan(half), sub.subspan(below));
}

} // namespace ks

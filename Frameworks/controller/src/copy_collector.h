#pragma once
// Collects the copies of one expanding copy operation: each copy reports
// once, in any order and possibly later than the operation returned, with
// its completion code (0: made; anything else: dropped), or is dropped at
// once when its message could not be loaded. When every copy has reported,
// `finish` gets the copies made, in the order they arrived, exactly once:
// a dropped copy never leaves the operation waiting, and a copy that reports
// twice counts once.
//
// Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class body_part_t;

namespace ks {

class copy_collector_t {
public:
  using finish_t = std::function<void(std::vector<std::shared_ptr<body_part_t>> const& copies)>;

  copy_collector_t(std::size_t expected, finish_t finish) : _expected(expected), _finish(std::move(finish)) {}

  // Copy number `index` (0 ..< expected) completed with `code`.
  void arrived(std::size_t index, std::shared_ptr<body_part_t> copy, unsigned long code)
  {
    if(index >= _expected || !_reported.insert(index).second)
      return;
    if(code == 0 && copy)
      _copies.push_back(std::move(copy));
    finish_when_complete();
  }
  void dropped(std::size_t index) { arrived(index, nullptr, 1); }
  // For an operation over no copies at all.
  void finish_when_complete()
  {
    if(_reported.size() < _expected || !_finish)
      return;
    finish_t finish = std::move(_finish);
    _finish = nullptr;
    finish(_copies);
  }

  std::size_t dropped_count() const { return _reported.size() - _copies.size(); }

private:
  std::size_t _expected;
  finish_t _finish;
  std::set<std::size_t> _reported;
  std::vector<std::shared_ptr<body_part_t>> _copies;
};

} // namespace ks

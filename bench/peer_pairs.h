#pragma once
// Ours beside a peer, in pairs: each pair runs both sides once, and the side
// that goes first alternates from pair to pair (A first in the first pair),
// so neither side always meets a cold cache or a busy disk. The summary is
// the median of the per-pair ratios and their range, never one run.
//
// A side is a callable that does its work once and returns its seconds; it
// makes its own fresh state (a new store, a new database) before timing.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct pairs_t {
  std::vector<double> a; // seconds of side A, pair by pair
  std::vector<double> b;
  std::vector<double> ratios; // b / a: how many times faster A is

  static double median(std::vector<double> values)
  {
    if(values.empty())
      return 0;
    std::sort(values.begin(), values.end());
    size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  double median_a() const { return median(a); }
  double median_b() const { return median(b); }
  double median_ratio() const { return median(ratios); }
  double min_ratio() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double max_ratio() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
};

// `count` pairs, the first side alternating. `before_pair` (untimed)
// prepares what both sides of a pair work on; `between_sides` (untimed), when
// given, prepares it again for the second side, for work the first side's run
// changes on a shared peer (a server the second would find already up to date).
inline pairs_t alternate_pairs(size_t count, std::function<double()> const& side_a,
  std::function<double()> const& side_b, std::function<void()> const& before_pair = {},
  std::function<void()> const& between_sides = {})
{
  pairs_t result;
  for(size_t pair = 0; pair != count; ++pair)
  {
    if(before_pair)
      before_pair();
    bool const a_first = pair % 2 == 0;
    double const first = a_first ? side_a() : side_b();
    if(between_sides)
      between_sides();
    double const second = a_first ? side_b() : side_a();
    double const a = a_first ? first : second;
    double const b = a_first ? second : first;
    result.a.push_back(a);
    result.b.push_back(b);
    result.ratios.push_back(a > 0 ? b / a : 0);
  }
  return result;
}

// At least five pairs whatever `count` says: fewer is no comparison.
inline pairs_t run_pairs(size_t count, std::function<double()> const& side_a, std::function<double()> const& side_b,
  std::function<void()> const& before_pair = {})
{
  return alternate_pairs(std::max<size_t>(count, 5), side_a, side_b, before_pair);
}

// One line: the medians of both sides and the ratio's median and range.
inline void print_pairs(std::string const& label, std::string const& name_a, std::string const& name_b, pairs_t const& pairs)
{
  std::printf("%s: %s %.4f s, %s %.4f s (medians of %zu alternating pairs): %s is %.1fx faster (range %.1f-%.1fx)\n",
    label.c_str(), name_a.c_str(), pairs.median_a(), name_b.c_str(), pairs.median_b(), pairs.ratios.size(), name_a.c_str(),
    pairs.median_ratio(), pairs.min_ratio(), pairs.max_ratio());
}

} // namespace bench

#pragma once
// Side-by-side timing of ours and a peer in pairs that alternate which side
// goes first (ours first in even pairs, the peer first in odd ones), so that
// a warm cache, a server's lazy work or the load of a shared machine does not
// always favour the same side. The result is the median of the per-pair
// ratios peer / ours (above 1: ours is faster) and their range; a single
// ratio or a run with one side always first is not a comparison.
//
// Header-only, for any benchmark of bench/ (child processes, Google Benchmark
// loops or hand-timed code): each side is a function that does one run and
// returns its seconds, or nothing when it failed. Single-threaded.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks::bench {

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double median(std::vector<double> values)
{
  if(values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t const middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct peer_pairs_t {
  std::vector<double> ours;   // seconds, one per completed pair
  std::vector<double> peer;
  std::vector<double> ratios; // peer / ours of each completed pair
  int failed = 0;             // pairs where a side failed (not in the figures)

  double median_ratio() const { return median(ratios); }
  double min_ratio() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double max_ratio() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }

  // "peer / ours 1.52x median (1.31-1.70), 5 pairs; ours 0.412 s (0.398-0.455), peer 0.627 s (…)"
  std::string summary() const
  {
    auto const range = [](std::vector<double> const& values) {
      if(values.empty())
        return std::string("—");
      char text[96];
      std::snprintf(text, sizeof text, "%.3f s (%.3f-%.3f)", median(values),
        *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
      return std::string(text);
    };
    char head[160];
    std::snprintf(head, sizeof head, "peer / ours %.2fx median (%.2f-%.2f), %zu pairs%s; ", median_ratio(), min_ratio(),
      max_ratio(), ratios.size(), failed ? " (some failed)" : "");
    return head + ("ours " + range(ours)) + ", peer " + range(peer);
  }
};

using timed_run_t = std::function<std::optional<double>()>;

// `count` pairs (at least one; five or more for a figure worth recording).
// `before` (may be empty) runs before each pair, with the pair's number, to
// set up what both sides then do (e.g. the changes both then synchronise);
// `after` likewise after each pair. Each pair is bounded by what the sides
// bound; a pair where a side fails counts in `failed` only.
inline peer_pairs_t run_peer_pairs(int count, timed_run_t const& ours, timed_run_t const& peer,
  std::function<void(int)> const& before = {}, std::function<void(int)> const& after = {})
{
  peer_pairs_t result;
  for(int pair = 0; pair < std::max(1, count); ++pair)
  {
    if(before)
      before(pair);
    std::optional<double> ours_time, peer_time;
    if(pair % 2 == 0)
    {
      ours_time = ours();
      peer_time = peer();
    }
    else
    {
      peer_time = peer();
      ours_time = ours();
    }
    if(after)
      after(pair);
    if(!ours_time || !peer_time || *ours_time <= 0)
    {
      ++result.failed;
      continue;
    }
    result.ours.push_back(*ours_time);
    result.peer.push_back(*peer_time);
    result.ratios.push_back(*peer_time / *ours_time);
  }
  return result;
}

} // namespace ks::bench

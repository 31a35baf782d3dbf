#pragma once
// The order of a chooser's items as the user types: every name is ranked
// against the filter with vez::rank (foundation/rank.h), the one ranking of
// the program, and the names it matches come best first with the ranges it
// matched. rank_names is pure: the answer depends on the filter and the
// names only. name_ranker_t gives the same answer while the user types,
// ranking only the names that can still match. Any thread; one ranker is
// used by one thread at a time.
#include <foundation/rank.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vez::toolkit {

struct ranked_name_t {
  std::size_t index = 0; // into the names
  double score = 0;
  rank_ranges_t ranges;  // byte ranges of the name that matched
};

// The names with a score above 0, the highest first; equal scores keep the
// names' order. The empty filter keeps every name, in order.
std::vector<ranked_name_t> rank_names(std::string_view filter, std::vector<std::string> const& names);

// A name's place in a ranking, without its ranges: vez::rank gives those
// again for the few names a chooser shows.
struct scored_name_t {
  std::size_t index = 0; // into the names
  double score = 0;
};

// The names one filter matched, in rank_names' order. Never changed once
// made, so the items a chooser makes from it later stay those of its filter.
struct name_ranking_t {
  std::shared_ptr<std::vector<std::string> const> names;
  std::string filter;
  std::vector<scored_name_t> matches;
};

// Ranks one list of names as a filter is typed. A name that a filter does
// not match, no filter that extends it matches either (its characters are
// still not all in the name, in order), so a filter that extends the last
// one ranks only the names the last one matched; any other filter ranks
// them all. Filters with characters outside ASCII always rank them all:
// matching without case there could take back a name that an upper-case
// ASCII letter refused.
class name_ranker_t {
public:
  explicit name_ranker_t(std::vector<std::string> names);

  std::vector<std::string> const& names() const { return *_names; }
  // The names that match `filter`: the order and scores of rank_names.
  std::shared_ptr<name_ranking_t const> rank(std::string const& filter);
  // How many names the last rank() ranked.
  std::size_t names_ranked() const { return _names_ranked; }

private:
  std::shared_ptr<std::vector<std::string> const> _names;
  std::shared_ptr<name_ranking_t const> _last;
  std::size_t _names_ranked = 0;
};

} // namespace vez::toolkit

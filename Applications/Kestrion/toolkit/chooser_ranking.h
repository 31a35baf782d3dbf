#pragma once
// The order of a chooser's items as the user types: every name is ranked
// against the filter with vez::rank (foundation/rank.h), the one ranking of
// the program, and the names it matches come best first with the ranges it
// matched. Pure: the answer depends on the filter and the names only.
// Any thread.
#include <foundation/rank.h>

#include <cstddef>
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

} // namespace vez::toolkit

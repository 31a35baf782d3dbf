#include "chooser_ranking.h"

#include <algorithm>

namespace vez::toolkit {

std::vector<ranked_name_t> rank_names(std::string_view filter, std::vector<std::string> const& names)
{
  std::vector<ranked_name_t> ranked;
  ranked.reserve(filter.empty() ? names.size() : names.size() / 4);
  for(std::size_t index = 0; index < names.size(); ++index) {
    ranked_name_t entry{index, 0, {}};
    entry.score = vez::rank(filter, names[index], &entry.ranges);
    if(entry.score > 0)
      ranked.push_back(std::move(entry));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](ranked_name_t const& a, ranked_name_t const& b) { return a.score > b.score; });
  return ranked;
}

} // namespace vez::toolkit

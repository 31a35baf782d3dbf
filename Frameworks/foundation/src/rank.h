#pragma once
// Ranking of candidates in the filterable choosers: how well typed text matches
// one candidate, and which parts of the candidate it matched.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace vez {

// Half-open byte ranges of the candidate, in order.
using rank_ranges_t = std::vector<std::pair<size_t, size_t>>;

// 0 when the characters of `filter` do not all appear in `candidate` in order;
// 1 when the filter is empty or equals the candidate; otherwise strictly between,
// higher for matches on word starts, in few runs, and near the front of short
// candidates. With ASCII text a lower-case filter letter matches both cases and
// an upper-case one only itself; with other text case never matters.
//
// The matched runs are appended to `ranges` (never cleared here); a run never
// splits a UTF-8 sequence. The empty filter adds no range.
double rank(std::string_view filter, std::string_view candidate, rank_ranges_t* ranges = nullptr);

} // namespace vez

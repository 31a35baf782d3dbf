/*
 * Scores names against a filter and orders them best first, either in one pass that also gives the
 * matched ranges or through a ranker that remembers its last result. A repeated filter returns
 * that result, an ASCII filter that extends the last one rescores its matches only, and any other
 * filter rescores the whole list. Both routes visit names in index order and sort stably, which is
 * what makes their orders agree.
 */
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

namespace {

bool is_ascii(std::string_view text)
{
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // pass as below 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether every name `filter` matches is among those `previous` matched.
bool narrows(std::string_view previous, std::string_view filter)
{
  return filter.size() > previous.size() && filter.starts_with(previous) && is_ascii(filter);
}

} // namespace

name_ranker_t::name_ranker_t(std::vector<std::string> names) : _names(std::make_shared<std::vector<std::string> const>(std::move(names))) {}

std::shared_ptr<name_ranking_t const> name_ranker_t::rank(std::string const& filter)
{
  if(_last && _last->filter == filter) {
    _names_ranked = 0;
    return _last;
  }
  std::vector<std::string> const& names = *_names;
  auto ranking = std::make_shared<name_ranking_t>();
  ranking->names = _names;
  ranking->filter = filter;
  std::vector<scored_name_t>& matches = ranking->matches;
  auto const add = [&](std::size_t index) {
    double const score = vez::rank(filter, names[index]);
    if(score > 0)
      matches.push_back({index, score});
  };

  if(_last && narrows(_last->filter, filter)) {
    // The last matches taken in the names' order, so that ties keep it.
    std::vector<char> candidate(names.size(), 0);
    // Marking by index and then scanning upwards undoes the score order: if the last matches were
    // 5, 2 and both now score the same, the sort sees 2 first and keeps it first.
    for(scored_name_t const& match : _last->matches)
      candidate[match.index] = 1;
    matches.reserve(_last->matches.size());
    for(std::size_t index = 0; index < names.size(); ++index)
      if(candidate[index])
        add(index);
    _names_ranked = _last->matches.size();
  } else {
    matches.reserve(filter.empty() ? names.size() : names.size() / 4);
    for(std::size_t index = 0; index < names.size(); ++index)
      add(index);
    _names_ranked = names.size();
  }
  std::stable_sort(matches.begin(), matches.end(), [](scored_name_t const& a, scored_name_t const& b) { return a.score > b.score; });
  // The ranker and the caller share this object from here on, so it must not change any more.
  _last = ranking;
  return ranking;
}

} // namespace vez::toolkit

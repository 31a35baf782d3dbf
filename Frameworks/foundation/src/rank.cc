#include "rank.h"

#include <foundation/text.h>
#include <foundation/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The table ranker runs when filter length × candidate length (in bytes) stays
// within this many cells; every array it needs then fits in one stack frame.
constexpr size_t max_cells = 8096;
constexpr size_t none = static_cast<size_t>(-1);

bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_alnum(unsigned char c) { return ascii_upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
unsigned char ascii_lower(unsigned char c) { return ascii_upper(c) ? c + ('a' - 'A') : c; }
unsigned char ascii_upper_case(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// A letter or digit starts a word unless it continues one; an apostrophe or a
// full stop joins its neighbours ("don't", "v1.2"). Upper case always starts one
// so that "MailBox" has two words.
bool starts_word(bool upper, bool alnum, bool previous_joins)
{
  return upper || (alnum && !previous_joins);
}

// One ranking problem: both sides as comparable units (bytes or lower-cased
// code points) and the word starts of the candidate.
template <typename Unit>
struct problem_t {
  Unit const* filter;
  size_t n;
  Unit const* candidate;
  size_t m;
  uint8_t const* start;
};

// The final score. Word starts dominate: when every filter character sits on
// one, the number of runs does not matter; otherwise each run and each missing
// word start costs. The small terms prefer an early first match, a larger share
// of the candidate's word starts, and shorter candidates.
double score(size_t n, size_t m, size_t word_starts, size_t runs, size_t first_match, size_t total_word_starts)
{
  double const t = static_cast<double>(n) * static_cast<double>(n + 1) + 1;
  double const x = word_starts == n
                     ? t - 1
                     : t - (static_cast<double>(n) - static_cast<double>(word_starts) + static_cast<double>(runs) * n);
  double const dm = static_cast<double>(m);
  double rank = x / t + (dm - static_cast<double>(first_match)) / (2 * t * dm) + static_cast<double>(n) / (8 * t * dm);
  if(total_word_starts > 0)
    rank += (static_cast<double>(word_starts) / static_cast<double>(total_word_starts)) / (4 * t);
  // A run cut short for a later word start can have its word starts counted
  // twice; a match must still rank below an exact one.
  return std::clamp(rank, std::nextafter(0.0, 1.0), std::nextafter(1.0, 0.0));
}

// The quadratic ranker. Returns 0 when the tables leave a filter character no
// place, which a filter that passed the subsequence test never does.
template <typename Unit, typename AddRun>
double table_rank(problem_t<Unit> const& in, AddRun&& add_run)
{
  size_t const n = in.n, m = in.m;
  uint16_t cells[max_cells];
  uint16_t first[max_cells], last[max_cells];
  auto const at = [&](size_t i, size_t j) -> uint16_t& { return cells[i * m + j]; };

  // Match table: each cell holds the length of the diagonal run of matches
  // ending there; each filter character gets the window where it matches.
  std::fill(cells, cells + n * m, 0);
  std::fill(first, first + n, static_cast<uint16_t>(m));
  std::fill(last, last + n, 0);
  for(size_t i = 0; i < n; ++i)
  {
    for(size_t j = i == 0 ? 0 : first[i - 1] + 1; j < m; ++j)
    {
      if(in.filter[i] != in.candidate[j])
        continue;
      at(i, j) = i > 0 && j > 0 ? at(i - 1, j - 1) + 1 : 1;
      first[i] = std::min<uint16_t>(first[i], j);
      last[i] = std::max<uint16_t>(last[i], j + 1);
    }
  }
  if(last[n - 1] == 0)
    return 0;

  // Each window ends before the last place the next character can still take.
  for(size_t i = n - 1, end = last[n - 1]; i >= 1 && end > 0; --i)
  {
    size_t const limit = end - 1;
    if(limit < last[i - 1])
    {
      if(first[i - 1] >= limit)
      {
        last[i - 1] = limit;
      }
      else
      {
        size_t p = limit;
        while(p > first[i - 1] && at(i - 1, p - 1) == 0)
          --p;
        last[i - 1] = p;
      }
    }
    end = last[i - 1];
  }

  // Give every cell of a run the run's full length, then the length that
  // remains from that cell on.
  for(size_t i = n - 1; i >= 1; --i)
  {
    for(size_t j = std::max<size_t>(first[i], 1); j < last[i]; ++j)
    {
      if(at(i, j) != 0 && at(i - 1, j - 1) != 0)
        at(i - 1, j - 1) = at(i, j);
    }
  }
  for(size_t i = 0; i + 1 < n; ++i)
  {
    for(size_t j = first[i]; j < last[i] && j + 1 < m; ++j)
    {
      if(at(i, j) >= 2)
        at(i + 1, j + 1) = at(i, j) - 1;
    }
  }

  // Choose runs from the front, a word start before a longer run.
  size_t word_starts = 0, runs = 0, first_match = 0;
  for(size_t i = 0; i < n;)
  {
    size_t taken = none, length = 0;
    for(size_t j = first[i]; j < last[i]; ++j)
    {
      if(at(i, j) != 0 && in.start[j])
      {
        taken = j;
        length = at(i, j);
        for(size_t q = j; q < j + length && q < m; ++q)
          word_starts += in.start[q];
        break;
      }
    }
    if(taken == none)
    {
      for(size_t j = first[i]; j < last[i]; ++j)
      {
        if(at(i, j) > length)
        {
          taken = j;
          length = at(i, j);
        }
      }
    }
    if(taken == none)
      return 0;
    if(i == 0)
      first_match = taken;

    size_t k = 0;
    while(true)
    {
      ++i, ++k;
      if(i == n)
        break;
      first[i] = std::max<size_t>(first[i], taken + k);
      if(k == length)
        break;
      // With a short filter, leave the rest of the run when the next character
      // can take a word start further on.
      if(n <= 3 && first[i] < m && !in.start[first[i]])
      {
        bool later_start = false;
        for(size_t q = first[i] + 1; q < last[i] && !later_start; ++q)
          later_start = in.start[q] && at(i, q) != 0;
        if(later_start)
          break;
      }
    }
    add_run(taken, k);
    ++runs;
  }

  size_t const total = std::count_if(in.start, in.start + m, [](uint8_t s) { return s != 0; });
  return score(n, m, word_starts, runs, first_match, total);
}

// Used where the table would be too large: each filter character takes its
// earliest place, and the same score is computed from those places. Linear in
// time; the caller has checked that the filter is a subsequence.
template <typename Match, typename AddRun>
double greedy_rank(size_t n, size_t m, uint8_t const* start, Match&& match, AddRun&& add_run)
{
  size_t i = 0, word_starts = 0, runs = 0, first_match = 0;
  size_t run_start = none, run_end = none;
  for(size_t j = 0; j < m && i < n; ++j)
  {
    if(!match(i, j))
      continue;
    if(i == 0)
      first_match = j;
    word_starts += start[j];
    if(run_end != j)
    {
      if(run_start != none)
        add_run(run_start, run_end - run_start), ++runs;
      run_start = j;
    }
    run_end = j + 1;
    ++i;
  }
  if(i < n)
    return 0;
  add_run(run_start, run_end - run_start), ++runs;

  size_t const total = std::count_if(start, start + m, [](uint8_t s) { return s != 0; });
  return score(n, m, word_starts, runs, first_match, total);
}

double rank_ascii(std::string_view filter, std::string_view candidate, vez::rank_ranges_t* ranges)
{
  // Smart case: a lower-case filter letter also takes its upper-case form.
  size_t consumed = 0;
  for(size_t j = 0; j < candidate.size() && consumed < filter.size(); ++j)
  {
    unsigned char const f = filter[consumed], c = candidate[j];
    if(c == f || c == ascii_upper_case(f))
      ++consumed;
  }
  if(consumed < filter.size())
    return 0;

  size_t const n = filter.size(), m = candidate.size();
  auto const add_run = [ranges](size_t begin, size_t length) {
    if(ranges)
      ranges->emplace_back(begin, begin + length);
  };
  auto const word_start = [&](size_t j) {
    unsigned char const c = candidate[j];
    unsigned char const previous = j == 0 ? ' ' : candidate[j - 1];
    return starts_word(ascii_upper(c), ascii_alnum(c), ascii_alnum(previous) || previous == '\'' || previous == '.');
  };

  if(n * m > max_cells)
  {
    std::vector<uint8_t> start(m);
    for(size_t j = 0; j < m; ++j)
      start[j] = word_start(j);
    auto const match = [&](size_t i, size_t j) {
      unsigned char const f = filter[i], c = candidate[j];
      return c == f || c == ascii_upper_case(f);
    };
    return greedy_rank(n, m, start.data(), match, add_run);
  }

  unsigned char lower_filter[max_cells], lower_candidate[max_cells];
  uint8_t start[max_cells];
  for(size_t i = 0; i < n; ++i)
    lower_filter[i] = ascii_lower(filter[i]);
  for(size_t j = 0; j < m; ++j)
  {
    lower_candidate[j] = ascii_lower(candidate[j]);
    start[j] = word_start(j);
  }

  size_t const ranges_before = ranges ? ranges->size() : 0;
  double const result = table_rank(problem_t<unsigned char>{ lower_filter, n, lower_candidate, m, start }, add_run);
  if(result == 0 && ranges)
    ranges->resize(ranges_before);
  return result;
}

std::vector<uint32_t> code_points(std::string_view text, std::vector<size_t>* offsets = nullptr)
{
  std::vector<uint32_t> result;
  for(utf8::iterator_t it(text.data(), text.data() + text.size()), end(text.data() + text.size(), text.data() + text.size()); it != end; ++it)
  {
    result.push_back(*it);
    if(offsets)
      offsets->push_back(it.position() - text.data());
  }
  if(offsets)
    offsets->push_back(text.size());
  return result;
}

double rank_unicode(std::string_view filter, std::string_view candidate, vez::rank_ranges_t* ranges)
{
  std::vector<size_t> offsets;
  std::vector<uint32_t> const original = code_points(candidate, &offsets);
  std::vector<uint32_t> const lower_candidate = code_points(text::lowercase(candidate));
  std::vector<uint32_t> const lower_filter = code_points(text::lowercase(filter));

  // Offsets and word starts come from the candidate as given, matching from its
  // lower-case form: the two must line up character for character.
  if(lower_candidate.size() != original.size() || lower_filter.size() != code_points(filter).size())
    return 0;

  size_t const n = lower_filter.size(), m = lower_candidate.size();
  size_t consumed = 0;
  for(size_t j = 0; j < m && consumed < n; ++j)
    consumed += lower_candidate[j] == lower_filter[consumed];
  if(consumed < n)
    return 0;

  std::vector<uint8_t> start(m);
  for(size_t j = 0; j < m; ++j)
  {
    uint32_t const previous = j == 0 ? ' ' : original[j - 1];
    bool const joins = text::is_alnum(previous) || previous == '\'' || previous == '.';
    start[j] = starts_word(text::is_upper(original[j]), text::is_alnum(original[j]), joins);
  }

  size_t const ranges_before = ranges ? ranges->size() : 0;
  auto const add_run = [&](size_t begin, size_t length) {
    if(ranges)
      ranges->emplace_back(offsets[begin], offsets[begin + length]);
  };

  double result;
  if(filter.size() * candidate.size() > max_cells)
  {
    auto const match = [&](size_t i, size_t j) { return lower_filter[i] == lower_candidate[j]; };
    result = greedy_rank(n, m, start.data(), match, add_run);
  }
  else
  {
    result = table_rank(problem_t<uint32_t>{ lower_filter.data(), n, lower_candidate.data(), m, start.data() }, add_run);
  }
  if(result == 0 && ranges)
    ranges->resize(ranges_before);
  return result;
}

bool is_ascii(std::string_view text)
{
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

namespace vez {

double rank(std::string_view filter, std::string_view candidate, rank_ranges_t* ranges)
{
  if(filter.empty())
    return 1.0;
  if(filter == candidate)
  {
    if(ranges)
      ranges->emplace_back(0, candidate.size());
    return 1.0;
  }
  if(candidate.empty())
    return 0;
  if(is_ascii(filter) && is_ascii(candidate))
    return rank_ascii(filter, candidate, ranges);
  return rank_unicode(filter, candidate, ranges);
}

} // namespace vez

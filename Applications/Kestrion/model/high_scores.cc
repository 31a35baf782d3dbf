/*
 * Ranks the values of one header in two steps: KsRankHeader collects them from the store's column
 * and counts the empty ones, then KsRankValues sorts and groups them without needing the store.
 * The two sort functions reorder finished rows in place and leave the totals alone.
 */
#include "high_scores.h"

#include "core_facade.h"

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <store/body_header_string.h>
#include <store/database.h>
#include <store/header_options.h>
#include <store/header_oracle.h>

#include <algorithm>

namespace {

bool equal_ignoring_ascii_case(std::string const& a, std::string const& b)
{
  return text::ascii_iequals(a, b);
}

} // namespace

KsHighScores KsRankValues(std::vector<std::string> values, uint64_t emptyHeaders)
{
  KsHighScores scores;
  scores.emptyHeaders = emptyHeaders;
  // Grouping looks only at neighbours, so it needs this sort. "apple", "Banana", "Apple", "apple"
  // sort to "Apple", "Banana", "apple", "apple" and give rows of 1, 1 and 2, with basicCount 4.
  std::sort(values.begin(), values.end());
  for(size_t i = 0; i < values.size();)
  {
    size_t j = i + 1;
    while(j < values.size() && equal_ignoring_ascii_case(values[j], values[i]))
      ++j;
    scores.rows.push_back({ uint64_t(j - i), values[i] });
    scores.basicCount += j - i;
    i = j;
  }
  return scores;
}

KsHighScores KsRankHeader(QString const& header, id_set_t const& ids)
{
  field_path_t path = string_to_field_path(header.toStdString());
  if(path.empty() || ids.empty())
    return KsRankValues({}, 0);
  // The path is expanded in place and must be so before the column is looked up with it.
  field_parsers_singleton.expand_implicit_field_path(path);
  header_oracle_t* const column = KsController::database()->oracle_manager.oracle_for_field_path(path);
  std::vector<std::string> values;
  uint64_t empty = 0;
  column->apply_no_return(ids, [&](body_header_string_t const& value) {
    if(!value.buf || value.len == 0)
      ++empty;
    else
    {
      // Copied by length into a string of its own, because the values are ranked after the pass
      // has ended.
      std::string text(value.buf, value.len);
      if(is_no_header_value(text))
        ++empty;
      else
        values.push_back(std::move(text));
    }
  }, header::apply_missing);
  return KsRankValues(std::move(values), empty);
}

void KsSortByCount(std::vector<KsHighScoreRow>& rows, bool ascending)
{
  std::sort(rows.begin(), rows.end(), [ascending](KsHighScoreRow const& a, KsHighScoreRow const& b) {
    if(a.count != b.count)
      return ascending ? a.count > b.count : a.count < b.count;
    return ascending ? a.value > b.value : a.value < b.value;
  });
}

void KsSortByValue(std::vector<KsHighScoreRow>& rows, bool ascending)
{
  std::sort(rows.begin(), rows.end(), [ascending](KsHighScoreRow const& a, KsHighScoreRow const& b) {
    // "Apple" and "apple" tie here, so their counts decide: ascending puts 2 before 5, whereas
    // KsSortByCount puts the higher count first.
    int const order = text::ascii_casecmp(a.value, b.value);
    if(order != 0)
      return ascending ? order < 0 : order > 0;
    return ascending ? a.count < b.count : a.count > b.count;
  });
}

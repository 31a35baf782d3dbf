/*
 * Walks a part's text once from front to back, cuts it into paragraphs and adds each to one of two
 * column pairs chosen by its quote level. The limits are kept for the life of the process, so a
 * changed user default has no effect until a restart. The iterator overload forwards to the
 * pointer one.
 */
#include <store/paragraph_index.h>

#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <foundation/search_folding.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <optional>

namespace {

struct limits_t {
  int32_t lines = 1000;
  int32_t paragraph_size = 4096;
  int32_t total_size = 40000;
  int32_t quote_level = 256;
};

int32_t integer_default(char const* key, int32_t fallback)
{
  std::optional<plist::any_t> const value = vez::defaults::get(key);
  int32_t number = fallback;
  if(!value || !plist::convert_to(*value, number))
    return fallback;
  return number;
}

limits_t const& limits()
{
  // The values fill the struct by position, so their order must match the fields of limits_t.
  static limits_t const values = {
    integer_default("KsMaximumTextLinesIndexed", 1000),
    integer_default("KsMaximumTextParagraphSizeIndexed", 4096),
    integer_default("KsMaximumTotalSizeIndexed", 40000),
    integer_default("KsMaximumQuoteLevelIndexed", 256),
  };
  return values;
}

// The single-byte white space of the C locale other than the line feed.
bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

struct column_pair_t {
  database_header_oracle_t* column = nullptr;
  database_header_oracle_t* companion = nullptr;

  column_pair_t(oracle_manager_t& manager, std::string const& name)
    : column(manager.oracle_for_persistent_header(name))
    , companion(manager.is_lowercase_header(name) ? manager.oracle_for_persistent_header(name + "#lc") : nullptr)
  {
  }

  void add(int32_t id, std::string const& paragraph) const
  {
    if(column)
      column->silent_add_header(id, paragraph);
    if(companion)
      companion->silent_add_header(id, text::fold_for_search(paragraph));
  }
};

} // namespace

void add_paragraphs_to_database(int32_t id, oracle_manager_t& manager, char const* first, char const* last)
{
  if(first == last)
    return;
  limits_t const& limit = limits();
  column_pair_t const unquoted(manager, "#unquoted");
  column_pair_t const quoted(manager, "#quoted");

  // One buffer for every paragraph: the columns copy each one as it is added,
  // and a buffer of its own for each would be memory touched afresh.
  std::string paragraph;
  int64_t total = 0;
  char const* at = first;
  for(int32_t counter = 0; counter <= limit.lines; ++counter)
  {
    while(at != last && *at == '\n')
      ++at;
    // Only adjacent marks count: ">> a" has level 2, while "> > a" has level 1 and its text starts
    // at the second mark.
    int64_t level = 0;
    while(at != last && *at == '>')
    {
      ++level;
      ++at;
    }
    while(at != last && is_blank(*at))
      ++at;
    char const* const start = at;
    char const* end = std::find(at, last, '\n');
    // Unquoted text runs on until an empty or a quoted line.
    if(level == 0)
    {
      // In "a\nb\n>c" the first line feed is followed by "b", so the search goes on; the second is
      // followed by ">" and ends the paragraph as "a\nb".
      while(end != last && end + 1 != last && end[1] != '\n' && end[1] != '>')
        end = std::find(end + 1, last, '\n');
    }
    if(level > limit.quote_level)
      break;

    char const* trimmed = end;
    while(trimmed != start && (is_blank(trimmed[-1]) || trimmed[-1] == '\n'))
      --trimmed;
    if(trimmed != start)
    {
      size_t const length = static_cast<size_t>(trimmed - start);
      // A negative limit cast to size_t would become huge and let everything through; clamped to 0
      // it rejects every paragraph, as length is at least 1 here.
      if(length <= static_cast<size_t>(std::max(limit.paragraph_size, 0)))
      {
        paragraph.assign(start, trimmed);
        (level > 0 ? quoted : unquoted).add(id, paragraph);
        // Quoted and unquoted bytes share this total. With 39000 counted and a limit of 40000, a
        // 2000-byte paragraph is still stored and then ends the loop.
        total += static_cast<int64_t>(length);
        if(total > limit.total_size)
          break;
      }
    }
    at = end;
    if(at == last)
      break;
  }
}

void add_paragraphs_to_database(int32_t id, oracle_manager_t& manager, std::string::const_iterator first,
  std::string::const_iterator last)
{
  // An empty range must return before the dereference below, which is undefined on an end
  // iterator.
  if(first == last)
    return;
  char const* const begin = &*first;
  add_paragraphs_to_database(id, manager, begin, begin + (last - first));
}

#include "comparison_query.h"
#include "field_query.h"
#include "id_set_ops.h"
#include "thread_id_header_oracle.h"
#include "value_index.h"

#include <store/database_header_oracle.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>
#include <store/word_index.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/value_formatters.h>
#include <foundation/search_folding.h>
#include <foundation/text.h>
#include <foundation/utf8_strict.h>

#include <boost/algorithm/searching/boyer_moore.hpp>

#include <algorithm>
#include <unordered_set>
#include <bit>
#include <charconv>
#include <optional>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

namespace query {

// A Boyer-Moore searcher over its own copy of the constant; immutable once
// built, so queries may share it.
class comparison_query_t::search_algo_t {
public:
  explicit search_algo_t(std::string pattern)
    : _pattern(std::move(pattern)), _searcher(_pattern.data(), _pattern.data() + _pattern.size())
  {
  }
  search_algo_t(search_algo_t const&) = delete;
  search_algo_t& operator=(search_algo_t const&) = delete;

  bool found_in(header_string_t const& value) const
  {
    char const* const last = value.buf + value.len;
    return _searcher(value.buf, last).first != last;
  }

private:
  std::string const _pattern;
  boost::algorithm::boyer_moore<char const*> const _searcher;
};

namespace {

// Building the tables costs more than they save below this length.
constexpr size_t min_searcher_length = 6;

locale_t c_numeric_locale()
{
  static locale_t const locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

char const* operator_word(ComparisonType type, bool negated)
{
  switch(type)
  {
    case comparison_equal:    return negated ? "is not" : "is";
    case comparison_less:     return negated ? ">=" : "<";
    case comparison_greater:  return negated ? "<=" : ">";
    case comparison_contains: return negated ? "does not contain" : "contains";
  }
  return "?";
}

} // namespace

std::string normalize_numeric_value(std::string const& value)
{
  // The C locale's decimal point, whatever LC_NUMERIC says: a stored query
  // must mean the same on every machine.
  char const* const text = value.c_str();
  char* end = nullptr;
  double const number = strtod_l(text, &end, c_numeric_locale());
  if(end == text || *end == '\0')
    return value;
  while(*end == ' ')
    ++end;
  std::string const unit = text::ascii_lowercase(std::string_view(value).substr(size_t(end - text)));

  struct multiplier_t {
    char const* unit;
    double factor;
  };
  static multiplier_t const multipliers[] = {
    { "kb", 1e3 }, { "mb", 1e6 }, { "gb", 1e9 },
    { "kib", 1024.0 }, { "mib", 1048576.0 }, { "gib", 1073741824.0 },
  };
  double factor = 1;
  for(multiplier_t const& multiplier : multipliers)
  {
    if(unit == multiplier.unit)
      factor = multiplier.factor;
  }
  double const product = number * factor;
  if(product != number || unit == "bytes")
    return text::format("%.0lf", product);
  return value;
}

std::string lowercase_constant(std::string const& value)
{
  return utf8::is_well_formed(value) ? text::lowercase(value) : text::ascii_lowercase(value);
}

std::string folded_constant(std::string const& value)
{
  return utf8::is_well_formed(value) ? text::fold_for_search(value) : text::ascii_lowercase(value);
}

comparison_query_t::comparison_query_t(field_query_t* field_query, std::string value, ComparisonType type, bool negated,
  bool exact, bool every_value, bool all_body_parts, bool numeric)
  : single_field_query_source_query_t(field_query), _negated(negated), _value(std::move(value)), _type(type)
  , _exact(exact), _every_value(every_value), _all_body_parts(all_body_parts), _numeric(numeric)
{
  if(_numeric)
    _value = normalize_numeric_value(_value);
  else if(!_exact)
    _value = lowercase_constant(_value);
  if(_type == comparison_contains && _exact && _value.size() >= min_searcher_length)
    _searcher = std::make_shared<search_algo_t const>(_value);
  if(_type == comparison_contains && !_exact && !_numeric && _value.size() >= 2)
  {
    // How far a search may move on when the value's byte under the
    // constant's last byte, folded, is a given byte (Horspool's table).
    auto skip = std::make_shared<folded_skip_t>();
    size_t const last = _value.size() - 1;
    skip->fill(uint32_t(_value.size()));
    for(size_t i = 0; i < last; ++i)
      (*skip)[static_cast<unsigned char>(_value[i])] = uint32_t(last - i);
    _folded_skip = std::move(skip);
  }
  _constant = header_string_t(_value.data(), uint32_t(_value.size()));
}

comparison_query_t::~comparison_query_t()
{
  if(_indexed)
    field_query()->equality_index().remove_equality(_index_key, this);
}

void comparison_query_t::init()
{
  // Before the edges: the field query asks for the guard while linking.
  _indexed = indexable();
  if(_indexed)
  {
    _index_key = value_index_t::key_for(_constant);
    field_query()->equality_index().add_equality(_index_key, this);
  }
  single_field_query_source_query_t::init();
}

bool comparison_query_t::indexable() const
{
  return _type == comparison_equal && !_negated && !_numeric && !_all_body_parts && !every_value_rule_applies()
    && !field_query()->column()->is_dynamic();
}

query_t* comparison_query_t::routing_guard(query_t const* source) const
{
  return _indexed && source == field_query() ? const_cast<comparison_query_t*>(this) : nullptr;
}

bool comparison_query_t::every_value_rule_applies() const
{
  return _every_value && !field_query()->is_single_value();
}

// ---------------------------------------------------------------------------
// Comparing

bool comparison_query_t::contains(header_string_t const& value) const
{
  size_t const n = _constant.len;
  if(n > value.len)
    return false;
  if(n == 0)
    return true;
  if(_exact)
  {
    if(_searcher)
      return _searcher->found_in(value);
    return memmem(value.buf, value.len, _constant.buf, n) != nullptr;
  }
  // The constant is lower case already; the value is folded as it is read.
  if(_folded_skip)
  {
    folded_skip_t const& skip = *_folded_skip;
    size_t const last = n - 1;
    char const final_byte = _constant.buf[last];
    for(size_t at = 0; at + n <= value.len;)
    {
      char const tail = text::ascii_lower(value.buf[at + last]);
      if(tail == final_byte)
      {
        size_t i = 0;
        while(i < last && text::ascii_lower(value.buf[at + i]) == _constant.buf[i])
          ++i;
        if(i == last)
          return true;
      }
      at += skip[static_cast<unsigned char>(tail)];
    }
    return false;
  }
  char const first = _constant.buf[0];
  for(size_t at = 0; at + n <= value.len; ++at)
  {
    if(text::ascii_lower(value.buf[at]) != first)
      continue;
    size_t i = 1;
    while(i < n && text::ascii_lower(value.buf[at + i]) == _constant.buf[i])
      ++i;
    if(i == n)
      return true;
  }
  return false;
}

bool comparison_query_t::compare(header_string_t const& value) const
{
  bool result = false;
  switch(_type)
  {
    case comparison_equal:
      result = value.len == _constant.len
        && (value.len == 0 || (_exact ? std::memcmp(value.buf, _constant.buf, value.len) == 0 : hstrcasecmp(value, _constant) == 0));
      break;
    // Order never folds case: a value stored with capitals compares with
    // the lowered constant as it is.
    case comparison_less:
      result = _numeric ? hintcmp(value, _constant) < 0 : hstrcmp(value, _constant) < 0;
      break;
    case comparison_greater:
      result = _numeric ? hintcmp(value, _constant) > 0 : hstrcmp(_constant, value) < 0;
      break;
    case comparison_contains:
      result = contains(value);
      break;
  }
  return result != _negated;
}

bool comparison_query_t::compare_for_msg_id(int32_t id)
{
  header_oracle_t* const column = field_query()->column();
  header::apply_options_t const options = _all_body_parts ? header::apply_all_body_parts : 0;
  if(every_value_rule_applies())
  {
    // Matches when it has a value and all its values compare; negated (the
    // comparison then fails for every value) also when it has none. The
    // values walked are those of the full computation, so that both agree
    // with "a" too, where a message may have values only in its parts.
    bool any = false;
    bool const failed = column->apply(id, [&](header_string_t const& value) {
      any = true;
      return !compare(value);
    }, options | header::apply_stop_when_true);
    return !failed && (any || _negated);
  }
  return column->apply(id, [&](header_string_t const& value) { return compare(value); },
    options | header::apply_stop_when_true);
}

template <typename Use>
decltype(auto) comparison_query_t::with_value_predicate(Use&& use)
{
  // A search keeps its searcher and constant at hand for the walk, not
  // found again through compare()'s switch per value.
  if(_searcher)
  {
    search_algo_t const& searcher = *_searcher;
    uint32_t const length = _constant.len;
    bool const negated = _negated;
    return use([&](header_string_t const& value) { return (value.len >= length && searcher.found_in(value)) != negated; });
  }
  return use([this](header_string_t const& value) { return compare(value); });
}

void comparison_query_t::perform_full_query(id_set_t& result)
{
  if(perform_thread_query(result))
    return;
  if(_indexed && perform_indexed_query(result))
    return;
  if(perform_word_indexed_query(result))
    return;
  if(every_value_rule_applies())
  {
    perform_every_value_query(result);
    return;
  }
  header::apply_options_t const options = _all_body_parts ? header::apply_all_body_parts : 0;
  with_value_predicate([&](auto const& predicate) {
    field_query()->insert_if(result, predicate, options, hint_query(), value_hint());
  });
}

bool comparison_query_t::passing_among_from_values(id_set_t const& ids, std::vector<int32_t>& passing)
{
  auto* const stored = dynamic_cast<database_header_oracle_t*>(field_query()->column());
  field_path_t const& path = field_query()->field_path();
  if(!stored || _all_body_parts || every_value_rule_applies() || path.empty()
    || field_parsers_singleton.is_shorthand(path.front()))
    return false;
  return with_value_predicate([&](auto const& predicate) {
    return stored->ids_passing_from_values(ids, predicate, passing, value_hint(), true);
  });
}

bool comparison_query_t::bounds_range_with(comparison_query_t const& other) const
{
  header::passing_values_t const order = value_hint().order;
  header::passing_values_t const other_order = other.value_hint().order;
  field_path_t const& path = field_query()->field_path();
  return other.field_query() == field_query() && order != header::passing_values_t::anywhere
    && other_order != header::passing_values_t::anywhere && order != other_order && !_all_body_parts && !other._all_body_parts
    && !every_value_rule_applies() && !other.every_value_rule_applies() && !path.empty()
    && !field_parsers_singleton.is_shorthand(path.front()) && dynamic_cast<database_header_oracle_t*>(field_query()->column());
}

bool comparison_query_t::passing_between_from_values(comparison_query_t const& other, id_set_t const& ids, bool few_ids,
  std::vector<int32_t>& passing)
{
  if(!bounds_range_with(other))
    return false;
  bool const from_here = value_hint().order == header::passing_values_t::above;
  comparison_query_t const& from = from_here ? *this : other;
  comparison_query_t const& to = from_here ? other : *this;
  auto* const stored = static_cast<database_header_oracle_t*>(field_query()->column());
  return stored->ids_between_from_values(ids, [&](header_string_t const& value) { return from.compare(value); },
    [&](header_string_t const& value) { return to.compare(value); }, passing, few_ids);
}

header::value_hint_t comparison_query_t::value_hint() const
{
  header::value_hint_t hint;
  if(_numeric)
    return hint;
  // hstrcmp with the constant: "<" passes what sorts before it, ">" what
  // sorts after, and negation turns them round. Numbers compare otherwise.
  if(_type == comparison_less || _type == comparison_greater)
    hint.order = (_type == comparison_less) != _negated ? header::passing_values_t::below : header::passing_values_t::above;
  // An exact search passes only values that hold the constant as it is.
  if(_type == comparison_contains && _exact && !_negated)
    hint.contained = std::string_view(_constant.buf, _constant.len);
  return hint;
}

bool comparison_query_t::perform_indexed_query(id_set_t& result)
{
  // One equality alone walks the column as cheaply as an index is built;
  // from the second on, the walk is shared.
  constexpr size_t shared_from = 2;
  value_index_t& index = field_query()->equality_index();
  if(!index.is_built())
  {
    if(index.equality_count() < shared_from)
      return false;
    index.build(*field_query()->column(), field_query()->current_set(), field_query()->oracle_manager()->coalescer);
  }
  id_set_t const& ids = index.ids_for(_index_key);
  if(!_exact)
  {
    result = ids;
    return true;
  }
  // The key folds case: exact equality keeps the ids whose value matches
  // byte for byte.
  std::vector<int32_t> matching;
  for(int32_t id : ids)
  {
    if(compare_for_msg_id(id))
      matching.push_back(id);
  }
  result = id_set_t(ks::sorted_unique, std::move(matching));
  return true;
}

bool comparison_query_t::perform_thread_query(id_set_t& result)
{
  if(_type != comparison_equal || _negated || _numeric || _all_body_parts)
    return false;
  auto* const column = dynamic_cast<thread_id_header_oracle_t*>(field_query()->column());
  if(!column)
    return false;
  id_set_t const thread = column->ids_with_value(_value);
  // A thread is mostly a few messages of a large store: the intersection
  // gallops over the store's ids.
  result = ids::intersection(thread, field_query()->current_ids());
  return true;
}

bool comparison_query_t::word_indexed() const
{
  field_path_t const& path = field_query()->field_path();
  return _type == comparison_contains && !_negated && !every_value_rule_applies() && field_query()->oracle_manager()->word_index()
    && path.size() == 1 && word_index_t::indexes_field(path.front());
}

bool comparison_query_t::perform_word_indexed_query(id_set_t& result)
{
  if(!word_indexed())
    return false;
  field_path_t const& path = field_query()->field_path();
  word_index_t* const index = field_query()->oracle_manager()->word_index();
  std::optional<id_set_t> const parts = index->candidates(path.front(), _value);
  if(!parts)
    return false;

  // A one-word constant compared with ASCII case folded, the index's own
  // folding, is in exactly the parts the index names (word_index.h), but
  // for parts whose values changed since they were indexed: only those
  // compare their values. So is one compared exactly over a lower-cased
  // companion ("#unquoted#lc"), whose values hold no ASCII capital (they
  // are all folded for search, and text that is not UTF-8 folds to
  // nothing), when the constant holds none either: folding ASCII changes
  // neither. Otherwise the index only rules parts out, and each part it
  // names compares its own values, in one walk.
  std::vector<int32_t> matching;
  id_set_t unsure;
  bool const lowered_column = path.front().ends_with("#lc")
    && std::none_of(_value.begin(), _value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if((!_exact || lowered_column) && word_index_t::is_one_word(_value))
  {
    index->note_decided();
    id_set_t const& changed = index->changed_parts();
    std::vector<int32_t> compared;
    for(int32_t part : *parts)
      (changed.contains(part) ? compared : matching).push_back(part);
    unsure = id_set_t(ks::sorted_unique, std::move(compared));
  }
  else
  {
    unsure = *parts;
  }
  if(!unsure.empty())
  {
    field_query()->column()->apply_no_return(unsure, [&](body_header_string_t const& value) {
      if((matching.empty() || matching.back() != value.id) && compare(value))
        matching.push_back(value.id);
    }, 0);
    std::sort(matching.begin(), matching.end());
    matching.erase(std::unique(matching.begin(), matching.end()), matching.end());
  }

  id_set_t const& ids = field_query()->current_set();
  if(_all_body_parts)
  {
    result.replace(with_parts_above(std::move(matching), ids));
    return true;
  }
  // The intersection gallops: a few matches among many ids cost a few
  // bisections each.
  result = ids::intersection(id_set_t(ks::sorted_unique, std::move(matching)), ids);
  return true;
}

std::vector<int32_t> comparison_query_t::with_parts_above(std::vector<int32_t> parts, id_set_t const& within) const
{
  // A message's values are those of all its parts: a matching part makes
  // its message match, and every part above it, by the parent links the
  // walk over a message's parts follows. The word index knows the parents
  // of the parts it indexed, so each level reads the matches' entries; the
  // parent column answers for the parts the index cannot vouch for, in one
  // walk per level. A damaged parent column may hold cycles, so a part
  // climbs once and the levels are bounded.
  oracle_manager_t* const manager = field_query()->oracle_manager();
  word_index_t const* const index = manager->word_index();
  header_oracle_t* parents = nullptr;

  // One bit per id seen up to the largest id asked about, so that a part
  // climbs once and the answer is read off in order; ids below 1 never climb
  // and are kept as they are. A parent above them all (rare, or a damaged
  // value such as "2000000000") is kept apart, so that no stored value
  // decides how much memory the bits take.
  int32_t const largest = std::max(parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end()),
    within.empty() ? 0 : within.back());
  std::vector<uint64_t> seen(size_t(std::max(largest, 0)) / 64 + 1, 0);
  std::unordered_set<int32_t> seen_above;
  std::vector<int32_t> others;
  auto const first_time = [&seen, &seen_above](int32_t id) {
    size_t const word = size_t(id) >> 6;
    if(word >= seen.size())
      return seen_above.insert(id).second;
    uint64_t const bit = uint64_t(1) << (unsigned(id) & 63);
    bool const fresh = !(seen[word] & bit);
    seen[word] |= bit;
    return fresh;
  };
  std::vector<int32_t> level;
  for(int32_t const id : parts)
  {
    if(id < 1)
      others.push_back(id);
    else if(first_time(id))
      level.push_back(id);
  }

  std::vector<int32_t> above;
  std::vector<int32_t> unknown;
  std::vector<int32_t> known;
  auto const climb_to = [&](int32_t parent) {
    if(first_time(parent))
      above.push_back(parent);
  };
  for(size_t steps = 0; !level.empty() && steps != 4096; ++steps)
  {
    above.clear();
    unknown.clear();
    if(index)
      index->indexed_parents(level, known);
    else
      known.assign(level.size(), -1);
    for(size_t at = 0; at != level.size(); ++at)
    {
      int32_t const parent = known[at];
      if(parent < 0)
        unknown.push_back(level[at]);
      else if(parent > 0 && parent != level[at])
        climb_to(parent);
    }
    if(!unknown.empty() && (parents || (parents = manager->parent_oracle())))
    {
      // Parts ascend within a level (sorted below), so these do too.
      parents->apply_no_return(id_set_t(ks::sorted_unique, std::move(unknown)), [&](body_header_string_t const& value) {
        int32_t parent = 0;
        auto const parsed = std::from_chars(value.buf, value.buf + value.len, parent);
        if(parsed.ec == std::errc() && parsed.ptr == value.buf + value.len && parent > 0 && parent != value.id)
          climb_to(parent);
      }, 0);
      unknown = {};
    }
    // Parents of ascending parts mostly ascend already.
    if(!std::is_sorted(above.begin(), above.end()))
      std::sort(above.begin(), above.end());
    level.swap(above);
  }

  // Read off for each id of `within`, without a branch on the bit: about
  // half of them match, which no branch predicts.
  std::vector<int32_t> found;
  if(!others.empty())
  {
    std::sort(others.begin(), others.end());
    std::set_intersection(others.begin(), others.end(), within.begin(), within.end(), std::back_inserter(found));
  }
  size_t count = found.size();
  found.resize(count + within.size());
  for(int32_t const id : within)
  {
    size_t const word = size_t(uint32_t(id)) >> 6;
    bool const in = id >= 1 && word < seen.size() && ((seen[word] >> (unsigned(id) & 63)) & 1);
    found[count] = id;
    count += in;
  }
  found.resize(count);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void comparison_query_t::perform_every_value_query(id_set_t& result)
{
  id_set_t const& ids = field_query()->current_set();
  if(ids.empty())
    return;
  enum : uint8_t { unseen, matching, failed };
  std::vector<uint8_t> state(ids.size(), unseen);
  header::apply_options_t const options = header::apply_missing | (_all_body_parts ? header::apply_all_body_parts : 0);

  // A shorthand's column walks its columns one after the other, so the ids
  // come in ascending runs: the cursor moves forward and starts again at
  // the beginning of each run.
  size_t cursor = 0;
  field_query()->column()->apply_no_return(ids, [&](body_header_string_t const& entry) {
    if(cursor == ids.size() || ids[cursor] > entry.id)
      cursor = 0;
    cursor = size_t(std::lower_bound(ids.begin() + ptrdiff_t(cursor), ids.end(), entry.id) - ids.begin());
    if(cursor == ids.size() || ids[cursor] != entry.id || entry.buf == nullptr)
      return;
    uint8_t& message = state[cursor];
    if(message == unseen)
      message = matching;
    if(message == matching && !compare(entry))
      message = failed;
  }, options);

  if(state.size() != ids.size())
  {
    std::fprintf(stderr, "Fatal: Mismatching sizes after computing exclusive query results (%zu != %zu)\n", state.size(), ids.size());
    std::abort();
  }
  std::vector<int32_t> matches;
  for(size_t i = 0; i < state.size(); ++i)
  {
    if(state[i] == matching || (state[i] == unseen && _negated))
      matches.push_back(ids[i]);
  }
  result.replace(std::move(matches));
}

// ---------------------------------------------------------------------------
// Identity and hints

bool comparison_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<comparison_query_t const&>(other);
  if(_type != rhs._type)
    return _type < rhs._type;
  if(field_query()->global_id() != rhs.field_query()->global_id())
    return field_query()->global_id() < rhs.field_query()->global_id();
  if(int const order = _value.compare(rhs._value))
    return order < 0;
  // The numeric flag counts too: "size < 100" and "size <[n] 100" order
  // their values differently and must not be shared.
  auto const flags = [](comparison_query_t const& q) {
    return std::make_tuple(q._negated, q._exact, q._every_value, q._all_body_parts, q._numeric);
  };
  return flags(*this) < flags(rhs);
}

bool comparison_query_t::potential_hint_query() const
{
  return _type == comparison_contains && _exact && _all_body_parts && !every_value_rule_applies() && !_negated;
}

bool comparison_query_t::is_hint_query_for_query(query_t const& other) const
{
  auto const* rhs = dynamic_cast<comparison_query_t const*>(&other);
  return rhs && rhs->field_query() == field_query() && rhs->_type == _type && rhs->_negated == _negated
    && rhs->_exact == _exact && rhs->_every_value == _every_value && rhs->_value.find(_value) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Wording

std::string comparison_query_t::prefix() const
{
  std::string ignored;
  return field_query()->title(false, ignored) + " " + operator_word(_type, _negated);
}

bool comparison_query_t::same_title_prefix(std::string const& prefix) const
{
  return this->prefix() == prefix;
}

std::string comparison_query_t::title(bool value_only, std::string& prefix) const
{
  if(to_s(field_query()->field_path()) == "#date-received")
  {
    if(_type == comparison_less)
      return text::format("Received before %s", formatted_date_without_time(_value).c_str());
    if(_type == comparison_greater)
      return text::format("Received after %s", formatted_date_without_time(_value).c_str());
    return std::string();
  }
  std::string text;
  if(!value_only)
  {
    prefix = this->prefix();
    text = prefix + " ";
  }
  return text + "\u201C" + _value + "\u201D";
}

} // namespace query

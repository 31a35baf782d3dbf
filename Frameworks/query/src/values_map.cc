#include <query/values_map.h>

#include <query/propagation.h>
#include <query/query.h>

#include <store/database_header_oracle.h>

#include <foundation/corruption.h>
#include <foundation/gallop.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace query {

namespace {

// A stored value: decimal digits only. Anything else, or a number beyond the
// value type, is not a value this map may hold: a wrapped number would name
// another message. Empty text reads as 0, as the store writes nothing else
// for a value not yet known.
template <typename V>
bool parse_stored_value(std::string_view text, V& out)
{
  uint64_t number = 0;
  for(char c : text)
  {
    if(c < '0' || c > '9')
      return false;
    uint64_t const digit = uint64_t(c - '0');
    if(number > (std::numeric_limits<V>::max() - digit) / 10)
      return false;
    number = number * 10 + digit;
  }
  out = V(number);
  return true;
}

// The verification reads leniently (leading digits) so that it reports what
// differs instead of stopping at the first odd value.
template <typename V>
V leading_value(std::string_view text)
{
  uint64_t number = 0;
  for(char c : text)
  {
    if(c < '0' || c > '9' || number > std::numeric_limits<V>::max())
      break;
    number = number * 10 + uint64_t(c - '0');
  }
  return number > std::numeric_limits<V>::max() ? V(0) : V(number);
}

// A mailbox is named by its index among the distinct mailbox texts: a
// million records then sort as small numbers, not as copied texts.
struct record_t {
  uint32_t mailbox = 0;
  int32_t id = 0;
  uint64_t value = 0;
};

// The distinct mailbox texts of a build, each stored once.
class mailbox_names_t {
public:
  uint32_t index_of(std::string_view text)
  {
    auto const it = _indices.find(text);
    if(it != _indices.end())
      return it->second;
    _names.emplace_back(text);
    uint32_t const index = uint32_t(_names.size() - 1);
    _indices.emplace(_names.back(), index);
    return index;
  }
  std::string const& name(uint32_t index) const { return _names[index]; }
  // Each index's place in the byte order of the texts.
  std::vector<uint32_t> ranks() const
  {
    std::vector<uint32_t> order(_names.size());
    for(uint32_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return _names[a] < _names[b]; });
    std::vector<uint32_t> rank(_names.size());
    for(uint32_t place = 0; place < order.size(); ++place)
      rank[order[place]] = place;
    return rank;
  }

private:
  // A deque keeps the texts where they are, so the map's views stay valid.
  std::deque<std::string> _names;
  std::unordered_map<std::string_view, uint32_t> _indices;
};

// Table order: an entry below a value.
template <typename V>
bool entry_below(typename values_map_t<V>::entry_t const& entry, V value)
{
  return entry.first < value;
}

// The first entry not below `value`.
template <typename V>
typename values_map_t<V>::table_t::iterator first_not_below(typename values_map_t<V>::table_t& table, V value)
{
  return std::lower_bound(table.begin(), table.end(), value, entry_below<V>);
}

// With nothing held, a batch of `count` changes from `smallest` on goes
// straight into the table when closing or opening its gaps moves work in
// proportion to the batch: a large batch, or a few values near the end.
template <typename V>
bool goes_straight_in(typename values_map_t<V>::table_t& table, V smallest, size_t count)
{
  return size_t(table.end() - first_not_below<V>(table, smallest)) <= 64 * count + 256;
}

// The entry of `value`, or the end. The search starts at `hint` when the
// value is not below the entry there (any hint is safe), and the hint is
// left at the position of the answer, or where it would be.
template <typename V>
typename values_map_t<V>::table_t::const_iterator find_value_from(typename values_map_t<V>::table_t const& table, V value,
  size_t& hint)
{
  bool const after_hint = hint < table.size() && !(value < table[hint].first);
  auto const it = after_hint ? ks::gallop_to(table.begin() + std::ptrdiff_t(hint), table.end(), value, entry_below<V>)
                             : std::lower_bound(table.begin(), table.end(), value, entry_below<V>);
  hint = size_t(it - table.begin());
  return it != table.end() && it->first == value ? it : table.end();
}

template <typename V>
typename values_map_t<V>::table_t::const_iterator find_value(typename values_map_t<V>::table_t const& table, V value)
{
  size_t none = table.size();
  return find_value_from<V>(table, value, none);
}

template <typename V>
void write_differences(typename values_map_t<V>::tables_t const& lhs, typename values_map_t<V>::tables_t const& rhs)
{
  for(auto const& [mailbox, table] : lhs)
  {
    auto const other = rhs.find(mailbox);
    if(other != rhs.end() && other->second == table)
      continue;
    std::fprintf(stderr, " %s:\n", mailbox.c_str());
    for(auto const& entry : table)
    {
      bool same = false;
      if(other != rhs.end())
      {
        auto const it = find_value<V>(other->second, entry.first);
        same = it != other->second.end() && it->second == entry.second;
      }
      if(!same)
        std::fprintf(stderr, "  %u: %d\n", unsigned(entry.first), entry.second);
    }
  }
}

} // namespace

template <typename V>
values_map_t<V>::values_map_t(query_t& query, database_header_oracle_t& source_oracle, database_header_oracle_t& value_oracle)
  : _query(query), _source_oracle(source_oracle), _value_oracle(value_oracle)
{
  _values = build_from_store(false);
}

template <typename V>
values_map_t<V>::~values_map_t() = default;

// Both columns are walked over the whole set once; the records are then
// sorted once and appended in order, so building is one sort, not a
// search per message.
template <typename V>
typename values_map_t<V>::tables_t values_map_t<V>::build_from_store(bool for_verification)
{
  id_set_t const& members = _query.current_set();
  std::vector<record_t> records(members.size());
  auto const field = [](database_header_oracle_t& column) { return column.get_field_name(); };

  size_t filled = 0;
  _value_oracle.apply_no_return(members, [&](body_header_string_t const& slot) {
    // A member without a value makes the walk skip it: the ids no longer
    // pair up, which the id check below catches instead of misfiling.
    if(filled >= records.size() || *(members.begin() + filled) != slot.id)
      corruption::handle("Unexpected iterator end point\n");
    record_t& record = records[filled++];
    record.id = slot.id;
    if(for_verification)
    {
      V const value = leading_value<V>(slot.view());
      if(value == 0)
        std::fprintf(stderr, "The value is: %s\n", slot.to_string().c_str());
      record.value = value;
      return;
    }
    V value = 0;
    if(!parse_stored_value(slot.view(), value))
      corruption::handle(text::format("Value not an integer (%s: %s)\n", field(_value_oracle).c_str(), slot.to_string().c_str()));
    record.value = value;
  }, header::apply_first_only);
  if(filled != records.size())
  {
    if(!for_verification)
      corruption::handle("Unexpected iterator end point\n");
    for(; filled < records.size(); ++filled)
    {
      records[filled].id = *(members.begin() + filled);
      std::fprintf(stderr, "Warning: Unable to retrieve value for %u\n", unsigned(records[filled].id));
    }
  }

  filled = 0;
  mailbox_names_t names;
  _source_oracle.apply_no_return(members, [&](body_header_string_t const& slot) {
    if(filled >= records.size() || records[filled].id != slot.id)
      corruption::handle("Non-existing primary value\n");
    records[filled++].mailbox = names.index_of(slot.view());
  }, header::apply_first_only);
  if(filled != records.size())
    corruption::handle("Non-existing primary value\n");

  // Sorted by mailbox text, value and id, as the tables are laid out.
  std::vector<uint32_t> const rank = names.ranks();
  for(record_t& record : records)
    record.mailbox = rank[record.mailbox];
  std::vector<uint32_t> by_rank(rank.size());
  for(uint32_t index = 0; index < rank.size(); ++index)
    by_rank[rank[index]] = index;
  std::sort(records.begin(), records.end(), [](record_t const& lhs, record_t const& rhs) {
    return std::tie(lhs.mailbox, lhs.value, lhs.id) < std::tie(rhs.mailbox, rhs.value, rhs.id);
  });

  tables_t tables;
  table_t* table = nullptr;
  std::string const* mailbox = nullptr;
  std::optional<uint32_t> table_rank;
  for(record_t const& record : records)
  {
    if(table_rank != record.mailbox)
    {
      table_rank = record.mailbox;
      auto const [it, _] = tables.try_emplace(names.name(by_rank[record.mailbox]));
      table = &it->second;
      mailbox = &it->first;
    }
    if(!table->empty() && table->back().first == V(record.value))
    {
      if(!for_verification)
      {
        std::fprintf(stderr, "Warning: Duplicate UID detected (%s): %u, %d, %d\n", mailbox->c_str(),
          unsigned(record.value), record.id, table->back().second);
        _duplicates[*mailbox].emplace(V(record.value), record.id);
      }
      continue;
    }
    table->emplace_back(V(record.value), record.id);
  }
  return tables;
}

template <typename V>
std::optional<int32_t> values_map_t<V>::find_id(table_t const& table, pending_t const* pending, V value, size_t* hint)
{
  if(pending && !pending->added.empty())
  {
    if(auto const added = pending->added.find(value); added != pending->added.end())
      return added->second;
  }
  if(pending && !pending->removed.empty() && pending->removed.contains(value))
    return std::nullopt;
  auto const it = hint ? find_value_from<V>(table, value, *hint) : find_value<V>(table, value);
  if(it == table.end())
    return std::nullopt;
  return it->second;
}

namespace {

// Removes `gone` (ascending, every value in the table) in place: only the
// entries from the first removed one on move, each once.
template <typename V>
size_t erase_sorted(typename values_map_t<V>::table_t& table, std::vector<V> const& gone)
{
  if(gone.empty())
    return 0;
  auto const first = first_not_below<V>(table, gone.front());
  auto out = first;
  auto next = gone.begin();
  for(auto in = first; in != table.end(); ++in)
  {
    while(next != gone.end() && *next < in->first)
      ++next;
    if(next != gone.end() && *next == in->first)
    {
      ++next;
      continue;
    }
    *out++ = *in;
  }
  size_t const moved = size_t(out - first);
  table.erase(out, table.end());
  return moved;
}

// Inserts `added` (ascending, no value in the table) in place, merging from
// the back: only the entries above the smallest added value move.
template <typename V>
size_t insert_sorted(typename values_map_t<V>::table_t& table, typename values_map_t<V>::table_t const& added)
{
  size_t const old_size = table.size();
  table.resize(old_size + added.size());
  size_t i = old_size, j = added.size(), k = table.size();
  while(j != 0)
  {
    if(i != 0 && table[i - 1].first > added[j - 1].first)
      table[--k] = table[--i];
    else
      table[--k] = added[--j];
  }
  return table.size() - k;
}

} // namespace

// The held changes go into the table in one pass each: the cost is the part
// of the table above the smallest changed value, once, not once per change.
template <typename V>
void values_map_t<V>::merge(table_t& table, pending_t& pending) const
{
  if(pending.empty())
    return;
  if(!pending.removed.empty())
  {
    std::vector<V> gone(pending.removed.begin(), pending.removed.end());
    std::sort(gone.begin(), gone.end());
    _merged_entries += erase_sorted<V>(table, gone);
  }
  if(!pending.added.empty())
  {
    table_t added(pending.added.begin(), pending.added.end());
    std::sort(added.begin(), added.end());
    _merged_entries += insert_sorted<V>(table, added);
  }
  // Fresh containers: emptied ones keep their buckets, which every later
  // lookup would then have to cross.
  pending = pending_t();
}

template <typename V>
void values_map_t<V>::merge_mailbox(std::string const& mailbox) const
{
  auto const pending = _pending.find(mailbox);
  if(pending == _pending.end() || pending->second.empty())
    return;
  merge(_values[mailbox], pending->second);
}

template <typename V>
void values_map_t<V>::merge_all() const
{
  for(auto& [mailbox, pending] : _pending)
  {
    if(!pending.empty())
      merge(_values[mailbox], pending);
  }
}

template <typename V>
bool values_map_t<V>::did_add_msg_ids(std::string const& mailbox, id_set_t const& ids, std::vector<V> const& values)
{
  if(values.size() != ids.size())
  {
    std::fprintf(stderr, "Fatal: Mismatching sizes when adding values (%zu != %zu)\n", values.size(), ids.size());
    return false;
  }
  table_t& table = _values[mailbox];
  pending_t& pending = _pending[mailbox];
  std::vector<V> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for(size_t i = 0; i < sorted.size(); ++i)
  {
    bool const repeated = i > 0 && sorted[i - 1] == sorted[i];
    if(repeated || pending.added.contains(sorted[i])
      || (!pending.removed.contains(sorted[i]) && find_value<V>(table, sorted[i]) != table.end()))
    {
      std::fprintf(stderr, "Fatal: Duplicate UID value detected. This should never happen.\n");
      std::abort();
    }
  }
  // New messages have the highest UIDs: their batch goes straight in, as
  // a removal does. Held, every later question about any value would also
  // ask the table of held adds until the next merge.
  if(pending.empty() && !sorted.empty() && goes_straight_in<V>(table, sorted.front(), sorted.size()))
  {
    table_t added;
    added.reserve(values.size());
    auto id = ids.begin();
    for(V value : values)
      added.emplace_back(value, *id++);
    std::sort(added.begin(), added.end());
    _merged_entries += insert_sorted<V>(table, added);
    return true;
  }
  auto id = ids.begin();
  for(V value : values)
    pending.added.emplace(value, *id++);
  return true;
}

template <typename V>
bool values_map_t<V>::did_remove_msg_ids(std::string const& mailbox, id_set_t const& ids, std::vector<V> const& values)
{
  if(debug_uid_values())
  {
    merge_mailbox(mailbox);
    auto const found = _values.find(mailbox);
    auto id = ids.begin();
    for(size_t n = 0; n < values.size(); ++n)
      std::fprintf(stderr, "Told to remove (%s/%s): %d -> %u\n", _source_oracle.get_field_name().c_str(), mailbox.c_str(),
        n < ids.size() ? *id++ : 0, unsigned(values[n]));
    std::vector<V> expected;
    if(found != _values.end())
    {
      for(auto const& [value, msg_id] : found->second)
      {
        if(ids.contains(msg_id))
          expected.push_back(value);
      }
    }
    if(expected != values)
    {
      std::fprintf(stderr, "Wrong UIDs\n");
      return false;
    }
  }
  if(values.empty())
    return true;
  if(auto const duplicates = _duplicates.find(mailbox); duplicates != _duplicates.end() && !duplicates->second.empty())
  {
    std::vector<int32_t> rest_ids(ids.begin(), ids.end());
    std::vector<V> rest_values = values;
    remove_duplicates(mailbox, rest_ids, rest_values);
    if(rest_values.size() != values.size())
      return rest_values.empty() || did_remove_msg_ids(mailbox, id_set_t(::ks::sorted_unique, std::move(rest_ids)), rest_values);
  }

  // Every value is checked before anything changes, so that a refusal
  // leaves the table as it was; a value named twice is missing the second
  // time.
  std::vector<V> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for(size_t i = 1; i < sorted.size(); ++i)
  {
    if(sorted[i] == sorted[i - 1])
    {
      std::fprintf(stderr, "Fatal: Unexpectedly did not find value %u\n", unsigned(sorted[i]));
      return false;
    }
  }
  auto const table = _values.find(mailbox);
  auto const held = _pending.find(mailbox);
  pending_t* const pending = held != _pending.end() ? &held->second : nullptr;
  for(V value : values)
  {
    if(table == _values.end() || !find_id(table->second, pending, value))
    {
      std::fprintf(stderr, "Fatal: Unexpectedly did not find value %u\n", unsigned(value));
      return false;
    }
  }
  if(values.size() != ids.size())
  {
    std::fprintf(stderr, "Fatal: Mismatching sizes when removing values (%zu != %zu)\n", values.size(), ids.size());
    return false;
  }
  if(!pending || pending->empty())
  {
    // One value at a time from the front is held instead.
    if(goes_straight_in<V>(table->second, sorted.front(), sorted.size()))
    {
      _merged_entries += erase_sorted<V>(table->second, sorted);
      return true;
    }
  }
  pending_t& changes = pending ? *pending : _pending[mailbox];
  changes.removed.reserve(changes.removed.size() + values.size());
  for(V value : values)
  {
    // Added since the last merge: only forgotten; a value of the table
    // (also one added again after a removal) goes at the next merge.
    if(changes.added.empty() || changes.added.erase(value) == 0)
      changes.removed.insert(value);
  }
  return true;
}

// Rare (a store that held duplicates): the table is merged first, so that
// what it holds is in the array.
template <typename V>
void values_map_t<V>::remove_duplicates(std::string const& mailbox, std::vector<int32_t>& ids, std::vector<V>& values)
{
  std::multimap<V, int32_t>& others = _duplicates[mailbox];
  merge_mailbox(mailbox);
  table_t& table = _values[mailbox];
  std::vector<V> left;
  for(V const value : values)
  {
    auto const [first, last] = others.equal_range(value);
    if(first == last)
    {
      left.push_back(value);
      continue;
    }
    auto const held = first_not_below<V>(table, value);
    bool const in_table = held != table.end() && held->first == value;
    // One id per naming of the value: a duplicate first, then the holder.
    auto taken = ids.end();
    auto other = first;
    for(; other != last; ++other)
    {
      taken = std::find(ids.begin(), ids.end(), other->second);
      if(taken != ids.end())
        break;
    }
    if(taken == ids.end() && in_table)
      taken = std::find(ids.begin(), ids.end(), held->second);
    if(taken == ids.end())
    {
      left.push_back(value); // none of its ids: the plain removal says what is wrong
      continue;
    }
    std::fprintf(stderr, "Warning: Message %d with the duplicate UID %u leaves %s\n", *taken, unsigned(value),
      mailbox.c_str());
    if(other != last)
      others.erase(other);
    else
    {
      // The holder goes: the smallest duplicate left holds the value now.
      auto const next = others.find(value);
      held->second = next->second;
      others.erase(next);
    }
    ids.erase(taken);
  }
  values = std::move(left);
  if(others.empty())
    _duplicates.erase(mailbox);
}

template <typename V>
bool values_map_t<V>::verify_values(std::string const&, bool stop)
{
  merge_all();
  tables_t fresh = build_from_store(true);
  for(auto const& [mailbox, table] : _values)
  {
    if(table.empty())
      fresh.try_emplace(mailbox);
  }
  if(fresh == _values)
    return true;
  std::fprintf(stderr, "Value maps are not identical: %s\n", _query.to_string().c_str());
  std::fprintf(stderr, "Map (differs from verification map):\n");
  write_differences<V>(_values, fresh);
  std::fprintf(stderr, "Verification map (differs from value map):\n");
  write_differences<V>(fresh, _values);
  if(stop)
    std::abort();
  return false;
}

template <typename V>
void values_map_t<V>::set_primary_value(std::string const& mailbox)
{
  _primary_value = mailbox;
  _primary_map = mailbox.empty() ? nullptr : &_values[mailbox];
  _primary_pending = mailbox.empty() ? nullptr : &_pending[mailbox];
}

template <typename V>
void values_map_t<V>::rename(std::string const& old_mailbox, std::string const& new_mailbox)
{
  if(old_mailbox == new_mailbox)
    return;
  merge_mailbox(old_mailbox);
  auto const it = _values.find(old_mailbox);
  table_t moved = it != _values.end() ? std::move(it->second) : table_t();
  auto const duplicates = _duplicates.find(old_mailbox);
  std::multimap<V, int32_t> moved_duplicates =
    duplicates != _duplicates.end() ? std::move(duplicates->second) : std::multimap<V, int32_t>();
  remove_mailbox(old_mailbox);
  if(!moved_duplicates.empty())
    _duplicates[new_mailbox] = std::move(moved_duplicates);
  // The new name's table may be the primary one: assign in place so the
  // pointers to it and its changes stay valid.
  _values[new_mailbox] = std::move(moved);
  if(auto const pending = _pending.find(new_mailbox); pending != _pending.end())
  {
    pending->second = pending_t();
  }
}

template <typename V>
void values_map_t<V>::remove_mailbox(std::string const& mailbox)
{
  if(mailbox == _primary_value)
    set_primary_value(std::string());
  _values.erase(mailbox);
  _pending.erase(mailbox);
  _duplicates.erase(mailbox);
}

template <typename V>
bool values_map_t<V>::contains(V value) const
{
  return _primary_map && find_id(*_primary_map, _primary_pending, value, &_primary_hint).has_value();
}

template <typename V>
int32_t values_map_t<V>::msg_id_for_value(V value) const
{
  if(!_primary_map || value == 0)
    return 0;
  return find_id(*_primary_map, _primary_pending, value, &_primary_hint).value_or(0);
}

template <typename V>
typename values_map_t<V>::table_t const* values_map_t<V>::primary_map() const
{
  if(_primary_map && _primary_pending)
    merge(*_primary_map, *_primary_pending);
  return _primary_map;
}

template <typename V>
typename values_map_t<V>::tables_t const& values_map_t<V>::values() const
{
  merge_all();
  return _values;
}

template <typename V>
size_t values_map_t<V>::mailbox_size(std::string const& mailbox) const
{
  auto const it = _values.find(mailbox);
  size_t size = it != _values.end() ? it->second.size() : 0;
  if(auto const pending = _pending.find(mailbox); pending != _pending.end())
    size = size - pending->second.removed.size() + pending->second.added.size();
  return size;
}

template class values_map_t<uint32_t>;

} // namespace query

/*
 * Keeps a column's values as slots sorted by id and answers lookups in both directions. A walk
 * first has the values made, then finds the run of each id through seek and hands copies of its
 * slots to the callback. Writers append, refill forgotten slots or park values that come out of
 * order until a merge, and keep the reverse map current once it is built. A change is gathered for
 * the observers, who hear of it at once or at the end of a batch, and is passed on to the child
 * columns. Searches and walks rely on sorted ids and on forgotten slots standing first in their
 * run.
 */
#include "header_oracle.h"
#include "body_part_relations.h"
#include "oracle_coalescion.h"

#include <platform/main_thread.h>
#include <VezMIME/cityhash.h>
#include <foundation/corruption.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int32_t unique_id_counter = 0;

// The main-thread check of a column's entry points. A column of a store
// (one its oracle manager registered, and so gave the batching) is main
// thread only; one opened on its own, as the rebuild opens the old store's
// columns for its worker, belongs to the thread that uses it.
void require_main_thread(header_oracle_t const& column, char const* function)
{
  if(column.coalescion())
    vez::dispatch::require_main_thread(function);
}

header_string_t view_of(std::string const& text)
{
  return header_string_t(text.data(), uint32_t(text.size()));
}

// Only the null pointer marks a forgotten slot. An empty value with a non-null buf is live, so the
// length must not be used for this test.
bool is_live(body_header_string_t const& slot)
{
  return slot.buf != nullptr;
}

} // namespace

size_t header_oracle_t::value_hash_t::operator()(header_string_t const& value) const noexcept
{
  // A null buffer hashes like an empty text, in step with value_equal_t, which takes two texts of
  // length 0 as equal whatever their pointers.
  return size_t(CityHash64(value.buf ? value.buf : "", value.buf ? value.len : 0));
}

// The test for length 0 comes before memcmp because the pointers of empty texts may be null.
bool header_oracle_t::value_equal_t::operator()(header_string_t const& lhs, header_string_t const& rhs) const noexcept
{
  // The whole bytes decide, NUL bytes included.
  return lhs.len == rhs.len && (lhs.len == 0 || std::memcmp(lhs.buf, rhs.buf, lhs.len) == 0);
}

header_oracle_t::header_oracle_t(std::string const& database_path, std::string const& field_name)
  : _database_path(database_path), _field_name(field_name)
{
  _reverse_map.max_load_factor(1.0);
}

header_oracle_t::~header_oracle_t() = default;

// ---------------------------------------------------------------------------
// Base behaviour of the virtual operations

void header_oracle_t::get_unique_values(std::vector<std::string>& out)
{
  setup_reverse_map();
  out.reserve(out.size() + _reverse_map.size());
  for(auto const& [value, ids] : _reverse_map)
    out.push_back(value.to_string());
}

void header_oracle_t::add_header(int32_t, std::string const&)
{
}

bool header_oracle_t::exists_header(int32_t id)
{
  // Without apply_missing the predicate is not called for an id that has no live value, so the
  // walk returns true exactly when it meets one.
  return apply(id, [](header_string_t const&) { return true; }, header::apply_stop_when_true);
}

void header_oracle_t::clear_header(int32_t, header::callbacks_type_t)
{
}

bool header_oracle_t::update_header(int32_t)
{
  return false;
}

void header_oracle_t::apply_to_hash(id_set_t const&, hash_function_t, header::apply_options_t)
{
  std::abort();
}

void header_oracle_t::apply_to_last_hash(id_set_t const&, hash_function_t, header::apply_options_t)
{
  std::abort();
}

void header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
  std::fprintf(stderr, "Called prepare_values_for_msg_ids() in oracle with no such function (%s).\n", get_field_name().c_str());
  std::abort();
}

void header_oracle_t::save(atomic_saving::atomic_saving_t&)
{
}

void header_oracle_t::silent_forget_header(int32_t)
{
}

size_t header_oracle_t::dump_space_usage()
{
  return 4 * (_pending_ids.size() + _committing_ids.size());
}

std::string header_oracle_t::get_field_name() const
{
  return _field_name;
}

bool header_oracle_t::is_dynamic() const
{
  return false;
}

bool header_oracle_t::has_stable_values() const
{
  return true;
}

bool header_oracle_t::finds_ids_by_value() const
{
  return false;
}

void header_oracle_t::did_reset_root()
{
}

void header_oracle_t::will_read_slots()
{
}

void header_oracle_t::release_slots()
{
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  slots_t().swap(_entries);
  std::vector<body_header_string_t>().swap(_parked_entries);
  _exists_cursor = 0;
  _range_cursor = 0;
}

// ---------------------------------------------------------------------------
// The walk

bool header_oracle_t::apply_run(int32_t lookup, int32_t report_as, bool as_message, predicate_t predicate, header::apply_options_t options)
{
  auto const [first, last] = private_header_map_equal_range(lookup);
  // Indices, not iterators: a predicate may add values to this column.
  size_t index = size_t(first - _entries.begin());
  // The end is fixed before the first callback, so values that the predicate appends to this run
  // are not visited. The loop below also tests the current size, in case the predicate shrinks the
  // array.
  size_t const end = size_t(last - _entries.begin());
  while(index != end && !is_live(_entries[index]))
    ++index;

  if(index == end)
  {
    // The predicate's answer is dropped here: an empty slot stands for a missing value and does
    // not end the walk, even under apply_stop_when_true.
    if(options & header::apply_missing)
      predicate(body_header_string_t(nullptr, 0, report_as));
    return false;
  }
  if(options & header::apply_first_only)
  {
    body_header_string_t const slot = _entries[index];
    predicate(slot);
    return false;
  }
  for(; index != end && index < _entries.size(); ++index)
  {
    // The slot is copied before the call, because a predicate that adds values can make the array
    // reallocate and leave a reference dangling. Liveness is not tested again: once the first live
    // slot is found, the rest of the run is live too.
    body_header_string_t slot = _entries[index];
    if(as_message)
      slot.id = report_as;
    if(predicate(slot) && (options & header::apply_stop_when_true))
      return true;
  }
  return false;
}

void header_oracle_t::prepare_walk(id_set_t const& ids, header::apply_options_t options)
{
  if((options & header::apply_all_body_parts) && _relations)
  {
    _relations->prepare(ids);
    std::vector<int32_t> every_part;
    for(int32_t message : ids)
    {
      id_set_t const& parts = _relations->all_subpart_ids(message);
      every_part.insert(every_part.end(), parts.begin(), parts.end());
    }
    // Parts are gathered message by message, so they may be out of order: parts 10, 25 of one
    // message and 12, 20 of the next arrive as 10, 25, 12, 20. The sorted_unique constructor below
    // needs them ascending and without repeats.
    std::sort(every_part.begin(), every_part.end());
    every_part.erase(std::unique(every_part.begin(), every_part.end()), every_part.end());
    prepare_values_for_msg_ids(id_set_t(ks::sorted_unique, std::move(every_part)));
  }
  else
  {
    prepare_values_for_msg_ids(ids);
  }
}

bool header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  // Without relations the body-part bit has no effect, and each id is looked up as itself.
  // prepare_walk makes the same test, so the ids prepared are the ids walked.
  bool const all_parts = (options & header::apply_all_body_parts) && _relations;
  // This must come before the first lookup: a column that computes its values has nothing in its
  // slots until they are prepared.
  prepare_walk(ids, options);

  // The cursor stays where the last walk left it, whatever the ids (seek
  // takes it only when it lies below the id): questions about one message
  // after another in ascending order (a synchronisation's records) then
  // gallop on from the last answer instead of bisecting the column anew.
  for(int32_t id : ids)
  {
    // Parts of one message may have higher ids than the next message. The lookup then goes back,
    // which seek notices and answers with a search of the whole column.
    if(all_parts)
    {
      for(int32_t part : _relations->all_subpart_ids(id))
      {
        if(apply_run(part, id, true, predicate, options))
          return true;
      }
    }
    else if(apply_run(id, id, false, predicate, options))
    {
      return true;
    }
  }
  return false;
}

bool header_oracle_t::apply(int32_t id, value_predicate_t predicate, header::apply_options_t options)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  // The single id goes through the virtual walk over a set, so a subclass that redefines only that
  // walk serves this overload as well.
  id_set_t const ids(ks::sorted_unique, { id });
  return apply(ids, [&](body_header_string_t const& slot) { return predicate(slot); }, options);
}

void header_oracle_t::apply_no_return(id_set_t const& ids, visitor_t function, header::apply_options_t options)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  // Answering true lets apply_stop_when_true end the walk after the first value; without that bit
  // the answer is ignored.
  apply(ids, [&](body_header_string_t const& slot) { function(slot); return true; }, options);
}

void header_oracle_t::apply_no_return(int32_t id, value_visitor_t function, header::apply_options_t options)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  apply(id, [&](header_string_t const& value) { function(value); return true; }, options);
}

std::string header_oracle_t::get_value_for_msg_id(int32_t id)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  // The result keeps this marker when the walk reports nothing, which sets a missing value apart
  // from an empty one. The text is copied inside the callback, as the bytes of some columns do not
  // outlive it.
  std::string result = no_header_value;
  apply(id, [&](header_string_t const& value) {
    result = value.to_string();
    return true;
  }, header::apply_stop_when_true);
  return result;
}

// ---------------------------------------------------------------------------
// Integer values

namespace {

// The leading ASCII digits as a number; all ones when they overflow 64 bits.
// `complete` tells whether the digits were the whole text.
uint64_t read_decimal(std::string_view text, bool& complete, bool& overflow)
{
  uint64_t value = 0;
  overflow = false;
  size_t i = 0;
  for(; i != text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
  {
    unsigned const digit = unsigned(text[i] - '0');
    // Tests whether value * 10 + digit would exceed UINT64_MAX without computing it. At
    // 1844674407370955161 the digit 5 still fits and gives 18446744073709551615, while for 6 the
    // limit drops to 1844674407370955160 and the number overflows.
    if(value > (UINT64_MAX - digit) / 10)
    {
      overflow = true;
      value = UINT64_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  // After an overflow i still stands on the digit that did not fit, so complete is false as well.
  // An empty text counts as complete with the value 0, which is why the callers rule it out
  // themselves.
  complete = i == text.size();
  return value;
}

} // namespace

uint32_t header_oracle_t::get_integer_value_for_msg_id(int32_t id)
{
  std::string const value = get_value_for_msg_id(id);
  if(is_no_header_value(value))
    corruption::handle(text::format("Expected to find (integer) value for field name '%s' and msg id %d (no value found)", _field_name.c_str(), id));
  if(value.empty())
    corruption::handle(text::format("Found empty integer value for field name '%s' and msg-id %d", _field_name.c_str(), id));
  bool complete = false, overflow = false;
  uint64_t const number = read_decimal(value, complete, overflow);
  if(!complete)
    corruption::handle(text::format("Not an integer (%s: %s)\n", _field_name.c_str(), value.c_str()));
  return uint32_t(number);
}

bool header_oracle_t::exists_integer_value_for_msg_id(int32_t id)
{
  std::string const value = get_value_for_msg_id(id);
  if(is_no_header_value(value) || value.empty())
    return false;
  bool complete = false, overflow = false;
  read_decimal(value, complete, overflow);
  return complete && !overflow;
}

void header_oracle_t::get_integer_values_for_msg_ids(id_set_t const& ids, std::vector<unsigned>& out)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  out.reserve(out.size() + ids.size());
  for(int32_t id : ids)
    out.push_back(get_integer_value_for_msg_id(id));
}

// ---------------------------------------------------------------------------
// Lookups by id

size_t header_oracle_t::seek(size_t hint, int32_t id) const
{
  size_t const size = _entries.size();
  auto const below = [](body_header_string_t const& slot, int32_t value) { return slot.id < value; };
  // A message just added holds the newest values, at the end: looking there
  // first spares a cold column the probes of a search over all of it.
  if(size != 0 && _entries[size - 1].id < id)
    return size;
  if(size != 0 && _entries[size - 1].id == id)
  {
    // Bounds the backward walk for an id with many values. With a run of 20 at the end of 100
    // slots, the walk stops at index 84, sees the same id at 83, and bisects the slots before 84
    // to find 80.
    constexpr size_t longest_walk = 16;
    size_t first = size - 1;
    while(first != 0 && _entries[first - 1].id == id && size - first < longest_walk)
      --first;
    if(first == 0 || _entries[first - 1].id < id)
      return first;
    return size_t(std::lower_bound(_entries.begin(), _entries.begin() + first, id, below) - _entries.begin());
  }
  // A hint holds only when the slot before it is below the id. One beyond the end, left from
  // before the slots were dropped or passed on purpose by find_run, or one past the id leads to a
  // search of the whole array.
  if(hint > size || (hint != 0 && !(_entries[hint - 1].id < id)))
    return size_t(std::lower_bound(_entries.begin(), _entries.end(), id, below) - _entries.begin());

  // Everything before the hint is below the id: gallop forward from it, so
  // that a walk over ascending ids costs the logarithm of each step.
  size_t low = hint;
  size_t step = 1;
  // Example: from hint 10 with the answer at 15, slots 10 and 12 are below the id, which moves low
  // to 11 and then 13. Slot 16 is not, so only the range from 13 up to 17 is bisected.
  while(low + step <= size && _entries[low + step - 1].id < id)
  {
    low += step;
    step *= 2;
  }
  size_t const high = std::min(size, low + step);
  return size_t(std::lower_bound(_entries.begin() + low, _entries.begin() + high, id, below) - _entries.begin());
}

header_oracle_t::range_t header_oracle_t::private_header_map_equal_range(int32_t id)
{
  will_read_slots();
  size_t const first = seek(_range_cursor, id);
  size_t last = first;
  while(last != _entries.size() && _entries[last].id == id)
    ++last;
  // The cursor keeps the start of the run, not its end, so asking for the same id again can still
  // use it as a hint.
  _range_cursor = first;
  return { _entries.begin() + first, _entries.begin() + last };
}

bool header_oracle_t::private_header_map_exists(int32_t id)
{
  will_read_slots();
  size_t index = seek(_exists_cursor, id);
  // This cursor is separate from the one for ranges, so existence tests made between the steps of
  // a walk do not move the walk's starting point.
  _exists_cursor = index;
  for(; index != _entries.size() && _entries[index].id == id; ++index)
  {
    if(is_live(_entries[index]))
      return true;
  }
  return false;
}

// For an id without slots both indices are equal and give the place where its run would begin.
std::pair<size_t, size_t> header_oracle_t::find_run(int32_t id) const
{
  // Writers mostly touch the newest id, which seek looks for at the end.
  size_t const first = seek(_entries.size() + 1, id);
  size_t last = first;
  while(last != _entries.size() && _entries[last].id == id)
    ++last;
  return { first, last };
}

// ---------------------------------------------------------------------------
// Writing slots

void header_oracle_t::lazy_insert(int32_t id, header_string_t const& value)
{
  // Inserting in the middle would shift all later slots, so a lower id waits instead: with 50 as
  // the last id, a value for 30 is parked. It joins a built reverse map at once, but walks see it
  // only after merge_parked_entries.
  if(!_entries.empty() && id < _entries.back().id)
  {
    _parked_entries.emplace_back(value, id);
    if(_reverse_map_ready)
      reverse_map_add(value, id);
    return;
  }
  // With n = 1 the last slot of a forgotten run is filled. A run of two forgotten slots takes "a"
  // in the second; for "b" that slot is already live, so "b" is appended behind it and the order
  // is kept.
  if(replace(id, value, 1))
    return;
  _entries.emplace_back(value, id);
  if(_reverse_map_ready)
    reverse_map_add(value, id);
}

bool header_oracle_t::replace(int32_t id, header_string_t const& value, size_t n)
{
  if(_entries.empty() || _entries.back().id < id)
    return false;
  auto const [first, last] = find_run(id);
  // Forgotten slots stand first, so a live first slot means that the run has none left to refill.
  if(first == last || is_live(_entries[first]))
    return false;
  size_t const length = last - first;
  // A caller with several values counts n down. For a run of 3 and two values, n = 2 fills index 1
  // and n = 1 fills index 2, leaving the forgotten slot in front. An n of 5 would take index 0.
  size_t const index = n >= length ? first : first + (length - n);
  if(is_live(_entries[index]))
    return false;
  _entries[index] = body_header_string_t(value, id);
  if(_reverse_map_ready)
    reverse_map_add(value, id);
  return true;
}

header_oracle_t::position_t header_oracle_t::erase(range_t& range)
{
  for(auto it = range.first; it != range.second; ++it)
  {
    if(!is_live(*it))
      continue;
    // The map entry is found through the slot's bytes, so it has to go before the pointer is
    // cleared.
    if(_reverse_map_ready)
      reverse_map_remove(*it, it->id);
    // The slot stays in place with its id. Indices and iterators into the array therefore remain
    // valid, and a later value of the id can refill it.
    it->buf = nullptr;
    it->len = 0;
  }
  return range.second;
}

void header_oracle_t::insert_behind_run(int32_t id, header_string_t const& value)
{
  // An equal id at the end also takes this path, since behind the last slot is behind its run.
  // Unlike lazy_insert, this writer does not refill forgotten slots.
  if(_entries.empty() || _entries.back().id <= id)
  {
    _entries.emplace_back(value, id);
  }
  else
  {
    auto const behind = std::upper_bound(_entries.begin(), _entries.end(), id,
      [](int32_t value, body_header_string_t const& slot) { return value < slot.id; });
    _entries.insert(behind, body_header_string_t(value, id));
  }
  if(_reverse_map_ready)
    reverse_map_add(value, id);
}

void header_oracle_t::merge_parked_entries()
{
  if(_parked_entries.empty())
    return;
  // The sort must be stable: values of one id have to keep the order in which they were parked.
  std::stable_sort(_parked_entries.begin(), _parked_entries.end(),
    [](body_header_string_t const& a, body_header_string_t const& b) { return a.id < b.id; });

  // The parked values joined the reverse map when they were parked. An id
  // whose run is all forgotten takes its first values into those slots,
  // filled from the end so that forgotten slots stay first; the rest are
  // merged behind the existing slots of their id.
  std::vector<body_header_string_t> rest;
  rest.reserve(_parked_entries.size());
  for(size_t i = 0; i != _parked_entries.size(); )
  {
    int32_t const id = _parked_entries[i].id;
    size_t group_end = i;
    while(group_end != _parked_entries.size() && _parked_entries[group_end].id == id)
      ++group_end;
    auto const [first, last] = find_run(id);
    bool const all_forgotten = first != last && std::none_of(_entries.begin() + first, _entries.begin() + last, is_live);
    size_t const values = group_end - i;
    size_t const slots = all_forgotten ? last - first : 0;
    size_t const filled = std::min(values, slots);
    // With three forgotten slots at 4 to 6 and two values, last is 7 and the values go to 5 and 6,
    // leaving 4 forgotten. With five values the first three fill the slots and two go to rest.
    for(size_t j = 0; j != filled; ++j)
      _entries[last - filled + j] = _parked_entries[i + j];
    // Groups are visited in ascending id order, so rest stays sorted, as the merge below requires.
    rest.insert(rest.end(), _parked_entries.begin() + ptrdiff_t(i + filled), _parked_entries.begin() + ptrdiff_t(group_end));
    i = group_end;
  }
  _parked_entries.clear();
  if(rest.empty())
    return;

  // Existing slots of an id stay before the new ones.
  auto const by_id = [](body_header_string_t const& a, body_header_string_t const& b) { return a.id < b.id; };
  size_t const old_size = _entries.size();
  // When the array has to grow anyway, merging straight into the new one moves each slot once.
  // Otherwise the new slots are appended in the room there is and merged in place. Both merges put
  // the slots of the first range before equal ids of the second.
  if(_entries.capacity() < old_size + rest.size())
  {
    slots_t merged;
    merged.reserve(old_size + rest.size());
    std::merge(_entries.begin(), _entries.end(), rest.begin(), rest.end(), std::back_inserter(merged), by_id);
    _entries.swap(merged);
  }
  else
  {
    _entries.insert(_entries.end(), rest.begin(), rest.end());
    std::inplace_merge(_entries.begin(), _entries.begin() + old_size, _entries.end(), by_id);
  }
}

// ---------------------------------------------------------------------------
// Reverse map

void header_oracle_t::value_ids_t::insert(int32_t id)
{
  if(_many)
  {
    _many->insert(id);
  }
  else if(!_has_single)
  {
    _single = id;
    // The three states are no id, one id in _single, and a set in _many. _has_single is false
    // whenever _many is set, and adding the single id a second time changes nothing.
    _has_single = true;
  }
  else if(_single != id)
  {
    _many = std::make_unique<id_set_t>(std::initializer_list<int32_t>{ _single, id });
    _has_single = false;
  }
}

bool header_oracle_t::value_ids_t::erase(int32_t id)
{
  if(_many)
  {
    _many->erase(id);
    // A set that shrinks to one id stays a set; only an empty one is reported, so that the caller
    // can drop the whole entry.
    return _many->empty();
  }
  if(_has_single && _single == id)
    _has_single = false;
  return !_has_single;
}

template <typename F>
bool header_oracle_t::value_ids_t::for_each(F&& function) const
{
  if(_many)
  {
    for(int32_t id : *_many)
    {
      if(function(id))
        return true;
    }
    return false;
  }
  return _has_single && function(_single);
}

id_set_t header_oracle_t::value_ids_t::to_set() const
{
  if(_many)
    return *_many;
  return _has_single ? id_set_t(ks::sorted_unique, { _single }) : id_set_t();
}

void header_oracle_t::reverse_map_add(header_string_t const& value, int32_t id)
{
  // The map keeps the pointer of the first text added, not a copy of its bytes. Later ids with an
  // equal text join that entry, so those bytes must stay valid until the last id leaves, even if
  // the first holder's slot is forgotten earlier.
  _reverse_map[header_string_t(value.buf, value.len)].insert(id);
}

bool header_oracle_t::find_stored_text(header_string_t const& text, header_string_t& stored) const
{
  auto it = _reverse_map.find(text);
  if(it == _reverse_map.end())
    return false;
  // The caller gets the bytes already in use for this text. On a miss, stored is left as it was.
  stored = it->first;
  return true;
}

void header_oracle_t::reverse_map_remove(header_string_t const& value, int32_t id)
{
  auto it = _reverse_map.find(header_string_t(value.buf, value.len));
  // An id that holds the same text twice has one entry here. Forgetting its run removes that entry
  // with the first slot, and the second slot finds nothing to do.
  if(it == _reverse_map.end())
    return;
  // Entries without ids are dropped, as get_unique_values would otherwise report a text that
  // nobody holds.
  if(it->second.erase(id))
    _reverse_map.erase(it);
}

void header_oracle_t::setup_reverse_map()
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  if(_reverse_map_ready)
    return;
  // Slots kept on disk have to be read in before the loop, or the map would be built without them
  // and then count as ready.
  will_read_slots();
  _reverse_map_ready = true;
  vez::timer_t const timer("Setting up reverse map (" + get_field_name() + ")");
  // Most columns have about as many distinct texts as values: no rehashing.
  _reverse_map.reserve(_entries.size());
  for(body_header_string_t const& slot : _entries)
  {
    if(is_live(slot))
      reverse_map_add(slot, slot.id);
  }
}

bool header_oracle_t::apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function, header::apply_options_t options)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  setup_reverse_map();
  auto it = _reverse_map.find(view_of(value));
  if(it == _reverse_map.end())
    return false;
  // A copy: the function may change this column.
  id_set_t const ids = it->second.to_set();
  for(int32_t id : ids)
  {
    // The answer counts only together with the stop bit; otherwise the remaining ids are still
    // reported.
    if(function(id) && (options & header::apply_stop_when_true))
      return true;
  }
  return false;
}

void header_oracle_t::foreach_value_and_id(ks::function_ref<void(header_string_t const& value, int32_t id)> function)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  setup_reverse_map();
  // This goes over the live map, without the copy that apply_for_msg_ids_for_value makes. The
  // function must therefore not add or remove values of this column, which could invalidate the
  // iteration.
  for(auto const& entry : _reverse_map)
    entry.second.for_each([&](int32_t id) { function(entry.first, id); return false; });
}

std::vector<int32_t> header_oracle_t::get_unsorted_msg_ids_for_value(std::string const& value)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  std::vector<int32_t> ids;
  apply_for_msg_ids_for_value(value, [&](int32_t id) { ids.push_back(id); return false; }, 0);
  return ids;
}

void header_oracle_t::get_unsorted_msg_ids_for_value(std::string const& value, id_function_t function)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  apply_for_msg_ids_for_value(value, [&](int32_t id) { function(id); return false; }, 0);
}

// ---------------------------------------------------------------------------
// Identity, structure and changes

int32_t header_oracle_t::get_unique_id()
{
  // Zero means that no number has been given yet. The counter is raised before use, so the first
  // column asked gets 1.
  if(_unique_id == 0)
    _unique_id = ++unique_id_counter;
  return _unique_id;
}

void header_oracle_t::add_child(header_oracle_t* child)
{
  _children.push_back(child);
}

void header_oracle_t::remove_callback(std::shared_ptr<oracle_callback_base_t> const& callback)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  auto const found = _callback_numbers.find(callback.get());
  // A callback that is unknown or already removed is ignored, so removing twice does no harm.
  if(found == _callback_numbers.end())
    return;
  _callbacks.erase(found->second);
  _callback_numbers.erase(found);
}

std::vector<std::shared_ptr<oracle_callback_base_t>> header_oracle_t::callbacks() const
{
  // The copies share ownership, so an observer removed during a round stays alive until the
  // round's list is gone. The map is ordered by rising number, which gives the order of
  // registration.
  std::vector<std::shared_ptr<oracle_callback_base_t>> result;
  result.reserve(_callbacks.size());
  for(auto const& [number, callback] : _callbacks)
    result.push_back(callback);
  return result;
}

void header_oracle_t::did_change_header(int32_t id)
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  // Without observers no ids are gathered, but the children below are still told, as they may have
  // observers of their own.
  if(!_callbacks.empty())
  {
    // This has to be read before the insertion, after which the set is no longer empty.
    bool const first_change = _pending_ids.empty();
    _pending_ids.insert(id);
    if(_coalescion && _coalescion->depth != 0)
    {
      // A column with changes waiting is already listed for the commit.
      if(first_change)
        _coalescion->note_changed_oracle(this);
    }
    else
    {
      // Outside a batch the id is reported right away. Moving it aside first leaves _pending_ids
      // free to gather changes that observers make from inside their callbacks.
      swap_pending_ids();
      perform_coalesced_callbacks();
    }
  }
  for(header_oracle_t* child : _children)
    child->did_change_header(id);
}

void header_oracle_t::perform_coalesced_callbacks()
{
  // The ids leave the member before any callback runs, so a change made inside one can start a
  // round of its own without touching this set. All observers of the round share the one set. The
  // clear() follows because a moved-from container need not be empty.
  auto const ids = std::make_shared<id_set_t const>(std::move(_committing_ids));
  _committing_ids.clear();
  // Observers may stop watching from inside a callback: walk a copy and skip
  // those already gone.
  for(auto const& callback : callbacks())
  {
    // The lookup goes by address. The list being walked still owns the removed observers, so a new
    // one cannot take over such an address during the round. Observers added meanwhile are not in
    // the list and miss this round.
    if(_callback_numbers.contains(callback.get()))
      callback->did_change_headers(headers_changed, ids);
  }
}

void header_oracle_t::reset_root()
{
  require_main_thread(*this, __PRETTY_FUNCTION__);
  vez::timer_t const timer("Reset oracle (" + _field_name + ")");
  _entries.clear();
  // The map goes together with the slots, before did_reset_root, because its keys point at value
  // bytes that a subclass may release there. With the ready flag down, the next lookup by value
  // builds it anew. The cursors may stay, as seek checks a hint before using it.
  _reverse_map.clear();
  _reverse_map_ready = false;
  did_reset_root();
}

void header_oracle_t::reset_children()
{
  for(header_oracle_t* child : _children)
  {
    // The child is emptied before its own children, down the whole tree. The column this is called
    // on keeps its values, and no observer is told.
    child->reset_root();
    child->reset_children();
  }
}

// ---------------------------------------------------------------------------
// Diagnostics

void header_oracle_t::dump() const
{
  std::fprintf(stderr, "Database oracle for %s\n--------\n", _field_name.c_str());
  std::fputs("Header map:\n", stderr);
  // Prints the slots as they are in memory, without reading in any that wait on disk. Forgotten
  // slots are listed too and can be told from empty values by their null pointers.
  for(body_header_string_t const& slot : _entries)
  {
    std::string const text = slot.to_string();
    std::fprintf(stderr, " %d: '%s' (%p,%p)\n", slot.id, text.c_str(), static_cast<void const*>(slot.buf),
      static_cast<void const*>(slot.buf ? slot.buf + slot.len : nullptr));
  }
  std::fputs("Reverse map:\n", stderr);
  for(auto const& [value, ids] : _reverse_map)
  {
    std::fprintf(stderr, " '%s':", value.to_string().c_str());
    ids.for_each([](int32_t id) { std::fprintf(stderr, " %d", id); return false; });
    std::fputc('\n', stderr);
  }
}

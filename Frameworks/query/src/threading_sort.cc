// The sibling order of a threading: one child list per parent, built when
// first asked for and then kept, with additions, removals, moves and
// re-sorts recorded as they happen and applied at the next request (a list
// in order with a few changes merges them in); and the values the
// comparator reads, prepared once per column into flat vectors indexed by
// the node's `index` and kept up to date as messages come and go.
#include "threading.h"

#include <platform/main_thread.h>
#include <store/header_oracle.h>

#include <foundation/corruption.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace ks {
namespace {

int ascii_casecmp(char const* a, char const* b)
{
  for(;; ++a, ++b)
  {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if(ca >= 'A' && ca <= 'Z')
      ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if(cb >= 'A' && cb <= 'Z')
      cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if(ca != cb || ca == 0)
      return int(ca) - int(cb);
  }
}

[[noreturn]] void unknown_oracle(threading_t const& threading, char const* header, int kind, threading_node_t const* a,
                                 threading_node_t const* b, sort_descriptor_t const& descriptor)
{
  std::fprintf(stderr, header, a->msg_id, b->msg_id, int(descriptor.case_sensitive));
  std::fprintf(stderr, "  Oracle name: %s\n", descriptor.oracle ? descriptor.oracle->get_field_name().c_str() : "(none)");
  for(header_oracle_t* column : threading.prepared_columns(kind))
    std::fprintf(stderr, " Candidate: %s\n", column->get_field_name().c_str());
  std::abort();
}

template <typename T>
T const& value_at(std::vector<T> const& values, threading_node_t const* node)
{
  // Values are brought up to date before every sort; a node beyond them
  // means they were not.
  if(node->index >= values.size())
  {
    std::fprintf(stderr, "Fatal: Prepared sort values are out of date (message %d)\n", node->msg_id);
    std::abort();
  }
  return values[node->index];
}

template <typename T>
int compare_numbers(T x, T y, bool ascending)
{
  if(x < y)
    return ascending ? -1 : 1;
  if(y < x)
    return ascending ? 1 : -1;
  return 0;
}

// Our own pseudo-headers ("#uid", "#size" ...) are written by the program: a
// bad value there means a damaged store. Every other column holds what the
// mail said.
bool written_by_us(header_oracle_t const* column)
{
  std::string const name = column->get_field_name();
  return !name.empty() && name[0] == '#';
}

// The digits of a text as a number; false when it holds anything else or
// does not fit 64 bits.
bool read_unsigned(std::string_view text, uint64_t& value)
{
  if(text.empty())
    return false;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return error == std::errc() && end == text.data() + text.size() && text[0] != '-' && text[0] != '+';
}

// A decimal number with a point, 0 when the text holds none. Infinities and
// not-a-number become 0 too: the sort needs a strict order.
float read_float(std::string_view text)
{
  size_t start = 0;
  while(start < text.size() && (text[start] == ' ' || text[start] == '\t'))
    ++start;
  if(start < text.size() && text[start] == '+')
    ++start;
  double value = 0;
  auto const [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value, std::chars_format::general);
  if(error != std::errc() || !std::isfinite(value))
    return 0;
  return float(std::clamp(value, double(-FLT_MAX), double(FLT_MAX)));
}

} // namespace

int descriptor_compare_t::operator()(threading_node_t const* a, threading_node_t const* b) const
{
  for(sort_descriptor_t const& descriptor : descriptors)
  {
    bool const ascending = descriptor.ascending & 1;
    int result = 0;
    if(descriptor.integers)
    {
      std::vector<uint64_t> const* values = threading->integer_values(descriptor.oracle);
      if(!values)
        unknown_oracle(*threading, "Fatal: Comparing %d and %d using unknown oracle (integers).\n", 1, a, b, descriptor);
      result = compare_numbers(value_at(*values, a), value_at(*values, b), ascending);
    }
    else if(descriptor.floats)
    {
      std::vector<float> const* values = threading->float_values(descriptor.oracle);
      if(!values)
        unknown_oracle(*threading, "Fatal: Comparing %d and %d using unknown oracle (floats).\n", 2, a, b, descriptor);
      result = compare_numbers(value_at(*values, a), value_at(*values, b), ascending);
    }
    else
    {
      prepared_texts_t const* values = threading->string_values(descriptor.oracle);
      if(!values)
        unknown_oracle(*threading, "Fatal: Comparing %d and %d (%d) using unknown oracle.\n", 0, a, b, descriptor);
      char const* const x = value_at(values->values, a);
      char const* const y = value_at(values->values, b);
      int const order = descriptor.case_sensitive ? std::strcmp(x, y) : ascii_casecmp(x, y);
      result = order == 0 ? 0 : ((order < 0) == ascending ? -1 : 1);
    }
    if(result != 0)
      return result;
  }
  return 0;
}

size_t resolved_descriptor_t::size() const
{
  return strings ? strings->values.size() : integers ? integers->size() : floats ? floats->size() : 0;
}

// ---------------------------------------------------------------------------
// Prepared texts

namespace {

// Blocks hold about 40,000 dates each.
constexpr size_t text_block_size = size_t(1) << 20;

} // namespace

char* prepared_texts_t::reserve(size_t length)
{
  if(_used + length > _capacity)
  {
    size_t const size = std::max(text_block_size, length);
    _blocks.push_back(std::shared_ptr<char[]>(new char[size]));
    _used = 0;
    _capacity = size;
  }
  char* const at = _blocks.back().get() + _used;
  _used += length;
  return at;
}

char const* prepared_texts_t::store(char const* bytes, size_t length)
{
  if(length == 0)
    return empty();
  char* const at = reserve(length + 1);
  std::memcpy(at, bytes, length);
  at[length] = 0;
  return at;
}

std::shared_ptr<prepared_texts_t> prepared_texts_t::copy() const
{
  auto texts = std::make_shared<prepared_texts_t>();
  texts->values = values;
  texts->own = own;
  // The blocks stay shared; new texts go into a block of the copy's own.
  texts->_blocks = _blocks;
  return texts;
}

size_t resolved_compare_t::size() const
{
  size_t smallest = SIZE_MAX;
  for(resolved_descriptor_t const& descriptor : descriptors)
    smallest = std::min(smallest, descriptor.size());
  return smallest;
}

namespace {

// ascii_casecmp's answer: equal bytes are skipped at the speed of a plain
// comparison, and only a differing pair is folded.
int compare_texts(char const* x, char const* y, bool case_sensitive)
{
  if(x == y)
    return 0;
  if(case_sensitive)
    return std::strcmp(x, y);
  for(;; ++x, ++y)
  {
    if(*x != *y)
      return ascii_casecmp(x, y);
    if(*x == 0)
      return 0;
  }
}

} // namespace

int resolved_compare_t::operator()(uint32_t a, uint32_t b) const
{
  for(resolved_descriptor_t const& descriptor : descriptors)
  {
    int result = 0;
    if(descriptor.integers)
      result = compare_numbers((*descriptor.integers)[a], (*descriptor.integers)[b], descriptor.ascending);
    else if(descriptor.floats)
      result = compare_numbers((*descriptor.floats)[a], (*descriptor.floats)[b], descriptor.ascending);
    else
    {
      int const order = compare_texts(descriptor.strings->values[a], descriptor.strings->values[b], descriptor.case_sensitive);
      result = order == 0 ? 0 : ((order < 0) == descriptor.ascending ? -1 : 1);
    }
    if(result != 0)
      return result;
  }
  return 0;
}

namespace {

// Sorts a list that is mostly in order already (a sorted list with
// additions at its end, a few values changed) by merging its ascending
// runs; a list of many runs is sorted anew. `less` must be a total order,
// so the result is the one any sort gives.
template <typename T, typename Less>
void sort_runs(std::vector<T>& list, Less less)
{
  constexpr size_t most_runs = 32;
  std::vector<size_t> starts{ 0 };
  for(size_t i = 1; i < list.size(); ++i)
  {
    if(less(list[i], list[i - 1]))
    {
      starts.push_back(i);
      if(starts.size() > most_runs)
      {
        std::sort(list.begin(), list.end(), less);
        return;
      }
    }
  }
  starts.push_back(list.size());
  while(starts.size() > 2)
  {
    std::vector<size_t> merged{ 0 };
    for(size_t k = 0; k + 1 < starts.size(); k += 2)
    {
      if(k + 2 < starts.size())
      {
        std::inplace_merge(list.begin() + ptrdiff_t(starts[k]), list.begin() + ptrdiff_t(starts[k + 1]),
                           list.begin() + ptrdiff_t(starts[k + 2]), less);
        merged.push_back(starts[k + 2]);
      }
      else
      {
        merged.push_back(starts[k + 1]);
      }
    }
    starts.swap(merged);
  }
}

// Merges the unsorted tail of a list whose first `prefix` elements are in
// order: the tail is sorted, then each of its elements placed by a binary
// search, from the back, so a few additions to a long list cost their own
// sort, a search each and one pass of moves. A long tail is merged in one
// pass instead.
template <typename T, typename Less>
void merge_tail(std::vector<T>& list, size_t prefix, Less less)
{
  auto const middle = list.begin() + ptrdiff_t(prefix);
  std::sort(middle, list.end(), less);
  if(prefix == 0 || !less(*middle, *(middle - 1)))
    return;
  if((list.size() - prefix) * 32 > prefix)
  {
    std::inplace_merge(list.begin(), middle, list.end(), less);
    return;
  }
  std::vector<T> const tail(middle, list.end());
  size_t remaining = prefix;
  size_t out = list.size();
  for(size_t k = tail.size(); k-- > 0;)
  {
    auto const end = list.begin() + ptrdiff_t(remaining);
    size_t const at = size_t(std::upper_bound(list.begin(), end, tail[k], less) - list.begin());
    std::move_backward(list.begin() + ptrdiff_t(at), end, list.begin() + ptrdiff_t(out));
    out -= remaining - at;
    remaining = at;
    list[--out] = tail[k];
  }
}

// Equal values order by message id, descending where the list reads
// descending, so that every way of sorting a list gives one order and the
// other direction gives exactly its reverse.
bool comes_before(int order, int32_t a, int32_t b, bool reversed, bool ties_descending)
{
  if(order == 0)
    return ties_descending ? a > b : a < b;
  return reversed ? order > 0 : order < 0;
}

} // namespace

void detached_sort_t::run()
{
  order.resize(nodes.size());
  std::iota(order.begin(), order.end(), 0u);
  sort_runs(order, [&](uint32_t a, uint32_t b) { return comes_before(compare(indexes[a], indexes[b]), ids[a], ids[b], reversed, ties_descending); });
  // The list in its order is made here too: placing a million pointers
  // (read all over the copy) would hold the main thread 10 ms or more.
  // An eighth to spare, as the list keeps.
  ordered_nodes.clear();
  ordered_nodes.reserve(nodes.size() + nodes.size() / 8);
  for(uint32_t position : order)
    ordered_nodes.push_back(nodes[position]);
}

// ---------------------------------------------------------------------------
// Child lists

std::vector<threading_node_t*>* threading_t::sorted_list(int32_t id)
{
  if(_sorted_cursor_valid && _sorted_cursor->first == id)
    return &_sorted_cursor->second;
  auto const it = _sorted_children.find(id);
  if(it == _sorted_children.end())
    return nullptr;
  _sorted_cursor = it;
  _sorted_cursor_valid = true;
  return &it->second;
}

bool threading_t::is_child_of(threading_node_t* node, int32_t parent)
{
  if(parent == kMsgRootID)
    return !node->has_parents();
  for(threading_node_t const* candidate : node->get_parents())
  {
    if(candidate->msg_id == parent)
      return true;
  }
  return false;
}

std::vector<threading_node_t*>& threading_t::pending_applied_list(int32_t id, bool& sort_needed, size_t& sorted_prefix)
{
  std::vector<threading_node_t*>* list = sorted_list(id);
  if(!list)
  {
    node_set_t const& children = id == kMsgRootID ? _roots : msg_node_of(id)->get_children();
    auto const [it, inserted] = _sorted_children.emplace(id, std::vector<threading_node_t*>(children.begin(), children.end()));
    _sorted_cursor = it;
    _sorted_cursor_valid = true;
    _pending_moved.erase(id);
    sort_needed = true;
    sorted_prefix = 0;
    return it->second;
  }
  bool const resort = _resort_needed.erase(id) != 0;
  sort_needed = resort;
  auto const removed = _pending_removed.find(id);
  auto const moved = _pending_moved.find(id);
  if(removed != _pending_removed.end() || moved != _pending_moved.end())
  {
    // Moved children leave their places and are merged in again below.
    // The list may be a million long and its nodes are not read: a bit per
    // address hash, then the few candidates looked up.
    std::vector<threading_node_t*> leaving;
    auto const collect = [&](id_set_t const& ids) {
      // A removed message keeps its (dead) node's entry.
      for(int32_t child : ids)
        if(node_entry_t const* const found = find_entry(child))
          leaving.push_back(found->second);
    };
    if(removed != _pending_removed.end())
      collect(removed->second);
    if(moved != _pending_moved.end())
      collect(moved->second);
    std::sort(leaving.begin(), leaving.end());
    constexpr size_t filter_bits = size_t(1) << 16;
    auto const bit = [](threading_node_t const* node) { return (reinterpret_cast<uintptr_t>(node) / sizeof(threading_node_t)) % filter_bits; };
    std::vector<bool> filter(filter_bits, false);
    for(threading_node_t const* node : leaving)
      filter[bit(node)] = true;
    std::erase_if(*list, [&](threading_node_t* node) {
      return filter[bit(node)] && std::binary_search(leaving.begin(), leaving.end(), node);
    });
  }
  sorted_prefix = resort ? 0 : list->size();
  auto const added = _pending_added.find(id);
  if(added != _pending_added.end())
  {
    for(int32_t child : added->second)
      list->push_back(msg_node_of(child));
    sort_needed = true;
  }
  if(moved != _pending_moved.end())
  {
    for(int32_t child : moved->second)
    {
      if(added != _pending_added.end() && added->second.contains(child))
        continue;
      threading_node_t* const node = msg_node_ptr_if_exists(child);
      if(node && is_child_of(node, id))
        list->push_back(node);
    }
    sort_needed = true;
  }
  if(removed != _pending_removed.end())
    _pending_removed.erase(removed);
  if(added != _pending_added.end())
    _pending_added.erase(added);
  if(moved != _pending_moved.end())
    _pending_moved.erase(moved);
  return *list;
}

void threading_t::refresh_before_sorting()
{
  // Before the pending changes are applied: a refresh marks the messages
  // whose values moved them.
  if(comparator_ready && has_pending_values() && !refresh_prepared_values())
  {
    // Prepared anew (a thread count, or too many numbers unused); the lists
    // are sorted again.
    clear_prepared_values();
    comparator_ready = false;
  }
}

std::vector<threading_node_t*> const& threading_t::sorted_children_of_msg_id(int32_t id)
{
  refresh_before_sorting();
  bool sort_needed = false;
  size_t sorted_prefix = 0;
  std::vector<threading_node_t*>& list = pending_applied_list(id, sort_needed, sorted_prefix);
  if(sort_needed && list.size() >= 2)
    sort_list(id, list, sorted_prefix);
  return list;
}

std::vector<ptrdiff_t> threading_t::sorted_positions_of(int32_t parent, std::vector<int32_t> const& ids)
{
  std::vector<threading_node_t*> const& list = sorted_children_of_msg_id(parent);
  std::vector<ptrdiff_t> positions(ids.size(), -1);
  if(ids.empty() || list.empty())
    return positions;
  auto const linear = [&](threading_node_t const* node) {
    auto const found = std::find(list.begin(), list.end(), node);
    return found == list.end() ? ptrdiff_t(-1) : found - list.begin();
  };
  // A list of one was never sorted, so it may have no values to compare.
  if(list.size() < 2)
  {
    for(size_t k = 0; k < ids.size(); ++k)
      if(threading_node_t const* const node = msg_node_ptr_if_exists(ids[k]))
        positions[k] = linear(node);
    return positions;
  }
  resolved_compare_t const compare = resolved_comparator();
  size_t const values = compare.descriptors.empty() ? SIZE_MAX : compare.size();
  bool const reversed = reversed_order(parent);
  bool const descending_ties = ties_descending(parent);
  auto const less = [&](threading_node_t* a, threading_node_t* b) {
    return comes_before(compare(a->index, b->index), a->msg_id, b->msg_id, reversed, descending_ties);
  };
  for(size_t k = 0; k < ids.size(); ++k)
  {
    threading_node_t* const node = msg_node_ptr_if_exists(ids[k]);
    if(!node || !is_child_of(node, parent) || node->index >= values)
      continue;
    auto const found = std::lower_bound(list.begin(), list.end(), node, less);
    positions[k] = found != list.end() && *found == node ? found - list.begin() : -1;
  }
  return positions;
}

std::vector<threading_node_t*> const& threading_t::provisional_children_of_msg_id(int32_t id)
{
  bool sort_needed = false;
  size_t sorted_prefix = 0;
  std::vector<threading_node_t*>& list = pending_applied_list(id, sort_needed, sorted_prefix);
  // Still to be sorted by whoever asks for the sorted list.
  if(sort_needed)
    _resort_needed.insert(id);
  return list;
}

resolved_compare_t threading_t::resolved_comparator()
{
  refresh_before_sorting();
  if(!comparator_ready)
  {
    // The initializer says again what the cascade compares.
    _cascade_counts = false;
    _cascade_maximum = false;
    if(_comparator_initializer)
      _comparator_initializer(_comparator);
    comparator_ready = true;
  }
  resolved_compare_t resolved;
  for(sort_descriptor_t const& descriptor : _comparator.descriptors)
  {
    resolved_descriptor_t entry;
    entry.ascending = descriptor.ascending & 1;
    entry.case_sensitive = descriptor.case_sensitive;
    // A descriptor whose column has no prepared values is our own error.
    threading_node_t const none(0);
    if(descriptor.integers)
    {
      auto const found = _integer_values.find(descriptor.oracle);
      if(found == _integer_values.end())
        unknown_oracle(*this, "Fatal: Comparing %d and %d using unknown oracle (integers).\n", 1, &none, &none, descriptor);
      entry.integers = found->second;
    }
    else if(descriptor.floats)
    {
      auto const found = _float_values.find(descriptor.oracle);
      if(found == _float_values.end())
        unknown_oracle(*this, "Fatal: Comparing %d and %d using unknown oracle (floats).\n", 2, &none, &none, descriptor);
      entry.floats = found->second;
    }
    else
    {
      auto const found = _string_values.find(descriptor.oracle);
      if(found == _string_values.end())
        unknown_oracle(*this, "Fatal: Comparing %d and %d (%d) using unknown oracle.\n", 0, &none, &none, descriptor);
      entry.strings = found->second;
    }
    resolved.descriptors.push_back(std::move(entry));
  }
  return resolved;
}

bool threading_t::reversed_order(int32_t id) const
{
  // Under a newest-first list the replies of a message read oldest first.
  return id != kMsgRootID && !_comparator.primary_ascending && _comparator.primary_by_date;
}

bool threading_t::ties_descending(int32_t id) const
{
  // The direction the list reads in: the first descriptor's, turned round
  // for the replies of a newest-first list.
  return !_comparator.primary_ascending && !reversed_order(id);
}

namespace {

// The owner drops prepared values after every change of the message set; a
// node beyond them means it did not.
void check_indexes(threading_node_t* const* first, threading_node_t* const* last, size_t values)
{
  for(; first != last; ++first)
  {
    threading_node_t const* const node = *first;
    if(node->index >= values)
    {
      std::fprintf(stderr, "Fatal: Prepared sort values are out of date (message %d)\n", node->msg_id);
      std::abort();
    }
  }
}

} // namespace

void threading_t::sort_list(int32_t id, std::vector<threading_node_t*>& list, size_t sorted_prefix)
{
  resolved_compare_t const compare = resolved_comparator();
  // Values prepared anew just now may have changed any order.
  if(_resort_needed.erase(id) != 0)
    sorted_prefix = 0;
  std::unique_ptr<vez::timer_t> timer;
  if(list.size() > 1000)
    timer = std::make_unique<vez::timer_t>(text::format("resorting (%zu children of %d, %zu in order)", list.size(), id, sorted_prefix));
  bool const reversed = reversed_order(id);
  bool const descending_ties = ties_descending(id);
  auto const less = [&](threading_node_t* a, threading_node_t* b) {
    return comes_before(compare(a->index, b->index), a->msg_id, b->msg_id, reversed, descending_ties);
  };
  if(sorted_prefix > 0)
  {
    // The part in order was checked when it was sorted.
    if(!compare.descriptors.empty())
      check_indexes(list.data() + sorted_prefix, list.data() + list.size(), compare.size());
    merge_tail(list, sorted_prefix, less);
    return;
  }
  if(!compare.descriptors.empty())
    check_indexes(list.data(), list.data() + list.size(), compare.size());
  sort_runs(list, less);
}

std::unique_ptr<detached_sort_t> threading_t::detach_sort(int32_t id)
{
  std::unique_ptr<detached_sort_t> sort = begin_detach_sort(id);
  if(sort)
    continue_detach_sort(*sort, SIZE_MAX);
  return sort;
}

std::unique_ptr<detached_sort_t> threading_t::begin_detach_sort(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  refresh_before_sorting();
  bool sort_needed = false;
  size_t sorted_prefix = 0;
  std::vector<threading_node_t*>& list = pending_applied_list(id, sort_needed, sorted_prefix);
  if(!sort_needed || list.size() < 2)
    return nullptr;
  // Sorted here by anyone who asks before the order comes back.
  _resort_needed.insert(id);
  auto sort = std::make_unique<detached_sort_t>();
  sort->compare = resolved_comparator();
  sort->parent = id;
  sort->generation = _sort_generation;
  sort->owner = this;
  sort->length = list.size();
  // Room only: the pages are touched a step at a time (on this machine a
  // fresh 16 MB written at once cost 25-50 ms of page faults).
  sort->nodes.reserve(list.size());
  sort->indexes.reserve(list.size());
  sort->ids.reserve(list.size());
  sort->reversed = reversed_order(id);
  sort->ties_descending = ties_descending(id);
  return sort;
}

bool threading_t::continue_detach_sort(detached_sort_t& sort, size_t most)
{
  KS_MAIN_THREAD_ONLY();
  // A change since the sort began may have freed any of the nodes, or
  // changed or dropped the list.
  if(sort.owner != this || sort.generation != _sort_generation)
    return false;
  std::vector<threading_node_t*> const* list = sorted_list(sort.parent);
  if(!list || list->size() != sort.length)
    return false;
  size_t const from = sort.read;
  size_t const to = from + std::min(most, sort.length - from);
  // The nodes lie all over the heap: reading their numbers is most of the
  // cost, so they are copied and checked in one pass.
  uint32_t largest = 0;
  for(size_t i = from; i < to; ++i)
  {
    threading_node_t* const node = (*list)[i];
    sort.nodes.push_back(node);
    sort.indexes.push_back(node->index);
    sort.ids.push_back(node->msg_id);
    largest = std::max(largest, node->index);
  }
  if(!sort.compare.descriptors.empty() && to > from && largest >= sort.compare.size())
    check_indexes(list->data() + from, list->data() + to, sort.compare.size());
  sort.read = to;
  return to == sort.length;
}

bool threading_t::adopt_sort(detached_sort_t& sort)
{
  KS_MAIN_THREAD_ONLY();
  if(sort.owner != this || sort.generation != _sort_generation || sort.read != sort.length || sort.order.size() != sort.length)
    return false;
  std::vector<threading_node_t*>* list = sorted_list(sort.parent);
  if(!list || list->size() != sort.nodes.size())
    return false;
  if(sort.ordered_nodes.size() == list->size())
  {
    list->swap(sort.ordered_nodes);
  }
  else
  {
    for(size_t i = 0; i < sort.order.size(); ++i)
      (*list)[i] = sort.nodes[sort.order[i]];
  }
  _resort_needed.erase(sort.parent);
  return true;
}

void threading_t::mark_for_resort(threading_node_t* parent)
{
  ++_sort_generation;
  // A message's sort value can depend on its descendants (thread maxima,
  // thread counts): every list above it may change order.
  size_t steps = 0;
  for(threading_node_t* node = parent; node && steps <= _live_count; node = node->first_parent(), ++steps)
  {
    if(_sorted_children.contains(node->msg_id))
      _resort_needed.insert(node->msg_id);
  }
  if(_sorted_children.contains(kMsgRootID))
    _resort_needed.insert(kMsgRootID);
}

void threading_t::update_sorting_with_added_message(threading_node_t* parent, int32_t id)
{
  ++_sort_generation;
  int32_t const key = parent ? parent->msg_id : kMsgRootID;
  if(_sorted_children.contains(key))
  {
    auto const removed = _pending_removed.find(key);
    if(removed != _pending_removed.end() && removed->second.erase(id) != 0)
    {
      // The list still holds the node, at the place of its values before
      // it went (they may have changed meanwhile).
      if(removed->second.empty())
        _pending_removed.erase(removed);
      _pending_moved[key].insert(id);
    }
    else
    {
      _pending_added[key].insert(id);
    }
  }
  if(parent)
    relinked(parent);
}

void threading_t::update_sorting_with_removed_message(threading_node_t* parent, int32_t id, id_set_t const* batch)
{
  ++_sort_generation;
  int32_t const key = parent ? parent->msg_id : kMsgRootID;
  if(std::vector<threading_node_t*> const* list = sorted_list(key))
  {
    auto const added = _pending_added.find(key);
    if(added != _pending_added.end() && added->second.erase(id) != 0)
    {
      if(added->second.empty())
        _pending_added.erase(added);
    }
    else
    {
      _pending_removed[key].insert(id);
    }
    size_t const additions = _pending_added.contains(key) ? _pending_added[key].size() : 0;
    size_t const removals = _pending_removed.contains(key) ? _pending_removed[key].size() : 0;
    if(list->size() + additions == removals)
      reset_sorting_for_message(key);
  }
  if(auto const moved = _pending_moved.find(key); moved != _pending_moved.end())
    moved->second.erase(id);
  // A parent deleted in the same batch marks its ancestors with its own
  // removal.
  if(parent && !(batch && batch->contains(parent->msg_id)))
    relinked(parent);
}

void threading_t::relinked(threading_node_t* parent)
{
  // A thread count above the link changes; so may a thread maximum. With
  // no values to follow the change, every list above is sorted again.
  if(_derived_prepared || (!has_prepared_values() && (_cascade_counts || _cascade_maximum)))
    mark_for_resort(parent);
  // Thread counts are then prepared anew; maxima are followed up.
  if(_maximum_column || _derived_prepared)
    _relinked.push_back(parent);
}

void threading_t::reset_sorting_for_message(int32_t id)
{
  ++_sort_generation;
  if(_sorted_cursor_valid && _sorted_cursor->first == id)
    _sorted_cursor_valid = false;
  _sorted_children.erase(id);
  _resort_needed.erase(id);
  _pending_removed.erase(id);
  _pending_added.erase(id);
  _pending_moved.erase(id);
}

void threading_t::reset_sorted_children()
{
  KS_MAIN_THREAD_ONLY();
  ++_sort_generation;
  _sorted_children.clear();
  _sorted_cursor_valid = false;
  _resort_needed.clear();
  _pending_added.clear();
  _pending_removed.clear();
  _pending_moved.clear();
}

// ---------------------------------------------------------------------------
// Prepared values

namespace {

// Room for the next arrivals: a million values are not copied for each few.
template <typename T>
void grow(std::vector<T>& values, size_t size, T value)
{
  if(values.capacity() < size)
    values.reserve(size + size / 8 + 64);
  values.resize(size, value);
}

} // namespace

prepared_texts_t const* threading_t::string_values(header_oracle_t* column) const
{
  auto const it = _string_values.find(column);
  return it == _string_values.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> const* threading_t::integer_values(header_oracle_t* column) const
{
  auto const it = _integer_values.find(column);
  return it == _integer_values.end() ? nullptr : it->second.get();
}

std::vector<float> const* threading_t::float_values(header_oracle_t* column) const
{
  auto const it = _float_values.find(column);
  return it == _float_values.end() ? nullptr : it->second.get();
}

std::vector<header_oracle_t*> threading_t::prepared_columns(int kind) const
{
  std::vector<header_oracle_t*> columns;
  auto const collect = [&](auto const& map) {
    for(auto const& entry : map)
      columns.push_back(entry.first);
  };
  if(kind == 0)
    collect(_string_values);
  else if(kind == 1)
    collect(_integer_values);
  else
    collect(_float_values);
  return columns;
}

std::vector<threading_node_t*> threading_t::live_nodes()
{
  std::vector<threading_node_t*> nodes;
  nodes.reserve(_live_count);
  foreach_message_node([&](threading_node_t* node) { nodes.push_back(node); });
  return nodes;
}

void threading_t::number_live_nodes()
{
  // Value indexes change.
  ++_sort_generation;
  uint32_t index = 0;
  bool renumbered = false;
  foreach_message_node([&](threading_node_t* node) {
    renumbered = renumbered || node->index != index;
    node->index = index++;
  });
  // Values prepared under other numbers, or without the changes since,
  // no longer fit: they go (the caller prepares its own next).
  if(renumbered || index != _next_index || has_pending_values())
    clear_prepared_values();
  _next_index = index;
  _prepared_count = index;
  drop_pending_values();
}

void threading_t::drop_pending_values()
{
  // After a list's first values (a million nodes waiting) the room goes too.
  if(_unprepared.capacity() > 65536)
    std::vector<threading_node_t*>().swap(_unprepared);
  _unprepared.clear();
  _waiting_from = 0;
  _maxima_due = false;
  _revalue.clear();
  _relinked.clear();
}

void threading_t::read_first_values(header_oracle_t* column, std::vector<int32_t> const& ids,
                                    function_ref<void(size_t position, char const* bytes, size_t length, bool present)> function)
{
  id_set_t const live(sorted_unique, std::vector<int32_t>(ids));
  // One call per message is asked for; a column that reports more is
  // followed by id, its first value counting.
  size_t position = 0;
  column->apply_no_return(live, [&](body_header_string_t const& value) {
    while(position < ids.size() && ids[position] < value.id)
      ++position;
    if(position == ids.size() || ids[position] != value.id)
      return;
    function(position, value.buf, value.len, value.buf != nullptr);
    ++position;
  }, header::apply_missing | header::apply_first_only);
}

void threading_t::read_texts(std::vector<header_oracle_t*> const& columns, std::vector<int32_t> const& ids, prepared_texts_t& texts,
                             function_ref<uint32_t(size_t position)> index_of)
{
  bool const maximum = !texts.own.empty();
  auto const put = [&](size_t position, char const* text) {
    uint32_t const index = index_of(position);
    texts.values[index] = text;
    if(maximum)
      texts.own[index] = text;
  };
  // A message the column does not report has no value.
  for(size_t position = 0; position < ids.size(); ++position)
    put(position, prepared_texts_t::empty());
  if(columns.size() == 1)
  {
    read_first_values(columns.front(), ids, [&](size_t position, char const* bytes, size_t length, bool present) {
      if(present)
        put(position, texts.store(bytes, length));
    });
    return;
  }
  // Several columns: their values joined by newlines.
  std::vector<std::string> joined(ids.size());
  for(size_t c = 0; c != columns.size(); ++c)
  {
    if(c != 0)
    {
      for(std::string& text : joined)
        text += '\n';
    }
    read_first_values(columns[c], ids, [&](size_t position, char const* bytes, size_t length, bool present) {
      if(present)
        joined[position].append(bytes, length);
    });
  }
  for(size_t position = 0; position < ids.size(); ++position)
    put(position, texts.store(joined[position].data(), joined[position].size()));
}

namespace {

// Integer and float values that are not numbers: in our own columns the
// store is damaged; in the mail's headers it is only what the mail said,
// reported once per column and sorted as no value.
class bad_values_t {
public:
  bad_values_t(header_oracle_t* column, std::set<std::string>& reported) : _column(column), _reported(reported) { }
  ~bad_values_t()
  {
    std::string const name = _column->get_field_name();
    if(_count == 0 || !_reported.insert(name).second)
      return;
    std::fprintf(stderr, "Warning: %zu value(s) of the field '%s' are not numbers and sort as no value (first: message %d, '%s')\n",
                 _count, name.c_str(), _first_id, _first_value.c_str());
  }

  void found(int32_t id, std::string_view value, std::string const& corruption_text)
  {
    if(written_by_us(_column))
      corruption::handle(corruption_text);
    if(_count++ == 0)
    {
      _first_id = id;
      _first_value.assign(value.substr(0, 80));
    }
  }

private:
  header_oracle_t* _column;
  std::set<std::string>& _reported;
  size_t _count = 0;
  int32_t _first_id = 0;
  std::string _first_value;
};

} // namespace

void threading_t::read_integers(header_oracle_t* column, std::vector<int32_t> const& ids, std::vector<uint64_t>& values,
                                function_ref<uint32_t(size_t position)> index_of)
{
  std::string const name = column->get_field_name();
  for(size_t position = 0; position < ids.size(); ++position)
    values[index_of(position)] = 0;
  bad_values_t bad(column, _reported_bad_values);
  read_first_values(column, ids, [&](size_t position, char const* bytes, size_t length, bool present) {
    if(!present)
      return;
    std::string_view const text(bytes, length);
    int32_t const id = ids[position];
    if(text.empty())
    {
      bad.found(id, text, text::format("Found empty integer value for field name '%s' and msg-id %d\n", name.c_str(), id));
      return;
    }
    if(name == "#uid" && text == "*")
      return;
    uint64_t value = 0;
    if(!read_unsigned(text, value))
    {
      bad.found(id, text, text::format("Non-integer for field name '%s': %s\n", name.c_str(), std::string(text).c_str()));
      return;
    }
    values[index_of(position)] = value;
  });
}

void threading_t::read_floats(header_oracle_t* column, std::vector<int32_t> const& ids, std::vector<float>& values,
                              function_ref<uint32_t(size_t position)> index_of)
{
  std::string const name = column->get_field_name();
  for(size_t position = 0; position < ids.size(); ++position)
    values[index_of(position)] = 0.0f;
  bad_values_t bad(column, _reported_bad_values);
  read_first_values(column, ids, [&](size_t position, char const* bytes, size_t length, bool present) {
    if(!present)
      return;
    if(length == 0)
    {
      int32_t const id = ids[position];
      bad.found(id, {}, text::format("Found empty float value for field name '%s' and msg-id %d\n", name.c_str(), id));
      return;
    }
    values[index_of(position)] = read_float(std::string_view(bytes, length));
  });
}

void threading_t::prepare_integer_values(std::vector<header_oracle_t*> const& columns)
{
  KS_MAIN_THREAD_ONLY();
  header_oracle_t* const column = columns.front();
  std::string const name = column->get_field_name();
  vez::timer_t const timer(text::format("prepare_integer_values (%s)", name.c_str()));
  number_live_nodes();
  // A new vector: a detached sort may still read the old one.
  auto slot = std::make_shared<std::vector<uint64_t>>();
  grow(*slot, _live_count, uint64_t(0));
  _integer_values[column] = slot;
  std::vector<uint64_t>& values = *slot;

  if(name == "###thread-count")
  {
    // Follows the shape of the threads: prepared anew after any change.
    _derived_prepared = true;
    _cascade_counts = true;
    std::unordered_map<int32_t, size_t> counts;
    foreach_message_node([&](threading_node_t* node) {
      compute_thread_count(counts, node);
      values[node->index] = counts[node->msg_id];
    });
    return;
  }
  if(!_defer_reading)
    read_integers(column, get_msg_ids(), values, [](size_t position) { return uint32_t(position); });
}

void threading_t::prepare_float_values(std::vector<header_oracle_t*> const& columns)
{
  KS_MAIN_THREAD_ONLY();
  header_oracle_t* const column = columns.front();
  std::string const name = column->get_field_name();
  vez::timer_t const timer(text::format("prepare_float_values (%s)", name.c_str()));
  number_live_nodes();
  auto values = std::make_shared<std::vector<float>>();
  grow(*values, _live_count, 0.0f);
  if(!_defer_reading)
    read_floats(column, get_msg_ids(), *values, [](size_t position) { return uint32_t(position); });
  _float_values[column] = std::move(values);
}

void threading_t::prepare_values(std::vector<header_oracle_t*> const& columns, bool thread_maximum)
{
  KS_MAIN_THREAD_ONLY();
  header_oracle_t* const first = columns.front();
  vez::timer_t const timer(text::format("prepare_values (%zu, %s)", _live_count, first->get_field_name().c_str()));
  number_live_nodes();
  auto texts = std::make_shared<prepared_texts_t>();
  grow(texts->values, _live_count, prepared_texts_t::empty());
  if(!_defer_reading)
    read_texts(columns, get_msg_ids(), *texts, [](size_t position) { return uint32_t(position); });
  std::vector<char const*>& values = texts->values;

  if(thread_maximum)
  {
    texts->own.reserve(values.capacity());
    texts->own = values;
    if(!_defer_reading)
      compute_thread_maxima(*texts);
    _maximum_column = first;
    _cascade_maximum = true;
  }
  else if(_maximum_column == first)
  {
    _maximum_column = nullptr;
  }
  _string_values[first] = std::move(texts);
  _text_columns[first] = columns;
}

void threading_t::compute_thread_maxima(prepared_texts_t& texts)
{
  std::vector<char const*>& values = texts.values;
  values = texts.own;
  // Every message a thread of its own (a flat list): no message has a
  // reply, each maximum is the message's own value, and the walk over a
  // million nodes (about 50 ms) is not needed.
  if(_roots.size() == _live_count)
    return;
  // Children before parents, each node once: a node's maximum is its own
  // value or one of its children's maxima. Walking each node's replies
  // instead, down to the first reply stored after it, went down the whole
  // rest of a chain for each of its messages when the replies were stored
  // before their parents: seconds for a chain 20,000 deep.
  enum : uint8_t { unseen, open, done };
  std::vector<uint8_t> state(values.size(), unseen);
  struct frame_t {
    threading_node_t* node;
    size_t next;
  };
  std::vector<frame_t> stack;
  for(threading_node_t* start : live_nodes())
  {
    if(state[start->index] != unseen)
      continue;
    state[start->index] = open;
    stack.push_back({ start, 0 });
    while(!stack.empty())
    {
      frame_t& frame = stack.back();
      node_set_t const& children = frame.node->get_children();
      if(frame.next < children.size())
      {
        threading_node_t* const child = children[frame.next++];
        // A child still open closes a cycle (which the store's threading
        // cuts): its own value counts.
        if(state[child->index] == unseen)
        {
          state[child->index] = open;
          stack.push_back({ child, 0 });
        }
        continue;
      }
      threading_node_t* const node = frame.node;
      stack.pop_back();
      char const* best = values[node->index];
      for(threading_node_t const* child : children)
      {
        char const* const value = values[child->index];
        if(value != best && std::strcmp(value, best) > 0)
          best = value;
      }
      values[node->index] = best;
      state[node->index] = done;
    }
  }
}

void threading_t::update_thread_maxima(prepared_texts_t& texts, std::vector<threading_node_t*> const& reading,
                                       std::vector<threading_node_t*>& moved)
{
  // Each node's maximum from its own value and its children's maxima, once
  // every changed node below it is done: the nodes read anew (which always
  // count for their parents), those that gained or lost a child, and every
  // node above them, a node worked out again when one of its children
  // changed. Taken a change at a time up to the top instead, a thread
  // coming in whole climbed through its parents once per reply: over every
  // reply of a parent for each of them, and over the rest of a chain for
  // each message of a chain stored newest first.
  struct entry_t {
    size_t waiting = 0;
    bool read = false;
    bool due = false;
    bool settled = false;
  };
  std::unordered_map<threading_node_t*, entry_t> affected;
  std::vector<threading_node_t*> nodes;
  auto const seed = [&](threading_node_t* node, bool read) {
    if(node->msg_id == 0)
      return;
    auto const [at, fresh] = affected.try_emplace(node);
    at->second.due = true;
    at->second.read = at->second.read || read;
    if(fresh)
      nodes.push_back(node);
  };
  for(threading_node_t* node : _relinked)
    seed(node, false);
  for(threading_node_t* node : reading)
    seed(node, true);
  // Every node above them, each child's link counted once.
  for(size_t i = 0; i < nodes.size(); ++i)
  {
    for(threading_node_t* parent : nodes[i]->get_parents())
    {
      auto const [at, fresh] = affected.try_emplace(parent);
      ++at->second.waiting;
      if(fresh)
        nodes.push_back(parent);
    }
  }

  std::vector<threading_node_t*> ready;
  for(threading_node_t* node : nodes)
    if(affected[node].waiting == 0)
      ready.push_back(node);
  auto const drain = [&] {
    while(!ready.empty())
    {
      threading_node_t* const node = ready.back();
      ready.pop_back();
      entry_t& entry = affected[node];
      if(entry.settled)
        continue;
      entry.settled = true;
      bool passes_on = entry.read;
      if(entry.due)
      {
        char const* best = texts.own[node->index];
        for(threading_node_t const* child : node->get_children())
        {
          char const* const value = texts.values[child->index];
          if(value != best && std::strcmp(value, best) > 0)
            best = value;
        }
        char const*& current = texts.values[node->index];
        bool const changed = best != current && std::strcmp(best, current) != 0;
        current = best;
        if(changed && node->index < _prepared_count)
          moved.push_back(node);
        passes_on = passes_on || changed;
      }
      for(threading_node_t* parent : node->get_parents())
      {
        entry_t& above = affected[parent];
        above.due = above.due || passes_on;
        if(above.waiting > 0 && --above.waiting == 0)
          ready.push_back(parent);
      }
    }
  };
  drain();
  // Nodes on a cycle (which the store's threading cuts) wait for each
  // other: each is worked out once, in the order they were reached.
  for(threading_node_t* node : nodes)
  {
    if(affected[node].settled)
      continue;
    ready.push_back(node);
    drain();
  }
}

void threading_t::clear_prepared_values()
{
  ++_sort_generation;
  _string_values.clear();
  _integer_values.clear();
  _float_values.clear();
  _text_columns.clear();
  _maximum_column = nullptr;
  _derived_prepared = false;
  // What the changes since the values were read moved is no longer known:
  // the lists are sorted again.
  if(has_pending_values())
  {
    for(auto const& entry : _sorted_children)
      _resort_needed.insert(entry.first);
  }
  drop_pending_values();
}

bool threading_t::mark_moved(threading_node_t* node)
{
  bool marked = false;
  auto const mark = [&](int32_t key) {
    if(!_sorted_children.contains(key))
      return;
    _pending_moved[key].insert(node->msg_id);
    marked = true;
  };
  if(!node->has_parents())
    mark(kMsgRootID);
  for(threading_node_t const* parent : node->get_parents())
    mark(parent->msg_id);
  if(marked)
    ++_sort_generation;
  return marked;
}

void threading_t::read_values_of(std::vector<threading_node_t*>& nodes)
{
  ++_sort_generation;
  std::erase_if(nodes, [](threading_node_t const* node) { return node->msg_id == 0; });
  std::sort(nodes.begin(), nodes.end(), [](threading_node_t const* a, threading_node_t const* b) { return a->msg_id < b->msg_id; });
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::vector<int32_t> ids;
  ids.reserve(nodes.size());
  for(threading_node_t const* node : nodes)
    ids.push_back(node->msg_id);
  auto const index_of = [&](size_t position) { return nodes[position]->index; };

  // A sort on a worker may still read the values: changed on a copy then.
  for(auto& [column, texts] : _string_values)
  {
    if(texts.use_count() > 1)
      texts = texts->copy();
    grow(texts->values, _next_index, prepared_texts_t::empty());
    if(column == _maximum_column)
      grow(texts->own, _next_index, prepared_texts_t::empty());
    if(!ids.empty())
      read_texts(_text_columns[column], ids, *texts, index_of);
  }
  for(auto& [column, values] : _integer_values)
  {
    if(values.use_count() > 1)
      values = std::make_shared<std::vector<uint64_t>>(*values);
    grow(*values, _next_index, uint64_t(0));
    if(!ids.empty())
      read_integers(column, ids, *values, index_of);
  }
  for(auto& [column, values] : _float_values)
  {
    if(values.use_count() > 1)
      values = std::make_shared<std::vector<float>>(*values);
    grow(*values, _next_index, 0.0f);
    if(!ids.empty())
      read_floats(column, ids, *values, index_of);
  }
}

bool threading_t::prepare_comparator_deferred()
{
  KS_MAIN_THREAD_ONLY();
  if(comparator_ready)
    return has_waiting_values();
  // The initializer numbers the nodes and makes room for the values; the
  // reading waits.
  _defer_reading = true;
  resolved_comparator();
  _defer_reading = false;
  if(_derived_prepared)
  {
    // Thread counts are made at once and follow no reading: prepared in
    // full at the sort instead.
    clear_prepared_values();
    comparator_ready = false;
    return false;
  }
  if(!has_prepared_values())
    return false;
  _unprepared = live_nodes();
  _waiting_from = 0;
  _prepared_count = 0;
  _maxima_due = _maximum_column != nullptr;
  return true;
}

bool threading_t::read_waiting_values(size_t most)
{
  KS_MAIN_THREAD_ONLY();
  if(!has_waiting_values())
    return true;
  if(_unprepared.size() - _waiting_from <= most)
  {
    // The last slice: read with whatever else changed.
    if(!refresh_prepared_values())
    {
      clear_prepared_values();
      comparator_ready = false;
    }
    return true;
  }
  std::vector<threading_node_t*> slice(_unprepared.begin() + ptrdiff_t(_waiting_from), _unprepared.begin() + ptrdiff_t(_waiting_from + most));
  _waiting_from += most;
  read_values_of(slice);
  return false;
}

bool threading_t::refresh_prepared_values(std::vector<threading_node_t*>* moved_listed)
{
  // Numbers of removed messages are never reused: past a point the values
  // are prepared anew, numbered densely again.
  if(_derived_prepared || _next_index > 2 * _live_count + 4096)
    return false;
  std::vector<threading_node_t*> reading;
  reading.reserve(_unprepared.size() - _waiting_from + _revalue.size());
  reading.insert(reading.end(), _unprepared.begin() + ptrdiff_t(_waiting_from), _unprepared.end());
  size_t const fresh = reading.size();
  reading.insert(reading.end(), _revalue.begin(), _revalue.end());
  std::unique_ptr<vez::timer_t> timer;
  if(reading.size() + _relinked.size() > 100)
    timer = std::make_unique<vez::timer_t>(text::format("refresh_prepared_values (%zu added, %zu changed)", fresh, reading.size() - fresh));
  read_values_of(reading);

  // Messages whose own values were read again may move; so may every
  // message whose thread maximum changes.
  std::vector<threading_node_t*> moved;
  for(threading_node_t* node : reading)
    if(node->index < _prepared_count)
      moved.push_back(node);
  if(_maximum_column && _maxima_due)
  {
    // Read in slices with no list sorted meanwhile: every maximum at once.
    compute_thread_maxima(*_string_values[_maximum_column]);
  }
  else if(_maximum_column)
  {
    update_thread_maxima(*_string_values[_maximum_column], reading, moved);
  }
  for(threading_node_t* node : moved)
    if(mark_moved(node) && moved_listed)
      moved_listed->push_back(node);
  _prepared_count = _next_index;
  drop_pending_values();
  return true;
}

bool threading_t::rows_move(std::vector<threading_node_t*> const& moved)
{
  if(moved.empty())
    return false;
  // Each is looked for in its list (a million long at the top): past a few,
  // one reload costs less than finding them.
  if(moved.size() > 32)
    return true;
  resolved_compare_t const compare = resolved_comparator();
  // Between its neighbours in every list that holds it, a message stays
  // where it is (the rest of the list is in order).
  auto const in_place = [&](int32_t key, threading_node_t* node) {
    std::vector<threading_node_t*> const* list = sorted_list(key);
    if(!list)
      return true;
    if(_resort_needed.contains(key))
      return false;
    auto const at = std::find(list->begin(), list->end(), node);
    if(at == list->end())
      return false;
    bool const reversed = reversed_order(key);
    bool const descending_ties = ties_descending(key);
    auto const less = [&](threading_node_t const* a, threading_node_t const* b) {
      return comes_before(compare(a->index, b->index), a->msg_id, b->msg_id, reversed, descending_ties);
    };
    return (at == list->begin() || less(*(at - 1), node)) && (at + 1 == list->end() || less(node, *(at + 1)));
  };
  for(threading_node_t* node : moved)
  {
    if(!node->has_parents() && !in_place(kMsgRootID, node))
      return true;
    for(threading_node_t const* parent : node->get_parents())
      if(!in_place(parent->msg_id, node))
        return true;
  }
  return false;
}

bool threading_t::did_update_specifier_for_msg_ids(id_set_t const& ids, std::string const&)
{
  KS_MAIN_THREAD_ONLY();
  ++_sort_generation;
  // Any column change may change any prepared column's values.
  if(has_prepared_values())
  {
    for(int32_t id : ids)
      _revalue.push_back(msg_node_of(id));
    std::vector<threading_node_t*> moved;
    if(comparator_ready && refresh_prepared_values(&moved))
      return rows_move(moved);
  }
  // Prepared anew at the next sort: the lists that hold the messages are
  // sorted again.
  if(has_prepared_values())
  {
    clear_prepared_values();
    comparator_ready = false;
  }
  bool listed = false;
  for(int32_t id : ids)
  {
    threading_node_t* const node = msg_node_of(id);
    if(!node->has_parents() && _sorted_children.contains(kMsgRootID))
    {
      _resort_needed.insert(kMsgRootID);
      listed = true;
    }
    for(threading_node_t const* parent : node->get_parents())
    {
      if(_sorted_children.contains(parent->msg_id))
      {
        _resort_needed.insert(parent->msg_id);
        listed = true;
      }
    }
  }
  return listed;
}

} // namespace ks

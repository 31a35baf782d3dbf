#include "threading.h"

#include <platform/main_thread.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdlib>
#include <queue>

namespace ks {
namespace {

[[noreturn]] void fatal(char const* format, int32_t a, int32_t b = 0)
{
  std::fprintf(stderr, format, a, b);
  std::abort();
}

} // namespace

threading_t::threading_t(oracle_manager_t& manager) : _oracle_manager(manager)
{
  _expanded.max_load_factor(1.0);
}

threading_t::~threading_t() = default;

void threading_t::handle_broken_nodes(node_set_t const&)
{
}

void threading_t::check_invariant()
{
}

// ---------------------------------------------------------------------------
// Changing the set of messages

bool threading_t::add_remove_msg_ids(id_set_t const& added, id_set_t const& removed)
{
  KS_MAIN_THREAD_ONLY();
  _grouping = true;
  bool result = true;
  if(!removed.empty())
    result = remove_msg_ids(removed);
  if(!added.empty())
    result = add_msg_ids(added) && result;
  do_expansion_check();
  _grouping = false;
  return result;
}

void threading_t::clear()
{
  KS_MAIN_THREAD_ONLY();
  _roots.clear();
  _nodes.clear();
  _node_storage.clear();
  _node_cursor = 0;
  _insert_hint = 0;
  _expanded.clear();
  _live_count = 0;
  // The nodes are gone; values already prepared keep their numbers.
  drop_pending_values();
  reset_sorted_children();
}

threading_t::node_entry_t* threading_t::find_entry(int32_t id)
{
  size_t const size = _nodes.size();
  // Lookups mostly walk ascending ids: the last position or the next one.
  for(size_t at = _node_cursor; at < size && at <= _node_cursor + 1; ++at)
  {
    if(_nodes[at].first == id)
    {
      _node_cursor = at;
      return &_nodes[at];
    }
  }
  // Otherwise mostly near it (a parent a few messages back, the next
  // arrivals): galloping outwards from the cursor keeps the search in the
  // part of the table that is in the cache.
  auto const below = [](node_entry_t const& entry, int32_t value) { return entry.first < value; };
  size_t low = 0, high = size;
  if(_node_cursor < size)
  {
    size_t const cursor = _node_cursor;
    if(_nodes[cursor].first < id)
    {
      size_t step = 1;
      low = cursor + 1;
      while(cursor + step < size && _nodes[cursor + step].first < id)
      {
        low = cursor + step + 1;
        step *= 2;
      }
      high = std::min(size, cursor + step + 1);
    }
    else
    {
      size_t step = 1;
      high = cursor + 1;
      while(step <= cursor && !(_nodes[cursor - step].first < id))
      {
        high = cursor - step + 1;
        step *= 2;
      }
      low = step <= cursor ? cursor - step : 0;
    }
  }
  auto const it = std::lower_bound(_nodes.begin() + ptrdiff_t(low), _nodes.begin() + ptrdiff_t(high), id, below);
  if(it == _nodes.end() || it->first != id)
    return nullptr;
  _node_cursor = size_t(it - _nodes.begin());
  return &*it;
}

void threading_t::foreach_new_message_node(id_set_t const& ids, node_function_t block)
{
  // Its label is made only when timers report: every arrival passes here.
  vez::timer_t const timer(vez::timers::enabled() ? text::format("foreach_new_message_node (%zu)", ids.size()) : std::string());
  ++_sort_generation;
  _live_count += ids.size();
  // Geometric growth with an eighth to spare: single messages arrive one
  // batch each, and a burst after a large first batch must not copy it.
  if(_nodes.capacity() < _live_count)
    _nodes.reserve(_live_count + _live_count / 8 + 64);

  auto const below = [](node_entry_t const& entry, int32_t value) { return entry.first < value; };
  for(int32_t id : ids)
  {
    size_t position = _insert_hint;
    bool const hint_fits = position <= _nodes.size() && (position == 0 || _nodes[position - 1].first < id)
      && (position == _nodes.size() || !(_nodes[position].first < id));
    if(!hint_fits)
      position = size_t(std::lower_bound(_nodes.begin(), _nodes.end(), id, below) - _nodes.begin());

    threading_node_t* node = nullptr;
    if(position < _nodes.size() && _nodes[position].first == id)
    {
      node = _nodes[position].second;
      // Checked in every mode: linking a live node a second time would
      // corrupt the graph.
      if(node->msg_id != 0)
        fatal("Fatal: Threading was asked to add a node which already exists (%d)\n", id);
      node->msg_id = id;
    }
    else
    {
      node = &_node_storage.emplace_back(id);
      if(position == _nodes.size())
        _nodes.emplace_back(id, node);
      else
        _nodes.insert(_nodes.begin() + ptrdiff_t(position), node_entry_t(id, node));
    }
    _insert_hint = position + 1;
    _largest_msg_id = std::max(_largest_msg_id, id);
    // Numbered after every prepared value; read at the next sort.
    if(has_prepared_values())
    {
      node->index = _next_index++;
      _unprepared.push_back(node);
    }

    block(node);
    if(!_expanded.empty())
      collapse_below(node);
  }
}

void threading_t::collapse_below(threading_node_t* node)
{
  foreach_tree_node(node, [&](size_t depth, threading_node_t* descendant, bool&, bool& descend) {
    if(depth == 0)
      return;
    // An expanded row now hangs below a collapsed one: it collapses too,
    // and so do the expanded rows below it.
    descend = _expanded.erase(descendant->msg_id) != 0;
  });
}

void threading_t::foreach_deleted_message_node(id_set_t const& ids, node_function_t block)
{
  if(ids.empty())
    return;
  ++_sort_generation;
  node_set_t broken;
  // The top level changes once, after the batch: one root at a time moved
  // every root after it, so deleting thousands of threads from a list of
  // many was quadratic. Roots that go are in id order, as they stand in
  // _roots; replies left without parents wait here, and one that is
  // deleted later in the batch never reaches the top.
  std::vector<threading_node_t*> leaving_roots;
  std::unordered_set<threading_node_t*> orphans;
  for(int32_t id : ids)
  {
    node_entry_t* const entry = find_entry(id);
    if(!entry)
      fatal("Fatal: Asked to delete node from threading which does not exist (%d)\n", id);
    threading_node_t* const node = entry->second;
    if(node->msg_id != id)
      fatal("Fatal: Asked to delete node from threading which has an unexpected ID (%d, %d)\n", node->msg_id, id);

    reset_sorting_for_message(id);
    if(node->has_parents())
    {
      for(threading_node_t* parent : node->get_parents())
      {
        parent->remove_child(node);
        if(!parent->has_children() && _expanded.contains(parent->msg_id))
          _expansion_checks.push_back(parent->msg_id);
        if(collect_broken_nodes && !ids.contains(parent->msg_id))
          broken.insert(parent);
        update_sorting_with_removed_message(parent, id, &ids);
      }
    }
    else
    {
      if(orphans.erase(node) == 0)
        leaving_roots.push_back(node);
      update_sorting_with_removed_message(nullptr, id, &ids);
    }
    for(threading_node_t* child : node->get_children())
    {
      child->remove_parent(node);
      if(!child->has_parents())
      {
        orphans.insert(child);
        update_sorting_with_added_message(nullptr, child->msg_id);
      }
      if(collect_broken_nodes && !ids.contains(child->msg_id))
        broken.insert(child);
    }

    block(node);

    node->clear();
    _expanded.erase(id);
    node->msg_id = 0;
    --_live_count;
  }
  update_roots(leaving_roots, orphans);

  if(!broken.empty())
    handle_broken_nodes(broken);
  std::erase_if(_expansion_checks, [&](int32_t id) { return ids.contains(id); });
  if(!_grouping)
    do_expansion_check();
  if(_live_count == 0)
    _largest_msg_id = 0;
  else if(ids.back() == _largest_msg_id)
    recompute_largest_msg_id();
}

void threading_t::update_roots(std::vector<threading_node_t*> const& leaving, std::unordered_set<threading_node_t*> const& joining)
{
  if(!leaving.empty())
  {
    // The leaving roots are dead now (their ids 0): they are matched by
    // address, in the order they had.
    std::vector<threading_node_t*> roots = std::move(_roots).extract();
    auto next = leaving.begin();
    auto const kept = std::remove_if(roots.begin(), roots.end(), [&](threading_node_t* root) {
      if(next == leaving.end() || *next != root)
        return false;
      ++next;
      return true;
    });
    if(next != leaving.end())
      fatal("Fatal: Asked to delete a root from threading which is not among its roots (%d of them)\n", int32_t(leaving.end() - next));
    roots.erase(kept, roots.end());
    _roots.replace(std::move(roots));
  }
  if(!joining.empty())
  {
    std::vector<threading_node_t*> nodes(joining.begin(), joining.end());
    std::sort(nodes.begin(), nodes.end(), node_order_t());
    _roots.insert(sorted_unique, nodes.begin(), nodes.end());
  }
}

void threading_t::recompute_largest_msg_id()
{
  _largest_msg_id = 0;
  for(auto it = _nodes.rbegin(); it != _nodes.rend(); ++it)
  {
    if(it->second->msg_id != 0)
    {
      _largest_msg_id = it->first;
      return;
    }
  }
}

void threading_t::reserve_nodes(size_t count)
{
  if(_nodes.capacity() < count)
    _nodes.reserve(count + count / 8 + 64);
}

void threading_t::add_children(threading_node_t* parent, std::vector<threading_node_t*> const& nodes)
{
  if(parent)
  {
    parent->add_children(nodes);
    return;
  }
  // Messages arrive a few per batch while the roots of a large store number
  // hundreds of thousands: a range insert (which checks the whole set for
  // repeats) or an exact reservation would touch every root each time. New
  // ids are the largest, so single inserts append.
  size_t const needed = _roots.size() + nodes.size();
  if(_roots.capacity() < needed)
    _roots.reserve(needed + needed / 8 + 64);
  if(std::is_sorted(nodes.begin(), nodes.end(), node_order_t()))
  {
    // A batch comes in id order: appended, or merged from where it lands,
    // without sorting a million roots again.
    _roots.insert(sorted_unique, nodes.begin(), nodes.end());
    return;
  }
  if(nodes.size() * 16 < _roots.size())
  {
    for(threading_node_t* node : nodes)
      _roots.insert(node);
    return;
  }
  _roots.insert(nodes.begin(), nodes.end());
}

void threading_t::remove_child(threading_node_t* parent, threading_node_t* child)
{
  if(parent)
    parent->remove_child(child);
  else
    _roots.erase(child);
}

// ---------------------------------------------------------------------------
// Looking up nodes and ids

threading_node_t* threading_t::msg_node_of(int32_t id)
{
  // Checked in every mode: the callers would otherwise follow a null node.
  node_entry_t* const entry = id > 0 && id <= _largest_msg_id ? find_entry(id) : nullptr;
  if(!entry)
    fatal("Fatal: Unable to locate message node in threading (%d)\n", id);
  if(entry->second->msg_id != id)
    fatal("Fatal: Found deleted message node in threading (%d)\n", id);
  return entry->second;
}

threading_node_t* threading_t::msg_node_ptr_if_exists(int32_t id)
{
  if(id <= 0 || id > _largest_msg_id)
    return nullptr;
  node_entry_t* const entry = find_entry(id);
  return entry && entry->second->msg_id == id ? entry->second : nullptr;
}

std::vector<threading_node_t*> threading_t::const_msg_nodes_of(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<threading_node_t*> nodes;
  nodes.reserve(ids.size());
  for(int32_t id : ids)
    nodes.push_back(msg_node_of(id));
  return nodes;
}

std::vector<int32_t> threading_t::get_msg_ids() const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> ids;
  ids.reserve(_live_count);
  for(auto const& [id, node] : _nodes)
  {
    if(node->msg_id != 0)
      ids.push_back(id);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Parents and threads

int32_t threading_t::get_parent_msg_id(int32_t id)
{
  threading_node_t* const node = msg_node_of(id);
  return node->parents && node->parents->size() == 1 ? node->parents->front()->msg_id : 0;
}

std::vector<int32_t> threading_t::get_parent_msg_ids(int32_t id)
{
  std::vector<int32_t> ids;
  for(threading_node_t* parent : msg_node_of(id)->get_parents())
    ids.push_back(parent->msg_id);
  return ids;
}

std::vector<int32_t> threading_t::get_parent_path_ids(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> path;
  // Bounded: a cycle (which the global threading cuts) must not hang us.
  for(threading_node_t* node = msg_node_of(id)->first_parent(); node && path.size() <= _live_count; node = node->first_parent())
    path.push_back(node->msg_id);
  return path;
}

void threading_t::foreach_non_root_parent_id(int32_t id, id_function_t function)
{
  for(threading_node_t* parent : msg_node_of(id)->get_parents())
    function(parent->msg_id);
}

void threading_t::foreach_non_root_parent_id(threading_node_t* node, function_ref<void(int32_t id, bool& stop)> function)
{
  bool stop = false;
  for(threading_node_t* parent : node->get_parents())
  {
    function(parent->msg_id, stop);
    if(stop)
      return;
  }
}

void threading_t::foreach_child_id(threading_node_t* node, id_function_t function)
{
  for(threading_node_t* child : node->get_children())
    function(child->msg_id);
}

void threading_t::foreach_child_node(threading_node_t* node, node_function_t function)
{
  for(threading_node_t* child : node ? node->get_children() : _roots)
    function(child);
}

void threading_t::messages_in_thread_of(int32_t id, id_set_t& ids, bool whole_thread)
{
  KS_MAIN_THREAD_ONLY();
  if(ids.contains(id))
    return;
  threading_node_t* const node = msg_node_of(id);
  std::vector<int32_t> found;
  if(whole_thread)
    foreach_thread_node(node, [&](threading_node_t* member) { found.push_back(member->msg_id); });
  else
    foreach_tree_node(node, [&](size_t, threading_node_t* member, bool&, bool&) { found.push_back(member->msg_id); });
  ids.insert(found.begin(), found.end());
}

void threading_t::compute_thread_count(std::unordered_map<int32_t, size_t>& counts, threading_node_t* node)
{
  if(counts.contains(node->msg_id))
    return;
  // Post-order without recursion: threads can be thousands of messages deep.
  // An entry of 0 marks a node whose count is being worked out.
  struct frame_t {
    threading_node_t* node;
    size_t next;
  };
  std::vector<frame_t> stack{ { node, 0 } };
  counts[node->msg_id] = 0;
  while(!stack.empty())
  {
    frame_t& frame = stack.back();
    node_set_t const& children = frame.node->get_children();
    if(frame.next < children.size())
    {
      threading_node_t* const child = children[frame.next++];
      if(counts.try_emplace(child->msg_id, 0).second)
        stack.push_back({ child, 0 });
      continue;
    }
    size_t total = 1;
    for(threading_node_t* child : children)
      total += counts[child->msg_id];
    counts[frame.node->msg_id] = total;
    stack.pop_back();
  }
}

size_t threading_t::size_of_thread(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  std::unordered_map<int32_t, size_t> counts;
  threading_node_t* const node = msg_node_of(id);
  compute_thread_count(counts, node);
  return counts[id];
}

std::string threading_t::maximum_value_for_header(int32_t id, std::string const& field_path)
{
  KS_MAIN_THREAD_ONLY();
  return maximum_value_for_header(id, _oracle_manager.oracle_for_field_string(field_path));
}

std::string threading_t::maximum_value_for_header(int32_t id, header_oracle_t* column)
{
  std::vector<int32_t> members;
  foreach_tree_node(msg_node_of(id), [&](size_t, threading_node_t* node, bool&, bool&) { members.push_back(node->msg_id); });
  id_set_t const ids(members.begin(), members.end());
  std::string maximum;
  bool found = false;
  column->apply_no_return(ids, [&](body_header_string_t const& value) {
    if(!value.buf)
      return;
    std::string_view const text(value.buf, value.len);
    if(!found || text > std::string_view(maximum))
      maximum.assign(text);
    found = true;
  }, header::apply_first_only);
  return maximum;
}

// ---------------------------------------------------------------------------
// Expansion

void threading_t::did_expand(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(!_expanded.insert(id).second)
    std::fprintf(stderr, "Warning: Expanding message (%d) already expanded in the threading\n", id);
}

void threading_t::did_collapse(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(_expanded.erase(id) == 0)
    std::fprintf(stderr, "Warning: Collapsed message (%d) already collapsed in the threading\n", id);
}

bool threading_t::is_selectable(int32_t id)
{
  threading_node_t* node = msg_node_ptr_if_exists(id);
  if(!node)
    return false;
  size_t steps = 0;
  for(node = node->first_parent(); node && steps <= _live_count; node = node->first_parent(), ++steps)
  {
    if(!_expanded.contains(node->msg_id))
      return false;
  }
  return true;
}

id_set_t threading_t::expanded_msg_id_set() const
{
  KS_MAIN_THREAD_ONLY();
  return id_set_t(_expanded.begin(), _expanded.end());
}

void threading_t::do_expansion_check()
{
  for(int32_t id : _expansion_checks)
  {
    threading_node_t* const node = msg_node_ptr_if_exists(id);
    if(!node || !node->has_children())
      _expanded.erase(id);
  }
  _expansion_checks.clear();
}

std::vector<int32_t> threading_t::reorder_for_expansion(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  // The rows above the ids (first parents) make a forest: its pre-order,
  // later threads and later replies first, is the order of opening. A copy
  // of each id's path to the top, sorted, gave the same order, but a chain
  // thousands deep then held and compared a path per row (20,000 of them
  // took seconds and gigabytes). Each row is climbed through once.
  std::unordered_map<threading_node_t*, threading_node_t*> parent_of;
  std::vector<threading_node_t*> tops;
  std::unordered_map<threading_node_t*, size_t> climb_of;
  size_t climb = 0;
  size_t missing = 0;
  for(int32_t id : ids)
  {
    threading_node_t* node = msg_node_ptr_if_exists(id);
    if(!node)
    {
      ++missing;
      continue;
    }
    ++climb;
    for(size_t steps = 0; !climb_of.contains(node); ++steps)
    {
      climb_of.emplace(node, climb);
      threading_node_t* const parent = node->first_parent();
      // A cycle of first parents (which the global threading cuts) or a
      // chain longer than the threading makes this row a top.
      auto const seen = parent ? climb_of.find(parent) : climb_of.end();
      bool const loops = seen != climb_of.end() && seen->second == climb;
      if(!parent || loops || steps >= _live_count)
      {
        tops.push_back(node);
        break;
      }
      parent_of.emplace(node, parent);
      node = parent;
    }
  }
  std::unordered_map<threading_node_t*, std::vector<threading_node_t*>> children_of;
  for(auto const& [child, parent] : parent_of)
    children_of[parent].push_back(child);
  auto const later_first = [](threading_node_t* a, threading_node_t* b) { return a->msg_id > b->msg_id; };
  // Popped from the back: ascending on the stack is the later first.
  std::sort(tops.begin(), tops.end(), [&](threading_node_t* a, threading_node_t* b) { return later_first(b, a); });
  std::vector<threading_node_t*> stack = std::move(tops);
  std::vector<int32_t> result;
  result.reserve(ids.size() - missing);
  while(!stack.empty())
  {
    threading_node_t* const node = stack.back();
    stack.pop_back();
    if(ids.contains(node->msg_id))
      result.push_back(node->msg_id);
    auto const found = children_of.find(node);
    if(found == children_of.end())
      continue;
    std::vector<threading_node_t*>& children = found->second;
    std::sort(children.begin(), children.end(), [&](threading_node_t* a, threading_node_t* b) { return later_first(b, a); });
    stack.insert(stack.end(), children.begin(), children.end());
  }

  if(missing)
    report_reordering(ids, result);
  return result;
}

void threading_t::report_reordering(id_set_t const& ids, std::vector<int32_t> const& result)
{
  std::string input;
  for(int32_t id : ids)
    input += (input.empty() ? "" : " ") + std::to_string(id);
  std::fprintf(stderr, "Input: %s\n\nAll paths:\n", input.c_str());
  using path_t = std::vector<threading_node_t*>;
  std::vector<path_t> paths;
  for(int32_t id : ids)
  {
    path_t path;
    for(threading_node_t* node = msg_node_ptr_if_exists(id); node && path.size() <= _live_count; node = node->first_parent())
      path.push_back(node);
    if(path.empty())
      continue;
    std::reverse(path.begin(), path.end());
    paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end(), [](path_t const& a, path_t const& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), node_order_t());
  });
  for(path_t const& path : paths)
  {
    for(threading_node_t* node : path)
      std::fprintf(stderr, " %d", node->msg_id);
    std::fputc('\n', stderr);
  }
  std::string output;
  for(int32_t id : result)
    output += (output.empty() ? "" : " ") + std::to_string(id);
  std::fprintf(stderr, "\nOutput: %s\n\n", output.c_str());
  print("${#body-part-id}: ${subject}", stderr, kMsgRootID);
}

std::vector<int32_t> threading_t::get_unexpanded_parent_path_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::unordered_set<int32_t> visited;
  std::vector<int32_t> collected;
  for(int32_t id : ids)
  {
    for(int32_t parent = get_parent_msg_id(id); parent != 0 && visited.insert(parent).second; parent = get_parent_msg_id(parent))
    {
      if(!_expanded.contains(parent))
        collected.push_back(parent);
    }
  }
  return reorder_for_expansion(id_set_t(collected.begin(), collected.end()));
}

// ---------------------------------------------------------------------------
// Traversals

void threading_t::foreach_message_node(node_function_t function)
{
  KS_MAIN_THREAD_ONLY();
  for(auto const& [id, node] : _nodes)
  {
    if(node->msg_id == 0)
      continue;
    if(node->msg_id != id)
      fatal("Fatal: Unexpectedly found threaded message with an unexpected state (%d != %d)\n", id, node->msg_id);
    function(node);
  }
}

void threading_t::foreach_message_node(id_set_t const& ids, function_ref<void(threading_node_t* node, bool& stop)> function)
{
  KS_MAIN_THREAD_ONLY();
  bool stop = false;
  for(int32_t id : ids)
  {
    node_entry_t* const entry = find_entry(id);
    if(!entry)
      fatal("Fatal: Threading was asked for a node which does not exist (%d)\n", id);
    function(entry->second, stop);
    if(stop)
      return;
  }
}

void threading_t::foreach_tree_node(threading_node_t* start, tree_function_t function)
{
  foreach_tree_node(std::vector<threading_node_t*>{ start }, function);
}

void threading_t::foreach_tree_node(std::vector<threading_node_t*> const& starts, tree_function_t function)
{
  std::vector<std::pair<size_t, threading_node_t*>> stack;
  for(auto it = starts.rbegin(); it != starts.rend(); ++it)
    stack.emplace_back(0, *it);
  std::unordered_set<int32_t> visited;
  while(!stack.empty())
  {
    auto const [depth, node] = stack.back();
    stack.pop_back();
    if(node)
    {
      bool stop = false;
      bool descend = true;
      function(depth, node, stop, descend);
      if(stop)
        return;
      if(!descend)
        continue;
    }
    node_set_t const& children = node ? node->get_children() : _roots;
    for(auto it = children.end(); it != children.begin();)
    {
      --it;
      if(visited.insert((*it)->msg_id).second)
        stack.emplace_back(depth + 1, *it);
    }
  }
}

void threading_t::foreach_ordered_tree_node(std::vector<threading_node_t*> const& starts, function_ref<void(size_t depth, threading_node_t* node)> function)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::pair<size_t, threading_node_t*>> stack;
  for(auto it = starts.rbegin(); it != starts.rend(); ++it)
    stack.emplace_back(0, *it);
  std::unordered_set<int32_t> visited;
  while(!stack.empty())
  {
    auto const [depth, node] = stack.back();
    stack.pop_back();
    function(depth, node);
    std::vector<threading_node_t*> const& children = sorted_children_of_msg_id(node->msg_id);
    for(auto it = children.rbegin(); it != children.rend(); ++it)
    {
      if(visited.insert((*it)->msg_id).second)
        stack.emplace_back(depth + 1, *it);
    }
  }
}

void threading_t::foreach_thread_node(threading_node_t* start, node_function_t function)
{
  std::queue<threading_node_t*> queue;
  std::unordered_set<int32_t> visited;
  queue.push(start);
  // The start counts as visited: it would otherwise come back through its
  // first neighbour and be reported twice.
  visited.insert(start->msg_id);
  while(!queue.empty())
  {
    threading_node_t* const node = queue.front();
    queue.pop();
    function(node);
    for(node_set_t const* links : { &node->get_children(), &node->get_parents() })
    {
      for(threading_node_t* next : *links)
      {
        if(visited.insert(next->msg_id).second)
          queue.push(next);
      }
    }
  }
}

} // namespace ks

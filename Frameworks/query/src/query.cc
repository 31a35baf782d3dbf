/*
 * Keeps a graph of id sets current. A query computes its full result when its live count leaves
 * zero, adjusts it by added and removed ids while live, and drops it when the count is back at
 * zero; a live target, the registered callbacks together or a release timer can own a count. A
 * change starts as two sets on one query, and did_change_msg_ids carries it on: wait for the last
 * changed source, compute, apply, visit the targets, release the sets. Small changes of large
 * results wait in two side sets, which membership and size questions have to include.
 */
#include "query.h"
#include <platform/main_thread.h>
#include "id_set_ops.h"
#include "propagation.h"
#include "target_routing.h"

#include <store/coalescer_log.h>

#include <foundation/application.h>
#include <foundation/dispatch_timer.h>
#include <foundation/exit_mode.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace query {
namespace {

// Full computations write here; a large buffer is kept for the next one.
id_set_t scratch;
bool scratch_in_use = false;

[[noreturn]] void fatal(std::string const& message)
{
  std::fputs(("Fatal: " + message + "\n").c_str(), stderr);
  std::abort();
}

id_set_t const& empty_set()
{
  static id_set_t const empty;
  return empty;
}

// From this size a change of a few ids inside a result waits beside it:
// below it the move is a few cache lines.
constexpr size_t default_waiting_change_floor = 4096;
size_t waiting_change_floor = default_waiting_change_floor;
// Waiting ids are merged in one pass once there are more than this many;
// each membership test looks them up.
constexpr size_t default_most_waiting_ids = 128;
size_t most_waiting_ids = default_most_waiting_ids;

} // namespace

// Zero brings back the default of that limit: (0, 16) means a floor of 4096 ids and at most 16
// waiting ones.
void detail::set_waiting_change_limits(size_t floor, size_t most)
{
  waiting_change_floor = floor != 0 ? floor : default_waiting_change_floor;
  most_waiting_ids = most != 0 ? most : default_most_waiting_ids;
}

query_t::query_t()
{
  install_graph_hooks();
}

query_t::~query_t()
{
  // A permanent query still has the count it took for itself in init_global_id, so one is allowed
  // there and none elsewhere.
  if(_live_count > (_permanent ? 1 : 0))
    fatal("Never deallocate a query needed by other queries");
  // Queries go together with their manager; whatever is left must not
  // point at this one.
  for(query_t* source : _sources)
  {
    source->_targets.erase(this);
    source->_live_targets.erase(this);
    // The source's router keeps its own record of targets, which has to forget this one as well.
    source->unroute_target(this);
  }
  for(query_t* target : _targets)
    target->_sources.erase(this);
}

// ---------------------------------------------------------------------------
// Base behaviour of the kinds

bool query_t::inherits_current_set() const
{
  return false;
}

bool query_t::same_title_prefix(std::string const&) const
{
  return false;
}

std::string query_t::title(bool, std::string&) const
{
  return std::string();
}

void query_t::did_dispatch_changed_msg_ids(query_coalescing_t* coalescer)
{
  if(!_added)
    return;
  bool const has_removed = _removed && !_removed->empty();
  if(_added->empty() && !has_removed)
    return;
  // Checked before the test for a null coalescer, so a silent propagation is held to the same
  // rule: no id is in both sets.
  if(has_removed && ids::intersects(*_added, *_removed))
    fatal("Unexpectedly found messages which were both added and removed.");
  if(!coalescer)
    return;
  // Immediate callbacks must not change this list while it is walked.
  for(auto const& [identifier, callback] : _immediate_callbacks)
  {
    if(callback)
      callback(_added, _removed);
  }
}

size_t query_t::dump_space_usage(bool capacity) const
{
  size_t const ids = capacity ? _result.capacity() : _result.size();
  return (_sources.size() + ids + _targets.size()) * 8;
}

bool query_t::potential_hint_query() const
{
  return false;
}

bool query_t::is_hint_query_for_query(query_t const&) const
{
  std::abort();
}

void query_t::add_remove_msg_ids(id_set_t const&, id_set_t const&, change_msg_ids_type_t)
{
}

std::string query_t::derive_query_string() const
{
  return std::string();
}

bool query_t::change_bound(id_set_t& ids, int) const
{
  // False leaves `ids` untouched. Otherwise the pending sets are the bound, since a query with its
  // own ids changes by nothing else.
  if(!holds_own_ids())
    return false;
  if(_added)
    ids.insert(_added->begin(), _added->end());
  if(_removed)
    ids.insert(_removed->begin(), _removed->end());
  return true;
}

query_t* query_t::routing_guard(query_t const*) const
{
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reading

query_t const* query_t::result_owner() const
{
  // Follows first sources until a query that keeps a result itself; null when an inheriting query
  // at the end of the chain has no source.
  query_t const* query = this;
  while(query && query->inherits_current_set())
    query = query->first_source();
  return query;
}

id_set_t const& query_t::current_result() const
{
  KS_MAIN_THREAD_ONLY();
  query_t const* const query = result_owner();
  return query ? query->result_storage() : empty_set();
}

void query_t::make_live_for_reading()
{
  // The count taken here belongs to the timer, so a reader has nothing to give back. A query that
  // is live already is left alone: reading again does not extend a pending release.
  if(!is_live())
  {
    increase_live_count();
    // The release timer is what keeps the result for the next reader, even
    // while the application quits: without it the answer would be empty.
    setup_decrease_timer();
  }
}

id_set_t const& query_t::current_set()
{
  KS_MAIN_THREAD_ONLY();
  make_live_for_reading();
  return current_result();
}

std::span<int32_t const> query_t::current_ids()
{
  KS_MAIN_THREAD_ONLY();
  make_live_for_reading();
  query_t const* const query = result_owner();
  if(!query)
    return {};
  // Deferred ids are handed out where they lie, so this read does not cause them to be copied into
  // the result.
  if(query->_result_deferred)
    return query->deferred_ids();
  id_set_t const& result = query->result_storage();
  return { result.data(), result.size() };
}

bool query_t::contains(int32_t id)
{
  return current_set().contains(id);
}

size_t query_t::contains(id_set_t const& ids)
{
  id_set_t const& result = current_set();
  if(vez::invariant_mode_enabled() && !is_live())
    fatal("Invalid result detected due to a non-live query");
  size_t count = 0;
  auto from = result.begin();
  for(int32_t id : ids)
  {
    // The search goes on from the last position, which works because both sets ascend. For {3, 7,
    // 9} in {1, 3, 9}: 3 is found, 7 moves on to 9 without a match, 9 is found, so the count is 2.
    from = ids::gallop(from, result.end(), id);
    if(from == result.end())
      break;
    if(*from == id)
      ++count;
  }
  return count;
}

void query_t::for_each(id_set_t::const_iterator first, id_set_t::const_iterator last, ks::function_ref<void(int32_t)> function)
{
  // Unlike contains, this does not make the query live: the function is then not called at all,
  // and invariant mode aborts.
  if(!is_live())
  {
    if(vez::invariant_mode_enabled())
    {
      std::fputs("Fatal: I don't think this should be allowed. Verify this and then remove it below since current_set() will trigger it to be live.\n", stderr);
      std::fprintf(stderr, " %s\n", to_string().c_str());
      std::abort();
    }
    return;
  }
  id_set_t const& result = current_result();
  auto from = result.begin();
  // The range must ascend, because the position in the result only moves forward.
  for(auto it = first; it != last; ++it)
  {
    from = ids::gallop(from, result.end(), *it);
    if(from == result.end())
      return;
    if(*from == *it)
      function(*it);
  }
}

// ---------------------------------------------------------------------------
// Changing sets

void query_t::add_msg_id(int32_t id, change_msg_ids_type_t kind)
{
  add_remove_msg_ids(id_set_t{ id }, id_set_t(), kind);
}

void query_t::add_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind)
{
  add_remove_msg_ids(ids, id_set_t(), kind);
}

void query_t::remove_msg_id(int32_t id, change_msg_ids_type_t kind)
{
  add_remove_msg_ids(id_set_t(), id_set_t{ id }, kind);
}

void query_t::remove_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind)
{
  add_remove_msg_ids(id_set_t(), ids, kind);
}

void query_t::replace_msg_ids(oracle_manager_t* manager, id_set_t const& old_ids, id_set_t const& new_ids, change_msg_ids_type_t kind)
{
  // From {1, 2, 3} to {2, 3, 4} the change is 4 added and 1 removed; the ids in both sets stay out
  // of it, and equal sets end here without a propagation.
  auto added = std::make_shared<id_set_t const>(ids::difference(new_ids, old_ids));
  auto removed = std::make_shared<id_set_t const>(ids::difference(old_ids, new_ids));
  if(added->empty() && removed->empty())
    return;
  // Sets still present belong to a change whose propagation has not finished; overwriting them
  // would lose that change for the targets.
  if(_added || _removed)
    fatal(text::format("Uncleared sets in %s", to_string().c_str()));
  set_change_sets(std::move(added), std::move(removed));
  if(kind == change_with_callbacks)
  {
    coalesce_perform_callbacks(manager, "replace_msg_ids");
  }
  else
  {
    // The silent way runs the propagation at once with this query as its only sentinel, and no
    // callback hears of it.
    std::vector<query_t*> sentinels{ this };
    execute_for_sentinels(sentinels, nullptr);
  }
}

void query_t::set_msg_ids_now(id_set_t ids)
{
  // Taken first, because going live may compute a result, which the given ids then replace. The
  // targets are not told. clear_msg_ids_now gives the count back.
  increase_live_count();
  // Left set, the flag would make current_ids answer with the deferred ids instead of the new
  // ones.
  _result_deferred = false;
  forget_waiting_change();
  _result = std::move(ids);
}

void query_t::clear_msg_ids_now()
{
  decrease_live_count(release_now);
  // Targets that are live only until their release timers fire may still hold this query; their
  // releases are brought forward so that its ids go now.
  cleanup_decrease_timer(release_now);
}

void query_t::set_change_sets(id_set_ptr_t added, id_set_ptr_t removed)
{
  _added = std::move(added);
  _removed = std::move(removed);
}

void query_t::clear_change_sets()
{
  release_updated_set();
  _added.reset();
  _removed.reset();
}

// ---------------------------------------------------------------------------
// Holders

void query_t::add_report_change_callback(std::string const& identifier, callback_t callback, report_change_type_t kind)
{
  KS_MAIN_THREAD_ONLY();
  // Every kind but deferred_callback goes to the immediate list. An identifier must be unique
  // within its list, but may be used once in each.
  bool const immediate = kind != deferred_callback;
  callbacks_t& list = immediate ? _immediate_callbacks : _deferred_callbacks;
  if(list.count(identifier))
  {
    std::fprintf(stderr, immediate ? "Fatal: Non-unique identifier used for immediate callback (%s, %s)\n"
                                   : "Fatal: Non-unique identifier used for callback (%s, %s)\n",
      identifier.c_str(), to_string().c_str());
    std::abort();
  }
  list.emplace(identifier, std::move(callback));
  // All callbacks of both lists share a single live count: the first one registered takes it and
  // the last one removed gives it back. With three callbacks the count is still one.
  if(_immediate_callbacks.size() + _deferred_callbacks.size() == 1)
    increase_live_count();
}

void query_t::remove_report_change_callback(std::string const& identifier, report_change_type_t kind)
{
  KS_MAIN_THREAD_ONLY();
  bool const immediate = kind != deferred_callback;
  callbacks_t& list = immediate ? _immediate_callbacks : _deferred_callbacks;
  auto it = list.find(identifier);
  if(it == list.end())
  {
    std::fprintf(stderr, immediate ? "Fatal: Unexpectedly missing immediate callback before removal (%s)\n"
                                   : "Fatal: Unexpectedly missing callback before removal (%s)\n",
      identifier.c_str());
    std::abort();
  }
  list.erase(it);
  // Delayed, so that a callback registered again shortly afterwards finds the result still there.
  if(_immediate_callbacks.empty() && _deferred_callbacks.empty())
    decrease_live_count(release_after_delay);
}

bool query_t::has_reporting_callbacks() const
{
  if(_deferred_callbacks.empty())
    return false;
  // The callback under explicit_callback_identifier does not count when it is alone. Identifiers
  // are unique, so with two or more at least one other is present.
  return _deferred_callbacks.size() > 1 || _deferred_callbacks.begin()->first != explicit_callback_identifier;
}

double query_t::release_delay()
{
  // In seconds, and fixed at the first call for the rest of the process.
  static double const delay = vez::invariant_mode_enabled() ? 10 : 60;
  return delay;
}

void query_t::increase_live_count()
{
  KS_MAIN_THREAD_ONLY();
  if(!_decrease_timer)
  {
    local_increase_live_count();
    return;
  }
  // While a release is pending the timer owns the only count: a new holder cancels the timer here,
  // so a higher count beside it means the bookkeeping is broken.
  if(_live_count != 1)
  {
    std::fprintf(stderr, "Fatal: Query live count should be 1 at this point (%s, %zu).\n", to_string().c_str(), size_t(_live_count));
    std::abort();
  }
  // The new holder takes over the count of the pending release.
  _decrease_timer.reset();
}

void query_t::local_increase_live_count()
{
  // Only the step from zero to one does any work; later holders find the result in place.
  if(++_live_count != 1)
    return;
  for(query_t* source : _sources)
  {
    source->_live_targets.insert(this);
    // Every source is live, with its result computed, before perform_query below reads from them.
    // Through this call the whole graph above comes alive first.
    source->increase_live_count();
  }
  perform_query();
}

void query_t::decrease_live_count(decrease_live_count_t kind)
{
  KS_MAIN_THREAD_ONLY();
  if(_live_count == 0)
  {
    std::fprintf(stderr, "Fatal: Query live count less than or equal to 0 (%zu, %s).\n", size_t(0), to_string().c_str());
    std::abort();
  }
  // With a timer pending nobody else holds a count, so this call gives back one that was not
  // taken.
  if(_decrease_timer)
    fatal(text::format("Decrease timer already exists: %s", to_string().c_str()));
  // Only the last count waits for the timer; with two holders the first release just lowers the
  // number. While the application exits nothing is delayed.
  if(kind == release_after_delay && _live_count == 1 && !exit_mode::is_exiting())
    setup_decrease_timer();
  else
    local_decrease_live_count(kind);
}

void query_t::setup_decrease_timer()
{
  _decrease_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, release_delay(),
    vez::dispatch::qos_default, [this]() { cleanup_decrease_timer(release_after_delay); });
}

void query_t::local_decrease_live_count(decrease_live_count_t kind)
{
  if(--_live_count != 0)
    return;
  _result_deferred = false;
  forget_waiting_change();
  // Swapping with a temporary gives the memory back together with the ids.
  id_set_t().swap(_result);
  did_stop_being_live();
  // Copied: a source released here may not change this query's edges, but
  // a callback of the application could.
  sources_t const sources = _sources;
  // All edges go before the first source is released, because cleanup_decrease_timer walks
  // _live_targets and must not meet a query that is already down.
  for(query_t* source : sources)
    source->_live_targets.erase(this);
  // The kind travels upwards. With release_now a chain falls at once; with release_after_delay a
  // source losing its last count starts its own timer, so at a delay of 60 seconds the next level
  // goes a minute later and the one above it another minute after that.
  for(query_t* source : sources)
    source->decrease_live_count(kind);
}

void query_t::cleanup_decrease_timer(decrease_live_count_t kind)
{
  // The plain case, and the one the timer itself takes: the pending release is carried out now.
  // Without a timer the count is held by others, and the targets below are ended first.
  if(_decrease_timer)
  {
    if(_live_count != 1)
    {
      std::fprintf(stderr, "Fatal: Decrease timer exists with unexpected live count: %zu\n", size_t(_live_count));
      std::abort();
    }
    // The timer may be the one running this: keep it alive until we return.
    std::shared_ptr<vez::dispatch::timer_t> const timer = std::move(_decrease_timer);
    local_decrease_live_count(kind);
    return;
  }
  // A copy, since each target that is released erases itself from _live_targets.
  sources_t const targets = _live_targets;
  for(query_t* target : targets)
  {
    if(target->is_live())
      target->cleanup_decrease_timer(release_now);
  }
  // Ending the targets may already have taken the last count and the result with it.
  if(!is_live())
    return;
  if(!_decrease_timer)
  {
    // Still held by someone other than a pending release: nothing to end.
    if(_permanent || !_deferred_callbacks.empty() || !_immediate_callbacks.empty())
      return;
    fatal(text::format("Unexpectedly found live query without timer (%s)", to_string().c_str()));
  }
  std::shared_ptr<vez::dispatch::timer_t> const timer = std::move(_decrease_timer);
  if(_live_count != 1)
  {
    std::fprintf(stderr, "Fatal: Decrease timer exists with unexpected live count: %zu\n", size_t(_live_count));
    std::abort();
  }
  local_decrease_live_count(kind);
}

void query_t::replace_source(query_t* old_source, query_t* new_source)
{
  // Either argument may be null: without an old source this only adds an edge, without a new one
  // it only removes one. Edges and counts move, but the result is not computed again here.
  if(old_source)
  {
    if(!_sources.count(old_source) || !old_source->_targets.count(this))
      fatal("Query system cannot handle multiple identical sources or targets");
    _sources.erase(old_source);
    old_source->_targets.erase(this);
    old_source->_live_targets.erase(this);
    old_source->unroute_target(this);
    // Only a live query holds a count on its sources, so only then is there one to give back.
    if(is_live())
      old_source->decrease_live_count(release_after_delay);
  }
  if(new_source)
  {
    if(_sources.count(new_source) || new_source->_targets.count(this))
      fatal("Query system cannot handle multiple identical sources or targets");
    _sources.insert(new_source);
    new_source->_targets.insert(this);
    if(is_live())
      new_source->_live_targets.insert(this);
    // The edge has to be in _targets by now: route_new_target walks that set when it makes the
    // router.
    new_source->route_new_target(this);
    if(is_live())
      new_source->increase_live_count();
  }
}

void query_t::route_new_target(query_t* target)
{
  query_t* const guard = target->routing_guard(this);
  if(!_router)
  {
    // Without any guard there is no router and a change visits all targets. If A and B have no
    // guard and C brings one, the router is made for C, A and B are linked first, and C last.
    if(!guard)
      return;
    // The first target with a guard: the others so far are always visited.
    _router = std::make_unique<target_router_t>();
    for(query_t* other : _targets)
    {
      // The new target is in _targets already and is linked once, below.
      if(other != target)
        _router->link(other, other->routing_guard(this));
    }
  }
  _router->link(target, guard);
}

void query_t::unroute_target(query_t* target)
{
  if(_router)
    _router->unlink(target);
}

void query_t::init_global_id()
{
  // A second call keeps the first id.
  if(_global_id != 0)
    return;
  _global_id = global_id_count++;
  // Asked here and not in the constructor, where a call would not reach the override of the
  // derived kind; the computation that going live starts needs the finished object too.
  if(always_live())
  {
    _permanent = true;
    increase_live_count();
  }
}

std::string const& query_t::to_string() const
{
  if(_query_string.empty())
    _query_string = derive_query_string();
  if(_query_string.empty())
  {
    static std::string const unknown = "???";
    return unknown;
  }
  return _query_string;
}

std::string query_t::title() const
{
  std::string prefix;
  std::string text = title(false, prefix);
  // Strip parentheses only when the first one closes at the very end:
  // "((A) and (B))" loses them, "(A) and (B)" does not.
  while(text.size() >= 2 && text.front() == '(' && text.back() == ')')
  {
    size_t depth = 0;
    // Stays 0 when the first parenthesis never closes, as in "((A)", which ends the loop with the
    // text unchanged. For "(A) and (B)" it is 2 while the last index is 10, so that text is kept
    // too.
    size_t closing = 0;
    for(size_t i = 0; i < text.size(); ++i)
    {
      if(text[i] == '(')
        ++depth;
      else if(text[i] == ')' && depth > 0 && --depth == 0)
      {
        closing = i;
        break;
      }
    }
    if(closing != text.size() - 1)
      break;
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

void query_t::coalesce_perform_callbacks(oracle_manager_t* manager, char const* name)
{
  debug_log_of("coalesce: ", name);
  if(_added)
    debug_log_of("added: ", _added->size(), ", removed: ", _removed ? _removed->size() : size_t(0));
  if(id_set_ptr_t const* updated = updated_set(); updated && *updated)
    debug_log_of("updated: ", (*updated)->size());
  debug_log(to_string());

  std::shared_ptr<coalescing::coalescing_t> const coalescer = create_coalescer(manager, name);
  static_cast<query_coalescing_t*>(coalescer.get())->add_sentinel(this);
  destroy_coalescer(manager);
  debug_log_of("coalesce ended (", name, ")");
}

// ---------------------------------------------------------------------------
// Computing

void query_t::perform_query()
{
  // A kind that holds its own ids has nothing to compute them from; its result comes from loading
  // and from changes, and clearing it here would lose them.
  if(holds_own_ids())
    return;
  forget_waiting_change();
  _result.clear();
  // A kind that reads another query's result while being computed must not
  // share the buffer with that computation.
  id_set_t local;
  // The outermost computation gets the shared buffer, and one started inside it works in `local`;
  // only the outermost clears the flag again.
  bool const shared = !scratch_in_use;
  id_set_t& buffer = shared ? scratch : local;
  scratch_in_use = true;
  perform_full_query(buffer);
  if(shared)
    scratch_in_use = false;
  _hint_query = nullptr;

  size_t const n = buffer.size();
  // With room for 1000 ids, 200 of them pass (20000 against 11000) and are copied into a vector
  // with room for 210, while 100 do not (10000) and the buffer itself becomes the result. The
  // spare room is a twentieth of the ids, at most 200.
  if(buffer.capacity() >= 51 && n * 100 >= buffer.capacity() * 11)
  {
    // Worth keeping the large buffer for the next computation.
    std::vector<int32_t> copy;
    copy.reserve(n + std::min<size_t>(n / 20, 200));
    copy.assign(buffer.begin(), buffer.end());
    _result.replace(std::move(copy));
  }
  else
  {
    _result.swap(buffer);
  }
  buffer.clear();
}

void query_t::apply_change_to_result()
{
  id_set_t& result = loaded_result();
  size_t const added = _added ? _added->size() : 0;
  size_t const removed = _removed ? _removed->size() : 0;
  if(result.size() < waiting_change_floor || added + removed > ids::small_change)
  {
    // insert_all and erase_all see only the result, so waiting ids have to be in it first: an id
    // waiting to go in could otherwise not be erased, and would come back at the next merge.
    if(has_waiting_change())
      merge_waiting_change();
    if(_added)
      ids::insert_all(result, *_added);
    if(_removed)
      ids::erase_all(result, *_removed);
    return;
  }
  if(_added)
  {
    for(int32_t id : *_added)
      wait_in(result, id);
  }
  if(_removed)
  {
    for(int32_t id : *_removed)
      wait_out(result, id);
  }
  // By default 128 waiting ids stay beside the result and the 129th causes the merge.
  if(_waiting_in.size() + _waiting_out.size() > most_waiting_ids)
    merge_waiting_change();
}

void query_t::wait_in(id_set_t& result, int32_t id)
{
  // An id waiting to go out is still in the result, so taking it off that list is enough to add
  // it. Three rules hold afterwards: ids waiting in are not in the result, ids waiting out are in
  // it, and no id waits both ways. result_size and merge_waiting_change rely on them.
  if(_waiting_out.erase(id) != 0 || _waiting_in.contains(id))
    return;
  // The newest ids join at the end, where nothing moves.
  if(result.empty() || id > result.back())
    result.insert(id);
  else if(!result.contains(id))
    _waiting_in.insert(id);
}

void query_t::wait_out(id_set_t& result, int32_t id)
{
  // The mirror of wait_in: an id that was waiting to go in never reached the result, so forgetting
  // it removes it. An id that is in neither place changes nothing.
  if(_waiting_in.erase(id) != 0 || _waiting_out.contains(id))
    return;
  if(!result.empty() && id == result.back())
    result.erase(std::prev(result.end()));
  else if(result.contains(id))
    _waiting_out.insert(id);
}

void query_t::merge_waiting_change()
{
  // In place, so that a reader after every single change pays no more than
  // the move it replaces: the ids from the first one taken out on move
  // down once, then the ones put in are merged from where the first goes.
  ids::erase_at_once(_result, _waiting_out);
  if(!_waiting_in.empty())
    _result.insert(ks::sorted_unique, _waiting_in.begin(), _waiting_in.end());
  forget_waiting_change();
}

void query_t::forget_waiting_change()
{
  _waiting_in.clear();
  _waiting_out.clear();
}

bool query_t::result_holds(int32_t id) const
{
  // Does not make the query live, unlike contains; an inheriting query is answered by the one
  // whose result it shares.
  query_t const* const query = result_owner();
  return query && query->own_result_holds(id);
}

bool query_t::own_result_holds(int32_t id) const
{
  id_set_t const& result = loaded_result();
  if(has_waiting_change())
  {
    // The side sets are newer than the result and are asked first: an id waiting to go out is
    // still found in the result but must count as gone.
    if(_waiting_in.contains(id))
      return true;
    if(_waiting_out.contains(id))
      return false;
  }
  return result.contains(id);
}

size_t query_t::result_size() const
{
  query_t const* const query = result_owner();
  if(!query)
    return 0;
  // Plain arithmetic is exact because of the rules kept by wait_in and wait_out: 5000 ids with 3
  // waiting in and 2 waiting out make 5001.
  return query->loaded_result().size() + query->_waiting_in.size() - query->_waiting_out.size();
}

bool query_t::result_waits() const
{
  query_t const* const query = result_owner();
  return query && query->has_waiting_change();
}

// ---------------------------------------------------------------------------
// The visit

void query_t::did_change_msg_ids(query_coalescing_t* coalescer)
{
  // execute_for_sentinels counted every arrival beforehand, so a visit at zero is one it did not
  // count.
  if(_dependency_count == 0)
    std::abort();
  // Reached from two changed sources, the query returns at the first visit and computes at the
  // second, when both sources have their change sets ready.
  --_dependency_count;
  --global_source_visit_count;
  if(_dependency_count > 0)
    return; // another changed source comes back here

  // An inheriting query has the same change as its source and shares the pointers, so nothing is
  // copied.
  if(!_added && inherits_current_set())
  {
    if(query_t* source = first_source())
    {
      _added = source->_added;
      _removed = source->_removed;
    }
  }

  id_set_ptr_t added;
  id_set_ptr_t removed;
  compute_changed_msg_ids(added, removed);
  // A null `added` keeps the sets already in place, such as those a sentinel was given by
  // replace_msg_ids. With a new `added`, a null `removed` becomes an empty set so that the two
  // stay a pair.
  if(added)
  {
    _added = std::move(added);
    _removed = removed ? std::move(removed) : std::make_shared<id_set_t const>();
  }

  if(coalescer && has_reporting_callbacks())
  {
    // A query with an updated set reports only that one to its deferred callbacks; the added and
    // removed ids are not passed on beside it.
    if(id_set_ptr_t const* updated = updated_set())
    {
      if(*updated && !(*updated)->empty())
        coalescer->get_callback_data(this).updated = *updated;
    }
    else if((_added && !_added->empty()) || (_removed && !_removed->empty()))
    {
      callback_data_t& data = coalescer->get_callback_data(this);
      data.added = _added;
      data.removed = _removed ? _removed : std::make_shared<id_set_t const>();
    }
  }

  // Applied before the targets are visited, so that a target reading this result finds the new ids
  // in it. An inheriting query has no ids of its own to change.
  if(_added && !inherits_current_set())
    apply_change_to_result();

  // One count for this visit and one for each live target visited. With two such targets it
  // reaches 3, and the change sets stay until both have finished and this query has given back its
  // own. A target that still waits for another source keeps its count here until it has computed.
  ++_target_visit_count;
  ++global_target_visit_count;
  // Edges do not change during a propagation (immediate callbacks must
  // not change the graph).
  auto visit = [&](query_t* target) {
    if(!target->is_live())
      return;
    ++_target_visit_count;
    ++global_target_visit_count;
    target->did_change_msg_ids(coalescer);
  };
  if(_router && _router->selecting())
  {
    // The counting chose the targets this change can touch.
    for(query_t* target : _router->others())
      visit(target);
    for(query_t* target : _router->selected())
      visit(target);
    _router->end_selection();
  }
  else
  {
    for(query_t* target : _targets)
      visit(target);
  }

  // Immediate callbacks run while the own count is still held, so the sets they are given are in
  // place.
  did_dispatch_changed_msg_ids(coalescer);

  decrease_target_visit_count();
  // Tells every source that this target is done with its sets, including sources whose visit
  // returned early because another one was still to come.
  for(query_t* source : _sources)
    source->decrease_target_visit_count();
}

void query_t::decrease_target_visit_count()
{
  // A source that took no part in this propagation counted nothing and is left alone.
  if(_target_visit_count == 0)
    return;
  --_target_visit_count;
  --global_target_visit_count;
  if(_target_visit_count != 0)
    return;
  // The last reader is done. From here the query can take the next change, which replace_msg_ids
  // refuses while sets are present.
  clear_change_sets();
  if(_dependency_count != 0 || _target_visit_count != 0)
  {
    std::fprintf(stderr, "Fatal: Unexpected dependency count in query: %s (%zu / %zu)\n", to_string().c_str(),
      size_t(_dependency_count), size_t(_target_visit_count));
    std::abort();
  }
}

void query_t::perform_deferred_callbacks(callback_data_t& data)
{
  // Moved into locals, which keep the sets alive through all the calls below whatever happens to
  // `data` meanwhile.
  id_set_ptr_t const added = std::move(data.added);
  id_set_ptr_t const removed = std::move(data.removed);
  id_set_ptr_t const updated = std::move(data.updated);
  if(_deferred_callbacks.empty())
    return;
  if(added && removed && ids::intersects(*added, *removed))
    fatal("Unexpectedly found messages which were both added and removed.");
  // A change that carries only an updated set passes it as both arguments; otherwise the callback
  // gets the added and the removed ids.
  id_set_ptr_t const& first = added ? added : updated;
  id_set_ptr_t const& second = added ? removed : updated;
  // Callbacks may add and remove callbacks: walk a copy, and call only
  // those still registered.
  callbacks_t const copy = _deferred_callbacks;
  for(auto const& [identifier, unused] : copy)
  {
    auto it = _deferred_callbacks.find(identifier);
    if(it != _deferred_callbacks.end() && it->second)
    {
      // Copied, because a callback that removes itself would otherwise be destroyed while it runs.
      callback_t const callback = it->second;
      callback(first, second);
    }
  }
}

} // namespace query

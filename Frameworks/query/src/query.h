#pragma once
// A live query: one node of the graph that keeps every message set the
// program shows or works on (a mailbox, a count, a rule's messages, the
// candidates for server work) up to date while the store changes.
//
// Edges run from a query's sources to the queries computed from them
// (its targets). A query is "live" while someone needs its result: a
// holder of a report-change callback, a live target, a reader of
// current_set(). Only live queries hold a result; a query that nobody holds
// any more keeps it for a release delay (60 s, 10 s with invariant checks
// on), so that a view that closes and opens again does not pay for a
// recomputation, and then lets it go, and its sources follow one delay later
// each.
//
// Changes reach the graph through the store's coalescing scope
// (store/coalesce.h): a changed set or column queues its query as a
// "sentinel" on the running coalescer; when the outermost scope ends, the
// sentinels' changes are propagated in order of the queries' global ids,
// every affected live query computes its change exactly once, after all of
// its changed sources, and then the deferred callbacks hear (added,
// removed) in the order in which their queries were computed. Changes made
// by those callbacks are propagated in further passes of the same commit.
// Immediate callbacks are called during the propagation itself.
//
// Kinds derive from query_t: sets, aliases and exists queries
// (set_query.h, alias_query.h, exists_query.h), field queries
// (field_query.h) and logical queries (logical_query.h).
//
// Making a query by hand: construct it, then init_global_id() and init(),
// which links its sources (query::initialized does both); sources must have
// their global ids before their targets are constructed. Queries must not be destroyed while
// live (release them with cleanup_decrease_timer(release_now) first).
//
// Main thread only, like the store. Every broken invariant of the graph's
// bookkeeping ends the program with a "Fatal: " message; none of them can
// come from user input.
#include <store/coalescer.h>
#include <foundation/flat_set.h>
#include <foundation/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

class oracle_manager_t;

namespace vez::dispatch {
class timer_t;
}

namespace query {

class target_router_t;

// The identifier of keep-alive registrations (keep_alive.h): a deferred
// callback that does nothing and asks for no reports.
inline constexpr char const* explicit_callback_identifier = "Explicit";

// Change sets travel as shared read-only sets, so that a query and every
// query inheriting its result share one object. Null means "no change set".
using id_set_ptr_t = std::shared_ptr<id_set_t const>;

// How a direct change of a set travels.
enum change_msg_ids_type_t : int32_t {
  change_silently = 0,       // propagated at once, no coalescer, no callback at all
  change_with_callbacks = 1, // through the running (or a new) coalescer, with callbacks
};

class query_t {
public:
  enum report_change_type_t : int32_t {
    deferred_callback = 0,  // called after the scope, from the coalescer's commit
    immediate_callback = 1, // called during the propagation (any non-zero value)
  };
  enum decrease_live_count_t : int32_t {
    release_now = 0,
    release_after_delay = 1, // when the count would fall to zero
  };
  // (added, removed); a field query's deferred callbacks get (updated, updated).
  using callback_t = std::function<void(id_set_ptr_t const& added, id_set_ptr_t const& removed)>;
  // Sorted by identifier.
  using callbacks_t = std::map<std::string, callback_t>;
  using sources_t = std::set<query_t*>;

  query_t();
  // "Fatal: Never deallocate a query needed by other queries" when live
  // (the permanent count of an always-live set excepted). Unlinks itself
  // from its sources and targets.
  virtual ~query_t();
  query_t(query_t const&) = delete;
  query_t& operator=(query_t const&) = delete;

  // ---------------------------------------------------------------------
  // What each kind defines

  // Links the sources (through replace_source).
  virtual void init() = 0;
  // A kind whose result is its first source's (field queries, aliases).
  virtual bool inherits_current_set() const;
  // Whether this query's title may leave out what the prefix already says.
  virtual bool same_title_prefix(std::string const& prefix) const;
  // The user-visible wording; `prefix` passes from one part of a
  // combination to the next.
  virtual std::string title(bool flag, std::string& prefix) const;
  // Among queries of the same kind only: whether this one sorts first
  // (identity order; two queries neither of which sorts first are the same).
  virtual bool blindly_less_than(query_t const& other) const = 0;
  // This query's change from its sources' change sets and its result as it
  // was before the propagation. Leaving both outputs null keeps the change
  // sets the query already holds (pending or inherited).
  virtual void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) = 0;
  // Calls the immediate callbacks (when a coalescer is given).
  virtual void did_dispatch_changed_msg_ids(query_coalescing_t* coalescer);
  // (sources + result ids + targets) × 8 bytes; capacities when asked.
  virtual size_t dump_space_usage(bool capacity) const;
  // Comparison kinds that may give a new comparison a smaller start.
  virtual bool potential_hint_query() const;
  virtual bool is_hint_query_for_query(query_t const& other) const;
  // Only set kinds accept direct changes; the base ignores them.
  virtual void add_remove_msg_ids(id_set_t const& added, id_set_t const& removed, change_msg_ids_type_t kind);
  virtual std::string derive_query_string() const;
  // The complete result, from the sources' current results.
  virtual void perform_full_query(id_set_t& result) = 0;
  // Adds to `ids` every message the change of the propagation being
  // counted may touch here, from the pending changes above; false when the
  // kind cannot tell. Sets answer with their pending change; the kinds
  // whose change comes only from their sources' answer for them.
  virtual bool change_bound(id_set_t& ids, int depth) const;
  static constexpr int deepest_change_bound = 16;
  // The equality query that holds every message this query can gain or lose
  // through `source`, so that the source may route its changes
  // (target_routing.h); null when there is none.
  virtual query_t* routing_guard(query_t const* source) const;

  // ---------------------------------------------------------------------
  // Reading

  // The result. A query that is not live becomes live for the release
  // delay and is computed first.
  id_set_t const& current_set();
  size_t size() { return current_set().size(); }
  bool contains(int32_t id);
  // How many of the ids are in the result.
  size_t contains(id_set_t const& ids);
  // Calls `function` for every id of the ascending range that is in the
  // result. A query that is not live calls nothing.
  void for_each(id_set_t::const_iterator first, id_set_t::const_iterator last, ks::function_ref<void(int32_t)> function);

  // The result as it stands, following inheritance, without making the
  // query live (empty when it is not).
  id_set_t const& current_result() const;
  // The same result asked about one id, or for its size, with the small
  // changes that wait beside a large result (below) counted in, not merged:
  // for the propagation's membership tests, which would otherwise move a
  // whole large array to answer for one id.
  bool result_holds(int32_t id) const;
  size_t result_size() const;
  // Whether such changes wait beside the result.
  bool result_waits() const;
  // The result's ids as current_set() has them, read where they lie: a
  // set whose file is not read in yet shows its mapping, so a question
  // about a few ids does not copy a whole store's set. Valid until the
  // result is read in or changed.
  std::span<int32_t const> current_ids();

  // ---------------------------------------------------------------------
  // Changing sets

  void add_msg_id(int32_t id, change_msg_ids_type_t kind);
  void add_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind);
  void remove_msg_id(int32_t id, change_msg_ids_type_t kind);
  void remove_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind);
  // Records the difference of two results as this query's change.
  void replace_msg_ids(oracle_manager_t* manager, id_set_t const& old_ids, id_set_t const& new_ids, change_msg_ids_type_t kind);
  // Takes one live count and overwrites the result, with no propagation
  // and no callback; clear_msg_ids_now releases the query (and what was
  // built on it) at once. For filling a temporary set, evaluating a query
  // on it and tearing the chain down again.
  void set_msg_ids_now(id_set_t ids);
  void clear_msg_ids_now();

  // ---------------------------------------------------------------------
  // Holders

  // Having any callback is one live count. Identifiers are unique per list.
  void add_report_change_callback(std::string const& identifier, callback_t callback, report_change_type_t kind);
  // The last callback going starts the release delay.
  void remove_report_change_callback(std::string const& identifier, report_change_type_t kind);

  void increase_live_count();
  void decrease_live_count(decrease_live_count_t kind);
  // Ends a pending release now (and, without one, the pending releases of
  // the live targets first).
  void cleanup_decrease_timer(decrease_live_count_t kind);

  // Replaces one source by another; either may be null.
  void replace_source(query_t* old_source, query_t* new_source);
  // Gives the query its identity; always-live sets take their count here.
  void init_global_id();

  // The query string (cached); "???" when the kind gives none.
  std::string const& to_string() const;
  // The text the query was written as: a term of a query string keeps its
  // own slice of that string.
  void set_query_string(std::string text) { _query_string = std::move(text); }
  // The user-visible wording without enclosing parentheses.
  std::string title() const;

  // Queues this query's pending change on the running coalescer, or on a new
  // one that commits before this returns.
  void coalesce_perform_callbacks(oracle_manager_t* manager, char const* name);

  // ---------------------------------------------------------------------
  // State

  uint64_t global_id() const { return _global_id; }
  uint64_t live_count() const { return _live_count; }
  bool is_live() const { return _live_count != 0; }
  bool has_decrease_timer() const { return _decrease_timer != nullptr; }
  sources_t const& sources() const { return _sources; }
  sources_t const& targets() const { return _targets; }
  callbacks_t const& deferred_callbacks() const { return _deferred_callbacks; }
  callbacks_t const& immediate_callbacks() const { return _immediate_callbacks; }
  // The change sets of the propagation in progress (or a set's pending change).
  id_set_ptr_t const& added_set() const { return _added; }
  id_set_ptr_t const& removed_set() const { return _removed; }
  // Whether the query carries a change in the propagation in progress.
  bool carries_change() const { return _added != nullptr; }
  uint64_t dependency_count() const { return _dependency_count; }
  uint64_t target_visit_count() const { return _target_visit_count; }
  query_t* hint_query() const { return _hint_query; }
  void set_hint_query(query_t* hint) { _hint_query = hint; }

  // The release delay in seconds, fixed at first use.
  static double release_delay();

  // ---------------------------------------------------------------------
  // The propagation (propagation.h drives it)

  // The visit of one changed query or target.
  void did_change_msg_ids(query_coalescing_t* coalescer);
  void decrease_target_visit_count();
  // The router of the targets, when some of them have a guard.
  target_router_t* router() const { return _router.get(); }
  // One more arrival expected before the query computes; returns the count.
  uint64_t dependency_count_increment() { return ++_dependency_count; }
  // A sentinel that stopped being live forgets its queued change.
  void drop_pending_change() { clear_change_sets(); }
  // Hands the sets of one callback entry to the deferred callbacks.
  void perform_deferred_callbacks(callback_data_t& data);
  // Whether deferred callbacks must hear of this query's changes (a lone
  // "Explicit" keep-alive does not count).
  bool has_reporting_callbacks() const;

protected:
  // Set kinds hold ids that their owner puts in: they are never computed.
  virtual bool holds_own_ids() const { return false; }
  // Persistent and partition sets are live for good from their global id on.
  virtual bool always_live() const { return false; }
  // A field query's updated set (ids whose values changed), if the kind has one.
  virtual id_set_ptr_t const* updated_set() const { return nullptr; }
  virtual void release_updated_set() { }

  // The pending change of a set (both or neither).
  void set_change_sets(id_set_ptr_t added, id_set_ptr_t removed);
  // Drops the change sets without applying them.
  void clear_change_sets();
  // The change sets themselves, for kinds that collect a pending change
  // over a scope.
  id_set_ptr_t& added_slot() { return _added; }
  id_set_ptr_t& removed_slot() { return _removed; }
  // The query's own result storage (empty for inheriting kinds).
  id_set_t& own_result() { return result_storage(); }
  id_set_t const& own_result() const { return result_storage(); }
  // Whether the own result holds `id`, its waiting change counted in.
  bool own_result_holds(int32_t id) const;
  // For a kind whose result is read in only when first used (a large set
  // that a process may never look at): until then the result is empty and
  // the first reader of it calls load_deferred_result, which fills
  // own_result(). Overwriting or releasing the result first drops the load.
  void defer_result()
  {
    forget_waiting_change();
    _result_deferred = true;
  }
  bool result_deferred() const { return _result_deferred; }
  virtual void load_deferred_result() { }
  // The ids of a deferred result where they lie, without reading it in;
  // a kind that defers nothing has its result.
  virtual std::span<int32_t const> deferred_ids() const { return { _result.data(), _result.size() }; }
  query_t* first_source() const { return _sources.empty() ? nullptr : *_sources.begin(); }
  // The last live count went: what a kind keeps beside its result goes too.
  virtual void did_stop_being_live() { }

  // Forgets the cached query string (after a kind changed what it shows).
  void forget_query_string() { _query_string.clear(); }

private:
  void local_increase_live_count();
  void local_decrease_live_count(decrease_live_count_t kind);
  void setup_decrease_timer();
  // Computes the result from scratch (not for set kinds).
  void perform_query();
  void apply_change_to_result();
  // _result, read in first when deferred; the waiting changes stay apart.
  id_set_t& loaded_result() const
  {
    if(_result_deferred) [[unlikely]]
    {
      auto* const self = const_cast<query_t*>(this);
      self->_result_deferred = false;
      self->load_deferred_result();
    }
    return const_cast<id_set_t&>(_result);
  }
  // _result as every reader sees it: read in, the waiting changes merged.
  id_set_t& result_storage() const
  {
    id_set_t& result = loaded_result();
    if(has_waiting_change()) [[unlikely]]
      const_cast<query_t*>(this)->merge_waiting_change();
    return result;
  }
  bool has_waiting_change() const { return !_waiting_in.empty() || !_waiting_out.empty(); }
  void wait_in(id_set_t& result, int32_t id);
  void wait_out(id_set_t& result, int32_t id);
  void merge_waiting_change();
  void forget_waiting_change();
  // Makes the query live for a reader, as current_set() does.
  void make_live_for_reading();
  // The query whose result this one shows, following inheritance.
  query_t const* result_owner() const;
  void route_new_target(query_t* target);
  void unroute_target(query_t* target);

  uint64_t _target_visit_count = 0;
  id_set_ptr_t _added;
  id_set_ptr_t _removed;
  uint64_t _live_count = 0;
  std::shared_ptr<vez::dispatch::timer_t> _decrease_timer;
  query_t* _hint_query = nullptr;
  uint64_t _global_id = 0;
  callbacks_t _deferred_callbacks;
  callbacks_t _immediate_callbacks;
  mutable std::string _query_string;
  id_set_t _result;
  // A change of a few ids to a large result, away from its end, would move
  // the array behind them: marking an old message read moved the 30,000
  // unread ids after it, most of a cold flip's time. Such ids wait here
  // (in: not in _result; out: in _result) until a reader takes the whole
  // result or enough of them gathered to merge in one pass.
  id_set_t _waiting_in;
  id_set_t _waiting_out;
  bool _result_deferred = false;
  uint64_t _dependency_count = 0;
  sources_t _sources;
  sources_t _targets;
  // The targets that are live now: a release tears down only these, and a
  // temporary set that thousands of rule filters are built on has one or
  // two of them at a time.
  sources_t _live_targets;
  std::unique_ptr<target_router_t> _router;
  // The always-live count taken with the global id (kinds cannot be asked
  // while the query is destroyed).
  bool _permanent = false;
};

// Gives a new query its identity and then its edges, as the query manager
// does for every query it keeps (sources first: they need their ids).
template <typename T>
std::unique_ptr<T> initialized(std::unique_ptr<T> query)
{
  query->init_global_id();
  query->init();
  return query;
}

namespace detail {
// Sets the size from which a result keeps a small change beside it and how
// many ids may wait before they are merged (1 and a few: every result, so
// that tests reach the waiting changes and their merges with few
// messages); 0 restores each.
void set_waiting_change_limits(size_t floor, size_t most);
} // namespace detail

// Orders queries by global id: the order of propagation.
struct less_than_unique {
  bool operator()(query_t const* lhs, query_t const* rhs) const { return lhs->global_id() < rhs->global_id(); }
};

} // namespace query

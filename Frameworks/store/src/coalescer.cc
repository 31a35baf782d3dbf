/*
 * Runs the batch that carries column changes to the query graph. create_coalescer makes or joins
 * the manager's coalescer, and destroy_coalescer commits it once only the caller's reference is
 * left. The commit alternates between propagating changes and delivering callback entries until
 * neither leaves new work, then lowers the manager's depth and clears the manager pointer, which
 * the destructor takes as proof of a finished commit.
 */
#include "coalescer.h"
#include "coalescer_log.h"
#include "oracle_manager.h"

#include <platform/main_thread.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace query {
namespace {

graph_hooks_t installed_hooks;

} // namespace

// The returned hooks let a caller put the earlier ones back.
graph_hooks_t set_graph_hooks(graph_hooks_t hooks)
{
  graph_hooks_t const previous = installed_hooks;
  installed_hooks = hooks;
  return previous;
}

graph_hooks_t const& graph_hooks()
{
  return installed_hooks;
}

query_coalescing_t::query_coalescing_t(std::string name, oracle_manager_t* manager)
  : _name(std::move(name)), _oracle_manager(manager)
{
}

query_coalescing_t::~query_coalescing_t()
{
  if(_oracle_manager)
  {
    std::fputs("Fatal: Destroying coalescer before committing callbacks\n", stderr);
    std::abort();
  }
  if(debug_coalescer())
    std::fprintf(stderr, "Finished coalescer: %s\n", _name.c_str());
}

// The reference points into a vector, so it must be filled before the next entry is added.
callback_data_t& query_coalescing_t::get_callback_data(query_t* query)
{
  _callback_entries.emplace_back(query, callback_data_t());
  return _callback_entries.back().second;
}

void query_coalescing_t::trigger_sentinels()
{
  KS_MAIN_THREAD_ONLY();
  // The columns go first because their observers may queue sentinels, which the swap below then
  // picks up in the same round.
  _oracle_manager->commit();
  std::vector<query_t*> sentinels;
  sentinels.swap(_sentinels);
  if(sentinels.empty())
    return;
  if(!installed_hooks.execute_for_sentinels)
    fatal_failed_invariant(text::format("Sentinels queued without a query graph (%zu)", sentinels.size()));
  installed_hooks.execute_for_sentinels(sentinels, this);
}

void query_coalescing_t::commit()
{
  KS_MAIN_THREAD_ONLY();
  trigger_sentinels();

  // The label is made only for a timer that reports: every change commits.
  std::optional<vez::timer_t> timer;
  if(vez::timers::enabled())
    timer.emplace(text::format("Committing callbacks (%zu)", _callback_entries.size()));
  // A pass ends when its callbacks changed nothing more: no entry to deliver
  // and no column or query waiting to be committed.
  while(!_callback_entries.empty() || !_sentinels.empty() || _oracle_manager->coalescion.has_changes())
  {
    std::vector<std::pair<query_t*, callback_data_t>> entries;
    // Callbacks may lead to new entries; these go into the emptied member and are delivered in the
    // next pass, not in the loop below.
    entries.swap(_callback_entries);
    if(!entries.empty() && !installed_hooks.deliver_callbacks)
      fatal_failed_invariant(text::format("Callback entries recorded without a query graph (%zu)", entries.size()));
    for(auto& [query, data] : entries)
    {
      // Moved into a local so that the entry's hold on its sets ends right after its own delivery.
      callback_data_t sets = std::move(data);
      installed_hooks.deliver_callbacks(query, sets);
    }
    trigger_sentinels();
  }

  oracle_coalescion_t& coalescion = _oracle_manager->coalescion;
  // The count must still include this coalescer, which create_coalescer added.
  if(coalescion.depth == 0)
    std::abort();
  --coalescion.depth;
  _oracle_manager = nullptr;
  if(debug_coalescer())
    std::fprintf(stderr, "Finished commit coalescer: %s\n", _name.c_str());
}

std::shared_ptr<coalescing::coalescing_t> create_coalescer(oracle_manager_t* manager, char const* name)
{
  KS_MAIN_THREAD_ONLY();
  char const* const label = name ? name : "";
  // The manager's pointer does not keep the coalescer alive; the references handed out here do.
  std::shared_ptr<coalescing::coalescing_t> coalescer = manager->coalescer.lock();
  if(!coalescer)
  {
    coalescer = std::make_shared<query_coalescing_t>(label, manager);
    if(debug_coalescer())
      std::fprintf(stderr, "Created coalescer: %s\n", label);
    // Two uncommitted coalescers mean that an earlier one was dropped
    // without committing: its changes would never reach anyone.
    if(++manager->coalescion.depth == 2)
      std::abort();
    manager->coalescer = coalescer;
  }
  debug_log_of("create_coalescer (", label, " / ", size_t(coalescer.use_count()), ")");
  // Done also when joining a running coalescer, so each call needs one destroy_coalescer to take
  // the label and the indentation back.
  function_names().emplace_back(label);
  ++indent();
  return coalescer;
}

void destroy_coalescer(oracle_manager_t* manager)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<coalescing::coalescing_t> coalescer = manager->coalescer.lock();
  if(!coalescer)
    std::abort();
  --indent();
  std::string name;
  if(!function_names().empty())
  {
    name = std::move(function_names().back());
    function_names().pop_back();
  }
  // Our own reference and the caller's.
  size_t const uses = size_t(coalescer.use_count()) - 1;
  debug_log_of("destroy_coalescer start (", name, " / ", uses, ")");
  // With a single holder the use count is 2 and uses is 1, so it commits; with two holders uses is
  // 2 and the batch stays open. The local reference keeps the coalescer current during the commit,
  // so scopes opened by callbacks join it and their changes are handled in a further pass.
  if(uses == 1)
    coalescer->commit();
  debug_log_of("destroy_coalescer end (", name, " / ", uses, ")");
}

} // namespace query

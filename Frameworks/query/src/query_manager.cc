#include <query/query_manager.h>

#include <query/keep_alive.h>
#include <query/persistent_set_query.h>
#include <query/selection_set_query.h>
#include <query/set_query.h>

#include <foundation/text.h>
#include <store/oracle_manager.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace query {

bool manager_implementation_t::identity_less_t::operator()(query_t const* lhs, query_t const* rhs) const
{
  // Kinds first (any fixed order serves), then each kind's own identity.
  std::type_info const& left = typeid(*lhs);
  std::type_info const& right = typeid(*rhs);
  if(left != right)
    return left.before(right);
  return lhs->blindly_less_than(*rhs);
}

manager_implementation_t::~manager_implementation_t()
{
  // Nobody may hear of anything any more; then targets go before sources.
  for(auto it = _owned.rbegin(); it != _owned.rend(); ++it)
  {
    query_t& query = **it;
    auto const deferred = query.deferred_callbacks();
    for(auto const& entry : deferred)
      query.remove_report_change_callback(entry.first, query_t::deferred_callback);
    auto const immediate = query.immediate_callbacks();
    for(auto const& entry : immediate)
      query.remove_report_change_callback(entry.first, query_t::immediate_callback);
  }
  for(auto it = _owned.rbegin(); it != _owned.rend(); ++it)
  {
    if((*it)->has_decrease_timer())
      (*it)->cleanup_decrease_timer(query_t::release_now);
  }
  _unique_queries.clear();
  _stored_sets.clear();
  while(!_owned.empty())
    _owned.pop_back();
}

query_t* manager_implementation_t::unique_query_for_query(std::unique_ptr<query_t> query)
{
  auto const found = _unique_queries.find(query.get());
  if(found != _unique_queries.end())
    return *found;

  query->init_global_id();
  query->init();
  query_t* const kept = query.get();
  _owned.push_back(std::move(query));
  _unique_queries.insert(kept);
  if(auto* set = dynamic_cast<set_query_t*>(kept); set && !dynamic_cast<selection_set_query_t*>(set) && !dynamic_cast<partition_set_query_t*>(set))
    _stored_sets.insert(set);
  return kept;
}

persistent_set_query_t* manager_implementation_t::persistent_set_query_for_name(std::string const& name, std::string const& folder)
{
  _persistent_set_names.insert(name);
  changes_callback_info_t const info = oracle_manager ? oracle_manager->changes_callback_info() : changes_callback_info_t();
  query_t* const query = unique_query_for_query(std::make_unique<persistent_set_query_t>(oracle_manager, name, info));
  auto* const set = dynamic_cast<persistent_set_query_t*>(query);
  if(!set)
  {
    std::fprintf(stderr, "Fatal: Set name did not result in a persistent set (%s)\n", name.c_str());
    std::abort();
  }
  set->load(folder);
  return set;
}

void manager_implementation_t::delete_body_part_ids(id_set_t const& ids)
{
  if(ids.empty())
    return;
  for(set_query_t* set : _stored_sets)
  {
    keep_alive_t const hold(set);
    std::vector<int32_t> held;
    set->for_each(ids.begin(), ids.end(), [&](int32_t id) { held.push_back(id); });
    if(!held.empty())
      set->remove_msg_ids(id_set_t(ks::sorted_unique, std::move(held)), change_with_callbacks);
  }
}

size_t manager_implementation_t::dump_space_usage()
{
  size_t result = 0;
  for(bool const capacity : { false, true })
  {
    size_t live = 0, live_bytes = 0, all_bytes = 0;
    for(auto const& query : _owned)
    {
      size_t const bytes = query->dump_space_usage(capacity);
      all_bytes += bytes;
      if(query->is_live())
      {
        ++live;
        live_bytes += bytes;
      }
    }
    std::fprintf(stderr, " Query results using %s (#live/#total: %zu/%zu): %s/%s\n", capacity ? "capacity()" : "size()",
      live, _owned.size(), text::format_size(live_bytes).c_str(), text::format_size(all_bytes).c_str());
    if(!capacity)
      result = all_bytes;
  }
  return result;
}

query_manager_t::query_manager_t() : _implementation(std::make_shared<manager_implementation_t>())
{
}

} // namespace query

/*
 * Keeps one object per distinct query and compiles strings into that shared graph. A string is
 * parsed and handed to a query_creator, which calls back here for fields, logical queries and
 * aliases; whatever is built enters through unique_query_for_query, which either returns the
 * existing twin or takes ownership. The owning list grows in creation order, sources before the
 * queries built on them, and teardown relies on that by walking it backwards. The other tables
 * hold plain pointers into that list, so nothing may leave it while the manager lives. The front
 * class checks the thread and turns an uncompilable string into a stop, except when verifying.
 */
#include <query/query_manager.h>

#include <platform/main_thread.h>

#include <query/alias_collector.h>
#include <query/alias_query.h>
#include <query/field_query.h>
#include <query/keep_alive.h>
#include <query/persistent_set_query.h>
#include <query/query_creator.h>
#include <query/query_parser.h>
#include <query/selection_set_query.h>
#include <query/set_query.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/text.h>
#include <store/oracle_manager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace query {
namespace {

// True for an empty string as well, so both count as "no condition" and give the default context.
bool is_blank(std::string const& text)
{
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The string an alias gets in place of one that would refer to itself.
constexpr char const* empty_set_string = "$EmptySet";

} // namespace

// Dereferencing before typeid yields the dynamic type, so blindly_less_than is only called on two
// queries of the same kind and may cast its argument. Whatever it compares must stay unchanged
// while a query is in the set, or lookups would miss it. The order of kinds holds for one run only
// and must not be stored.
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
    // A copy, because removing a callback changes the list being walked.
    auto const deferred = query.deferred_callbacks();
    for(auto const& entry : deferred)
      query.remove_report_change_callback(entry.first, query_t::deferred_callback);
    auto const immediate = query.immediate_callbacks();
    for(auto const& entry : immediate)
      query.remove_report_change_callback(entry.first, query_t::immediate_callback);
  }
  // A separate pass, so that no callback is left anywhere when the first timer is released.
  for(auto it = _owned.rbegin(); it != _owned.rend(); ++it)
  {
    if((*it)->has_decrease_timer())
      (*it)->cleanup_decrease_timer(query_t::release_now);
  }
  // The indexes of plain pointers are emptied while their queries still exist. The loop below then
  // destroys the newest first, an order the vector's own destructor does not promise.
  _unique_queries.clear();
  _stored_sets.clear();
  while(!_owned.empty())
    _owned.pop_back();
}

// The candidate is looked up before it has an id or edges, so identity may rest only on what its
// constructor received. When a twin is found the candidate dies on return, so callers must go on
// with the returned pointer and never with one they kept.
query_t* manager_implementation_t::unique_query_for_query(std::unique_ptr<query_t> query)
{
  auto const found = _unique_queries.find(query.get());
  if(found != _unique_queries.end())
    return *found;

  // A hint has to be in place before init(), and a candidate that turned out to be a duplicate
  // never reaches this point, so the hint list holds only kept queries.
  if(query->potential_hint_query())
    choose_hint_query(query.get());
  query->init_global_id();
  query->init();
  query_t* const kept = query.get();
  _owned.push_back(std::move(query));
  _unique_queries.insert(kept);
  // Only sets that hold ids of their own are listed for delete_body_part_ids; selection and
  // partition sets are left out.
  if(auto* set = dynamic_cast<set_query_t*>(kept); set && !dynamic_cast<selection_set_query_t*>(set) && !dynamic_cast<partition_set_query_t*>(set))
    _stored_sets.insert(set);
  return kept;
}

void manager_implementation_t::choose_hint_query(query_t* query)
{
  // One query that is no longer live leaves the list per new arrival.
  for(auto it = _potential_hint_queries.begin(); it != _potential_hint_queries.end(); ++it)
  {
    if(!(*it)->is_live())
    {
      // Erasing invalidates the iterator, so the loop must end here.
      _potential_hint_queries.erase(it);
      break;
    }
  }
  query_t* best = nullptr;
  for(query_t* candidate : _potential_hint_queries)
  {
    // Only a live candidate is asked, as the result of one that is not live cannot serve as a
    // starting point. Of two that qualify with 500 and 40 ids, the one with 40 is chosen; on a tie
    // the first met stays.
    if(!candidate->is_live() || !candidate->is_hint_query_for_query(*query))
      continue;
    if(!best || candidate->current_result().size() < best->current_result().size())
      best = candidate;
  }
  // May be null when nothing qualifies. The query joins the list only afterwards, so it can never
  // be picked as its own hint.
  query->set_hint_query(best);
  _potential_hint_queries.insert(query);
}

// ---------------------------------------------------------------------------
// Compiling

query_t* manager_implementation_t::default_context()
{
  // Cached because each compilation asks for it, even one that is given its own context. Without
  // an oracle manager the set gets default callback info.
  if(!_default_context)
  {
    changes_callback_info_t const info = oracle_manager ? oracle_manager->changes_callback_info() : changes_callback_info_t();
    _default_context = unique_query_for_query(std::make_unique<persistent_set_query_t>(oracle_manager, "Msgs", info));
  }
  return _default_context;
}

// Made through the sharing, so repeated calls return the same object.
query_t* manager_implementation_t::empty_set()
{
  return unique_query_for_query(std::make_unique<temporary_set_query_t>(oracle_manager, "EmptySet"));
}

query_t* manager_implementation_t::logical_query(std::vector<query_t*> subqueries, LogicalType type, query_t* context)
{
  return unique_query_for_query(std::make_unique<logical_query_t>(std::move(subqueries), type, context));
}

// The default context is fetched before parsing, so it exists ahead of the queries built on it. A
// null result can still leave queries behind: parts made before the failure stay owned and are
// reused by later strings.
query_t* manager_implementation_t::query_for_query_format_string(std::string const& text, named_queries_t const& named, query_t* context)
{
  query_t* const fallback = default_context();
  if(is_blank(text))
    return fallback;
  query_parser::parsed_query_t tree;
  if(!query_parser::parse(text, tree))
    return nullptr;
  return query_creator(*this, context ? context : fallback, named).create(tree);
}

field_query_t* manager_implementation_t::field_query_for_specifier(field_path_t path, query_t* context)
{
  field_parsers_singleton.expand_implicit_field_path(path);
  // The cast is sound because the identity order separates kinds first: a match found for a field
  // query is itself a field query.
  return static_cast<field_query_t*>(unique_query_for_query(std::make_unique<field_query_t>(oracle_manager, std::move(path), context)));
}

// ---------------------------------------------------------------------------
// Aliases

alias_query_t* manager_implementation_t::alias_for_name(std::string const& name) const
{
  auto const found = _aliases.find(name);
  return found == _aliases.end() ? nullptr : found->second.query;
}

std::string manager_implementation_t::alias_string(std::string const& name) const
{
  auto const found = _aliases.find(name);
  return found == _aliases.end() ? std::string() : found->second.query_string;
}

// A new alias is compiled first and entered afterwards; an existing one keeps its object and only
// gets a new target, so queries built on it stay valid.
alias_query_t* manager_implementation_t::set_alias(std::string const& name, std::string const& text, query_t* given)
{
  auto found = _aliases.find(name);
  if(found == _aliases.end())
  {
    query_t* const compiled = given ? given : query_for_query_format_string(text, {}, nullptr);
    if(!compiled)
    {
      std::fprintf(stderr, "Fatal: Unexpectedly unable to parse query: %s\n", text.c_str());
      std::abort();
    }
    // A string naming the new alias itself defined it (as the empty set)
    // while it was compiled.
    if(alias_query_t* const defined = alias_for_name(name))
    {
      std::fprintf(stderr, "Warning: Detected circular reference for alias (%s --> %s). Replaced by the empty set.\n",
        name.c_str(), text.c_str());
      return defined;
    }
    auto* const alias = static_cast<alias_query_t*>(unique_query_for_query(std::make_unique<alias_query_t>(oracle_manager, name, compiled)));
    alias->set_query(compiled);
    _aliases[name] = alias_entry_t{ text, alias };
    return alias;
  }

  alias_entry_t& entry = found->second;
  if(!entry.query)
  {
    std::fprintf(stderr, "Fatal: Did not find existing query when updating alias (%s)\n", name.c_str());
    std::abort();
  }
  // Compares with the stored string. After a circular definition that is the replacement, so
  // setting the same circular text again runs the check again.
  if(text == entry.query_string)
    return entry.query;

  std::string replaced = text;
  query_parser::parsed_query_t tree;
  if(query_parser::parse(text, tree))
  {
    // Collects the aliases the new string reaches. Say B is defined as A and A is now redefined as
    // B: the direct alias is B, expanding B adds A, and used becomes {A, B}. It contains A, so the
    // new string would close a circle.
    std::set<std::string> used;
    alias_collector collector([this](std::string const& used_name) { return _aliases.contains(used_name); });
    for(std::string const& direct : collector.collect(tree))
    {
      get_aliases_used_by_alias(direct, used);
      used.insert(direct);
    }
    if(used.contains(name))
    {
      std::fprintf(stderr, "Warning: Detected circular reference for alias (%s --> %s). Replaced by the empty set.\n",
        name.c_str(), text.c_str());
      replaced = empty_set_string;
    }
  }
  // The reference to the entry survives the compilation below, although that may add aliases:
  // inserting into a std::map does not move its elements.
  entry.query_string = replaced;
  // The caller's compiled query belongs to the original text, so it must not be used once the text
  // was replaced.
  query_t* const compiled = given && replaced == text ? given : query_for_query_format_string(replaced, {}, nullptr);
  if(!compiled)
  {
    std::fprintf(stderr, "Fatal: Failed to parse query for alias '%s': %s\n", name.c_str(), replaced.c_str());
    std::abort();
  }
  entry.query->set_query(compiled);
  return entry.query;
}

alias_query_t* manager_implementation_t::get_or_initialize_alias(std::string const& name)
{
  auto const found = _aliases.find(name);
  // Passes through set_alias, so the new entry has both a string and a query, which the check
  // below and set_alias rely on.
  if(found == _aliases.end())
    return set_alias(name, empty_set_string);
  if(!found->second.query)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly did not find query for alias (%s)\n", name.c_str());
    std::abort();
  }
  return found->second.query;
}

// Walks depth first and adds to `result` without clearing it. The starting name appears in the
// result only if some chain leads back to it.
void manager_implementation_t::get_aliases_used_by_alias(std::string const& name, std::set<std::string>& result)
{
  auto const found = _aliases.find(name);
  // The lookup comes first so that an unknown name is never marked. A name already marked is being
  // expanded further up the call chain; returning without unmarking it ends a circle such as A, B,
  // A and leaves the mark to the call that set it.
  if(found == _aliases.end() || !_expanding_aliases.insert(name).second)
    return;
  query_parser::parsed_query_t tree;
  if(query_parser::parse(found->second.query_string, tree))
  {
    alias_collector collector([this](std::string const& used_name) { return _aliases.contains(used_name); });
    for(std::string const& direct : collector.collect(tree))
    {
      get_aliases_used_by_alias(direct, result);
      result.insert(direct);
    }
  }
  // Unmarked on the way out, so the alias can be expanded again by a later call or along another
  // path.
  _expanding_aliases.erase(name);
}

// ---------------------------------------------------------------------------
// Sets

persistent_set_query_t* manager_implementation_t::persistent_set_query_for_name(std::string const& name, std::string const& folder)
{
  // Registered first, so that from now on query strings naming it resolve to this persistent set.
  _persistent_set_names.insert(name);
  changes_callback_info_t const info = oracle_manager ? oracle_manager->changes_callback_info() : changes_callback_info_t();
  query_t* const query = unique_query_for_query(std::make_unique<persistent_set_query_t>(oracle_manager, name, info));
  auto* const set = dynamic_cast<persistent_set_query_t*>(query);
  if(!set)
  {
    std::fprintf(stderr, "Fatal: Set name did not result in a persistent set (%s)\n", name.c_str());
    std::abort();
  }
  // Loads the shared object, which may have existed before this call if an identical query was
  // made earlier.
  set->load(folder);
  return set;
}

void manager_implementation_t::delete_body_part_ids(id_set_t const& ids)
{
  if(ids.empty())
    return;
  for(set_query_t* set : _stored_sets)
  {
    // Removing ids runs callbacks, so the set is held for the length of this step.
    keep_alive_t const hold(set);
    if(set->carries_change())
    {
      // Ids added in the open scope are not in the result yet: taking them
      // out of the pending change keeps the scope's end from adding them.
      set->remove_msg_ids(ids, change_with_callbacks);
      continue;
    }
    std::vector<int32_t> held;
    // Narrows the ids to those present, so a set that holds none is not touched: ids {3, 5, 9}
    // against a set of {5, 7} leave {5}. The sorted_unique tag takes the list as it stands, so
    // for_each has to report ids in rising order without repeats.
    set->for_each(ids.begin(), ids.end(), [&](int32_t id) { held.push_back(id); });
    if(!held.empty())
      set->remove_msg_ids(id_set_t(ks::sorted_unique, std::move(held)), change_with_callbacks);
  }
}

size_t manager_implementation_t::dump_space_usage()
{
  size_t result = 0;
  // Two passes over the same queries, first by size, then by capacity. Only the size total of all
  // queries, live or not, is returned.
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

// Ownership is shared, so a holder of shared_implementation() keeps the whole graph alive after
// this front is gone.
query_manager_t::query_manager_t() : _implementation(std::make_shared<manager_implementation_t>())
{
}

query_t* query_manager_t::query_for_query_string(std::string const& text, query_t* context)
{
  KS_MAIN_THREAD_ONLY();
  return query_for_query_format_string(text, {}, context);
}

bool query_manager_t::verify_query_string(std::string const& text, query_t* context)
{
  KS_MAIN_THREAD_ONLY();
  // Calls the implementation directly because the front's own compile function would stop the
  // program on null.
  return _implementation->query_for_query_format_string(text, {}, context) != nullptr;
}

query_t* query_manager_t::query_for_query_format_string(std::string const& text, named_queries_t const& named, query_t* context)
{
  KS_MAIN_THREAD_ONLY();
  query_t* const query = _implementation->query_for_query_format_string(text, named, context);
  if(!query)
  {
    std::fprintf(stderr, "Error: Failed parsing query: '%s'\n", text.c_str());
    std::abort();
  }
  return query;
}

std::set<std::string> query_manager_t::get_aliases_used_by_alias(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::string> result;
  _implementation->get_aliases_used_by_alias(name, result);
  return result;
}

query_t* query_manager_t::union_of_queries(std::vector<query_t*> const& queries)
{
  KS_MAIN_THREAD_ONLY();
  // An or with no members has nothing to match, so the empty set stands in for it.
  if(queries.empty())
    return _implementation->empty_set();
  return _implementation->logical_query(queries, logical_or, nullptr);
}

query_t* query_manager_t::intersection_of_queries(std::vector<query_t*> const& queries)
{
  KS_MAIN_THREAD_ONLY();
  // No conditions means no restriction, hence every message of the default context rather than
  // none.
  if(queries.empty())
    return _implementation->default_context();
  return _implementation->logical_query(queries, logical_and, nullptr);
}

} // namespace query

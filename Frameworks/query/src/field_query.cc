/*
 * Shows a source query's messages through one store column and tracks which of them changed value
 * there. A column report lands in the updated set and queues the query with the coalescer;
 * compute_changed_msg_ids then narrows that set and brings the value index and the prepared values
 * into line. Queries that test values call insert_if, which picks the cheapest of three ways to
 * read the column. Reports arrive only after init has registered the callback, and the destructor
 * takes it back.
 */
#include "field_query.h"
#include "id_set_ops.h"
#include "value_index.h"

#include <store/database_header_oracle.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/format_string.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace query {
namespace {

bool debug_prepare_values()
{
  // Read once, at the first call; a later change of the default has no effect in a running
  // process.
  static bool const enabled = vez::defaults::get_bool("KsDebugPrepareValuesCrash");
  return enabled;
}

bool single_value_column(header_oracle_t* column, field_path_t const& path)
{
  if(!dynamic_cast<database_header_oracle_t*>(column) || path.size() != 1)
    return false;
  std::string const& name = path.front();
  if(name.empty() || name.front() != '#')
    return false;
  // The body-text columns hold one value per part, not per message.
  return name != "#unquoted" && name != "#quoted" && name != "#unquoted#lc" && name != "#quoted#lc";
}

} // namespace

void field_query_callback_t::did_change_headers(headers_change_t change, id_set_ptr_t const& ids)
{
  query->did_change_headers(change, ids);
}

field_query_t::field_query_t(oracle_manager_t* manager, field_path_t field_path, query_t* source)
  : _oracle_manager(manager), _field_path(std::move(field_path)), _source_query(source)
  , _column(manager->oracle_for_field_path(_field_path))
{
}

field_query_t::~field_query_t()
{
  // The callback holds a raw pointer to this query, so it must go first. It is null when init
  // never ran.
  if(_column_callback)
    _column->remove_callback(_column_callback);
}

void field_query_t::init()
{
  replace_source(nullptr, _source_query);
  _column_callback = _column->add_callback(field_query_callback_t{ this });
  _single_value = single_value_column(_column, _field_path);
}

std::string field_query_t::title(bool, std::string&) const
{
  return field_path_title(_field_path);
}

bool field_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<field_query_t const&>(other);
  // A missing source counts as id 0, so two queries without one are told apart by their columns
  // alone.
  uint64_t const lhs_source = _source_query ? _source_query->global_id() : 0;
  uint64_t const rhs_source = rhs._source_query ? rhs._source_query->global_id() : 0;
  if(lhs_source != rhs_source)
    return lhs_source < rhs_source;
  return _column->get_unique_id() < rhs._column->get_unique_id();
}

void field_query_t::did_change_headers(headers_change_t change, id_set_ptr_t const& ids)
{
  // These two kinds of change must come without ids; a non-empty set ends the process.
  if(change == 1 || change == 2)
  {
    if(ids && !ids->empty())
    {
      std::fprintf(stderr, "Fatal: Unexpected non-empty set (%s)\n", to_string().c_str());
      std::abort();
    }
    return;
  }
  // A query nobody holds has no result to keep; it is computed from
  // scratch when it becomes live again.
  if(!is_live() || !ids)
    return;
  if(_updated)
  {
    // Already queued in this pass: one propagation carries both reports.
    _updated = std::make_shared<id_set_t const>(ids::set_union(*_updated, *ids));
    return;
  }
  // The first report only shares the caller's set; a union is built when a second one follows
  // before the set is released.
  _updated = ids;
  coalesce_perform_callbacks(_oracle_manager, "did_change_headers");
}

void field_query_t::compute_changed_msg_ids(id_set_ptr_t&, id_set_ptr_t&)
{
  if(_updated)
  {
    // Must come before the narrowing, which takes the departed ids out. With updated {3, 5, 9},
    // removed {5} and 9 outside the source, the flag is set and {3} remains.
    _departed_values_changed = removed_set() && ids::intersects(*_updated, *removed_set());
    id_set_t narrowed = ids::intersection(*_updated, current_result());
    if(removed_set())
      narrowed = ids::difference(narrowed, *removed_set());
    _updated = std::make_shared<id_set_t const>(std::move(narrowed));
  }
  // The index gets the narrowed set, so it never sees a departed message as an updated one.
  if(_value_index && _value_index->is_built())
    _value_index->update(*_column, added_set().get(), removed_set().get(), _updated.get());
  if(!_prepared_values)
    return;
  // The prepared set does not count how many messages hold a value, so an old value cannot be
  // taken out singly: the whole set is dropped and gathered again on demand.
  if(_updated)
  {
    _prepared_values.reset();
  }
  else if(added_set())
  {
    // A relative date's values are worked out afresh at each read: the
    // newcomers' are gathered with the rest next time.
    if((removed_set() && !removed_set()->empty()) || _column->is_dynamic())
    {
      _prepared_values.reset();
    }
    else
    {
      values_t& values = *_prepared_values;
      _column->apply_no_return(*added_set(), [&](body_header_string_t const& value) {
        values.insert(value.to_string());
      }, 0);
    }
  }
}

bool field_query_t::change_bound(id_set_t& ids, int depth) const
{
  // False means that no bound can be given. Each step to a source adds one to the depth, so a long
  // chain gives up instead of being walked to its end.
  if(depth > deepest_change_bound || !_source_query || !_source_query->change_bound(ids, depth + 1))
    return false;
  if(_updated)
    ids.insert(_updated->begin(), _updated->end());
  return true;
}

value_index_t& field_query_t::equality_index()
{
  if(!_value_index)
    _value_index = std::make_unique<value_index_t>();
  return *_value_index;
}

void field_query_t::did_stop_being_live()
{
  // Changes of the column are no longer heard: the index and the prepared
  // values would go stale.
  if(_value_index)
    _value_index->drop();
  _prepared_values.reset();
}

size_t field_query_t::dump_space_usage(bool capacity) const
{
  // Adds the characters of the prepared values only, not the set's own nodes or buckets.
  size_t bytes = query_t::dump_space_usage(capacity);
  if(_prepared_values)
  {
    for(std::string const& value : *_prepared_values)
      bytes += capacity ? value.capacity() : value.size();
  }
  return bytes;
}

std::string field_query_t::derive_query_string() const
{
  std::string const source = _source_query ? _source_query->to_string() : "???";
  return "(" + source + ")." + to_s(_field_path);
}

void field_query_t::insert_if(id_set_t& result, value_predicate_t predicate, header::apply_options_t options, query_t* candidates,
  header::value_hint_t const& hint)
{
  query_t* const candidate_query = candidates && candidates->is_live() ? candidates : this;

  // Once an id passed, its further values need no test.
  int32_t last_passed = 0;
  // The flag is needed because last_passed starts at 0, which alone would make id 0 look as if it
  // had passed.
  bool passed_any = false;
  auto already_passed = [&](int32_t id) { return passed_any && id == last_passed; };
  auto note_passed = [&](int32_t id) { passed_any = true; last_passed = id; };

  if(!_field_path.empty() && field_parsers_singleton.is_shorthand(_field_path.front()))
  {
    // A shorthand's column walks its columns one after the other: each
    // delivers ascending ids, so the passing ids come in ascending runs.
    id_set_t const& ids = candidate_query->current_set();
    // A smaller id than the last one starts a new run: 2, 5, 9, 5, 7 becomes {2, 5, 9} and {5, 7},
    // which merge into {2, 5, 7, 9}. Merging whole runs avoids inserting out of order one id at a
    // time.
    std::vector<std::vector<int32_t>> runs;
    _column->apply_no_return(ids, [&](body_header_string_t const& value) {
      if(already_passed(value.id) || !predicate(value))
        return;
      note_passed(value.id);
      if(runs.empty() || value.id < runs.back().back())
        runs.emplace_back();
      runs.back().push_back(value.id);
    }, options);
    for(std::vector<int32_t>& run : runs)
    {
      // Once a result made up of candidates is as large as the candidate set, further runs can add
      // nothing.
      if(result.size() >= ids.size())
        break;
      run.erase(std::unique(run.begin(), run.end()), run.end());
      if(result.empty())
        result.replace(std::move(run));
      else
        ids::insert_all(result, id_set_t(ks::sorted_unique, std::move(run)));
    }
    return;
  }

  // A search of the whole store tests each distinct value of a stored
  // column once, when the column keeps them (column_values.h); over the
  // messages where their set's file lies, while it is not read in (a cold
  // search of one column need not copy the store's ids).
  if(options == 0)
  {
    if(auto* const stored = dynamic_cast<database_header_oracle_t*>(_column))
    {
      std::vector<int32_t> passing;
      // False means the column could not answer from its values, and the walk below does the work.
      // The passing ids are taken as ascending and without duplicates, as both branches rely on
      // it.
      if(stored->ids_passing_from_values(candidate_query->current_ids(), predicate, passing, hint))
      {
        if(result.empty())
          result.replace(std::move(passing));
        else
          ids::insert_all(result, id_set_t(ks::sorted_unique, std::move(passing)));
        return;
      }
    }
  }

  // The general way, for any column and any options: each candidate's values are read and tested
  // in turn.
  _column->apply_no_return(candidate_query->current_set(), [&](body_header_string_t const& value) {
    if(already_passed(value.id) || !predicate(value))
      return;
    note_passed(value.id);
    result.insert(value.id);
  }, options);
}

void field_query_t::prepare_values()
{
  // An existing set is kept as it is, since compute_changed_msg_ids extends or drops it when the
  // column or the source changes.
  if(_prepared_values)
    return;
  if(debug_prepare_values())
  {
    std::fprintf(stderr, "prepare_values: %s\n", to_string().c_str());
    std::fprintf(stderr, " field_path: %s\n", to_s(_field_path).c_str());
  }
  auto values = std::make_shared<values_t>();
  _column->apply_no_return(current_set(), [&](body_header_string_t const& value) {
    values->insert(value.to_string());
  }, 0);
  _prepared_values = std::move(values);
}

std::string field_path_title(field_path_t const& field_path)
{
  field_path_t path;
  for(std::string const& component : field_path)
  {
    // Left out wherever it stands in the path; a path of nothing else gets an empty title.
    if(component != "split")
      path.push_back(component);
  }
  if(path.empty())
    return std::string();
  std::string& first = path.front();
  // Done before the comparisons so that both spellings share a title: "#unquoted#lc" is cut to
  // "#unquoted" and becomes "Body text".
  if(first.size() >= 3 && first.compare(first.size() - 3, 3, "#lc") == 0)
    first.resize(first.size() - 3);

  // Most of these names replace the first component only, and the rest of the path still follows
  // it. The tag and keyword paths must match as a whole and are replaced as a whole.
  if(first == "#recipient")
    first = "To/Cc";
  else if(first == "#any-address")
  {
    if(path.size() > 1 && path[1] == "#correspondent")
    {
      // The marker is folded into the new first component: {"#any-address", "#correspondent",
      // "name"} becomes {"Correspondent", "name"}.
      path.erase(std::remove(path.begin() + 1, path.end(), std::string("#correspondent")), path.end());
      path.front() = "Correspondent";
    }
    else
    {
      first = "Any address";
    }
  }
  else if(first == "#common")
    first = "Message";
  else if(first == "#commonplus")
    first = "Message+";
  else if(first == "#unquoted")
    first = "Body text";
  else if(first == "#quoted")
    first = "Quoted text";
  else if(first == "#filename")
    first = "Filename";
  else if(path == field_path_t{ "##tags", "tag", "#name" })
    path = { "Tag" };
  else if(path == field_path_t{ "#flags", "flag" })
    path = { "Keyword" };

  // Capitalizing comes last and covers the joined title, so raw components and the names chosen
  // above are treated alike: "from" and "address" give "From ▸ Address".
  std::string const joined = text::join(path, " \u25B8 ");
  static regexp::pattern_t const lines("(?m).+");
  static format_string::format_string_t const capitalize("${0:/capitalize}");
  return format_string::replace(joined, lines, capitalize, true);
}

} // namespace query

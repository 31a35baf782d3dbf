/*
 * Answers the history's questions by passing them to the database and its query manager, and hands
 * the results back as plain vectors. It keeps no state beyond the reference to the store, which
 * has to outlive it.
 */
#include "store_history.h"

#include <store/database.h>

#include <cstdio>

namespace composition {

std::optional<std::vector<int32_t>> store_history_t::query(std::string const& text)
{
  if(!_store.query_manager.verify_query_string(text))
  {
    std::fprintf(stderr, "Warning: The query of the message history does not compile: '%s'\n", text.c_str());
    return std::nullopt;
  }
  query::query_t* const live = _store.query_manager.query_for_query_string(text);
  if(!live)
    return std::nullopt;
  id_set_t const& ids = live->current_set();
  // Copied out of the live query's set, so the caller's list stays as it is when that set changes.
  return std::vector<int32_t>(ids.begin(), ids.end());
}

std::vector<int32_t> store_history_t::sort_by_date(std::vector<int32_t> const& ids)
{
  return _store.sort(id_set_t(ids.begin(), ids.end()));
}

std::string store_history_t::header(int32_t id, std::string const& field)
{
  return _store.get_header_string(id, field);
}

std::vector<int32_t> store_history_t::subpart_ids(int32_t id)
{
  std::vector<int32_t> ids;
  _store.get_all_subpart_ids(id, ids);
  return ids;
}

} // namespace composition

/*
 * Pairs registering the callback with removing it: _query is set only after registering, so the
 * destructor removes nothing the constructor did not add.
 */
#include "keep_alive.h"

namespace query {

keep_alive_t::keep_alive_t(query_t* query)
{
  if(!query || query->is_live())
    return;
  query->add_report_change_callback(explicit_callback_identifier, query_t::callback_t(), query_t::deferred_callback);
  _query = query;
}

keep_alive_t::~keep_alive_t()
{
  if(_query)
    _query->remove_report_change_callback(explicit_callback_identifier, query_t::deferred_callback);
}

} // namespace query

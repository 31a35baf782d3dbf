#pragma once
// Keeps a query live while some work reads it: a query that is not live
// gets a do-nothing deferred callback named "Explicit" for the holder's
// lifetime (which also keeps it from reporting changes to anyone); one
// already live is left alone. Released after the usual delay.
#include <query/query.h>

namespace query {

class keep_alive_t {
public:
  explicit keep_alive_t(query_t* query);
  ~keep_alive_t();
  keep_alive_t(keep_alive_t const&) = delete;
  keep_alive_t& operator=(keep_alive_t const&) = delete;

  // The query held, or null when nothing is held.
  query_t* query() const { return _query; }

private:
  query_t* _query = nullptr;
};

} // namespace query

#pragma once
// The history that the defaults of new messages read, over the message
// store: live queries of its query manager, its date order, its stored
// values and its part ids.
#include <composition/message_history.h>

class database_t;

namespace composition {

class store_history_t : public message_history_t {
public:
  explicit store_history_t(database_t& store) : _store(store) { }

  // A text that does not compile is answered with nothing (the query
  // manager would stop the program for it).
  std::optional<std::vector<int32_t>> query(std::string const& text) override;
  std::vector<int32_t> sort_by_date(std::vector<int32_t> const& ids) override;
  std::string header(int32_t id, std::string const& field) override;
  std::vector<int32_t> subpart_ids(int32_t id) override;

private:
  database_t& _store;
};

} // namespace composition

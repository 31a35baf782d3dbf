#pragma once
// What the defaults of new messages read of the messages the user sent
// before: the ids of a query, their order by date and their stored headers.
// The store and its query manager answer these questions; the controller
// hands in an adapter over them, tests a scripted history.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace composition {

// The header map of a new message: lower-case names (pseudo-headers
// included) to values; names starting with "#" become pseudo-headers.
using headers_t = std::multimap<std::string, std::string>;

// The kind of message being created, as the defaults see it.
enum message_type_t { kNewMessage = 0, kForwarding = 1, kReply = 2 };

class message_history_t {
public:
  virtual ~message_history_t() = default;

  // The current ids of the live query for a query-language text, ascending;
  // nothing when no query could be made. Values in the texts are escaped.
  virtual std::optional<std::vector<int32_t>> query(std::string const& query) = 0;
  // The ids ordered by their "#date", oldest first.
  virtual std::vector<int32_t> sort_by_date(std::vector<int32_t> const& ids) = 0;
  // A stored header or field-path value; the missing-value marker when none.
  virtual std::string header(int32_t id, std::string const& field) = 0;
  // The ids of every stored subpart of a message.
  virtual std::vector<int32_t> subpart_ids(int32_t id) = 0;
};

// The first value of a name in the map, or the missing-value marker.
std::string first_value(headers_t const& headers, std::string const& name);
// The first value of a field path ("from.address") for a header body.
std::string field_value(std::string const& path, std::string const& body);
// Every value of a field path for a header body ("to.split": each address).
std::vector<std::string> field_values(std::string const& path, std::string const& body);

} // namespace composition

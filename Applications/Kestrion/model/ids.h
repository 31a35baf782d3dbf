#pragma once
// The ids the interface passes around, as types of their own: a body part
// (any part of a stored message, the root included) and a message (a root
// part). The store numbers both from one sequence, so a message id is also a
// part id, never the other way round without asking the store
// (KsController::messageID). Id sets are the core's sorted flat sets.
//
// Main thread only, like the store they name.
#include <foundation/flat_set.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class KsMessage;

namespace ks::model {

struct part_id_t {
  int32_t value = 0;
  auto operator<=>(part_id_t const&) const = default;
};

struct message_id_t {
  int32_t value = 0;
  auto operator<=>(message_id_t const&) const = default;
  part_id_t part() const { return part_id_t{ value }; }
};

} // namespace ks::model

using KsMessageRef = std::shared_ptr<KsMessage const>;
using KsMessages = std::vector<KsMessageRef>;

// The messages' ids in the list's order, repeats kept; null entries are
// skipped.
std::vector<int32_t> make_vector(KsMessages const& messages);
// The same ids sorted ascending without repeats.
id_set_t make_set(KsMessages const& messages);

// An id set carried where one value fits (a menu action's data, a deferred
// call's argument).
class KsMsgIDsWrapper {
public:
  explicit KsMsgIDsWrapper(id_set_t ids) : _msg_ids(std::move(ids)) { }
  size_t count() const { return _msg_ids.size(); }
  id_set_t const& bodyPartIDs() const { return _msg_ids; }
  // The message objects in ascending id order.
  KsMessages bodyParts() const;

private:
  id_set_t _msg_ids;
};

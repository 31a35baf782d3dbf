#pragma once
// Moving over a view threading in reading order: the order of the fully
// expanded list, depth first, each message before its replies, siblings as
// the threading sorts them (threading.h, sorted_children_of_msg_id).
// Which message to select when the selected ones go away, and which message
// comes next or before when the reader asks for the next (unread) one.
//
// Every function answers 0 when nothing qualifies; there is no wrap-around.
// Main thread only; conditions are called synchronously and may read the
// store.
#include <query/threading.h>

#include <foundation/flat_set.h>
#include <foundation/function_ref.h>

#include <cstdint>
#include <string>

namespace ks {

using message_condition_t = function_ref<bool(int32_t id)>;

// The message to select after the messages of `excluded` go away, the
// selection having been at `latest_selected` (which must be visible):
// a surviving reply of it first, whatever the strategy; then, by strategy
// ("none", "next", "previous", "unreadOrNext", "unreadOrPrevious"; any
// other text acts as "previous"), a neighbour in display order. Under a
// descending primary sort "next" tries the preceding row first. The unread
// strategies prefer the neighbour for which `condition` holds.
int32_t next_message(threading_t& threading, id_set_t const& excluded, int32_t latest_selected, std::string const& strategy,
                     message_condition_t condition);

// The nearest message after (forward) or before the given one in display
// order for which the condition holds. With id 0 the search starts at the
// first (forward) or last top-level thread, that thread included.
int32_t message_after_message(threading_t& threading, int32_t id, bool forward, message_condition_t condition);

// The first qualifying message of the node's subtree in forward or
// backward display order (backward: a message's replies before it).
int32_t message_below_message(threading_t& threading, threading_node_t* node, bool forward, bool include_self,
                              message_condition_t condition);

// The first reply of the message, at any depth, in display order that is
// not excluded.
int32_t selectable_msg_id_below_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded);
// The next message in display order that is not excluded.
int32_t next_selectable_msg_id_after_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded);
// The previous sibling, or the parent for a first reply, that is not
// excluded (it does not descend into the previous sibling's replies).
int32_t previous_selectable_msg_id_after_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded);

} // namespace ks

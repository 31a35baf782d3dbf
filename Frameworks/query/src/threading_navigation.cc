/*
 * Finds the message a list should go to from a given one, by walking the threading's sorted child
 * lists and parent links; it keeps no state, and 0 means nothing was found. One group of functions
 * steps over a set of excluded ids: next_message looks below the selected message first, then
 * takes the nearest candidate on either side and lets strategy and sort direction choose between
 * them. The other group searches by condition: message_after_message climbs from level to level
 * and has message_below_message search the subtrees it passes.
 */
#include "threading_navigation.h"

#include <platform/main_thread.h>
#include <foundation/profiling_timer.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ks {
namespace {

using list_t = std::vector<threading_node_t*>;

// The position of the message among the list, or the list's size.
size_t position_in(list_t const& list, int32_t id)
{
  // An absent message yields the size, so callers must compare before indexing.
  return size_t(std::find_if(list.begin(), list.end(), [&](threading_node_t* node) { return node->msg_id == id; }) - list.begin());
}

// Walks are bounded by the number of messages: a damaged graph must not
// hang the list.
size_t step_limit(threading_t const& threading)
{
  return 2 * threading.live_count() + 2;
}

} // namespace

// Returns the first message in display order below `id` that is not excluded, or 0 when every
// descendant is excluded. An `id` of 0 searches from the top level.
int32_t selectable_msg_id_below_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded)
{
  KS_MAIN_THREAD_ONLY();
  // Pre-order in display order, descending only into excluded messages.
  std::vector<threading_node_t*> stack;
  list_t const& top = threading.sorted_children_of_msg_id(id);
  // Pushed in reverse, so that the first sibling is popped first.
  stack.assign(top.rbegin(), top.rend());
  for(size_t steps = 0; !stack.empty() && steps < step_limit(threading); ++steps)
  {
    threading_node_t* const node = stack.back();
    stack.pop_back();
    if(!excluded.contains(node->msg_id))
      return node->msg_id;
    list_t const& children = threading.sorted_children_of_msg_id(node->msg_id);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return 0;
}

// Steps down the display order: to the first child, else to the next sibling of the message or of
// its nearest ancestor that has one. An excluded candidate becomes the new starting point, so its
// own children are tried next.
int32_t next_selectable_msg_id_after_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded)
{
  KS_MAIN_THREAD_ONLY();
  if(id == 0)
    return 0;
  int32_t current = id;
  for(size_t steps = 0; steps < step_limit(threading); ++steps)
  {
    int32_t candidate = 0;
    if(list_t const& children = threading.sorted_children_of_msg_id(current); !children.empty())
    {
      candidate = children.front()->msg_id;
    }
    else
    {
      for(int32_t climbing = current;;)
      {
        int32_t const parent = threading.get_parent_msg_id(climbing);
        list_t const& siblings = threading.sorted_children_of_msg_id(parent);
        size_t const at = position_in(siblings, climbing);
        // Also false for a message that was not found, which is then treated like a last sibling.
        if(at + 1 < siblings.size())
        {
          candidate = siblings[at + 1]->msg_id;
          break;
        }
        if(parent == kMsgRootID)
          return 0;
        climbing = parent;
      }
    }
    if(candidate == 0)
      return 0;
    if(!excluded.contains(candidate))
      return candidate;
    current = candidate;
  }
  return 0;
}

// Steps to the sibling above, or from a first sibling to the parent. The sibling is taken as it
// is, without descending into its replies.
int32_t previous_selectable_msg_id_after_msg_id(threading_t& threading, int32_t id, id_set_t const& excluded)
{
  KS_MAIN_THREAD_ONLY();
  if(id == 0)
    return 0;
  int32_t current = id;
  for(size_t steps = 0; steps < step_limit(threading); ++steps)
  {
    int32_t const parent = threading.get_parent_msg_id(current);
    list_t const& siblings = threading.sorted_children_of_msg_id(parent);
    size_t const at = position_in(siblings, current);
    // For a first sibling at the top level this stays 0, which ends the search.
    int32_t candidate = parent;
    if(at == siblings.size() && !siblings.empty())
      candidate = siblings.back()->msg_id;
    else if(at != siblings.size() && at > 0)
      candidate = siblings[at - 1]->msg_id;
    if(candidate == 0)
      return 0;
    if(!excluded.contains(candidate))
      return candidate;
    current = candidate;
  }
  return 0;
}

int32_t next_message(threading_t& threading, id_set_t const& excluded, int32_t latest_selected, std::string const& strategy,
                     message_condition_t condition)
{
  KS_MAIN_THREAD_ONLY();
  if(strategy == "none")
    return 0;
  // False for an absent id as well as for a row under a collapsed ancestor. The check comes before
  // the walks because they look up the message's parents.
  if(!threading.is_selectable(latest_selected))
  {
    std::fprintf(stderr, "Warning: Unexpectedly given a message (%d) which was not selectable\n", latest_selected);
    return 0;
  }
  if(int32_t const reply = selectable_msg_id_below_msg_id(threading, latest_selected, excluded))
    return reply;

  bool const forward = strategy == "next" || strategy == "unreadOrNext";
  int32_t first = next_selectable_msg_id_after_msg_id(threading, latest_selected, excluded);
  int32_t second = previous_selectable_msg_id_after_msg_id(threading, latest_selected, excluded);
  // "Next" follows the sort order, not the screen: when sorted descending, the forward strategies
  // prefer the row above, so the candidates are swapped. Backward strategies swap when sorted
  // ascending.
  if(forward != threading.comparator().primary_ascending)
    std::swap(first, second);

  int32_t answer = 0;
  bool const unread = strategy == "unreadOrNext" || strategy == "unreadOrPrevious";
  // Only the nearest candidate on each side is tested. When neither meets the condition, the plain
  // preference below decides.
  if(unread && first != 0 && condition(first))
    answer = first;
  else if(unread && second != 0 && condition(second))
    answer = second;
  else
    answer = first != 0 ? first : second;
  return excluded.contains(answer) ? 0 : answer;
}

// Searches the subtree of `node`, which must not be null, for a message meeting the condition.
// Forward tests each message as it is reached and stops at the first match; backward has to
// collect the whole subtree before it can test from the end.
int32_t message_below_message(threading_t& threading, threading_node_t* node, bool forward, bool include_self,
                              message_condition_t condition)
{
  // The subtree in forward display order: pre-order over sorted children.
  std::vector<threading_node_t*> order;
  std::vector<threading_node_t*> stack{ node };
  while(!stack.empty() && order.size() < step_limit(threading))
  {
    threading_node_t* const current = stack.back();
    stack.pop_back();
    if(forward && (current != node || include_self) && condition(current->msg_id))
      return current->msg_id;
    if(!forward)
      order.push_back(current);
    list_t const& children = threading.sorted_children_of_msg_id(current->msg_id);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  // Backward is the exact reverse: a message's replies before it.
  for(auto it = order.rbegin(); it != order.rend(); ++it)
  {
    if((*it != node || include_self) && condition((*it)->msg_id))
      return (*it)->msg_id;
  }
  return 0;
}

// Searches the whole display order from `id` to its end, or backward to its start. With top level
// A, D and replies B, C under A, forward from B tries B's replies, C and then D; backward from D
// tries C, B, A. An `id` of 0 starts at the first or last thread.
int32_t message_after_message(threading_t& threading, int32_t id, bool forward, message_condition_t condition)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("message_after_message");
  if(id == kMsgRootID)
  {
    list_t const& top = threading.sorted_children_of_msg_id(kMsgRootID);
    if(top.empty())
      return 0;
    threading_node_t* const start = forward ? top.front() : top.back();
    if(int32_t const found = message_below_message(threading, start, forward, true, condition))
      return found;
    // Nothing in that thread: go on past it as from any message.
    id = start->msg_id;
  }
  else if(forward)
  {
    // Replies stand directly after their message, so they come first going forward. Backward skips
    // them, as they lie behind the starting point.
    if(int32_t const found = message_below_message(threading, threading.msg_node_of(id), true, false, condition))
      return found;
  }

  std::vector<int32_t> path = threading.get_parent_path_ids(id);
  // A message without parents has an empty path; the root entry makes its top-level siblings get
  // searched too.
  path.push_back(kMsgRootID);
  int32_t current = id;
  for(int32_t ancestor : path)
  {
    list_t const& siblings = threading.sorted_children_of_msg_id(ancestor);
    size_t const at = position_in(siblings, current);
    // A level that does not list the message is passed over, and the climb goes on.
    if(at != siblings.size())
    {
      if(forward)
      {
        for(size_t i = at + 1; i < siblings.size(); ++i)
        {
          if(int32_t const found = message_below_message(threading, siblings[i], true, true, condition))
            return found;
        }
      }
      else
      {
        // With `at` 2 this visits 1 and then 0; with `at` 0 it visits nothing.
        for(size_t i = at; i-- > 0;)
        {
          if(int32_t const found = message_below_message(threading, siblings[i], false, true, condition))
            return found;
        }
      }
    }
    // A parent stands above all its replies, so going backward its turn comes after the siblings.
    // The virtual root is no message and is never tested.
    if(!forward && ancestor != kMsgRootID && condition(ancestor))
      return ancestor;
    current = ancestor;
  }
  return 0;
}

} // namespace ks

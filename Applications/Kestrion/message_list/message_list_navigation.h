#pragma once
// Moving the selection of a message list: next and previous message, row,
// thread and unread message, the first and last rows, the last message,
// the root and the latest message of a thread, the whole thread.
//
// Everything moves in display order: the order of the rows with every
// thread expanded, each message before its replies, siblings in the list's
// sort order. "Message" moves go into collapsed threads (which then open
// down to the message), "row" moves only over visible rows, "thread" moves
// from thread root to thread root, "unread" moves to the nearest message
// whose "\Seen" flag is clear. Moves start from the selected message with
// the smallest id; with nothing selected, forward moves pick the first row
// and backward moves the last top-level row, whatever it is. There is no
// wrap-around: at the end a move finds nothing and the selection stays.
//
// The navigation reads the list's threading and rows, and selects through
// the caller's selection functions (the viewer's selection query), so it
// can be driven without a window. Main thread only.
#include <foundation/flat_set.h>

#include <cstdint>
#include <functional>
#include <vector>

class KsMessageList;

enum class KsListMove {
  nextMessage,      // the next message, hidden replies included
  previousMessage,  // the previous visible message
  nextRow,          // the next visible message
  previousRow,      // as previousMessage
  nextThread,       // the next thread root (threaded lists only)
  previousThread,   // the previous thread root (threaded lists only)
  nextUnread,       // the next unread message
  previousUnread,   // the previous unread message
  firstRow,         // the first top-level message
  lastRow,          // the last top-level message
  lastMessage,      // the last message in display order
  rootOfThread,     // the first message of the selected message's thread
  lastOfThread,     // the thread's message received last
  newerMessage,     // towards newer mail, whatever the sort direction
  newerUnread,      // the unread message towards newer mail
  previousUnreadThread, // the first unread message of the nearest thread above with one
};

class KsMessageListNavigation {
public:
  struct selection_t {
    // The selected ids.
    std::function<id_set_t()> selected;
    // Selects the ids (and shows the first one).
    std::function<void(id_set_t const&)> select;
  };
  KsMessageListNavigation(KsMessageList& list, selection_t selection);

  // The message the move selects, 0 for none.
  int32_t target(KsListMove move) const;
  // Whether the command is offered (menu validation): row moves always are,
  // unread moves always are (they beep at the end), thread moves only in a
  // threaded list.
  bool canMove(KsListMove move) const;
  // Selects the target; false when there is none (the caller beeps). A
  // newer-message move first opens the selected row's thread when it is
  // closed (its replies come next).
  bool move(KsListMove move);

  // The root of the selected message's thread in the store: the first of
  // its messages (ascending ids) that answers nothing, else the first; 0
  // unless exactly one message is selected. It may lie outside the list.
  int32_t threadRootOfSelection() const;

  // The messages of the selected messages' threads that the list holds.
  id_set_t threadOfSelection() const;

  // The messages of the store's thread of a message, ascending, every
  // mailbox's (from the store's threading).
  static std::vector<int32_t> messagesInThreadOf(int32_t id);

private:
  int32_t reference() const;
  int32_t step(bool forward, std::function<bool(int32_t)> const& condition) const;
  int32_t firstTopLevel() const;
  int32_t lastTopLevel() const;
  bool ascending() const;
  // The newer-message target; with `open` the selected row's closed
  // thread opens first, as the move does.
  int32_t newerTarget(bool open) const;
  int32_t previousUnreadThreadTarget() const;

  KsMessageList& _list;
  selection_t _selection;
};

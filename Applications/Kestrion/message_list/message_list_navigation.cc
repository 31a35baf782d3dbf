/*
 * Turns a move command into one message id and hands it to the caller's select function, with 0
 * standing for no target throughout. A move starts from an id in the current selection, and most
 * moves then search in display order for the next message that passes a condition, through the
 * threading when the list has one and over the model's rows otherwise. Thread-wide requests start
 * from the store's thread instead and keep what the list holds. Nothing is cached, so each request
 * reads the selection, sort and threading as they are then.
 */
#include "message_list_navigation.h"

#include "message_list.h"

#include <model/message.h>
#include <model/threading.h>

#include <algorithm>

// The list is held by reference and must outlive this object.
KsMessageListNavigation::KsMessageListNavigation(KsMessageList& list, selection_t selection)
  : _list(list), _selection(std::move(selection))
{
}

std::vector<int32_t> KsMessageListNavigation::messagesInThreadOf(int32_t id)
{
  std::vector<int32_t> ids = KsThreading::storeThreadOf(id);
  // A positive id the store has no thread for counts as a thread of one, so callers still get the
  // message itself; 0 or a negative id can give an empty result.
  if(ids.empty() && id > 0)
    ids.push_back(id);
  return ids;
}

int32_t KsMessageListNavigation::reference() const
{
  id_set_t const selected = _selection.selected();
  return selected.empty() ? 0 : *selected.begin();
}

int32_t KsMessageListNavigation::firstTopLevel() const
{
  KsThreading* const threading = _list.threading();
  if(!threading)
    return _list.model()->idAtRow(0);
  // Parent 0 stands for the top level, so its children are the thread roots.
  return threading->numberOfChildren(0) ? threading->childAtIndex(0, 0) : 0;
}

int32_t KsMessageListNavigation::lastTopLevel() const
{
  KsThreading* const threading = _list.threading();
  if(!threading)
    return _list.model()->idAtRow(_list.model()->rowCount() - 1);
  size_t const count = threading->numberOfChildren(0);
  return count ? threading->childAtIndex(count - 1, 0) : 0;
}

int32_t KsMessageListNavigation::step(bool forward, std::function<bool(int32_t)> const& condition) const
{
  int32_t const from = reference();
  // From nothing: the first row forward, the last top-level row backward,
  // whatever they are.
  if(!from)
    return forward ? firstTopLevel() : lastTopLevel();
  KsThreading* const threading = _list.threading();
  if(!threading) {
    // A list without a threading: its rows are the order.
    KsMessageListModel const* model = _list.model();
    int const row = model->rowOfID(from);
    if(row < 0)
      return 0;
    // The search starts beside the selected row, so that row is never its own result. Either end
    // stops it: from row 4 of 5 forward, r is 5 at once and the move finds nothing.
    for(int r = forward ? row + 1 : row - 1; r >= 0 && r < model->rowCount(); r += forward ? 1 : -1)
      if(condition(model->idAtRow(r)))
        return model->idAtRow(r);
    return 0;
  }
  // The selection can hold a message the threading does not, which has no place in display order
  // to start from.
  if(!threading->contains(from))
    return 0;
  return threading->msgIDAfter(from, forward, condition);
}

int32_t KsMessageListNavigation::target(KsListMove move) const
{
  KsThreading* const threading = _list.threading();
  auto const always = [](int32_t) { return true; };
  // Without a threading every row is visible and counts as a root, so these two conditions accept
  // everything.
  auto const visible = [threading](int32_t id) { return !threading || threading->isSelectable(id); };
  auto const root = [threading](int32_t id) { return !threading || threading->parentMsgID(id) == 0; };
  auto const unread = [](int32_t id) { return KsThreading::isUnread(id); };
  switch(move) {
  case KsListMove::nextMessage: return step(true, always);
  case KsListMove::previousMessage:
  case KsListMove::previousRow: return step(false, visible);
  case KsListMove::nextRow: return step(true, visible);
  case KsListMove::nextThread:
  case KsListMove::previousThread:
    if(!threading || threading->isFlat())
      return 0;
    return step(move == KsListMove::nextThread, root);
  case KsListMove::nextUnread: return step(true, unread);
  case KsListMove::previousUnread: return step(false, unread);
  case KsListMove::firstRow: return firstTopLevel();
  case KsListMove::lastRow: return lastTopLevel();
  case KsListMove::lastMessage: {
    int32_t last = lastTopLevel();
    if(!threading)
      return last;
    // Down the last thread to its last message in display order.
    for(int32_t next = last; next; next = threading->msgIDAfter(last, true, always))
      last = next;
    return last;
  }
  case KsListMove::rootOfThread: {
    int32_t const found = threadRootOfSelection();
    id_set_t const selected = _selection.selected();
    // The test of found must come first: it is 0 unless exactly one message is selected, which
    // keeps begin() from being read on an empty selection.
    if(!found || found == *selected.begin() || !threading || !threading->contains(found))
      return 0;
    return found;
  }
  case KsListMove::newerMessage: return newerTarget(false);
  case KsListMove::newerUnread: return ascending() ? target(KsListMove::nextUnread) : target(KsListMove::previousUnread);
  case KsListMove::previousUnreadThread: return previousUnreadThreadTarget();
  case KsListMove::lastOfThread: {
    id_set_t const selected = _selection.selected();
    if(selected.empty() || !threading)
      return 0;
    // This starts from the largest selected id, while the stepping moves start from the smallest.
    int32_t const start = selected.back();
    KsMessagesManager& messages = KsMessagesManager::sharedInstance();
    int32_t best = start;
    KsMessageRef const first = messages.messageForMsgID(start);
    std::string bestDate = first ? first->value(QStringLiteral("#date-received")).toStdString() : std::string();
    for(int32_t const id : messagesInThreadOf(start)) {
      if(id == start || !threading->contains(id))
        continue;
      KsMessageRef const message = messages.messageForMsgID(id);
      std::string const date = message ? message->value(QStringLiteral("#date-received")).toStdString() : std::string();
      // Dates are compared as text. On a tie the earlier candidate stays, so the starting message
      // wins over an equally dated one.
      if(date > bestDate) {
        best = id;
        bestDate = date;
      }
    }
    return best == start ? 0 : best;
  }
  }
  return 0;
}

bool KsMessageListNavigation::canMove(KsListMove move) const
{
  KsThreading* const threading = _list.threading();
  switch(move) {
  case KsListMove::nextRow:
  case KsListMove::previousRow:
  case KsListMove::nextUnread:
  case KsListMove::previousUnread:
  case KsListMove::firstRow:
  case KsListMove::lastRow:
  case KsListMove::lastMessage:
  case KsListMove::newerMessage:
  case KsListMove::newerUnread:
  case KsListMove::previousUnreadThread:
    return true;
  case KsListMove::nextThread:
  case KsListMove::previousThread:
    return threading && !threading->isFlat() && target(move) != 0;
  case KsListMove::rootOfThread:
  case KsListMove::lastOfThread: {
    id_set_t const selected = _selection.selected();
    if(selected.empty() || (move == KsListMove::rootOfThread && selected.size() != 1))
      return false;
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(selected.back());
    // The thread is not searched here, so the command can be offered and the move still find no
    // target.
    return message && message->isRootBodyPart();
  }
  default:
    return target(move) != 0;
  }
}

int32_t KsMessageListNavigation::threadRootOfSelection() const
{
  id_set_t const selected = _selection.selected();
  if(selected.size() != 1)
    return 0;
  std::vector<int32_t> const thread = messagesInThreadOf(*selected.begin());
  if(thread.empty())
    return 0;
  // The first message that answers nothing; else the first one.
  for(int32_t const id : thread) {
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(id);
    // A message that cannot be fetched is passed over, not taken for the root.
    if(message && !message->optionalValue(QStringLiteral("in-reply-to")))
      return id;
  }
  return thread.front();
}

bool KsMessageListNavigation::ascending() const
{
  std::vector<KsSortDescriptor> const& sort = _list.model()->sortDescriptors();
  // Only the first descriptor decides the direction, and an unsorted list counts as ascending.
  return sort.empty() || sort.front().ascending;
}

// The chosen row below only decides the direction; the id returned comes from a separate search.
// With open false nothing in the list changes, which lets target() ask without side effects.
int32_t KsMessageListNavigation::newerTarget(bool open) const
{
  KsMessageListModel* const model = _list.model();
  KsThreading* const threading = _list.threading();
  int32_t const from = reference();
  // The row below the selected one, its closed thread opened first.
  int32_t below = 0;
  bool opens = false;
  if(model->rowCount() > 0) {
    if(!from) {
      below = model->idAtRow(0);
    } else if(int const row = model->rowOfID(from); row >= 0) {
      opens = threading && !threading->isFlat() && threading->numberOfChildren(from) > 0 && !threading->isExpanded(from);
      if(opens && open) {
        _list.setRowExpanded(row, true);
        opens = false;
      }
      // Still set only when the thread was left closed: the first reply is then looked up in the
      // threading, as it has no row yet. Once opened, that reply is simply the next row.
      if(opens)
        below = threading->childAtIndex(0, from);
      else if(row + 1 < model->rowCount())
        below = model->idAtRow(row + 1);
    }
  }
  bool const below_is_reply = below && threading && threading->parentMsgID(below) != 0;
  if(ascending() || below_is_reply)
    return target(KsListMove::nextMessage);
  // Descending: newer mail is above. From a reply the first step reaches
  // its own thread's root, the second the thread above.
  if(!threading || threading->isFlat())
    return 0;
  auto const root = [threading](int32_t id) { return threading->parentMsgID(id) == 0; };
  int32_t const first = step(false, root);
  // With 10, 11, 20, 21 displayed, where 11 and 21 are replies to 10 and 20, a move from 21 finds
  // 20 first and then returns 10. With several messages selected it stops at the first root found.
  if(_selection.selected().size() == 1 && from && threading->contains(from) && threading->parentMsgID(from) != 0)
    return first ? threading->msgIDAfter(first, false, root) : 0;
  return first;
}

int32_t KsMessageListNavigation::previousUnreadThreadTarget() const
{
  KsThreading* const threading = _list.threading();
  int32_t const from = reference();
  if(!threading || !from || !threading->contains(from))
    return 0;
  int32_t const unread = threading->unreadMsgIDAfter(from, false);
  if(!unread)
    return 0;
  std::vector<int32_t> const parents = threading->parentPathIDs(unread);
  if(parents.empty())
    return unread;
  // A reply: its thread's root when that is unread, else the thread's
  // first unread message.
  int32_t const root = parents.back();
  if(KsThreading::isUnread(root))
    return root;
  // The backward search meets a thread's last unread message first, so this searches again
  // downward from the root. With read root 10 and replies 11 unread, 12 read and 13 unread, a
  // start below finds 13, then returns 11. It cannot miss, since the message already found lies
  // below the root.
  return threading->unreadMsgIDAfter(root, true);
}

bool KsMessageListNavigation::move(KsListMove move)
{
  // Only this path may open a thread, and it does so before the selection changes.
  int32_t const id = move == KsListMove::newerMessage ? newerTarget(true) : target(move);
  if(!id)
    return false;
  _selection.select({ id });
  return true;
}

id_set_t KsMessageListNavigation::threadOfSelection() const
{
  KsThreading* const threading = _list.threading();
  std::vector<int32_t> ids;
  for(int32_t const selected : _selection.selected()) {
    for(int32_t const id : messagesInThreadOf(selected))
      if(threading ? threading->contains(id) : _list.model()->rowOfID(id) >= 0)
        ids.push_back(id);
  }
  // Two selected messages of one thread each add the whole thread: 5 and 6 of thread 5, 6, 7 give
  // 5, 6, 7, 5, 6, 7. Sorting first puts the duplicates side by side, which unique needs to drop
  // them.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return id_set_t(ids.begin(), ids.end());
}

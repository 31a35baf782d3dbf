#pragma once
// KsThreading: the outline of one message list as the interface holds it.
// It owns the core's view threading of the list (threads borrowed from the
// store's global threading, or a flat list), turns the list's sort
// descriptors into the threading's sort cascade, answers the outline's
// questions (children of a message in display order, parents, thread
// sizes), keeps expansion in step with the view, and answers navigation
// questions (the next message, the next unread one, the message to select
// when the selection goes away).
//
// Its owner feeds it the list's collection: setupMsgIDs with the first
// result, addRemoveMsgIDs with each later change, removeAllMsgIDs when the
// collection is replaced, didUpdateMsgIDs when a sort key's values changed.
// Every id asked about must be one of its messages, except where a method
// says otherwise (contains, isSelectable).
//
// Children lists are sorted when first asked for and stay valid until the
// next change of membership, sort values or descriptors: a caller that
// indexes rows (the item model) resets its rows at those points. A long top
// level may be ordered on a worker thread instead (orderLater): until its
// order arrives, the top level reads in id order. Likewise a threaded list
// over a large store whose global threading is not loaded yet: the store
// loads it in the background, and until it is in the messages wait as a
// flat top level in id order (no replies below any), ordering under way.
// The values the sort compares are read once per message: a change reads
// only those of the messages it brings or changes, and a list in order
// merges them in, so a burst into a long list costs about its own size.
//
// Ownership: the adaptor owns its threadings; the store must outlive it.
// Failure: an unknown threading type is reported ("Warning: ") and flat
// threading is used; an inconsistent sort cache is an internal error and
// ends the process. Main thread only (a background order reads only values
// copied for it and comes back through the main queue).
#include <foundation/flat_set.h>

#include <QtCore/QString>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ks {
struct threading_node_t;
class threading_t;
struct descriptor_compare_t;
} // namespace ks

struct KsThreadingSort {
  enum class comparison_t { compare, maximumValue, integers, floats };
  // One or several field paths separated by ",".
  QString key;
  bool ascending = true;
  comparison_t comparison = comparison_t::compare;
  bool operator==(KsThreadingSort const&) const = default;
};

class KsThreading {
public:
  static QString referenceThreading() { return QStringLiteral("referenceThreading"); }
  static QString flatThreading() { return QStringLiteral("flatThreading"); }
  // "#date-received", ascending, by each thread's newest message.
  static std::vector<KsThreadingSort> defaultSortDescriptors();

  // Made with its type: a flat threading never asks the store's global
  // threading, whose first load over a large store takes about a second.
  explicit KsThreading(QString const& type = referenceThreading());
  ~KsThreading();
  KsThreading(KsThreading const&) = delete;
  KsThreading& operator=(KsThreading const&) = delete;

  // --- configuration ---------------------------------------------------------
  // "referenceThreading" or "flatThreading". A change keeps the messages
  // (they are carried into the new threading when it is next asked) and
  // forgets expansion.
  void setThreadingType(QString const& type);
  QString const& threadingType() const { return _type; }
  bool isFlat() const { return _flat; }
  // Empty installs the default; an equal array changes nothing. At most the
  // first three descriptors are looked at.
  void setSortDescriptors(std::vector<KsThreadingSort> descriptors);
  std::vector<KsThreadingSort> const& sortDescriptors() const { return _sort; }
  // Whether the first descriptor sorts ascending.
  bool isAscending() const { return _sort.front().ascending; }
  // Drops the sorted children lists, so the next question sorts again.
  void resetSorting();

  // --- ordering in the background --------------------------------------------------
  // From this many top-level messages on, orderLater() orders on a worker.
  static size_t backgroundThreshold();
  static void setBackgroundThresholdForTesting(size_t messages);
  // Each slice detaches exactly this many top-level messages (0: as many
  // as a few milliseconds allow).
  static void setDetachingStepForTesting(size_t messages);
  // When the top level has no order yet (a new list, new sort descriptors)
  // and is long, its sort values are read and its nodes detached in slices
  // of a few milliseconds between events (each slice waits as long as the
  // last one took) and the order is made on a worker
  // thread (a top level that was in order and changed is sorted
  // here, so that a change costs one reload); until it arrives the top
  // level answers in id order (numberOfChildren, childAtIndex) and any other
  // question that needs the order makes it here. True when an order was
  // started; `done` then runs on the main thread once the order is in (the
  // rows are to be read again). Any change of the messages or the sort
  // drops a running order: the next orderLater starts again. While the
  // store's threading loads, true too: `done` runs once the threads are in
  // and ordered.
  bool orderLater(std::function<void()> done);
  bool isOrdering() const { return _ordering != nullptr || _awaitingStore; }
  // Reference threading waiting for the store's threading (see above): the
  // messages read flat, no message has replies yet.
  bool awaitsStoreThreading() const { return _awaitingStore; }
  // Runs when the messages have moved into the real threading after the
  // store's threading loaded, before orderLater's `done`: the threads are
  // there, the rows not read yet. For a large list the move is made in
  // slices of a few milliseconds between events (the rows stay flat
  // meanwhile, and changes fed meanwhile follow it), giving the threading
  // that moving them at once would have given.
  void setThreadsArrivedHandler(std::function<void()> handler) { _threadsArrived = std::move(handler); }
  // While the messages move into the real threading in slices.
  bool isMovingIntoThreads() const { return _filling != nullptr; }
  // Each slice of the move takes exactly this many messages (0: as many
  // as a few milliseconds allow).
  static void setMovingStepForTesting(size_t messages);

  // --- feeding ids ---------------------------------------------------------------
  void setupMsgIDs(id_set_t const& ids);
  void addRemoveMsgIDs(id_set_t const& added, id_set_t const& removed);
  void removeAllMsgIDs();
  // Sort values of these messages changed; true when a children list must
  // be sorted again (the rows move).
  bool didUpdateMsgIDs(id_set_t const& ids, QString const& specifier);
  size_t numberOfMessages();
  bool contains(int32_t id);
  // Every message held, ascending.
  std::vector<int32_t> msgIDs();

  // --- the outline (0 stands for the top level) ---------------------------------------
  // Between the two, the last node and children list looked up are
  // remembered; the tree must not change meanwhile.
  void beginGrouping();
  void endGrouping();
  size_t numberOfChildren(int32_t id);
  int32_t childAtIndex(size_t index, int32_t parent);
  // The visible rows below `parent` in display order (the root: the whole
  // list), behind `ids`, with their depths behind `depths` (`depth` for the
  // parent's children): each child and, below an expanded one with replies,
  // its visible descendants. What numberOfChildren, childAtIndex and
  // isExpanded answer row by row, in one pass over the nodes.
  void appendVisibleRows(int32_t parent, int depth, std::vector<int32_t>& ids, std::vector<uint16_t>& depths);
  // The position of the message among its parent's children (display
  // order), or -1 when it is not one of them.
  int indexOfChild(int32_t id, int32_t parent);
  // The positions of these messages in the top level's display order, each
  // found by the sort's binary search (-1 for one not at the top level);
  // every one -1 while the top level waits for its order.
  std::vector<ptrdiff_t> topLevelPositions(std::vector<int32_t> const& ids);
  // The parent shown above the message in this list, 0 for a top-level one.
  int32_t parentMsgID(int32_t id);
  // Parent, grandparent, ... up to the top, nearest first.
  std::vector<int32_t> parentPathIDs(int32_t id);
  // The collapsed ancestors to expand, outermost first, so that the
  // messages become visible.
  std::vector<int32_t> unexpandedParentMsgIDs(id_set_t const& ids);
  size_t threadSize(int32_t id);

  // --- expansion ------------------------------------------------------------------
  void didExpand(int32_t id);
  void didCollapse(int32_t id);
  bool isExpanded(int32_t id);
  id_set_t expandedMsgIDs();
  // Parents before their children.
  std::vector<int32_t> reorderedForExpansion(id_set_t const& ids);
  // Any id: whether it is here and every parent up to the top is expanded.
  bool isSelectable(int32_t id);
  id_set_t allSelectableMsgIDs();
  // Every descendant of the messages (not the messages themselves); with
  // `onlyIfUnexpanded` an expanded message contributes nothing.
  id_set_t msgIDsWithin(id_set_t const& ids, bool onlyIfUnexpanded);
  // Each id followed by its descendants in display order (none after an
  // expanded one with `onlyIfUnexpanded`).
  std::vector<int32_t> orderedMsgIDsIncludingChildren(std::vector<int32_t> const& ids, bool onlyIfUnexpanded);
  // Every message once with its number of replies, in id order: nothing is
  // sorted for it (expanding or collapsing every thread).
  void foreachMessage(std::function<void(int32_t id, size_t replies)> const& function);
  // Every message in display order with its depth, as if every thread were
  // expanded.
  void foreachInDisplayOrder(std::function<void(size_t depth, int32_t id)> const& function);

  // --- navigation -----------------------------------------------------------------
  using condition_t = std::function<bool(int32_t id)>;
  // The nearest message after (or before) the id in display order for which
  // the condition holds; 0 when none. Id 0 starts at the first (or last)
  // thread, that thread included.
  int32_t msgIDAfter(int32_t id, bool forward, condition_t const& condition);
  int32_t unreadMsgIDAfter(int32_t id, bool forward);
  // The message to select when the selected messages go away ("none",
  // "next", "unreadOrNext", "unreadOrPrevious", else the other way).
  int32_t nextMessageAfter(id_set_t const& selected, int32_t latestSelected, QString const& strategy);
  // Collapsed and threaded: whether any message of the subtree is unread;
  // otherwise the message's own state.
  bool containsUnreadMessage(int32_t id);
  // Whether the condition holds for the message or (threaded) any message
  // below it.
  bool matchInTree(int32_t id, condition_t const& condition);
  // The greatest value of the field path over the message and its replies.
  QString maximumValueForKey(int32_t id, QString const& key);
  static bool isUnread(int32_t id);
  // The store's thread of a stored message, every mailbox's, ascending
  // (empty for an id the store's threading does not hold).
  static std::vector<int32_t> storeThreadOf(int32_t id);
  // The message and every reply below it in the store's threading,
  // ascending (just the message for an id the threading does not hold).
  static std::vector<int32_t> storeSubthreadOf(int32_t id);

  // Prints the tree to standard error.
  void dump();

private:
  struct core_t;
  // The current threading, the old one's ids carried over first.
  core_t& core();
  void makeThreading();
  void configureSorting(ks::descriptor_compare_t& comparator);
  // The top-level list the rows read: the provisional one while ordering.
  std::vector<ks::threading_node_t*> const& topLevel();
  void dropOrdering();
  // The store's threading came in: the messages move into the real
  // threading, and the rows are read again.
  void storeThreadingLoaded();
  struct ordering_t;
  // The next slice of reading sort values and detaching the top level
  // (`took`: the last slice's length, waited first), then the order on a
  // worker.
  void readLater(std::shared_ptr<ordering_t> const& ordering, std::chrono::steady_clock::duration took = {});
  // The detached top level is ordered on a worker and adopted back here.
  void startOrdering(std::shared_ptr<ordering_t> const& ordering);
  // Installs the sort configuration routine in a new core threading.
  void configureLater(ks::threading_t& threading);
  struct filling_t;
  // The next slice of moving the messages into the real threading.
  void fillLater(std::shared_ptr<filling_t> const& filling);
  // The rest of the move now; the real threading takes over. `later`: the
  // owner hears of it on the next turn (the store is asking).
  void finishFilling(bool later);
  // The threads are in: the handler, then the rows are ordered and read.
  void threadsArrived(std::function<void()> done);
  // False when no move was under way.
  bool dropFilling();

  QString _type;
  bool _flat = false;
  std::vector<KsThreadingSort> _sort;
  std::unique_ptr<core_t> _core;
  std::unique_ptr<core_t> _old;
  bool _grouping = false;
  ks::threading_node_t* _mruNode = nullptr;
  std::vector<ks::threading_node_t*> const* _mruChildren = nullptr;
  int32_t _mruChildrenID = 0;
  std::shared_ptr<KsThreading*> _self;
  std::shared_ptr<ordering_t> _ordering;
  // A background order came back stale: the next one is made here.
  bool _orderHere = false;
  // Reference threading waiting for the store's threading to load: the
  // core is a flat threading meanwhile. `_awaitingDone` is orderLater's.
  bool _awaitingStore = false;
  std::function<void()> _awaitingDone;
  std::shared_ptr<filling_t> _filling;
  std::function<void()> _threadsArrived;
};

#pragma once
// The message list's item model: one row per message of the collection, one
// column per column of the column set (hidden columns stay in the model; the
// view hides their sections). The model holds the collection's ids in their
// order and nothing else per message: what a cell shows is computed when it
// is painted (message_list_cells.h) and forgotten after.
//
// Sorting orders the ids by the first sort descriptor's key as the store
// holds its values (compare, integers, floats or the maximum value); the
// messages read for it are not kept.
//
// With a threading (setThreading) the rows are the threading's visible
// messages in display order instead: every top-level message, and below an
// expanded message its replies, each row with its depth. The view sees a
// flat list (row numbers stay plain positions, for the selection and the
// scroll place); the cells paint the depth and the disclosure. Expanding
// and collapsing insert and remove the rows below, nothing else moves.
// Main thread only.
#include <message_list/column_set.h>

#include <model/message.h>
#include <model/threading.h>

#include <QtCore/QAbstractItemModel>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

struct KsSortDescriptor {
  QString key;
  bool ascending = true;
  KsSortComparison comparison = KsSortComparison::compare;
  bool operator==(KsSortDescriptor const&) const = default;
};

class KsMessageListSorter;

class KsMessageListModel final : public QAbstractItemModel {
  Q_OBJECT
public:
  explicit KsMessageListModel(QObject* parent = nullptr);
  ~KsMessageListModel() override;

  void setColumns(std::vector<KsMessageTableColumnRef> columns);
  std::vector<KsMessageTableColumnRef> const& columns() const { return _columns; }
  KsMessageTableColumn* columnAt(int column) const;
  int columnOfIdentifier(QString const& identifier) const;

  // Replaces the collection; sorted by the current descriptors unless
  // `sorted` says the ids are in order already.
  void setMessageIDs(std::vector<int32_t> ids, bool sorted = false);
  std::vector<int32_t> const& messageIDs() const { return _ids; }
  int32_t idAtRow(int row) const;
  // The message of a row, made when asked; the model does not keep it.
  KsMessageRef messageAtRow(int row) const;

  std::vector<KsSortDescriptor> const& sortDescriptors() const { return _sort; }
  void setSortDescriptors(std::vector<KsSortDescriptor> descriptors);
  // The descriptor a header click on the column gives: its sort key
  // ascending, or the reverse when it sorts already.
  std::optional<KsSortDescriptor> sortDescriptorForColumn(int column) const;

  // The plain text of a cell (accessibility, tool tips, copying).
  using text_provider_t = std::function<QString(int row, int column)>;
  void setTextProvider(text_provider_t provider) { _text = std::move(provider); }

  // Repaints the given rows' cells.
  void rowsChanged(int first, int last);

  // Large collections are ordered without stalling the window (see
  // message_list_sorter.h): until the order arrives the rows keep the one
  // they had, and sortingFinished() follows the reset that brings it. A few
  // ids joining or leaving an ordered collection are merged into it. (Rows
  // that follow a threading are ordered by it: a long top level is ordered
  // on a worker, its rows in id order until the order arrives, then
  // sortingFinished() the same way; see KsThreading::orderLater.)
  bool isSorting() const;

  // --- threaded rows ----------------------------------------------------------
  // The threading the rows follow (not owned), or null for the model's own
  // ids and sort. Sort descriptors go to it from then on.
  void setThreading(KsThreading* threading);
  KsThreading* threading() const { return _threading; }
  // Rebuilds the rows from the threading (one reset).
  void reloadFromThreading();
  // With a flat threading whose order the rows show: `change` changes the
  // threading (and answers whether rows may have moved); `leaving` are the
  // messages it takes out of the top level or moves, `entering` those it
  // puts in or moves. Only these rows are looked up (by the sort's binary
  // search) and removed and inserted where they now belong, so a burst into
  // a long list costs about its own size; many scattered rows are one
  // reset instead. False, and `change` not run, when the rows cannot follow
  // this way (threads, an order still to come, a change too large): the
  // caller changes the threading and reloads.
  bool changeTopLevel(std::vector<int32_t> const& leaving, std::vector<int32_t> const& entering,
    std::function<bool()> const& change);
  // The threading's order changed and the rows have not followed yet: the
  // next change reloads them whole.
  void topLevelOrderChanged() { _rowsInOrder = false; }
  // Rows read by walking the threading, since the model was made (tests
  // tell a change that reads its own rows from one that reads them all).
  size_t rowsReadFromThreading() const { return _rowsRead; }
  // The row of a visible message, -1 for any other.
  int rowOfID(int32_t id) const;
  int depthAtRow(int row) const;
  bool rowHasChildren(int row) const;
  bool rowIsExpanded(int row) const;
  // Expands or collapses the row's message; with `all` every message below
  // it too. The rows below are inserted or removed.
  void setRowExpanded(int row, bool expanded, bool all = false);
  // Every thread open or closed (one reset).
  void setAllExpanded(bool expanded);
  // Threads are drawn in the tree's column: a disclosure column before the
  // first level, and each level further in.
  static constexpr int disclosureWidth = 14;
  static constexpr int indentPerLevel = 8;
  // The room before the row's content in a tree's column `cellWidth`
  // wide: a level further in for each level of depth, but never more than
  // half the column, so the content of a reply dozens of levels deep still
  // shows (rows deeper than that share the last level that fits).
  int indentAtRow(int row, int cellWidth = std::numeric_limits<int>::max()) const;
  // The levels of that indent.
  int shownDepthAtRow(int row, int cellWidth) const;
  // The threading's sort for a list descriptor.
  static KsThreadingSort threadingSort(KsSortDescriptor const& descriptor);

  QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
  QModelIndex parent(QModelIndex const& child) const override;
  int rowCount(QModelIndex const& parent = QModelIndex()) const override;
  int columnCount(QModelIndex const& parent = QModelIndex()) const override;
  QVariant data(QModelIndex const& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(QModelIndex const& index) const override;

Q_SIGNALS:
  // A row was expanded or collapsed (its message id; 0 for every thread).
  void expansionChanged(int32_t id, bool expanded);
  // A large collection's new order arrived (after its reset).
  void sortingFinished();

private:
  void sortIDs();
  // Orders large collections later; false when the ids must be ordered now.
  bool sortLater();
  // The ids differ from the shown ones by a few: merged in; false otherwise.
  bool mergeMessageIDs(std::vector<int32_t> const& ids);
  // The visible messages below `parent` in display order, after `depth`.
  void appendVisibleChildren(int32_t parent, int depth, std::vector<int32_t>& ids, std::vector<uint16_t>& depths);
  // The number of rows below the row that belong to its subtree.
  int subtreeRows(int row) const;

  std::vector<KsMessageTableColumnRef> _columns;
  std::vector<int32_t> _ids;
  // By row, with a threading: the depth below the top level.
  std::vector<uint16_t> _depths;
  KsThreading* _threading = nullptr;
  // The rows are the threading's top level in its display order (flat).
  bool _rowsInOrder = false;
  size_t _rowsRead = 0;
  std::vector<int32_t> _ascending; // the ids in ascending order, to find what changed
  KsMessageListSorter* _sorter = nullptr;
  std::vector<KsSortDescriptor> _sort;
  text_provider_t _text;
};

#pragma once
// The message list's item model: one row per message of the collection, one
// column per column of the column set (hidden columns stay in the model; the
// view hides their sections). The model holds the collection's ids in their
// order and nothing else per message: what a cell shows is computed when it
// is painted (message_list_cells.h) and forgotten after.
//
// Sorting orders the ids by the first sort descriptor's key as the store
// holds its values (compare, integers, floats or the maximum value); the
// messages read for it are not kept. Main thread only.
#include <message_list/column_set.h>

#include <model/message.h>

#include <QtCore/QAbstractItemModel>

#include <cstdint>
#include <functional>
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
  // ids joining or leaving an ordered collection are merged into it.
  bool isSorting() const;

Q_SIGNALS:
  void sortingFinished();

public:

  QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
  QModelIndex parent(QModelIndex const& child) const override;
  int rowCount(QModelIndex const& parent = QModelIndex()) const override;
  int columnCount(QModelIndex const& parent = QModelIndex()) const override;
  QVariant data(QModelIndex const& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(QModelIndex const& index) const override;

private:
  void sortIDs();
  // Orders large collections later; false when the ids must be ordered now.
  bool sortLater();
  // The ids differ from the shown ones by a few: merged in; false otherwise.
  bool mergeMessageIDs(std::vector<int32_t> const& ids);

  std::vector<KsMessageTableColumnRef> _columns;
  std::vector<int32_t> _ids;
  std::vector<int32_t> _ascending; // the same ids in ascending order, to find what changed
  KsMessageListSorter* _sorter = nullptr;
  std::vector<KsSortDescriptor> _sort;
  text_provider_t _text;
};

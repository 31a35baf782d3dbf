/*
 * Gives the view a flat table of message ids, one per row, and keeps them in order. The order
 * comes from the sorter, at once or from a worker for long lists, or from a threading object once
 * one is set. Threads are not a Qt tree: their visible messages are ordinary rows in _ids, with
 * the depth of each at the same position in _depths. Small changes are merged or moved as runs of
 * rows, larger ones rebuild the rows within a model reset.
 */
#include "message_list_model.h"
#include "message_list_sorter.h"

#include <QtCore/QPointer>

#include <toolkit/header_menu_outline_view.h>
#include <toolkit/outside_text.h>
#include <toolkit/symbols.h>

#include <QtGui/QIcon>

#include <algorithm>
#include <numeric>

KsMessageListModel::KsMessageListModel(QObject* parent) : QAbstractItemModel(parent), _sorter(new KsMessageListSorter(this))
{
}

KsMessageListModel::~KsMessageListModel() = default;

// The column count belongs to the model's shape, so the change is a full reset. Pointers obtained
// from columnAt() before should not be kept across it.
void KsMessageListModel::setColumns(std::vector<KsMessageTableColumnRef> columns)
{
  beginResetModel();
  _columns = std::move(columns);
  endResetModel();
}

KsMessageTableColumn* KsMessageListModel::columnAt(int column) const
{
  return column >= 0 && size_t(column) < _columns.size() ? _columns[size_t(column)].get() : nullptr;
}

int KsMessageListModel::columnOfIdentifier(QString const& identifier) const
{
  for(size_t i = 0; i < _columns.size(); ++i) {
    if(_columns[i]->identifier() == identifier)
      return int(i);
  }
  return -1;
}

// Pass `sorted` as true when the ids already stand in display order; they are then shown as given.
// Otherwise a small change is merged into the present rows, and the rest is sorted on a worker or
// in place.
void KsMessageListModel::setMessageIDs(std::vector<int32_t> ids, bool sorted)
{
  // This must be read before cancel(). If a sort was still under way, _ids is not in sort order
  // yet, and merging into it would put new rows in the wrong places.
  bool const was_sorting = _sorter->running();
  _sorter->cancel();
  if(!sorted && !was_sorting && mergeMessageIDs(ids))
    return;
  beginResetModel();
  _ids = std::move(ids);
  // Missing depths read as 0, so the rows are flat until the threading supplies them.
  _depths.clear();
  _ascending = _ids;
  // Collections come in ascending order; other callers' ids are ordered here.
  if(!std::is_sorted(_ascending.begin(), _ascending.end()))
    std::sort(_ascending.begin(), _ascending.end());
  // When a worker takes over, the rows appear in the order given until its result replaces them.
  bool const later = !sorted && sortLater();
  if(!sorted && !later)
    sortIDs();
  endResetModel();
}

bool KsMessageListModel::isSorting() const
{
  return _sorter->running() || (_threading && _threading->isOrdering());
}

// False means that nothing was started and the caller has to sort by itself. Only the first sort
// descriptor is used.
bool KsMessageListModel::sortLater()
{
  if(_threading || _sort.empty() || _ids.size() < KsMessageListSorter::asyncThreshold())
    return false;
  // The result replaces _ids outright, so code that changes the rows must cancel a running sort
  // first, as setMessageIDs, sortIDs and setThreading do.
  _sorter->start(_ids, _sort.front(), [this](std::vector<int32_t> sorted) {
    beginResetModel();
    _ids = std::move(sorted);
    endResetModel();
    Q_EMIT sortingFinished();
  });
  return true;
}

// On false nothing has been changed, and the caller goes on with a full reload. The ids must be
// ascending, because both set differences and the new _ascending rely on it.
bool KsMessageListModel::mergeMessageIDs(std::vector<int32_t> const& ids)
{
  if(_threading || _sort.empty() || _ids.size() < 2 || !std::is_sorted(ids.begin(), ids.end()))
    return false;
  std::vector<int32_t> added, removed;
  std::set_difference(ids.begin(), ids.end(), _ascending.begin(), _ascending.end(), std::back_inserter(added));
  std::set_difference(_ascending.begin(), _ascending.end(), ids.begin(), ids.end(), std::back_inserter(removed));
  // Many changes are ordered afresh; a few are merged, reading only the
  // values they are compared with.
  if(added.size() + removed.size() > std::max<size_t>(64, _ids.size() / 16))
    return false;
  beginResetModel();
  // Erasing keeps the remaining rows in their order, which the merge that follows depends on.
  if(!removed.empty())
    std::erase_if(_ids, [&](int32_t id) { return std::binary_search(removed.begin(), removed.end(), id); });
  _ids = KsMessageListSorter::merged(_ids, std::move(added), _sort.front());
  _ascending = ids;
  endResetModel();
  return true;
}

// Returns 0 for a row out of range, which callers read as no message.
int32_t KsMessageListModel::idAtRow(int row) const
{
  return row >= 0 && size_t(row) < _ids.size() ? _ids[size_t(row)] : 0;
}

KsMessageRef KsMessageListModel::messageAtRow(int row) const
{
  int32_t const id = idAtRow(row);
  return id ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr;
}

// The threading receives all descriptors, while a plain list is ordered by the first. While a
// worker sorts, the old order stays on screen.
void KsMessageListModel::setSortDescriptors(std::vector<KsSortDescriptor> descriptors)
{
  if(descriptors == _sort)
    return;
  _sort = std::move(descriptors);
  if(_threading) {
    std::vector<KsThreadingSort> sort;
    for(KsSortDescriptor const& descriptor : _sort)
      sort.push_back(threadingSort(descriptor));
    _threading->setSortDescriptors(std::move(sort));
    reloadFromThreading();
    return;
  }
  if(sortLater())
    return;
  beginResetModel();
  sortIDs();
  endResetModel();
}

// Only proposes the order and leaves _sort as it is. A column that does not sort at present starts
// ascending; one without a sort key gives nothing.
std::optional<KsSortDescriptor> KsMessageListModel::sortDescriptorForColumn(int column) const
{
  KsMessageTableColumn const* c = columnAt(column);
  if(!c || c->sortKey().isEmpty())
    return std::nullopt;
  // Clicking the column that sorts reverses the order as it stands: a list
  // that opened with its threads ordered by their newest message keeps
  // ordering them so, the other way round.
  if(!_sort.empty() && _sort.front().key == c->sortKey()) {
    KsSortDescriptor reversed = _sort.front();
    reversed.ascending = !reversed.ascending;
    return reversed;
  }
  return KsSortDescriptor{ c->sortKey(), true, c->sortComparison() };
}


// Changes _ids without telling the view, so it has to run between beginResetModel and
// endResetModel.
void KsMessageListModel::sortIDs()
{
  _sorter->cancel();
  if(_threading || _sort.empty() || _ids.size() < 2)
    return;
  // Values are read once per sort and not kept.
  _ids = KsMessageListSorter::sorted(std::move(_ids), _sort.front());
}

// Both ends are included, and the signal covers all columns. Without columns the last index would
// be column -1, hence the test.
void KsMessageListModel::rowsChanged(int first, int last)
{
  if(_columns.empty() || first > last)
    return;
  Q_EMIT dataChanged(index(first, 0), index(last, int(_columns.size()) - 1));
}

// An index carries just its row and column; the message is looked up by row, so an index is good
// only until the rows change.
QModelIndex KsMessageListModel::index(int row, int column, QModelIndex const& parent) const
{
  if(parent.isValid() || row < 0 || column < 0 || size_t(row) >= _ids.size() || size_t(column) >= _columns.size())
    return QModelIndex();
  return createIndex(row, column);
}

QModelIndex KsMessageListModel::parent(QModelIndex const&) const
{
  return QModelIndex();
}

int KsMessageListModel::rowCount(QModelIndex const& parent) const
{
  return parent.isValid() ? 0 : int(_ids.size());
}

int KsMessageListModel::columnCount(QModelIndex const& parent) const
{
  return parent.isValid() ? 0 : int(_columns.size());
}

QVariant KsMessageListModel::data(QModelIndex const& index, int role) const
{
  if(!index.isValid())
    return QVariant();
  // Screen readers hear a thread's state: the view's own tree has none.
  if(role == Qt::AccessibleDescriptionRole && index.column() == 0 && rowHasChildren(index.row())) {
    // rowHasChildren has already made sure that _threading is set.
    size_t const size = _threading->threadSize(idAtRow(index.row()));
    return (rowIsExpanded(index.row()) ? QStringLiteral("Expanded thread of %1 messages") : QStringLiteral("Collapsed thread of %1 messages"))
      .arg(size);
  }
  // The cell delegate does not paint from this text but computes its values from the message;
  // without a text callback the roles fall through to an empty variant.
  if((role == Qt::DisplayRole || role == Qt::AccessibleTextRole) && _text)
    return _text(index.row(), index.column());
  if(role == Qt::ToolTipRole && _text)
    return vez::toolkit::tool_tip_text(_text(index.row(), index.column()));
  return QVariant();
}

QVariant KsMessageListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
  KsMessageTableColumn const* column = orientation == Qt::Horizontal ? columnAt(section) : nullptr;
  if(!column)
    return QVariant();
  // Such a column shows an icon in place of its title, so the tool tip and the accessible text
  // take the accessibility title instead.
  bool const symbol = column->columnType() == QLatin1String("imageString") && !column->titleSymbol().isEmpty();
  switch(role) {
  case Qt::DisplayRole:
    return symbol ? QString() : column->title();
  case Qt::DecorationRole:
    if(symbol) {
      QIcon icon = vez::toolkit::icon_for_symbol(column->titleSymbol().toStdString());
      // A symbol that yields no icon would leave the header blank, as the title is suppressed; a
      // placeholder is shown.
      if(icon.isNull())
        icon = vez::toolkit::icon_for_symbol("questionmark.square.dashed");
      return icon;
    }
    return QVariant();
  case Qt::ToolTipRole:
  case Qt::AccessibleTextRole:
    return symbol ? column->accessibilityTitle() : column->title();
  case VezColumnIdentifierRole:
    return column->identifier();
  case VezHeaderMenuTitleRole:
    return column->headerMenuTitle();
  case VezColumnFixedWidthRole:
    return column->fixedWidth();
  default:
    return QVariant();
  }
}

Qt::ItemFlags KsMessageListModel::flags(QModelIndex const& index) const
{
  // ItemNeverHasChildren holds for threads too, since replies are rows beside their parent and not
  // beneath it.
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

// --- threaded rows ---------------------------------------------------------------------

KsThreadingSort KsMessageListModel::threadingSort(KsSortDescriptor const& descriptor)
{
  // Starts out as a plain comparison, so a kind not handled in the switch would be ordered that
  // way.
  KsThreadingSort sort{ descriptor.key, descriptor.ascending, KsThreadingSort::comparison_t::compare };
  switch(descriptor.comparison) {
  case KsSortComparison::compare: break;
  case KsSortComparison::maximumValue: sort.comparison = KsThreadingSort::comparison_t::maximumValue; break;
  case KsSortComparison::integers: sort.comparison = KsThreadingSort::comparison_t::integers; break;
  case KsSortComparison::floats: sort.comparison = KsThreadingSort::comparison_t::floats; break;
  }
  return sort;
}

void KsMessageListModel::setThreading(KsThreading* threading)
{
  // The threading orders the rows from now on.
  _sorter->cancel();
  _threading = threading;
  if(!_threading)
    return;
  std::vector<KsThreadingSort> sort;
  for(KsSortDescriptor const& descriptor : _sort)
    sort.push_back(threadingSort(descriptor));
  _threading->setSortDescriptors(std::move(sort));
  reloadFromThreading();
}

// Appends to both vectors in step and keeps what they hold. Parent 0 stands for the top level.
void KsMessageListModel::appendVisibleChildren(int32_t parent, int depth, std::vector<int32_t>& ids, std::vector<uint16_t>& depths)
{
  // Every row read in one pass over the nodes (a call per row took 8-13 ms
  // of the frame that brings an order, and most of a burst's reload, at a
  // million rows).
  size_t const before = ids.size();
  _threading->appendVisibleRows(parent, depth, ids, depths);
  _rowsRead += ids.size() - before;
}

void KsMessageListModel::reloadFromThreading()
{
  if(!_threading)
    return;
  // A long top level is ordered on a worker: its rows read in id order
  // until the order arrives, then once more.
  _threading->orderLater([model = QPointer<KsMessageListModel>(this), threading = _threading] {
    // By the time the order arrives, the model may have been destroyed or given another threading;
    // the result then no longer concerns it.
    if(!model || model->_threading != threading)
      return;
    model->reloadFromThreading();
    Q_EMIT model->sortingFinished();
  });
  beginResetModel();
  _ids.clear();
  _depths.clear();
  // Room for all messages is the most that can be needed; collapsed threads use less.
  _ids.reserve(_threading->numberOfMessages());
  _depths.reserve(_threading->numberOfMessages());
  _threading->beginGrouping();
  appendVisibleChildren(0, 0, _ids, _depths);
  _threading->endGrouping();
  // Only now does a position in the threading's top level equal a row here, which changeTopLevel
  // needs. Rows read before the order has arrived do not qualify.
  _rowsInOrder = _threading->isFlat() && !_threading->isOrdering();
  endResetModel();
}

// Rows as runs of consecutive positions (ascending): [first, last].
static std::vector<std::pair<int, int>> row_runs(std::vector<ptrdiff_t> const& rows)
{
  std::vector<std::pair<int, int>> runs;
  // Rows 3, 4, 5 and 9 become [3, 5] and [9, 9].
  for(ptrdiff_t const row : rows) {
    if(!runs.empty() && runs.back().second + 1 == int(row))
      runs.back().second = int(row);
    else
      runs.emplace_back(int(row), int(row));
  }
  return runs;
}

// Applies a change to a flat list by moving just the affected rows. False means that `change` was
// not called and the caller must update in another way. Once it has been called the result is true
// on every path, so that the caller does not apply the change twice.
bool KsMessageListModel::changeTopLevel(std::vector<int32_t> const& leaving, std::vector<int32_t> const& entering,
  std::function<bool()> const& change)
{
  if(!_threading || !_threading->isFlat() || !_rowsInOrder || _threading->isOrdering() || _sorter->running())
    return false;
  // Many changes cost a pass over the rows anyway: ordered afresh.
  if(leaving.size() + entering.size() > std::max<size_t>(64, _ids.size() / 16) ||
     _threading->numberOfChildren(0) != _ids.size())
    return false;
  // Where the leaving rows stand now, before the threading forgets them.
  std::vector<ptrdiff_t> gone = _threading->topLevelPositions(leaving);
  // Each position must hold the very id that is leaving; if not, rows and threading disagree and
  // the shortcut is given up before anything changes.
  for(size_t k = 0; k < gone.size(); ++k)
    if(gone[k] < 0 || size_t(gone[k]) >= _ids.size() || _ids[size_t(gone[k])] != leaving[k])
      return false;
  // The change reports that it altered nothing, so the rows stand.
  if(!change())
    return true;
  std::vector<ptrdiff_t> come = _threading->topLevelPositions(entering);
  // The threading must now agree on the count: 1000 rows less 2 leaving plus 3 entering make 1001.
  // If it does not, or a position falls outside, the rows are read afresh.
  size_t const rows = _ids.size() - gone.size() + come.size();
  bool const fits = std::all_of(come.begin(), come.end(), [&](ptrdiff_t row) { return row >= 0 && size_t(row) < rows; }) &&
    _threading->numberOfChildren(0) == rows;
  if(!fits) {
    reloadFromThreading();
    return true;
  }
  std::sort(gone.begin(), gone.end());
  std::vector<std::pair<ptrdiff_t, int32_t>> placed;
  placed.reserve(entering.size());
  for(size_t k = 0; k < entering.size(); ++k)
    placed.emplace_back(come[k], entering[k]);
  // Sorted by final row, so ids can be taken one after another while the rows are filled.
  std::sort(placed.begin(), placed.end());
  std::vector<ptrdiff_t> at;
  at.reserve(placed.size());
  for(auto const& [row, id] : placed)
    at.push_back(row);
  std::vector<std::pair<int, int>> const out = row_runs(gone), in = row_runs(at);
  bool const flat = _depths.size() == _ids.size();
  // Each run of rows is a move of the rows after it (and of the view's
  // row sizes): a few runs are removed and inserted, many are one reset.
  constexpr size_t most_runs = 8;
  if(out.size() + in.size() > most_runs) {
    beginResetModel();
    std::vector<int32_t> ids;
    ids.reserve(rows);
    size_t g = 0, p = 0;
    // One pass over the old rows: `g` skips those leaving, and ids.size() is the next new row,
    // where an entering id is put once its position is reached. From A B C D, with row 1 leaving
    // and X entering at row 2, it makes A C X D.
    for(size_t row = 0; row < _ids.size(); ++row) {
      if(g < gone.size() && size_t(gone[g]) == row) {
        ++g;
        continue;
      }
      while(p < placed.size() && size_t(placed[p].first) == ids.size())
        ids.push_back(placed[p++].second);
      ids.push_back(_ids[row]);
    }
    // What is left enters behind the last remaining row.
    for(; p < placed.size(); ++p)
      ids.push_back(placed[p].second);
    _ids = std::move(ids);
    if(flat)
      _depths.assign(_ids.size(), 0);
    endResetModel();
    return true;
  }
  // From the last run to the first, so that the positions of earlier runs stay valid: with [1, 2]
  // and [5, 5], row 5 goes first.
  for(auto run = out.rbegin(); run != out.rend(); ++run) {
    beginRemoveRows(QModelIndex(), run->first, run->second);
    _ids.erase(_ids.begin() + run->first, _ids.begin() + run->second + 1);
    if(flat)
      _depths.erase(_depths.begin() + run->first, _depths.begin() + run->second + 1);
    endRemoveRows();
  }
  // Ascending: the rows before each run stand where they end up.
  size_t p = 0;
  for(auto const& [first, last] : in) {
    beginInsertRows(QModelIndex(), first, last);
    std::vector<int32_t> ids;
    for(int row = first; row <= last; ++row)
      ids.push_back(placed[p++].second);
    _ids.insert(_ids.begin() + first, ids.begin(), ids.end());
    if(flat)
      _depths.insert(_depths.begin() + first, ids.size(), 0);
    endInsertRows();
  }
  return true;
}

// Searches the rows from the top, so the cost grows with the list. A message hidden in a collapsed
// thread has no row and gives -1.
int KsMessageListModel::rowOfID(int32_t id) const
{
  if(_threading && !_threading->isSelectable(id))
    return -1;
  auto const found = std::find(_ids.begin(), _ids.end(), id);
  return found == _ids.end() ? -1 : int(found - _ids.begin());
}

int KsMessageListModel::depthAtRow(int row) const
{
  return row >= 0 && size_t(row) < _depths.size() ? int(_depths[size_t(row)]) : 0;
}

int KsMessageListModel::shownDepthAtRow(int row, int cellWidth) const
{
  // Indentation may use about half of the cell, so deep replies keep room for their text. With
  // room for 3 levels, a message at depth 7 is drawn at level 3; a very narrow cell shows none.
  int const room = std::max(0, (cellWidth / 2 - disclosureWidth) / indentPerLevel);
  return std::min(depthAtRow(row), room);
}

// In a threaded list top-level rows are also shifted by the width of the disclosure, so a result
// of 0 tells the delegate that there is no tree to draw.
int KsMessageListModel::indentAtRow(int row, int cellWidth) const
{
  if(!_threading || _threading->isFlat())
    return 0;
  return disclosureWidth + shownDepthAtRow(row, cellWidth) * indentPerLevel;
}

bool KsMessageListModel::rowHasChildren(int row) const
{
  int32_t const id = idAtRow(row);
  return id && _threading && !_threading->isFlat() && _threading->numberOfChildren(id) > 0;
}

bool KsMessageListModel::rowIsExpanded(int row) const
{
  int32_t const id = idAtRow(row);
  return id && _threading && _threading->isExpanded(id);
}

// Replies follow their parent directly with greater depths, so the subtree ends at the first row
// that is not deeper. For depths 0 1 2 1 0, row 0 has 3 rows below it and row 1 has 1.
int KsMessageListModel::subtreeRows(int row) const
{
  int const depth = depthAtRow(row);
  size_t end = size_t(row) + 1;
  while(end < _depths.size() && _depths[end] > depth)
    ++end;
  return int(end - size_t(row) - 1);
}

// With `all`, the messages below take the same state. The threading's state is changed before any
// rows are touched, because the rows to insert are read from it.
void KsMessageListModel::setRowExpanded(int row, bool expanded, bool all)
{
  int32_t const id = idAtRow(row);
  if(!id || !rowHasChildren(row))
    return;
  bool const was = _threading->isExpanded(id);
  // Messages below change their state first: their rows are rebuilt anyway.
  if(all) {
    for(int32_t const below : _threading->msgIDsWithin({ id }, false)) {
      if(_threading->numberOfChildren(below) == 0 || _threading->isExpanded(below) == expanded)
        continue;
      expanded ? _threading->didExpand(below) : _threading->didCollapse(below);
    }
  }
  if(was != expanded)
    expanded ? _threading->didExpand(id) : _threading->didCollapse(id);
  // The rows below are removed in either case. When expanding they are read anew, which also
  // covers a thread that was already open but whose inner threads changed.
  int const shown = subtreeRows(row);
  if(shown > 0) {
    beginRemoveRows(QModelIndex(), row + 1, row + shown);
    _ids.erase(_ids.begin() + row + 1, _ids.begin() + row + 1 + shown);
    _depths.erase(_depths.begin() + row + 1, _depths.begin() + row + 1 + shown);
    endRemoveRows();
  }
  if(expanded) {
    std::vector<int32_t> ids;
    std::vector<uint16_t> depths;
    _threading->beginGrouping();
    appendVisibleChildren(id, depthAtRow(row) + 1, ids, depths);
    _threading->endGrouping();
    // Qt's insert call needs at least one row, so an empty result is skipped.
    if(!ids.empty()) {
      beginInsertRows(QModelIndex(), row + 1, row + int(ids.size()));
      _ids.insert(_ids.begin() + row + 1, ids.begin(), ids.end());
      _depths.insert(_depths.begin() + row + 1, depths.begin(), depths.end());
      endInsertRows();
    }
  }
  // The disclosure of the row itself changed.
  rowsChanged(row, row);
  if(was != expanded)
    Q_EMIT expansionChanged(id, expanded);
}

void KsMessageListModel::setAllExpanded(bool expanded)
{
  if(!_threading || _threading->isFlat())
    return;
  std::vector<int32_t> parents;
  // The ids are gathered first and changed afterwards, so the threading is not altered while it is
  // being walked.
  _threading->foreachMessage([&](int32_t id, size_t replies) {
    if(replies > 0 && _threading->isExpanded(id) != expanded)
      parents.push_back(id);
  });
  for(int32_t const id : parents)
    expanded ? _threading->didExpand(id) : _threading->didCollapse(id);
  // One reload replaces a removal and insertion for each thread.
  reloadFromThreading();
  // Id 0 stands for the list as a whole instead of a single thread.
  if(!parents.empty())
    Q_EMIT expansionChanged(0, expanded);
}

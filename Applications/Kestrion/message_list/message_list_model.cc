#include "message_list_model.h"
#include "message_list_sorter.h"

#include <toolkit/header_menu_outline_view.h>
#include <toolkit/symbols.h>

#include <QtGui/QIcon>

#include <algorithm>
#include <numeric>

KsMessageListModel::KsMessageListModel(QObject* parent) : QAbstractItemModel(parent), _sorter(new KsMessageListSorter(this))
{
}

KsMessageListModel::~KsMessageListModel() = default;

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

void KsMessageListModel::setMessageIDs(std::vector<int32_t> ids, bool sorted)
{
  bool const was_sorting = _sorter->running();
  _sorter->cancel();
  if(!sorted && !was_sorting && mergeMessageIDs(ids))
    return;
  beginResetModel();
  _ids = std::move(ids);
  _ascending = _ids;
  // Collections come in ascending order; other callers' ids are ordered here.
  if(!std::is_sorted(_ascending.begin(), _ascending.end()))
    std::sort(_ascending.begin(), _ascending.end());
  bool const later = !sorted && sortLater();
  if(!sorted && !later)
    sortIDs();
  endResetModel();
}

bool KsMessageListModel::isSorting() const
{
  return _sorter->running();
}

bool KsMessageListModel::sortLater()
{
  if(_sort.empty() || _ids.size() < KsMessageListSorter::asyncThreshold())
    return false;
  _sorter->start(_ids, _sort.front(), [this](std::vector<int32_t> sorted) {
    beginResetModel();
    _ids = std::move(sorted);
    endResetModel();
    Q_EMIT sortingFinished();
  });
  return true;
}

bool KsMessageListModel::mergeMessageIDs(std::vector<int32_t> const& ids)
{
  if(_sort.empty() || _ids.size() < 2 || !std::is_sorted(ids.begin(), ids.end()))
    return false;
  std::vector<int32_t> added, removed;
  std::set_difference(ids.begin(), ids.end(), _ascending.begin(), _ascending.end(), std::back_inserter(added));
  std::set_difference(_ascending.begin(), _ascending.end(), ids.begin(), ids.end(), std::back_inserter(removed));
  // Many changes are ordered afresh; a few are merged, reading only the
  // values they are compared with.
  if(added.size() + removed.size() > std::max<size_t>(64, _ids.size() / 16))
    return false;
  beginResetModel();
  if(!removed.empty())
    std::erase_if(_ids, [&](int32_t id) { return std::binary_search(removed.begin(), removed.end(), id); });
  _ids = KsMessageListSorter::merged(_ids, std::move(added), _sort.front());
  _ascending = ids;
  endResetModel();
  return true;
}

int32_t KsMessageListModel::idAtRow(int row) const
{
  return row >= 0 && size_t(row) < _ids.size() ? _ids[size_t(row)] : 0;
}

KsMessageRef KsMessageListModel::messageAtRow(int row) const
{
  int32_t const id = idAtRow(row);
  return id ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr;
}

void KsMessageListModel::setSortDescriptors(std::vector<KsSortDescriptor> descriptors)
{
  if(descriptors == _sort)
    return;
  _sort = std::move(descriptors);
  if(sortLater())
    return;
  beginResetModel();
  sortIDs();
  endResetModel();
}

std::optional<KsSortDescriptor> KsMessageListModel::sortDescriptorForColumn(int column) const
{
  KsMessageTableColumn const* c = columnAt(column);
  if(!c || c->sortKey().isEmpty())
    return std::nullopt;
  KsSortDescriptor descriptor{ c->sortKey(), true, c->sortComparison() };
  if(!_sort.empty() && _sort.front().key == descriptor.key)
    descriptor.ascending = !_sort.front().ascending;
  return descriptor;
}


void KsMessageListModel::sortIDs()
{
  _sorter->cancel();
  if(_sort.empty() || _ids.size() < 2)
    return;
  // Values are read once per sort and not kept.
  _ids = KsMessageListSorter::sorted(std::move(_ids), _sort.front());
}

void KsMessageListModel::rowsChanged(int first, int last)
{
  if(_columns.empty() || first > last)
    return;
  Q_EMIT dataChanged(index(first, 0), index(last, int(_columns.size()) - 1));
}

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
  if((role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) && _text)
    return _text(index.row(), index.column());
  return QVariant();
}

QVariant KsMessageListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
  KsMessageTableColumn const* column = orientation == Qt::Horizontal ? columnAt(section) : nullptr;
  if(!column)
    return QVariant();
  bool const symbol = column->columnType() == QLatin1String("imageString") && !column->titleSymbol().isEmpty();
  switch(role) {
  case Qt::DisplayRole:
    return symbol ? QString() : column->title();
  case Qt::DecorationRole:
    if(symbol) {
      QIcon icon = vez::toolkit::icon_for_symbol(column->titleSymbol().toStdString());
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
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

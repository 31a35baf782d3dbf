#include "message_list_model.h"

#include <toolkit/header_menu_outline_view.h>
#include <toolkit/symbols.h>

#include <QtGui/QIcon>

#include <algorithm>
#include <numeric>

KsMessageListModel::KsMessageListModel(QObject* parent) : QAbstractItemModel(parent)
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
  beginResetModel();
  _ids = std::move(ids);
  _depths.clear();
  if(!sorted)
    sortIDs();
  endResetModel();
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
  if(_threading) {
    std::vector<KsThreadingSort> sort;
    for(KsSortDescriptor const& descriptor : _sort)
      sort.push_back(threadingSort(descriptor));
    _threading->setSortDescriptors(std::move(sort));
    reloadFromThreading();
    return;
  }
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

namespace {

// The leading number of a value, as the integer and float comparisons read it.
double leading_number(QString const& text)
{
  int end = 0;
  while(end < text.size() && (text[end].isDigit() || text[end] == QLatin1Char('.') || (end == 0 && text[end] == QLatin1Char('-'))))
    ++end;
  return text.left(end).toDouble();
}

} // namespace

void KsMessageListModel::sortIDs()
{
  if(_threading || _sort.empty() || _ids.size() < 2)
    return;
  KsSortDescriptor const& descriptor = _sort.front();
  // Keys are read once per sort (the messages are not kept), then the ids
  // are ordered by them; equal keys keep the id order, so a sort is stable
  // whatever the collection's order was.
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  bool const numeric = descriptor.comparison == KsSortComparison::integers || descriptor.comparison == KsSortComparison::floats;
  // A key may name several field paths ("from,subject"): later ones break
  // the ties of earlier ones.
  QStringList keys;
  for(QString const& key : descriptor.key.split(QLatin1Char(','), Qt::SkipEmptyParts))
    keys.append(key.trimmed());
  std::vector<QString> texts;
  std::vector<double> numbers;
  (numeric ? numbers.reserve(_ids.size()) : texts.reserve(_ids.size()));
  for(int32_t const id : _ids) {
    KsMessageRef const message = manager.messageForMsgID(id);
    if(numeric) {
      numbers.push_back(keys.isEmpty() ? 0.0 : leading_number(message->value(keys.front())));
      continue;
    }
    QString value;
    for(qsizetype k = 0; k < keys.size(); ++k) {
      if(k > 0)
        value += QChar(0x1F); // below every character a value holds
      value += message->value(keys[k]);
    }
    texts.push_back(std::move(value));
  }
  std::vector<uint32_t> order(_ids.size());
  std::iota(order.begin(), order.end(), 0u);
  auto const less = [&](uint32_t a, uint32_t b) {
    int c = 0;
    if(numeric)
      c = numbers[a] < numbers[b] ? -1 : numbers[a] > numbers[b] ? 1 : 0;
    else
      c = QString::compare(texts[a], texts[b], Qt::CaseInsensitive);
    if(c == 0)
      return _ids[a] < _ids[b];
    return descriptor.ascending ? c < 0 : c > 0;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<int32_t> sorted;
  sorted.reserve(_ids.size());
  for(uint32_t const i : order)
    sorted.push_back(_ids[i]);
  _ids = std::move(sorted);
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
  // Screen readers hear a thread's state: the view's own tree has none.
  if(role == Qt::AccessibleDescriptionRole && index.column() == 0 && rowHasChildren(index.row())) {
    size_t const size = _threading->threadSize(idAtRow(index.row()));
    return (rowIsExpanded(index.row()) ? QStringLiteral("Expanded thread of %1 messages") : QStringLiteral("Collapsed thread of %1 messages"))
      .arg(size);
  }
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
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

// --- threaded rows ---------------------------------------------------------------------

KsThreadingSort KsMessageListModel::threadingSort(KsSortDescriptor const& descriptor)
{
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
  _threading = threading;
  if(!_threading)
    return;
  std::vector<KsThreadingSort> sort;
  for(KsSortDescriptor const& descriptor : _sort)
    sort.push_back(threadingSort(descriptor));
  _threading->setSortDescriptors(std::move(sort));
  reloadFromThreading();
}

void KsMessageListModel::appendVisibleChildren(int32_t parent, int depth, std::vector<int32_t>& ids, std::vector<uint16_t>& depths)
{
  // Depth first without recursion: a long chain of replies must not run
  // out of stack. Each entry is a parent and the next child to visit.
  std::vector<std::pair<int32_t, size_t>> stack{ { parent, 0 } };
  while(!stack.empty()) {
    auto& [id, next] = stack.back();
    if(next >= _threading->numberOfChildren(id)) {
      stack.pop_back();
      continue;
    }
    int32_t const child = _threading->childAtIndex(next++, id);
    ids.push_back(child);
    depths.push_back(uint16_t(std::min<size_t>(size_t(depth) + stack.size() - 1, UINT16_MAX)));
    if(!_threading->isFlat() && _threading->isExpanded(child) && _threading->numberOfChildren(child) > 0)
      stack.emplace_back(child, 0);
  }
}

void KsMessageListModel::reloadFromThreading()
{
  if(!_threading)
    return;
  beginResetModel();
  _ids.clear();
  _depths.clear();
  _ids.reserve(_threading->numberOfMessages());
  _depths.reserve(_threading->numberOfMessages());
  _threading->beginGrouping();
  appendVisibleChildren(0, 0, _ids, _depths);
  _threading->endGrouping();
  endResetModel();
}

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

int KsMessageListModel::indentAtRow(int row) const
{
  if(!_threading || _threading->isFlat())
    return 0;
  return disclosureWidth + depthAtRow(row) * indentPerLevel;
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

int KsMessageListModel::subtreeRows(int row) const
{
  int const depth = depthAtRow(row);
  size_t end = size_t(row) + 1;
  while(end < _depths.size() && _depths[end] > depth)
    ++end;
  return int(end - size_t(row) - 1);
}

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
  _threading->foreachInDisplayOrder([&](size_t, int32_t id) {
    if(_threading->numberOfChildren(id) > 0 && _threading->isExpanded(id) != expanded)
      parents.push_back(id);
  });
  for(int32_t const id : parents)
    expanded ? _threading->didExpand(id) : _threading->didCollapse(id);
  reloadFromThreading();
  if(!parents.empty())
    Q_EMIT expansionChanged(0, expanded);
}

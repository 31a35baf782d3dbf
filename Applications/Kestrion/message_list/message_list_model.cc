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
  if(_sort.empty() || _ids.size() < 2)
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

#include "message_list.h"
#include "message_list_sorter.h"

#include <model/observations.h>
#include <model/sort_values.h>
#include <model/query_text.h>
#include <model/viewer_queries.h>
#include <toolkit/colors.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/user_defaults.h>

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace dict = vez::toolkit::dict;

KsMessageList::KsMessageList(QString const& identifier, QString const& columnSettings, QStringList const& defaultColumns,
  QString const& outlineColumn, QWidget* parent)
  : _identifier(identifier), _columns(KsColumnSet::load(columnSettings))
{
  _unreadInBold = vez::defaults::get_bool("KsMessagesOutlineShowUnreadMessagesInBold", false);
  _model = new KsMessageListModel(this);
  _model->setColumns(_columns.columns);
  _view = new KsMessageListOutlineView(parent);
  _view->setObjectName(identifier);
  _delegate = new KsMessageCellDelegate(_model, this, _view);
  _view->setItemDelegate(_delegate);
  _view->setListModel(_model);
  _model->setTextProvider([this](int row, int column) -> QString {
    KsMessageTableColumn const* c = _model->columnAt(column);
    if(!c)
      return QString();
    QStringList parts;
    for(KsCellValue const& value : _delegate->valuesForCell(row, *c, false)) {
      if(!value.text.isEmpty())
        parts.append(value.text);
    }
    return parts.join(QLatin1Char(' '));
  });
  connect(_view, &KsMessageListOutlineView::rowHeightChanged, this, [this] {
    _delegate->setRowHeight(_view->rowHeight());
  });
  _delegate->setRowHeight(_view->rowHeight());
  connect(_view, &KsMessageListOutlineView::sortRequested, this, &KsMessageList::didClickTableColumn);
  connect(_view, &KsMessageListOutlineView::columnsChanged, _view, &KsMessageListOutlineView::updateStyle);

  VezHeaderMenuDelegate menuDelegate;
  menuDelegate.useAsDefaultColumns = [this] { useAsDefaultColumns(); };
  menuDelegate.revertToDefaultColumns = [this] { revertToDefaultColumns(); };
  _view->setHeaderMenuDelegate(std::move(menuDelegate));

  for(QString const& column : defaultColumns.isEmpty() ? _columns.defaultColumns : defaultColumns) {
    if(_model->columnOfIdentifier(column) >= 0)
      _defaultColumns.append(column);
  }
  if(_defaultColumns.isEmpty())
    _defaultColumns.append(_columns.columns.front()->identifier());

  QString outline = outlineColumn.isEmpty() ? _columns.outlineColumn : outlineColumn;
  if(_model->columnOfIdentifier(outline) < 0) {
    if(!outline.isEmpty())
      std::fprintf(stderr, "Error: Unknown identifier (%s) used to designate the outline column.\n", outline.toUtf8().constData());
    outline = _defaultColumns.front();
  }
  // Without a column named for it, the tree goes to the first default column
  // that can take it (a symbol column of fixed width cannot).
  if(outlineColumn.isEmpty() && _columns.outlineColumn.isEmpty()) {
    for(QString const& column : _defaultColumns) {
      if(!_model->columnAt(_model->columnOfIdentifier(column))->fixedWidth()) {
        outline = column;
        break;
      }
    }
  }
  _defaultOutlineColumn = outline;
  _view->setOutlineColumn(outline);
  _view->setUserDefaultsIdentifier(QStringLiteral("KsMessagesOutline"));
  _view->applyNaturalWidths();
  applyDefaultColumns();

  _view->header()->setSortIndicator(-1, Qt::AscendingOrder); // unsorted until a sort key says otherwise
  if(!_columns.defaultSortKey.isEmpty()) {
    KsSortDescriptor descriptor{ _columns.defaultSortKey, true, KsSortComparison::compare };
    for(KsMessageTableColumnRef const& column : _columns.columns) {
      if(column->sortKey() == descriptor.key) {
        descriptor.comparison = column->sortComparison();
        break;
      }
    }
    _model->setSortDescriptors({ descriptor });
    // The indicator goes on a shown column that sorts by the key, if any.
    int indicator = -1;
    for(size_t i = 0; i < _columns.columns.size(); ++i) {
      if(_columns.columns[i]->sortKey() != descriptor.key)
        continue;
      if(indicator < 0 || !_view->header()->isSectionHidden(int(i)))
        indicator = int(i);
      if(!_view->header()->isSectionHidden(int(i)))
        break;
    }
    _view->header()->setSortIndicator(indicator, Qt::AscendingOrder);
  }

  KsMessageListOutlineView::row_actions_t actions;
  actions.actions = [this](int row, bool leading) {
    KsMessageRef const message = _model->messageAtRow(row);
    return message ? _rowActions.actionsForMessage(*message, leading) : std::vector<KsRowAction>();
  };
  actions.enabled = [this](std::string const& selector) {
    command_t const* c = command(selector);
    return c && (!c->can || c->can());
  };
  actions.perform = [this](int row, KsRowAction const& action) { performRowAction(row, action); };
  _view->setRowActions(std::move(actions));

  registerCommands();
  makeWatchQueries();
  observeFields();
  observeReadState();
  // The setting is followed while the list lives (the interface changes
  // defaults on the main thread; a change from elsewhere comes back here).
  std::weak_ptr<bool> const alive = _alive;
  _boldDefault = std::make_unique<vez::defaults::observation_t>("KsMessagesOutlineShowUnreadMessagesInBold", [this, alive](std::string const&) {
    QTimer::singleShot(0, _model, [this, alive] {
      if(!alive.expired())
        setShowUnreadMessagesInBold(vez::defaults::get_bool("KsMessagesOutlineShowUnreadMessagesInBold", false));
    });
  });
  _view->installEventFilter(this);
  _view->viewport()->installEventFilter(this);
  _view->updateStyle();

  _dateRefresh = new KsDateRefresh(_view, [this] {
    std::vector<KsMessageTableColumn const*> shown;
    for(int column = 0; column < _model->columnCount(); ++column)
      if(!_view->header()->isSectionHidden(column))
        shown.push_back(_model->columnAt(column));
    return shown;
  });
  connect(_view, &KsMessageListOutlineView::columnsChanged, _dateRefresh, &KsDateRefresh::update);
  _dateRefresh->update();
}

KsMessageList::~KsMessageList()
{
  // The view paints through this list: it goes first, wherever it sits.
  if(_view) {
    _view->removeEventFilter(this);
    _view->viewport()->removeEventFilter(this);
  }
  delete _view;
  if(_collection)
    _collection->setDelegate(nullptr);
  for(auto& [name, query] : _watchQueries) {
    if(query)
      query->setDelegate(nullptr);
  }
}

void KsMessageList::registerCommands()
{
  for(std::string const& name : KsMessageListCommandNames()) {
    command_t command;
    command.perform = [this, name] {
      auto found = _handlers.find(name);
      if(found != _handlers.end() && found->second)
        found->second();
    };
    command.can = [this, name] { return _handlers.count(name) > 0; };
    register_command(name, std::move(command));
  }
}

void KsMessageList::setCommandHandler(std::string const& selector, std::function<void()> handler)
{
  if(handler)
    _handlers[selector] = std::move(handler);
  else
    _handlers.erase(selector);
}

void KsMessageList::performRowAction(int row, KsRowAction const& action)
{
  _rowActionMessage = _model->messageAtRow(row);
  command_t const* c = command(action.selector);
  if(_rowActionMessage && c && (!c->can || c->can()))
    c->perform();
  _rowActionMessage = nullptr;
  _view->setHoveredRow(-1);
}

// --- columns ---------------------------------------------------------------------

// The list state the user made the default: its columns live under
// "messagesOutlineView" (the viewer keeps the rest of it).
static std::string default_state_key(QString const& identifier)
{
  std::string key = identifier.toStdString();
  if(!key.empty() && key[0] >= 'a' && key[0] <= 'z')
    key[0] = char(key[0] - 'a' + 'A');
  return "KsMessageListViewDefaultState" + key;
}

void KsMessageList::applyDefaultColumns()
{
  std::optional<plist::any_t> const saved = vez::defaults::get(default_state_key(_identifier));
  if(saved && std::holds_alternative<plist::dictionary_t>(*saved)) {
    plist::dictionary_t const& state = std::get<plist::dictionary_t>(*saved);
    auto const columns = state.find("messagesOutlineView");
    if(columns != state.end() && std::holds_alternative<plist::dictionary_t>(columns->second)) {
      setColumnState(std::get<plist::dictionary_t>(columns->second));
      return;
    }
  }
  plist::array_t enabled;
  for(QString const& column : _defaultColumns)
    enabled.push_back(column.toStdString());
  setColumnState(plist::dictionary_t{ { "enabledColumns", enabled } });
}

void KsMessageList::setColumnState(plist::dictionary_t const& state)
{
  _view->setState(state);
  // A state that leaves the tree's column out, or gives the tree to a
  // column of fixed width (a damaged or hand-written one: the menu never
  // offers those), hands it to the first shown column that can take it, so
  // the tree and the spare room stay in view.
  int const outline = _view->logicalIndexOfIdentifier(_view->outlineColumnIdentifier());
  if(outline < 0 || _view->header()->isSectionHidden(outline) || _model->columnAt(outline)->fixedWidth()) {
    QStringList const candidates = _view->outlineColumnCandidates();
    if(!candidates.isEmpty())
      _view->setOutlineColumn(candidates.front());
  }
  _view->updateStyle();
  if(_dateRefresh)
    _dateRefresh->update();
}

void KsMessageList::useAsDefaultColumns()
{
  plist::dictionary_t state;
  if(std::optional<plist::any_t> const saved = vez::defaults::get(default_state_key(_identifier));
     saved && std::holds_alternative<plist::dictionary_t>(*saved))
    state = std::get<plist::dictionary_t>(*saved);
  state["messagesOutlineView"] = _view->state();
  vez::defaults::set(default_state_key(_identifier), state);
}

void KsMessageList::revertToDefaultColumns()
{
  vez::defaults::remove(default_state_key(_identifier));
  applyDefaultColumns();
}

void KsMessageList::didClickTableColumn(int column)
{
  std::optional<KsSortDescriptor> const descriptor = _model->sortDescriptorForColumn(column);
  if(!descriptor) {
    // A column without a sort key keeps the order and its indicator.
    std::vector<KsSortDescriptor> const& current = _model->sortDescriptors();
    for(int i = 0; !current.empty() && i < _model->columnCount(); ++i) {
      if(_model->columnAt(i)->sortKey() == current.front().key) {
        _view->header()->setSortIndicator(i, current.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        return;
      }
    }
    return;
  }
  bool const reversed = !_model->sortDescriptors().empty() && _model->sortDescriptors().front().key == descriptor->key;
  QScrollBar* bar = _view->verticalScrollBar();
  bool const atTop = bar->value() == bar->minimum();
  bool const atBottom = bar->value() == bar->maximum();
  QModelIndex const top = _view->indexAt(QPoint(0, 0));
  int32_t const anchor = _model->idAtRow(_view->currentIndex().isValid() ? _view->currentIndex().row() : top.row());
  _view->header()->setSortIndicator(column, descriptor->ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  _model->setSortDescriptors({ *descriptor });
  if(_model->isSorting()) {
    // A large list takes its new order later, without stalling the
    // window; the user's place follows when it comes.
    disconnect(_sortFinished);
    _sortFinished = connect(_model, &KsMessageListModel::sortingFinished, this, [this, reversed, atTop, atBottom, anchor] {
      disconnect(_sortFinished);
      scrollAfterSort(reversed, atTop, atBottom, anchor);
    });
    return;
  }
  scrollAfterSort(reversed, atTop, atBottom, anchor);
}

void KsMessageList::scrollAfterSort(bool reversed, bool atTop, bool atBottom, int32_t anchor)
{
  if(reversed && (atTop || atBottom)) {
    // A list scrolled to one end shows the other end after the direction changed.
    if(atTop)
      _view->scrollToBottom();
    else
      _view->scrollToTop();
    return;
  }
  std::vector<int32_t> const& ids = _model->messageIDs();
  auto const found = std::find(ids.begin(), ids.end(), anchor);
  if(found != ids.end())
    _view->scrollTo(_model->index(int(found - ids.begin()), 0), QAbstractItemView::PositionAtCenter);
}

// --- collection and changes --------------------------------------------------------

void KsMessageList::setCollection(KsQuery::Ref query)
{
  resetThreading();
  if(_collection)
    _collection->setDelegate(nullptr);
  _collection = std::move(query);
  if(!_collection) {
    setMessageIDs({});
    return;
  }
  _collection->setDelegate(this);
  id_set_t const& ids = _collection->bodyPartIDs();
  setMessageIDs(std::vector<int32_t>(ids.begin(), ids.end()));
  // After the rows are made: the workers' reading would slow making them.
  readColumnsAhead(ids.size());
}

void KsMessageList::readColumnsAhead(size_t messages)
{
  if(messages < KsMessageListSorter::asyncThreshold())
    return;
  // The flags give every row its read state and symbols; the sort key
  // orders the rows.
  QStringList keys{ QStringLiteral("#flags") };
  for(KsSortDescriptor const& descriptor : _model->sortDescriptors())
    for(QString const& key : descriptor.key.split(QLatin1Char(','), Qt::SkipEmptyParts))
      keys.append(key.trimmed());
  KsSortValues::readAhead(keys);
}

void KsMessageList::setMessageIDs(std::vector<int32_t> ids, bool sorted)
{
  if(!_threading) {
    _model->setMessageIDs(std::move(ids), sorted);
    return;
  }
  // The threading takes the difference, so the threads that stay keep
  // their expansion; the rows are rebuilt once.
  if(!std::is_sorted(ids.begin(), ids.end()))
    std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<int32_t> const held = _threading->msgIDs();
  std::vector<int32_t> added, removed;
  std::set_difference(ids.begin(), ids.end(), held.begin(), held.end(), std::back_inserter(added));
  std::set_difference(held.begin(), held.end(), ids.begin(), ids.end(), std::back_inserter(removed));
  feedThreading(id_set_t(ks::sorted_unique, std::move(added)), id_set_t(ks::sorted_unique, std::move(removed)));
}

bool KsMessageList::changeMessageIDs(id_set_t const& added, id_set_t const& removed, size_t count)
{
  if(!_threading)
    return false;
  // A change that does not fit would break the threading's invariants.
  for(int32_t const id : removed)
    if(!_threading->contains(id))
      return false;
  for(int32_t const id : added)
    if(_threading->contains(id))
      return false;
  if(_threading->numberOfMessages() + added.size() != count + removed.size())
    return false;
  feedThreading(added, removed);
  return true;
}

void KsMessageList::feedThreading(id_set_t const& added, id_set_t const& removed)
{
  // Flat rows follow a burst row by row.
  if(_threading->isFlat() &&
     _model->changeTopLevel(std::vector<int32_t>(removed.begin(), removed.end()), std::vector<int32_t>(added.begin(), added.end()), [&] {
       _threading->addRemoveMsgIDs(added, removed);
       return true;
     }))
    return;
  bool const fresh = _threading->numberOfMessages() == 0;
  _threading->addRemoveMsgIDs(added, removed);
  if(_autoExpand && !_threading->isFlat()) {
    if(awaitingThreads()) {
      // No replies yet: the threads open when they come in.
      if(fresh)
        _wanted.all = true;
      else
        _wanted.visible.insert(added.begin(), added.end());
    } else if(fresh) {
      // Opened in the threading before the rows are built: one reset.
      _threading->foreachMessage([&](int32_t id, size_t replies) {
        if(replies > 0 && !_threading->isExpanded(id))
          _threading->didExpand(id);
      });
    } else if(!added.empty()) {
      for(int32_t const parent : _threading->unexpandedParentMsgIDs(added))
        _threading->didExpand(parent);
    }
  }
  _model->reloadFromThreading();
}

// --- threads -------------------------------------------------------------------------

void KsMessageList::setThreadingType(QString const& type)
{
  bool const made = !_threading;
  if(made)
    _threading = std::make_unique<KsThreading>(type);
  if(made || type != _threading->threadingType()) {
    _threading->setThreadingType(type);
    if(made) {
      // The rows shown so far become the threading's.
      std::vector<int32_t> const shown = _model->messageIDs();
      _threading->setThreadsArrivedHandler([this] { openWantedThreads(); });
      _model->setThreading(_threading.get());
      setMessageIDs(shown);
    } else {
      _model->reloadFromThreading();
    }
  }
  _view->viewport()->update();
}

void KsMessageList::resetThreading()
{
  if(!_threading)
    return;
  _threading->removeAllMsgIDs();
  _wanted = wanted_expansion_t();
}

void KsMessageList::setRowExpanded(int row, bool expanded, bool all)
{
  _model->setRowExpanded(row, expanded, all);
}

void KsMessageList::setAllExpanded(bool expanded)
{
  if(awaitingThreads()) {
    _wanted = wanted_expansion_t();
    _wanted.all = expanded;
  }
  _model->setAllExpanded(expanded);
}

// Up to this many closed threads open row by row, which keeps the fade of
// the few rows a step into a thread brings; more open in one rebuild.
static constexpr size_t manyThreadsOpened = 16;

// The ids of the set that the list's threading holds.
static id_set_t held_by(KsThreading& threading, id_set_t const& ids)
{
  id_set_t present;
  for(int32_t const id : ids)
    if(threading.contains(id))
      present.insert(id);
  return present;
}

void KsMessageList::expandParentsOf(id_set_t const& ids)
{
  if(!_threading || _threading->isFlat())
    return;
  id_set_t const present = held_by(*_threading, ids);
  if(present.empty())
    return;
  if(awaitingThreads()) {
    _wanted.visible.insert(present.begin(), present.end());
    return;
  }
  std::vector<int32_t> const parents = _threading->unexpandedParentMsgIDs(present);
  // A selection across many closed threads (Select All, an undone
  // deletion) opens them all at once and reads the rows once: row by row,
  // each thread looked its row up, moved every row below it and told the
  // viewer, which went over the whole selection again.
  if(parents.size() > manyThreadsOpened) {
    for(int32_t const parent : parents)
      _threading->didExpand(parent);
    _model->reloadFromThreading();
    Q_EMIT _model->expansionChanged(0, true);
    return;
  }
  // Outermost first: each opened row shows the next one to open.
  for(int32_t const parent : parents) {
    int const row = _model->rowOfID(parent);
    if(row >= 0)
      _model->setRowExpanded(row, true);
  }
}

void KsMessageList::expandMessages(id_set_t const& ids)
{
  if(!_threading || _threading->isFlat())
    return;
  if(awaitingThreads()) {
    id_set_t const present = held_by(*_threading, ids);
    _wanted.open.insert(present.begin(), present.end());
    _wanted.visible.insert(present.begin(), present.end());
    return;
  }
  for(int32_t const id : _threading->reorderedForExpansion(held_by(*_threading, ids))) {
    expandParentsOf({ id });
    int const row = _model->rowOfID(id);
    if(row >= 0)
      _model->setRowExpanded(row, true);
  }
}

void KsMessageList::setExpandedMessages(id_set_t const& ids)
{
  if(!_threading || _threading->isFlat())
    return;
  if(awaitingThreads()) {
    _wanted = wanted_expansion_t();
    _wanted.open = held_by(*_threading, ids);
  }
  for(int32_t const id : _threading->expandedMsgIDs())
    _threading->didCollapse(id);
  // Messages that left the collection since are passed over.
  id_set_t present;
  for(int32_t const id : ids)
    if(_threading->contains(id) && _threading->numberOfChildren(id) > 0)
      present.insert(id);
  for(int32_t const id : _threading->reorderedForExpansion(present))
    _threading->didExpand(id);
  _model->reloadFromThreading();
  Q_EMIT _model->expansionChanged(0, true);
}

void KsMessageList::openWantedThreads()
{
  wanted_expansion_t const wanted = std::exchange(_wanted, wanted_expansion_t());
  if(!_threading || _threading->isFlat())
    return;
  // What a list shown with the threads would have opened; the rows are
  // read once, when the threads are in order.
  bool opened = false;
  auto const open = [&](int32_t id) {
    if(_threading->isExpanded(id))
      return;
    _threading->didExpand(id);
    opened = true;
  };
  if(wanted.all) {
    _threading->foreachMessage([&](int32_t id, size_t replies) {
      if(replies > 0)
        open(id);
    });
  } else {
    id_set_t withReplies;
    for(int32_t const id : wanted.open)
      if(_threading->contains(id) && _threading->numberOfChildren(id) > 0)
        withReplies.insert(id);
    for(int32_t const id : _threading->reorderedForExpansion(withReplies))
      open(id);
    id_set_t const visible = held_by(*_threading, wanted.visible);
    if(!visible.empty())
      for(int32_t const parent : _threading->unexpandedParentMsgIDs(visible))
        open(parent);
  }
  if(opened)
    Q_EMIT _model->expansionChanged(0, true);
}

QRect KsMessageList::disclosureRect(int row) const
{
  if(!_model->rowHasChildren(row))
    return QRect();
  int const column = std::max(0, _view->treePosition());
  QRect const cell = _view->visualRect(_model->index(row, column));
  return cell.isValid() ? _delegate->disclosureRect(cell, row) : QRect();
}

bool KsMessageList::eventFilter(QObject* watched, QEvent* event)
{
  // Only input is looked at: other events come while the view is being
  // torn down, when it must not be touched.
  QEvent::Type const type = event->type();
  if(type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::KeyPress)
    return false;
  if(!_threading || _threading->isFlat() || !_view)
    return false;
  if(watched == _view->viewport() && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
    auto* const mouse = static_cast<QMouseEvent*>(event);
    QModelIndex const index = _view->indexAt(mouse->position().toPoint());
    if(mouse->button() != Qt::LeftButton || !index.isValid())
      return false;
    // A little more room than the arrow, as a click target.
    QRect const target = disclosureRect(index.row()).adjusted(-2, -4, 2, 4);
    if(!target.contains(mouse->position().toPoint()))
      return false;
    if(event->type() == QEvent::MouseButtonPress)
      setRowExpanded(index.row(), !_model->rowIsExpanded(index.row()), mouse->modifiers() & Qt::AltModifier);
    return true;
  }
  if(watched == _view && event->type() == QEvent::KeyPress) {
    auto* const key = static_cast<QKeyEvent*>(event);
    if(key->key() != Qt::Key_Right && key->key() != Qt::Key_Left)
      return false;
    Qt::KeyboardModifiers const modifiers = key->modifiers() & ~Qt::KeypadModifier;
    bool const expand = key->key() == Qt::Key_Right;
    if(modifiers == Qt::AltModifier) {
      setAllExpanded(expand);
      return true;
    }
    if(modifiers != Qt::NoModifier)
      return false;
    QModelIndex const current = _view->currentIndex();
    if(!current.isValid())
      return false;
    int const row = current.row();
    if(_model->rowHasChildren(row) && _model->rowIsExpanded(row) != expand) {
      setRowExpanded(row, expand);
      return true;
    }
    if(!expand && _model->depthAtRow(row) > 0) {
      // Left on a reply goes to the message it answers, as in any tree.
      int const parent = _model->rowOfID(_threading->parentMsgID(_model->idAtRow(row)));
      if(parent >= 0)
        _view->setCurrentIndex(_model->index(parent, current.column()));
      return true;
    }
    // The keys still scroll across where there is nothing to open or close.
    return false;
  }
  return false;
}

bool KsMessageList::resortIfSortedBy(QString const& field, id_set_t const& ids)
{
  if(!_threading)
    return false;
  // Only the first three sort keys order anything.
  std::vector<KsSortDescriptor> const& sort = _model->sortDescriptors();
  bool sorts = false;
  for(size_t i = 0; i < sort.size() && i < 3 && !sorts; ++i)
    for(QString const& key : sort[i].key.split(QLatin1Char(','), Qt::SkipEmptyParts))
      sorts = sorts || key.trimmed() == field;
  if(!sorts)
    return false;
  if(_threading->isFlat() && !_resortHandler) {
    // The rows whose values changed move to their new places. (A viewer
    // with a handler rebuilds its rows in its reload, which keeps the
    // user's selection and place as the rows move.)
    std::vector<int32_t> held;
    for(int32_t const id : ids)
      if(_threading->contains(id))
        held.push_back(id);
    bool moved = false;
    if(_model->changeTopLevel(held, held, [&] { return moved = _threading->didUpdateMsgIDs(ids, field); }))
      return moved;
  }
  if(!_threading->didUpdateMsgIDs(ids, field))
    return false;
  if(_threading->isFlat())
    _model->topLevelOrderChanged();
  if(_resortHandler)
    _resortHandler();
  else
    _model->reloadFromThreading();
  return true;
}

// --- unread in bold --------------------------------------------------------------------

void KsMessageList::setShowUnreadMessagesInBold(bool bold)
{
  if(bold == _unreadInBold)
    return;
  _unreadInBold = bold;
  observeReadState();
  _delegate->forgetRowStyle();
  _view->viewport()->update();
}

void KsMessageList::observeReadState()
{
  _readState = KsSubscription();
  if(!_unreadInBold)
    return;
  // A read state that changes redraws its row, bold or plain; a collapsed
  // thread's root shows the unread state of its replies too.
  _readState = KsObserve::column(QStringLiteral("#flags"), [this](id_set_t const& ids, bool reset) {
    _delegate->forgetRowStyle();
    if(reset) {
      _view->viewport()->update();
      return;
    }
    id_set_t rows = ids;
    if(_threading && !_threading->isFlat()) {
      for(int32_t const id : ids) {
        if(!_threading->contains(id))
          continue;
        std::vector<int32_t> const parents = _threading->parentPathIDs(id);
        rows.insert(parents.begin(), parents.end());
      }
    }
    updateViewsForMsgIDs(rows);
  });
}

void KsMessageList::didChangeQuery(KsQuery& query)
{
  if(&query == _collection.get()) {
    id_set_t const& ids = query.bodyPartIDs();
    if(query.hasAddedRemovedIDs() && changeMessageIDs(query.addedIDs(), query.removedIDs(), ids.size()))
      return;
    setMessageIDs(std::vector<int32_t>(ids.begin(), ids.end()));
    return;
  }
  id_set_t changed;
  if(query.hasAddedRemovedIDs()) {
    std::set<int32_t> all(query.addedIDs().begin(), query.addedIDs().end());
    all.insert(query.removedIDs().begin(), query.removedIDs().end());
    // A query asked about whole threads: the rows above a changed message
    // (a collapsed thread's root among them) show its answer too.
    if(query.recursive && _threading && !_threading->isFlat())
      for(int32_t const id : id_set_t(all.begin(), all.end()))
        if(_threading->contains(id))
          for(int32_t const parent : _threading->parentPathIDs(id))
            all.insert(parent);
    changed = id_set_t(all.begin(), all.end());
  }
  updateViewsForMsgIDs(changed);
}

void KsMessageList::updateViewsForMsgIDs(id_set_t const& ids)
{
  if(ids.empty() || _model->rowCount() == 0)
    return;
  _delegate->forgetRowStyle();
  // Only rows on screen are repainted; the others are painted afresh when
  // they scroll into view.
  QModelIndex const first = _view->indexAt(QPoint(0, 0));
  QModelIndex const last = _view->indexAt(QPoint(0, _view->viewport()->height() - 1));
  int const from = first.isValid() ? first.row() : 0;
  int const to = last.isValid() ? last.row() : _model->rowCount() - 1;
  for(int row = from; row <= to; ++row) {
    if(ids.contains(_model->idAtRow(row)))
      _model->rowsChanged(row, row);
  }
}

namespace {
// Made by the first list that watches, kept for the process.
struct displayed_messages_t {
  KsQuery::Ref all = KsQuery::queryWithNameAndQueryString(QStringLiteral("DisplayedMsgsCollection"), QStringLiteral("$Msgs"));
  KsQuery::Ref shown = KsViewerQueries::selectionQuery(QStringLiteral("DisplayedMsgs"));
  id_set_t ids;
  displayed_messages_t() { KsViewerQueries::setSelectionCollection(*shown, all.get()); }
};
displayed_messages_t& displayed_messages()
{
  static auto* made = new displayed_messages_t;
  return *made;
}
} // namespace

KsQuery* KsMessageList::displayedQuery()
{
  return displayed_messages().shown.get();
}

void KsMessageList::noteDisplayed(int32_t id)
{
  if(displayed_messages().ids.contains(id) || _pendingDisplayed.contains(id))
    return;
  bool const first = _pendingDisplayed.empty();
  _pendingDisplayed.insert(id);
  if(!first)
    return;
  // One change of the shared set for all the rows of a paint.
  std::weak_ptr<bool> const alive = _alive;
  QTimer::singleShot(0, this, [this, alive] {
    if(alive.expired() || _pendingDisplayed.empty())
      return;
    displayed_messages_t& shown = displayed_messages();
    shown.ids.insert(_pendingDisplayed.begin(), _pendingDisplayed.end());
    _pendingDisplayed.clear();
    KsViewerQueries::setSelectedIDs(*shown.shown, shown.ids);
  });
}

void KsMessageList::makeWatchQueries()
{
  // Callback names are unique per query: two lists of one identifier (two
  // windows) need names of their own.
  static int built = 0;
  QString const suffix = _identifier + QString::number(++built);
  for(auto const& [name, filter] : _columns.matchQueries) {
    KsQuery::Ref query;
    if(KsQueryText::compiles(filter, "message list column")) {
      query = KsQuery::queryWithNameQueryFilter(name + suffix, displayedQuery(), filter);
      query->setDelegate(this);
    } else {
      std::fprintf(stderr, "Warning: The match query '%s' of the column set does not compile; its values stay empty.\n",
        name.toUtf8().constData());
    }
    _watchQueries[name] = query;
  }
}

void KsMessageList::observeFields()
{
  std::set<QString> fields;
  for(KsMessageTableColumnRef const& column : _columns.columns) {
    for(KsValueSettings const& value : column->allValueSettings()) {
      std::vector<QString> found;
      if(value.formatting)
        KsGetSpecifiersInFormatting(*value.formatting, found);
      for(QString const& key : value.sortKey.split(QLatin1Char(','), Qt::SkipEmptyParts))
        found.push_back(key.trimmed());
      fields.insert(found.begin(), found.end());
    }
  }
  _watchedFields.assign(fields.begin(), fields.end());
  for(QString const& field : _watchedFields) {
    _observations.push_back(KsObserve::column(field, [this, field](id_set_t const& ids, bool reset) {
      if(!reset && resortIfSortedBy(field, ids))
        return;
      if(reset)
        _view->viewport()->update();
      else
        updateViewsForMsgIDs(ids);
    }));
  }
}

KsQuery::Ref KsMessageList::watchQuery(QString const& name) const
{
  auto found = _watchQueries.find(name);
  return found == _watchQueries.end() ? nullptr : found->second;
}

bool KsMessageList::matchesForKey(KsMessage const& message, QString const& key, bool recursively)
{
  auto found = _watchQueries.find(key);
  if(found == _watchQueries.end()) {
    static std::set<QString> warned;
    if(warned.insert(key).second)
      std::fprintf(stderr, "Warning: Could not locate query for key '%s'.\n", key.toUtf8().constData());
    return false;
  }
  KsQuery* const query = found->second.get();
  if(!query)
    return false;
  int32_t const id = message.msgID();
  if(!recursively || !_threading || _threading->isFlat() || !_threading->contains(id))
    return query->containsBodyPart(message);
  // The thread below the message answers: its hidden replies join the
  // displayed messages the query is evaluated over, and a later change of
  // the query redraws the rows above the changed messages.
  query->recursive = true;
  id_set_t const& displayed = displayed_messages().ids;
  return _threading->matchInTree(id, [&](int32_t below) {
    if(!displayed.contains(below))
      noteDisplayed(below);
    return query->bodyPartIDs().contains(below);
  });
}

QString KsMessageList::maximumValueForKey(KsMessage const& message, QString const& key)
{
  if(_threading && !_threading->isFlat() && _threading->contains(message.msgID()))
    return _threading->maximumValueForKey(message.msgID(), key);
  return message.value(key);
}

KsCellContext KsMessageList::cellContext(bool selectedAndFocused)
{
  KsCellContext context;
  context.delegate = this;
  context.cache = &_formatterCache;
  context.selectedAndFocused = selectedAndFocused;
  context.dark = _view->palette().color(QPalette::Base).lightness() < 128;
  // The size of the message's part of the thread in this list.
  if(_threading && !_threading->isFlat()) {
    context.threadSize = [this](KsMessage const& message) -> size_t {
      return _threading->contains(message.msgID()) ? _threading->threadSize(message.msgID()) : 1;
    };
  }
  return context;
}

KsRowStyle KsMessageList::rowStyle(KsMessage const& message)
{
  if(!_watchQueries.empty())
    noteDisplayed(message.msgID());
  KsRowStyle style = KsRowStyleForMessage(message, _unreadInBold, _view->palette().color(QPalette::Base).lightness() < 128);
  // A collapsed thread is bold while any of its messages is unread.
  if(_unreadInBold && !style.bold && _threading && !_threading->isFlat() && _threading->contains(message.msgID()) &&
    _threading->numberOfChildren(message.msgID()) > 0)
    style.bold = _threading->containsUnreadMessage(message.msgID());
  return style;
}

bool KsMessageList::isExpanded(KsMessage const& message)
{
  return !_threading || _threading->isFlat() || !_threading->contains(message.msgID()) || _threading->isExpanded(message.msgID());
}

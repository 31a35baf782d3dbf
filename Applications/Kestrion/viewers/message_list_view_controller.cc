#include "message_list_view_controller.h"

#include "messages_window_controller.h"

#include "application_delegate.h"
#include "message_list_interaction.h"

#include "message_attachment_commands.h"

#include "viewer_registry.h"
#include "window_controller.h"

#include <message_list/message_list.h>

#include "message_flag_commands.h"

#include <model/live_query.h>
#include <model/message_actions.h>
#include <model/query_text.h>
#include <model/threading.h>
#include <model/viewer_queries.h>

#include <toolkit/key_mapping.h>
#include <toolkit/sheet.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/format_string.h>
#include <foundation/user_defaults.h>

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dict = vez::toolkit::dict;

namespace {

// Whether a selection that left the list whole is replaced at all: not with
// the strategy "none", nor while the application reads messages out by itself.
bool replaces_left_selection()
{
  return vez::defaults::get_string("KsMessagesOutlineMoveStrategy").value_or("next") != "none" &&
    !KsApplicationDelegate::shared().is_auto_reading();
}

// Membership of a selection, looked up once per row of the list: a bit per
// id over the selection's range instead of a bisection of the selection for
// each row (at tens of thousands of rows, a cache miss at nearly every step).
// A range too sparse for its bits (a few ids far apart) is bisected still.
class id_bitmap_t {
public:
  id_bitmap_t(id_set_t const& ids, size_t lookups)
    : _ids(ids)
  {
    if(ids.empty())
      return;
    _low = ids.front();
    uint64_t const span = uint64_t(int64_t(ids.back()) - _low) + 1;
    if(span / 64 > ids.size() + lookups)
      return;
    _bits.assign(size_t(span / 64 + 1), 0);
    for(int32_t const id : ids) {
      uint64_t const at = uint64_t(int64_t(id) - _low);
      _bits[at / 64] |= uint64_t(1) << (at % 64);
    }
  }
  bool contains(int32_t id) const
  {
    if(_bits.empty())
      return _ids.contains(id);
    if(id < _low)
      return false;
    uint64_t const at = uint64_t(int64_t(id) - _low);
    return at / 64 < _bits.size() && (_bits[at / 64] >> (at % 64) & 1) != 0;
  }

private:
  id_set_t const& _ids;
  int32_t _low = 0;
  std::vector<uint64_t> _bits;
};

} // namespace

KsMessageListViewController::KsMessageListViewController(plist::dictionary_t settings)
  : KsMessageSelectionViewController(std::move(settings))
{
}

KsMessageListViewController::~KsMessageListViewController()
{
  _interaction.reset();
  _list.reset();
}

void KsMessageListViewController::load_view()
{
  QString const column_settings = dict::string_for_key(settings(), "columnSettings");
  QStringList defaults;
  if(std::optional<plist::array_t> const columns = dict::array_for_key(settings(), "defaultColumns"))
    for(plist::any_t const& column : *columns)
      if(column.index() == plist::kind_string)
        defaults << QString::fromStdString(std::get<std::string>(column));
  _list = std::make_unique<KsMessageList>(QString::fromStdString(identifier()),
    column_settings.isEmpty() ? QStringLiteral("outlineColumns") : column_settings, defaults,
    dict::string_for_key(settings(), "outlineColumn"));
  KsMessageListOutlineView* const view = _list->outlineView();
  view->setAccessibleName(QStringLiteral("Messages"));
  view->setMinimumSize(160, 60);
  // The split around it draws the edges.
  view->setFrameShape(QFrame::NoFrame);
  QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, view, [this] { apply_user_selection(); });
  // Resets of the rows (a sort by a header click) clear the view's selection
  // without a word; the selection query still holds it.
  QObject::connect(_list->model(), &QAbstractItemModel::modelReset, view, [this] {
    if(!_ignore_selection_change)
      synchronize_selection();
  });
  view->setAnimationDisabledHandler([this] { return disable_animation(); });
  KsMessageListOutlineView::context_menu_t menu;
  menu.willOpen = [this](int row) {
    reset_menu_clicked_message();
    if(!_list->outlineView()->selectionModel()->isRowSelected(row, QModelIndex()))
      _menu_clicked_message = _list->model()->idAtRow(row);
  };
  menu.fill = [this](QMenu& items, QModelIndex const& index) {
    if(_interaction)
      _interaction->add_related_searches(items, index);
  };
  menu.didClose = [this] {
    // The chosen command runs after the menu hid: it still sees the message.
    std::weak_ptr<bool> const alive = _alive;
    QTimer::singleShot(0, _list->outlineView(), [this, alive] {
      if(!alive.expired())
        reset_menu_clicked_message();
    });
  };
  view->setContextMenuHandlers(std::move(menu));
  set_view(view);
  register_list_commands();
  setup_threads();

  _interaction = std::make_unique<KsMessageListInteraction>(*this, *_list);
  make_list_state();
  reload();
}

void KsMessageListViewController::setup_special_queries()
{
  KsMessageSelectionViewController::setup_special_queries();
  if(!selection_query())
    return;
  std::weak_ptr<bool> const alive = _alive;
  KsViewerQueries::setNextMessageRule(*selection_query(), [this, alive](int32_t latest, id_set_t const& removed) {
    return alive.expired() ? 0 : message_taking_place_of(latest, removed);
  });
}

int32_t KsMessageListViewController::message_taking_place_of(int32_t latest, id_set_t const& removed) const
{
  if(!_list || !_list->threading() || !replaces_left_selection())
    return 0;
  KsThreading& threading = *_list->threading();
  // A selection the list has not shown yet has no neighbours here; the
  // reload then picks one by the rows it replaced.
  if(!threading.isSelectable(latest))
    return 0;
  // The rows follow the collection at the next reload: the messages it
  // lost since then (moved by another window, by the server) are still
  // rows here but no longer the mailbox's, and one of them chosen became a
  // selected message that reload found in no row and no thread.
  id_set_t gone = removed;
  if(!_changes.whole && _changes.query == collection_query()) {
    gone.insert(_changes.removed.begin(), _changes.removed.end());
  } else if(collection_query()) {
    id_set_t const& collected = collected_body_part_ids();
    for(int32_t const id : threading.msgIDs())
      if(!collected.contains(id))
        gone.insert(id);
  }
  std::string const strategy = vez::defaults::get_string("KsMessagesOutlineMoveStrategy").value_or("next");
  return threading.nextMessageAfter(gone, latest, QString::fromStdString(strategy));
}

void KsMessageListViewController::add_key_views(std::vector<QWidget*>& views)
{
  if(_list)
    views.push_back(_list->outlineView());
}

void KsMessageListViewController::cleanup()
{
  _interaction.reset();
  _list.reset();
  KsMessageSelectionViewController::cleanup();
}

// --- following the collection ------------------------------------------------------

void KsMessageListViewController::didChangeQuery(KsQuery& query)
{
  bool const reported = &query == collection_query() && query.hasAddedRemovedIDs();
  if(reported)
    note_collection_change(query);
  bool const reporting = std::exchange(_reporting, reported);
  KsMessageSelectionViewController::didChangeQuery(query);
  _reporting = reporting;
}

void KsMessageListViewController::note_collection_change(KsQuery const& query)
{
  if(_changes.whole || _changes.query != &query) {
    _changes.whole = true;
    return;
  }
  id_set_t const& added = query.addedIDs();
  id_set_t const& removed = query.removedIDs();
  if(_changes.added.empty() && _changes.removed.empty()) {
    _changes.added = added;
    _changes.removed = removed;
    return;
  }
  // A message that came and went (or went and came back) since the last
  // reload is no change for the list.
  for(int32_t const id : added)
    if(_changes.removed.erase(id) == 0)
      _changes.added.insert(id);
  for(int32_t const id : removed)
    if(_changes.added.erase(id) == 0)
      _changes.removed.insert(id);
}

void KsMessageListViewController::did_change_collection()
{
  if(!_reporting)
    _changes.whole = true;
  schedule_reload();
  if(window_controller())
    window_controller()->set_needs_window_title_update(true);
}

void KsMessageListViewController::schedule_reload()
{
  if(_reload_pending || !_list)
    return;
  _reload_pending = true;
  std::weak_ptr<bool> const alive = _alive;
  QTimer::singleShot(0, _list->outlineView(), [this, alive] {
    if(!alive.expired())
      reload_if_needed();
  });
}

void KsMessageListViewController::reload_if_needed()
{
  if(_reload_pending)
    reload();
}

void KsMessageListViewController::reload()
{
  _reload_pending = false;
  if(!_list)
    return;
  ++_reloads;
  place_t const place = capture_place();
  std::vector<int32_t> const before = _list->model()->messageIDs();
  // The rows' reset forgets the current row: its message is noted first.
  QModelIndex const current = _list->outlineView()->currentIndex();
  _current_before_reload = current.isValid() ? _list->model()->idAtRow(current.row()) : 0;
  _ignore_selection_change = true;
  // A burst is handed over as what changed: the list's work follows its
  // size, not the collection's.
  bool const changed = collection_query() && !_changes.whole && _changes.query == collection_query() &&
    _threaded_collection == collection_query() &&
    _list->changeMessageIDs(_changes.added, _changes.removed, collected_body_part_ids().size());
  if(changed) {
    show_selected_threads();
  } else {
    std::vector<int32_t> ids;
    if(collection_query()) {
      id_set_t const& collected = collected_body_part_ids();
      ids.assign(collected.begin(), collected.end());
    }
    feed_rows(std::move(ids));
  }
  _changes = collection_changes_t{ collection_query(), {}, {}, false };
  // Threads opened as a history entry had them (restricted to the messages
  // the list still holds), or all of them where threads open by themselves.
  if(std::optional<id_set_t> const expansion = std::exchange(_delayed_expansion_ids, std::nullopt)) {
    if(expansion->contains(0)) {
      _disable_updates = true;
      _list->setAllExpanded(true);
      _disable_updates = false;
    }
    else
      _list->setExpandedMessages(*expansion);
    show_selected_threads();
  }
  synchronize_selection();
  _current_before_reload = 0;
  // A place from history, a sort or a threading change waits for this reload.
  if(std::optional<plist::dictionary_t> const waiting = std::exchange(_delayed_scroll_state, std::nullopt))
    restore_scrolling_state(*waiting, before);
  else
    restore_place(place, before);
  _ignore_selection_change = false;
  if(_waiting_root) {
    if(_list->threading() ? _list->threading()->contains(_waiting_root) : _list->model()->rowOfID(_waiting_root) >= 0) {
      int32_t const root = _waiting_root;
      _waiting_root = 0;
      select_and_show({ root });
    } else if(collection_query() != _waiting_root_collection) {
      _waiting_root = 0;
    }
  }
}

// --- the user's place -----------------------------------------------------------------

QModelIndex KsMessageListViewController::shown_index(int row) const
{
  // The model's first column may be hidden; a hidden cell has no place on screen.
  QHeaderView const* header = _list->outlineView()->header();
  for(int visual = 0; visual < header->count(); ++visual)
    if(int const logical = header->logicalIndex(visual); !header->isSectionHidden(logical))
      return _list->model()->index(row, logical);
  return _list->model()->index(row, 0);
}

int KsMessageListViewController::row_of(int32_t id) const
{
  std::vector<int32_t> const& ids = _list->model()->messageIDs();
  auto const found = std::find(ids.begin(), ids.end(), id);
  return found == ids.end() ? -1 : int(found - ids.begin());
}

int KsMessageListViewController::shown_ancestor_row(int32_t id) const
{
  if(int const row = _list->model()->rowOfID(id); row >= 0)
    return row;
  if(KsThreading* const threading = _list->threading())
    for(int32_t const above : threading->parentPathIDs(id))
      if(int const row = _list->model()->rowOfID(above); row >= 0)
        return row;
  return -1;
}

KsMessageListViewController::place_t KsMessageListViewController::capture_place() const
{
  place_t place;
  KsMessageListOutlineView* const view = _list->outlineView();
  QScrollBar const* bar = view->verticalScrollBar();
  // At an end, the list stays there as the rows change; one that fits its
  // view (an empty mailbox during its first download) is at both and goes
  // with the end where the newest messages are.
  if(vez::defaults::get_bool("KsMessagesOutlineScrollToNewEnabled", true)) {
    bool const top = bar->value() <= bar->minimum();
    bool const bottom = bar->value() >= bar->maximum();
    place.at_bottom = bottom && (!top || prefer_bottom());
    place.at_top = top && !place.at_bottom;
  } else {
    place.at_top = false;
  }
  // The row the user is on: the first selected one on screen, else the
  // first one in view. A selection scrolled out of view is no place: kept
  // by it, the rows on screen moved with every message that came or went
  // between the two.
  int row = -1;
  QModelIndex const top = view->indexAt(QPoint(0, 0));
  if(top.isValid()) {
    QModelIndex const bottom = view->indexAt(QPoint(0, view->viewport()->height() - 1));
    int const last = bottom.isValid() ? bottom.row() : _list->model()->rowCount() - 1;
    for(auto const& [first, end] : view->selectedRowRuns()) {
      if(end < top.row() || first > last)
        continue;
      row = std::max(first, top.row());
      place.selected = true;
      break;
    }
    if(row < 0)
      row = top.row();
  }
  if(row >= 0) {
    place.primary = _list->model()->idAtRow(row);
    place.primary_index = size_t(row);
    place.offset = view->visualRect(shown_index(row)).top();
  }
  return place;
}

void KsMessageListViewController::restore_place(place_t const& place, std::vector<int32_t> const& before)
{
  KsMessageListOutlineView* const view = _list->outlineView();
  int const rows = _list->model()->rowCount();
  if(rows == 0)
    return;
  int target = place.primary ? row_of(place.primary) : -1;
  if(target < 0 && place.selected) {
    // The selection's message left and another took its place: that row
    // stands where the user's row stood.
    if(std::vector<std::pair<int, int>> const selected = view->selectedRowRuns(); !selected.empty())
      target = selected.front().first;
  }
  if(target < 0 && place.primary && !before.empty())
    target = row_taking_place_of(place.primary, place.primary_index, before);
  if(target >= 0 && place.selected && !view->selectionModel()->hasSelection() && replaces_left_selection()) {
    // The selection left with it: the message in its place is selected.
    _ignore_selection_change = false;
    set_selected_body_part_ids({ _list->model()->idAtRow(target) });
    synchronize_selection();
    _ignore_selection_change = true;
  }
  if(place.at_top || place.at_bottom) {
    // At the end where new mail comes in the list stays there, so that the
    // new rows show; a selected row is kept in view. (Kept in its place
    // instead, the new mail went past the end unseen.)
    if(place.at_top)
      view->scrollToTop();
    else
      view->scrollToBottom();
    if(std::vector<std::pair<int, int>> const selected = view->selectedRowRuns(); !selected.empty()) {
      QModelIndex const current = view->currentIndex();
      int const shown = current.isValid() && view->selectionModel()->isRowSelected(current.row(), QModelIndex())
        ? current.row()
        : selected.front().first;
      if(!view->viewport()->rect().contains(view->visualRect(shown_index(shown))))
        scroll_vertically_to(shown, QAbstractItemView::PositionAtCenter);
    }
    return;
  }
  if(target < 0)
    return;
  // The row goes back to where it stood on screen.
  scroll_vertically_to(target, QAbstractItemView::PositionAtTop);
  QScrollBar* const bar = view->verticalScrollBar();
  int const now_top = view->visualRect(shown_index(target)).top();
  bar->setValue(bar->value() + now_top - place.offset);
}

void KsMessageListViewController::scroll_vertically_to(int row, QAbstractItemView::ScrollHint hint)
{
  // A row is brought into view up and down only: the columns the user
  // scrolled to stay (the model's first column may stand anywhere).
  KsMessageListOutlineView* const view = _list->outlineView();
  QScrollBar* const across = view->horizontalScrollBar();
  int const kept = across->value();
  view->scrollTo(shown_index(row), hint);
  across->setValue(kept);
}

// --- the selection --------------------------------------------------------------------

void KsMessageListViewController::did_change_selection()
{
  KsMessageSelectionViewController::did_change_selection();
  // The window's main list tells the selected mailbox what was selected in it last.
  if(KsMessagesWindowController* const window = messages_window_controller(); window && window->main_outline_controller() == this)
    window->did_select_messages(selection_query() ? selection_query_ids() : id_set_t());
  if(!_reload_pending && !_ignore_selection_change)
    show_selected_threads();
  if(!_reload_pending && !_ignore_selection_change)
    synchronize_selection();
  if(window_controller())
    window_controller()->set_needs_window_title_update(true);
}

void KsMessageListViewController::synchronize_selection()
{
  if(!_list)
    return;
  KsMessageListOutlineView* const view = _list->outlineView();
  id_set_t const& selected = selection_query() ? selection_query_ids() : id_set_t();
  std::vector<int32_t> const& ids = _list->model()->messageIDs();
  // The current row stays on its message while that message is selected
  // (the one to extend a selection from); otherwise it goes to the first.
  QModelIndex const was = view->currentIndex();
  int32_t const current = was.isValid() ? _list->model()->idAtRow(was.row()) : _current_before_reload;
  std::vector<std::pair<int, int>> runs;
  int first = -1;
  int kept = -1;
  if(!selected.empty()) {
    id_bitmap_t const members(selected, ids.size());
    int run = -1;
    for(size_t i = 0; i <= ids.size(); ++i) {
      bool const chosen = i < ids.size() && members.contains(ids[i]);
      if(chosen && current && ids[i] == current)
        kept = int(i);
      if(chosen && run < 0)
        run = int(i);
      if(chosen || run < 0)
        continue;
      runs.emplace_back(run, int(i) - 1);
      if(first < 0)
        first = run;
      run = -1;
    }
  }
  bool const ignoring = _ignore_selection_change;
  _ignore_selection_change = true;
  view->selectRowRuns(runs);
  if(first < 0 && !selected.empty()) {
    // Every selected message hidden in a closed thread (Alt+Left with a
    // reply selected): the keyboard goes on from the thread's row, not
    // from the top of the list.
    if(int const thread = shown_ancestor_row(current && selected.contains(current) ? current : *selected.begin()); thread >= 0)
      view->selectionModel()->setCurrentIndex(_list->model()->index(thread, view->header()->logicalIndex(0)), QItemSelectionModel::NoUpdate);
  }
  if(first >= 0) {
    int const focus = kept >= 0 ? kept : first;
    // The current row moves without scrolling across (see below).
    QScrollBar* const across = view->horizontalScrollBar();
    int const offset = across->value();
    view->selectionModel()->setCurrentIndex(_list->model()->index(focus, view->header()->logicalIndex(0)), QItemSelectionModel::NoUpdate);
    across->setValue(offset);
    QRect const rect = view->visualRect(shown_index(focus));
    if(!view->viewport()->rect().contains(rect))
      scroll_vertically_to(focus, QAbstractItemView::PositionAtCenter);
  }
  _ignore_selection_change = ignoring;
}

void KsMessageListViewController::apply_user_selection()
{
  if(_ignore_selection_change || !_list || !selection_query())
    return;
  _waiting_root = 0;
  id_set_t ids;
  std::vector<int32_t> chosen;
  for(auto const& [first, last] : _list->outlineView()->selectedRowRuns())
    for(int row = first; row <= last; ++row)
      chosen.push_back(_list->model()->idAtRow(row));
  std::sort(chosen.begin(), chosen.end());
  _ignore_selection_change = true;
  set_selected_body_part_ids(id_set_t(chosen.begin(), chosen.end()));
  _ignore_selection_change = false;
  // What a command acts on is the selection with the messages of its
  // collapsed threads: left as it was, a message clicked after Select All
  // stood for every thread's hidden messages.
  update_unexpanded_set();
}

void KsMessageListViewController::select_random_message()
{
  if(!_list)
    return;
  reload_if_needed();
  int const rows = _list->model()->rowCount();
  if(rows == 0)
    return;
  static std::mt19937 engine{ std::random_device{}() };
  int const row = std::uniform_int_distribution<int>(0, rows - 1)(engine);
  set_selected_body_part_ids({ _list->model()->idAtRow(row) });
  synchronize_selection();
}

// --- the context-sensitive message -----------------------------------------------

KsMessageRef KsMessageListViewController::clicked_message() const
{
  if(!_list)
    return nullptr;
  int32_t const id = _list->outlineView()->clickedID();
  return id ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr;
}

KsMessageRef KsMessageListViewController::context_sensitive_message() const
{
  if(!_list)
    return nullptr;
  if(_list->rowActionMessage())
    return _list->rowActionMessage();
  if(!_menu_clicked_message)
    return nullptr;
  int32_t const clicked = _list->outlineView()->clickedID();
  if(clicked == _menu_clicked_message)
    return KsMessagesManager::sharedInstance().messageForMsgID(clicked);
  if(clicked && !_menu_beeped) {
    // Another row was clicked since the menu opened: the command has no message.
    _menu_beeped = true;
    QApplication::beep();
  }
  return nullptr;
}

void KsMessageListViewController::reset_menu_clicked_message()
{
  _menu_clicked_message = 0;
  _menu_beeped = false;
}

id_set_t const* KsMessageListViewController::context_sensitive_ids() const
{
  if(!_list || (!_list->rowActionMessage() && !_menu_clicked_message))
    return nullptr;
  KsMessageRef const message = context_sensitive_message();
  _context_ids = message ? id_set_t{ message->msgID() } : id_set_t();
  return &_context_ids;
}

id_set_t const* KsMessageListViewController::context_sensitive_ids_including_unexpanded_children() const
{
  id_set_t const* const ids = context_sensitive_ids();
  if(!ids)
    return nullptr;
  _context_ids_including = *ids;
  KsThreading* const threading = _list->threading();
  if(!ids->empty() && threading && !threading->isFlat() && threading->contains(*ids->begin()))
    for(int32_t const id : threading->msgIDsWithin(*ids, true))
      _context_ids_including.insert(id);
  return &_context_ids_including;
}

bool KsMessageListViewController::disable_animation() const
{
  return _disable_updates || _ignore_selection_change || (selection_query() && selection_query_ids().size() > 100);
}

// --- deleting and the standard moves ---------------------------------------------

KsMessages KsMessageListViewController::acted_on_messages() const
{
  // A row action's message stands in for the selection here too, with the
  // hidden replies of its collapsed thread: alone, a Delete swiped on a
  // closed thread left its replies behind as threads of their own.
  return selected_body_parts_including_unexpanded_children();
}

bool KsMessageListViewController::can_delete_message() const
{
  if(!can_act_on_messages())
    return false;
  // The ids acted on, asked without holding their objects: the toolbar asks
  // this whenever the selection changes.
  id_set_t const& ids = selected_body_part_ids_including_unexpanded_children();
  if(ids.empty())
    return false;
  KsMessagesManager& messages = KsMessagesManager::sharedInstance();
  if(messages.allOf(ids, [](KsMessage const& message) { return message.isTemporary(); }))
    return false;
  return messages.allOf(ids, [](KsMessage const& message) { return message.isRootBodyPart(); });
}

void KsMessageListViewController::delete_message()
{
  if(can_delete_message())
    move_selected_messages_to_standard_mailbox(QStringLiteral("trash"));
}

void KsMessageListViewController::move_selected_messages_to_standard_mailbox(QString const& name)
{
  KsMessages const messages = acted_on_messages();
  if(!messages.empty())
    move_messages(messages, name);
}

void KsMessageListViewController::toggle_junk_mailbox()
{
  KsMessages const messages = acted_on_messages();
  if(messages.empty())
    return;
  bool const all_junk = std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isInJunk(); });
  move_messages(messages, all_junk ? QStringLiteral("previousOrInbox") : QStringLiteral("junk"));
}

void KsMessageListViewController::expunge_message()
{
  KsMessages const messages = acted_on_messages();
  if(messages.empty())
    return;
  id_set_t const ids = make_set(messages);
  vez::alert::request_t question;
  question.level = vez::alert::level_t::caution;
  std::string const what = ids.size() == 1 ? std::string("selected message") : std::to_string(ids.size()) + " selected messages";
  question.header = "Do you want to immediately delete the " + what + "?";
  question.message = "The " + what + " will be scheduled for permanent deletion on the server. You cannot undo this action!";
  question.buttons = { "Delete Immediately", "Cancel" };
  // Without a user nothing is deleted.
  question.headless_response = vez::alert::first_button + 1;
  std::weak_ptr<bool> const alive = _alive;
  vez::toolkit::show_sheet(sheet_window(), question, "KsSuppressExpungeMessageAlert",
    [this, alive, ids](vez::toolkit::sheet_answer_t const& answer) {
      if(!alive.expired() && answer.response == vez::alert::first_button)
        expunge(ids);
    },
    "Do not show this warning again");
}

void KsMessageListViewController::expunge(id_set_t const& ids)
{
  KsMessageActions::deleteMessages(KsMessagesManager::sharedInstance().messagesForMsgIDs(ids), true);
}

void KsMessageListViewController::register_list_commands()
{
  auto const deletable = [this] { return can_delete_message(); };
  auto const acts = [this] { return can_act_on_messages() && !selected_body_part_ids_including_unexpanded_children().empty(); };
  register_command("deleteMessage:", { [this] { delete_message(); }, deletable, {}, {} });
  register_command("expungeMessage:", { [this] { expunge_message(); }, acts, {}, {} });
  // Not offered for messages opened from files, nor where all already are.
  auto const archivable = [this, acts] { return acts() && KsMessageAttachmentCommands::can_archive(*this); };
  auto const junkable = [this, acts] { return acts() && KsMessageAttachmentCommands::can_move_to_junk(*this); };
  register_command("archive:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); }, archivable, {}, {} });
  // The names the toolbar's items send.
  register_command("deleteMessages:", { [this] { delete_message(); }, deletable, {}, {} });
  register_command("archiveMessages:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); }, archivable, {}, {} });
  register_command("moveToJunk:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("junk")); }, junkable, {}, {} });
  register_command("moveOutOfJunk:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("previousOrInbox")); }, acts, {}, {} });
  register_command("toggleJunkMailbox:", { [this] { toggle_junk_mailbox(); },
    [this, acts] { return acts() && KsMessageAttachmentCommands::can_expunge_message(*this); },
    [this] { return KsMessageAttachmentCommands::toggle_junk_mailbox_menu_title(*this); }, {} });
  // The list's row actions reach the same code.
  if(!_list)
    return;
  _list->setCommandHandler("deleteMessages:", [this] { delete_message(); });
  _list->setCommandHandler("expungeMessage:", [this] { expunge_message(); });
  _list->setCommandHandler("archive:", [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); });
  _list->setCommandHandler("moveToJunk:", [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("junk")); });
  // The viewer's flag commands act on the row's message while its action runs.
  for(std::string const name : { "markAsRead:", "markAsUnread:", "toggleFlag:" })
    _list->setCommandHandler(name, [this, name] {
      command_t const* const c = command(name);
      if(c && (!c->can || c->can()))
        c->perform();
    });
}

// --- threads and navigation ---------------------------------------------------------

namespace {

// The menus' key equivalents of the moves, heard by the list while it has
// the focus. A window menu that carries them takes the keys first (its
// shortcuts come before the key press), so there is never a second meaning.
struct key_command_t {
  char const* event_string;
  char const* command;
};
key_command_t const navigation_keys[] = {
  { "@\uF701", "nextMessage:" },
  { "@\uF700", "previousMessage:" },
  { "~@\uF701", "nextUnreadMessage:" },
  { "~@\uF700", "previousUnreadMessage:" },
  { "^@\uF701", "nextThread:" },
  { "^@\uF700", "previousThread:" },
  { "^@r", "rootMessage:" },
  { "^@l", "lastOfThread:" },
};

class key_filter_t final : public QObject {
public:
  key_filter_t(QObject* parent, std::function<bool(std::string const&)> handler) : QObject(parent), _handler(std::move(handler)) { }
  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() != QEvent::KeyPress)
      return false;
    return _handler(vez::toolkit::event_string_for_key_event(*static_cast<QKeyEvent*>(event), false));
  }

private:
  std::function<bool(std::string const&)> _handler;
};

} // namespace

void KsMessageListViewController::setup_threads()
{
  QString type = dict::string_for_key(settings(), "threadingType");
  if(type.isEmpty())
    type = QStringLiteral("referenceThreading");
  // Only where a counted message is involved, with nothing counted yet (the
  // window gives its list no count query yet): nothing opens by itself.
  _list->setAutomaticallyExpandThreads(vez::defaults::get_bool("KsAutomaticallyExpandThreadsEnabled", false) &&
    !vez::defaults::get_bool("KsAutomaticallyExpandOnlyWhenCounted", false));
  _list->setThreadingType(type);
  KsMessageListNavigation::selection_t selection;
  selection.selected = [this] { return selection_query() ? selection_query_ids() : id_set_t(); };
  selection.select = [this](id_set_t const& ids) { select_and_show(ids); };
  _navigation = std::make_unique<KsMessageListNavigation>(*_list, std::move(selection));
  // Rows that move because a sort key changed are rebuilt like any other
  // change: once per burst, the user's place kept.
  _list->setResortHandler([this] { schedule_reload(); });
  // Expanding and collapsing by the user changes what the selection hides.
  QObject::connect(_list->model(), &KsMessageListModel::expansionChanged, _list->outlineView(), [this] { update_unexpanded_set(); });
  register_navigation_commands();
  _list->outlineView()->installEventFilter(new key_filter_t(_list->outlineView(), [this](std::string const& pressed) {
    for(key_command_t const& key : navigation_keys) {
      QString const expected = QString::fromUtf8(key.event_string);
      if(pressed != expected.toStdString())
        continue;
      command_t const* c = command(key.command);
      if(c && (!c->can || c->can()))
        c->perform();
      else
        QApplication::beep();
      return true;
    }
    return false;
  }));
}

void KsMessageListViewController::feed_rows(std::vector<int32_t> ids)
{
  if(collection_query() != _threaded_collection) {
    _threaded_collection = collection_query();
    _list->resetThreading();
  }
  _list->setMessageIDs(std::move(ids));
  show_selected_threads();
}

void KsMessageListViewController::show_selected_threads()
{
  // Every selected message has a row: the threads above it open.
  if(_list && selection_query())
    expand_parents_for_selection(selection_query_ids());
  update_unexpanded_set();
}

void KsMessageListViewController::expand_parents_for_selection(id_set_t const& ids)
{
  if(!_list)
    return;
  // The list sets the rows' selection itself: the rows it opens for it
  // appear at once, and the selection they move is not the user's.
  bool const ignoring = std::exchange(_ignore_selection_change, true);
  _list->expandParentsOf(ids);
  _ignore_selection_change = ignoring;
}

void KsMessageListViewController::update_unexpanded_set()
{
  if(!_list || !_list->threading() || !selection_query())
    return;
  id_set_t hidden;
  if(!_list->threading()->isFlat()) {
    id_set_t present;
    for(int32_t const id : selection_query_ids())
      if(_list->threading()->contains(id))
        present.insert(id);
    hidden = _list->threading()->msgIDsWithin(present, true);
  }
  KsQuery::Ref const set = additional_selection_set_query();
  if(set && set->bodyPartIDs() != hidden)
    KsViewerQueries::setSetIDs(*set, hidden);
}

void KsMessageListViewController::select_and_show(id_set_t const& ids)
{
  if(!_list)
    return;
  expand_parents_for_selection(ids);
  set_selected_body_part_ids(ids);
  synchronize_selection();
  if(!ids.empty()) {
    int const row = _list->model()->rowOfID(*ids.begin());
    if(row >= 0)
      scroll_vertically_to(row, QAbstractItemView::EnsureVisible);
  }
}

bool KsMessageListViewController::can_move_selection(KsListMove move)
{
  // A key pressed (or a remote control asking) between a change and the
  // next layout pass moves over the rows as they are about to be.
  reload_if_needed();
  return _navigation && _navigation->canMove(move);
}

bool KsMessageListViewController::move_selection(KsListMove move)
{
  reload_if_needed();
  if(!_navigation)
    return false;
  if(_navigation->move(move))
    return true;
  QApplication::beep();
  return false;
}

bool KsMessageListViewController::can_select_thread() const
{
  if(!_list || number_of_selected_body_parts() != 1)
    return false;
  KsMessageRef const message = selected_body_part();
  return message && message->isRootBodyPart();
}

void KsMessageListViewController::select_thread()
{
  if(can_select_thread())
    select_and_show(_navigation->threadOfSelection());
}

void KsMessageListViewController::expand_all()
{
  if(!_list || !_list->threading())
    return;
  if(_reload_pending)
    reload();
  _disable_updates = true;
  _list->setAllExpanded(true);
  _disable_updates = false;
  synchronize_selection();
}

void KsMessageListViewController::collapse_all()
{
  if(!_list || _reload_pending || !_list->threading())
    return;
  _list->setAllExpanded(false);
  synchronize_selection();
}

void KsMessageListViewController::expand_selected(bool whole_thread)
{
  if(!_list || _reload_pending)
    return;
  for(int32_t const id : selected_body_part_ids()) {
    int const row = _list->model()->rowOfID(id);
    if(row >= 0)
      _list->setRowExpanded(row, true, whole_thread);
  }
  synchronize_selection();
}

void KsMessageListViewController::collapse_selected(bool whole_thread)
{
  if(!_list || _reload_pending || !_list->threading())
    return;
  KsThreading& threading = *_list->threading();
  id_set_t targets;
  for(int32_t const id : selected_body_part_ids()) {
    if(!threading.contains(id))
      continue;
    if(!whole_thread) {
      targets.insert(id);
      continue;
    }
    // The thread's top-level message takes the selection and closes.
    std::vector<int32_t> const parents = threading.parentPathIDs(id);
    targets.insert(parents.empty() ? id : parents.back());
  }
  // Collapsing from the bottom keeps the rows above in place.
  std::vector<int> rows;
  for(int32_t const id : targets)
    if(int const row = _list->model()->rowOfID(id); row >= 0)
      rows.push_back(row);
  std::sort(rows.rbegin(), rows.rend());
  for(int const row : rows)
    _list->setRowExpanded(row, false, whole_thread);
  if(whole_thread && !targets.empty())
    set_selected_body_part_ids(targets);
  synchronize_selection();
}

void KsMessageListViewController::set_threading_type(QString const& type)
{
  if(!_list || type == threading_type())
    return;
  // The rows change their order: the user's row goes back where it stood.
  plist::dictionary_t const place = scroll_state_including_extremes(false);
  std::vector<int32_t> const before = _list->model()->messageIDs();
  _list->setThreadingType(type);
  update_unexpanded_set();
  synchronize_selection();
  _delayed_scroll_state.reset();
  restore_scrolling_state(place, before);
}

QString KsMessageListViewController::threading_type() const
{
  return _list && _list->threading() ? _list->threading()->threadingType() : QString();
}

void KsMessageListViewController::toggle_threading()
{
  set_threading_type(threading_type() == QLatin1String("referenceThreading") ? QStringLiteral("flatThreading")
                                                                               : QStringLiteral("referenceThreading"));
}

void KsMessageListViewController::mark_thread_as_read()
{
  if(!_navigation || number_of_selected_body_parts() != 1)
    return;
  KsMessages thread;
  for(int32_t const id : _navigation->threadOfSelection())
    if(KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(id))
      thread.push_back(message);
  if(thread.empty())
    return;
  flag_commands().change_tag(QStringLiteral("\\Seen"), thread, true);
  if(KsMessagesWindowController* const window = messages_window_controller())
    window->undo_manager().setActionName(QStringLiteral("Mark Thread as Read"));
}

void KsMessageListViewController::next_unread_thread()
{
  mark_thread_as_read();
  move_selection(KsListMove::nextUnread);
}

void KsMessageListViewController::previous_unread_thread()
{
  mark_thread_as_read();
  if(_reload_pending || selected_body_part_ids().empty())
    return;
  move_selection(KsListMove::previousUnreadThread);
}

void KsMessageListViewController::root_of_thread()
{
  reload_if_needed();
  if(!_navigation || !_list)
    return;
  int32_t const root = _navigation->threadRootOfSelection();
  if(!root || selected_body_part_ids().contains(root))
    return;
  if(_list->model()->rowOfID(root) >= 0 || (_list->threading() && _list->threading()->contains(root))) {
    select_and_show({ root });
    return;
  }
  // The root lies outside this list: the window turns to the whole thread
  // in all messages, and the root is selected there once the list holds it.
  KsMessagesWindowController* const window = messages_window_controller();
  if(!window)
    return;
  _waiting_root = root;
  _waiting_root_collection = collection_query();
  window->show_thread_in_mailbox(QStringLiteral("ALL_MESSAGES"));
  reload_if_needed();
}

void KsMessageListViewController::select_matching(QString const& name, QString const& filter)
{
  KsQuery* const collection = collection_query();
  if(!collection || !KsQueryText::compiles(filter, name.toUtf8().constData()))
    return;
  KsQuery::Ref const matching = KsQuery::queryWithNameQueryFilter(name, collection, filter);
  if(!matching)
    return;
  // Only the list's messages: a blank filter is all messages to the
  // query language, which here means the whole list.
  std::vector<int32_t> in_list;
  id_set_t const& collected = collected_body_part_ids();
  for(int32_t const id : matching->bodyPartIDs())
    if(collected.contains(id))
      in_list.push_back(id);
  id_set_t const ids(in_list.begin(), in_list.end());
  expand_parents_for_selection(ids);
  set_selected_body_part_ids(ids);
  synchronize_selection();
}

void KsMessageListViewController::select_with_filter(std::optional<QString> const& text)
{
  if(!text) {
    std::fprintf(stderr, "Warning: The selectWithFilter: selector requires an argument.\n");
    return;
  }
  reload_if_needed();
  if(collected_body_part_ids().empty())
    return;
  if(!format_string::get_variables(format_string::format_string_t(text->toStdString())).empty()) {
    select_with_format_string(text);
    return;
  }
  select_matching(QStringLiteral("selectWithFilter"), *text);
}

void KsMessageListViewController::select_with_format_string(std::optional<QString> const& text)
{
  if(!text) {
    std::fprintf(stderr, "Warning: The selectWithFormatString: selector requires an argument.\n");
    return;
  }
  reload_if_needed();
  if(number_of_selected_body_parts() == 0)
    return;
  // The format goes into the formatter as a value, never into property-list
  // text, so no quote in it can change the formatting around it.
  plist::dictionary_t formatting;
  formatting["formatString"] = text->toStdString();
  formatting["escapeSingleQuotes"] = true;
  formatting["separator"] = std::string(" or ");
  QString filter;
  for(int32_t const id : selected_body_part_ids()) {
    KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(id);
    if(!message)
      continue;
    QString const expanded = QString::fromStdString(message->specialAttributedStringWithFormatting(formatting));
    if(expanded.isEmpty())
      continue;
    if(!filter.isEmpty())
      filter += QStringLiteral(" or ");
    filter += QStringLiteral("(%1)").arg(expanded);
  }
  if(!filter.isEmpty())
    select_matching(QStringLiteral("selectWithFormatString"), filter);
}

void KsMessageListViewController::register_navigation_commands()
{
  struct move_command_t {
    char const* name;
    KsListMove move;
  };
  static move_command_t const moves[] = {
    { "nextMessage:", KsListMove::nextMessage },
    { "previousMessage:", KsListMove::previousMessage },
    { "selectNextMessageRow:", KsListMove::nextRow },
    { "selectPreviousMessageRow:", KsListMove::previousRow },
    { "nextThread:", KsListMove::nextThread },
    { "previousThread:", KsListMove::previousThread },
    { "nextUnreadMessage:", KsListMove::nextUnread },
    { "previousUnreadMessage:", KsListMove::previousUnread },
    { "selectFirstMessageRow:", KsListMove::firstRow },
    { "selectLastMessageRow:", KsListMove::lastRow },
    { "selectLastMessage:", KsListMove::lastMessage },
    { "lastOfThread:", KsListMove::lastOfThread },
    { "newerMessage:", KsListMove::newerMessage },
    { "newerUnreadMessage:", KsListMove::newerUnread },
  };
  for(move_command_t const& entry : moves) {
    KsListMove const move = entry.move;
    register_command(entry.name, { [this, move] { move_selection(move); }, [this, move] { return can_move_selection(move); }, {}, {} });
  }
  // The root may lie outside the list, so it is offered on any top-level
  // message of the store.
  for(char const* const name : { "rootMessage:", "rootOfThread:" })
    register_command(name, { [this] { root_of_thread(); }, [this] { return can_move_selection(KsListMove::rootOfThread); },
      [] { return QStringLiteral("Root of Thread"); }, {} });
  register_command("markThreadAsRead:", { [this] { mark_thread_as_read(); }, {}, {}, {} });
  register_command("nextUnreadThread:", { [this] { next_unread_thread(); }, {}, {}, {} });
  register_command("previousUnreadThread:", { [this] { previous_unread_thread(); }, {}, {}, {} });
  register_command("selectThread:", { [this] { select_thread(); }, [this] { return can_select_thread(); }, {}, {} });
  register_command("selectRandomMessage:", { [this] { select_random_message(); }, {}, {}, {} });
  register_command("expandAll:", { [this] { expand_all(); }, {}, {}, {} });
  register_command("collapseAll:", { [this] { collapse_all(); }, {}, {}, {} });
  register_command("expand:", { [this] { expand_selected(false); }, {}, {}, {} });
  register_command("collapse:", { [this] { collapse_selected(false); }, {}, {}, {} });
  register_command("expandThread:", { [this] { expand_selected(true); }, {}, {}, {} });
  register_command("collapseThread:", { [this] { collapse_selected(true); }, {}, {}, {} });
  register_command("toggleThreading:", { [this] { toggle_threading(); }, {}, {},
    [this] { return threading_type() == QLatin1String("referenceThreading") ? 1 : 0; } });
}

void KsRegisterMessageListViewer(KsViewerRegistry& registry)
{
  registry.add("KsMessageListView", [](plist::dictionary_t const& node) { return std::make_unique<KsMessageListViewController>(node); });
}

#include "message_list_view_controller.h"

#include "viewer_registry.h"
#include "window_controller.h"

#include <message_list/message_list.h>

#include <model/message_actions.h>

#include <toolkit/sheet.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/user_defaults.h>

#include <QtCore/QTimer>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <unordered_map>

namespace dict = vez::toolkit::dict;

KsMessageListViewController::KsMessageListViewController(plist::dictionary_t settings)
  : KsMessageSelectionViewController(std::move(settings))
{
}

KsMessageListViewController::~KsMessageListViewController()
{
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
  set_view(view);
  register_list_commands();
  make_list_state();
  reload();
}

void KsMessageListViewController::cleanup()
{
  _list.reset();
  KsMessageSelectionViewController::cleanup();
}

// --- following the collection ------------------------------------------------------

void KsMessageListViewController::did_change_collection()
{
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
  std::vector<int32_t> ids;
  if(collection_query()) {
    id_set_t const& collected = collected_body_part_ids();
    ids.assign(collected.begin(), collected.end());
  }
  _ignore_selection_change = true;
  _list->setMessageIDs(std::move(ids));
  synchronize_selection();
  if(std::optional<plist::dictionary_t> const waiting = std::exchange(_delayed_scroll_state, std::nullopt))
    restore_scrolling_state(*waiting, before);
  else
    restore_place(place, before);
  _ignore_selection_change = false;
}

// --- the user's place -----------------------------------------------------------------

int KsMessageListViewController::row_of(int32_t id) const
{
  std::vector<int32_t> const& ids = _list->model()->messageIDs();
  auto const found = std::find(ids.begin(), ids.end(), id);
  return found == ids.end() ? -1 : int(found - ids.begin());
}

KsMessageListViewController::place_t KsMessageListViewController::capture_place() const
{
  place_t place;
  KsMessageListOutlineView* const view = _list->outlineView();
  QScrollBar const* bar = view->verticalScrollBar();
  place.at_top = bar->value() <= bar->minimum();
  place.at_bottom = !place.at_top && bar->value() >= bar->maximum();
  int row = -1;
  QModelIndexList const selected = view->selectionModel()->selectedRows();
  if(!selected.isEmpty()) {
    row = selected.front().row();
    for(QModelIndex const& index : selected)
      row = std::min(row, index.row());
    place.selected = true;
  } else if(QModelIndex const top = view->indexAt(QPoint(0, 0)); top.isValid()) {
    row = top.row();
  }
  if(row >= 0) {
    place.primary = _list->model()->idAtRow(row);
    place.primary_index = size_t(row);
    place.offset = view->rowRect(row).top();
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
  if(target < 0 && place.primary && !before.empty())
    target = row_taking_place_of(place.primary, place.primary_index, before);
  if(target >= 0 && place.selected && !view->selectionModel()->hasSelection()) {
    // The selection left with it: the message in its place is selected.
    _ignore_selection_change = false;
    set_selected_body_part_ids({ _list->model()->idAtRow(target) });
    synchronize_selection();
    _ignore_selection_change = true;
  }
  bool const selection = view->selectionModel()->hasSelection();
  if(place.at_top && (target < 0 || !selection)) {
    view->scrollToTop();
    return;
  }
  if(place.at_bottom && (target < 0 || !selection)) {
    view->scrollToBottom();
    return;
  }
  if(target < 0)
    return;
  // The row goes back to where it stood on screen.
  scroll_vertically_to(target, QAbstractItemView::PositionAtTop);
  QScrollBar* const bar = view->verticalScrollBar();
  int const now_top = view->rowRect(target).top();
  bar->setValue(bar->value() + now_top - place.offset);
}

void KsMessageListViewController::scroll_vertically_to(int row, QAbstractItemView::ScrollHint hint)
{
  // A row is brought into view up and down only: the columns the user
  // scrolled to stay (the model's first column may stand anywhere).
  KsMessageListOutlineView* const view = _list->outlineView();
  QScrollBar* const across = view->horizontalScrollBar();
  int const kept = across->value();
  view->scrollTo(_list->model()->index(row, 0), hint);
  across->setValue(kept);
}

// --- the selection --------------------------------------------------------------------

void KsMessageListViewController::did_change_selection()
{
  KsMessageSelectionViewController::did_change_selection();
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
  id_set_t const& selected = selection_query() ? selected_body_part_ids() : id_set_t();
  std::vector<int32_t> const& ids = _list->model()->messageIDs();
  QItemSelection rows;
  int first = -1;
  if(!selected.empty()) {
    for(size_t i = 0; i < ids.size(); ++i) {
      if(!selected.contains(ids[i]))
        continue;
      rows.select(_list->model()->index(int(i), 0), _list->model()->index(int(i), 0));
      if(first < 0)
        first = int(i);
    }
  }
  bool const ignoring = _ignore_selection_change;
  _ignore_selection_change = true;
  view->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if(first >= 0) {
    // The current row moves without scrolling across (see below).
    QScrollBar* const across = view->horizontalScrollBar();
    int const kept = across->value();
    view->selectionModel()->setCurrentIndex(_list->model()->index(first, view->header()->logicalIndex(0)), QItemSelectionModel::NoUpdate);
    across->setValue(kept);
    // The row's rectangle: the model's first column may be hidden.
    if(!view->viewport()->rect().contains(view->rowRect(first)))
      scroll_vertically_to(first, QAbstractItemView::PositionAtCenter);
  }
  _ignore_selection_change = ignoring;
}

void KsMessageListViewController::apply_user_selection()
{
  if(_ignore_selection_change || !_list || !selection_query())
    return;
  id_set_t ids;
  std::vector<int32_t> chosen;
  for(QModelIndex const& index : _list->outlineView()->selectionModel()->selectedRows())
    chosen.push_back(_list->model()->idAtRow(index.row()));
  std::sort(chosen.begin(), chosen.end());
  _ignore_selection_change = true;
  set_selected_body_part_ids(id_set_t(chosen.begin(), chosen.end()));
  _ignore_selection_change = false;
}

// --- deleting and the standard moves ---------------------------------------------

KsMessages KsMessageListViewController::acted_on_messages() const
{
  if(_list && _list->rowActionMessage())
    return { _list->rowActionMessage() };
  return selected_body_parts_including_unexpanded_children();
}

bool KsMessageListViewController::can_delete_message() const
{
  if(!can_act_on_messages())
    return false;
  KsMessages const messages = acted_on_messages();
  if(messages.empty())
    return false;
  bool const temporary = std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isTemporary(); });
  if(temporary)
    return false;
  return std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isRootBodyPart(); });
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
  auto const acts = [this] { return can_act_on_messages() && !acted_on_messages().empty(); };
  register_command("deleteMessage:", { [this] { delete_message(); }, deletable, {}, {} });
  register_command("expungeMessage:", { [this] { expunge_message(); }, acts, {}, {} });
  register_command("archive:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); }, acts, {}, {} });
  // The names the toolbar's items send.
  register_command("deleteMessages:", { [this] { delete_message(); }, deletable, {}, {} });
  register_command("archiveMessages:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); }, acts, {}, {} });
  register_command("moveToJunk:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("junk")); }, acts, {}, {} });
  register_command("moveOutOfJunk:", { [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("previousOrInbox")); }, acts, {}, {} });
  register_command("toggleJunkMailbox:", { [this] { toggle_junk_mailbox(); }, acts, {}, {} });
  // The list's row actions reach the same code.
  if(!_list)
    return;
  _list->setCommandHandler("deleteMessages:", [this] { delete_message(); });
  _list->setCommandHandler("expungeMessage:", [this] { expunge_message(); });
  _list->setCommandHandler("archive:", [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("archive")); });
  _list->setCommandHandler("moveToJunk:", [this] { move_selected_messages_to_standard_mailbox(QStringLiteral("junk")); });
}

void KsRegisterMessageListViewer(KsViewerRegistry& registry)
{
  registry.add("KsMessageListView", [](plist::dictionary_t const& node) { return std::make_unique<KsMessageListViewController>(node); });
}

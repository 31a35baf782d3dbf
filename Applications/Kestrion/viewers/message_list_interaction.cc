/*
 * Turns mouse clicks, drags, drops and named commands of a message list into calls on its viewer,
 * the window or the controller. An event filter on the view's viewport notes the modifiers, the
 * pointer position and whether a double click is under way before the view sees the event; the
 * click handlers that the view's signals then start read those notes. Selection changes go through
 * the viewer, and moves are requested there too. Work that finishes later, such as a chosen
 * mailbox, an answered sheet or an observed move, first tests a weak pointer to a shared liveness
 * token, because the list may have been closed meanwhile.
 */
#include "message_list_interaction.h"

#include "action_sequence.h"
#include "application_delegate.h"
#include "message_flag_commands.h"
#include "message_list_view_controller.h"
#include "messages_window_controller.h"

#include <message_list/message_list.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/pasteboard.h>
#include <model/threading.h>

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/sheet.h>
#include <toolkit/typed_dictionary.h>

#include <controller/controller.h>

#include <foundation/user_defaults.h>

#include <QtWidgets/QMenu>
#include <QtGui/QMouseEvent>
#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtWidgets/QStyleOptionViewItem>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>

KsMessageListInteraction::KsMessageListInteraction(KsMessageListViewController& viewer, KsMessageList& list)
  : _viewer(viewer), _list(list)
{
  KsMessageListOutlineView* const view = list.outlineView();
  view->setDragDelegate(this);
  // The filter sits on the viewport because a scroll area's mouse events are delivered there, not
  // to the view itself.
  view->viewport()->installEventFilter(this);
  // Qt emits the signal without modifiers, so the ones the event filter noted are passed on. The
  // signal comes again with the release that ends a double click, and the flag keeps that one from
  // counting as a second single click.
  connect(view, &QAbstractItemView::clicked, this, [this](QModelIndex const& index) {
    if(!_in_double_click)
      clicked(index, _modifiers);
  });
  connect(view, &QAbstractItemView::doubleClicked, this, [this](QModelIndex const& index) { double_clicked(index, _modifiers); });
  // Both handlers hold a plain pointer to this object, which is why the destructor replaces them
  // with empty ones.
  view->setSelectAllHandlers(
    [this] {
      // Every message the list lets the user select (not the replies inside
      // collapsed threads: they come along with their roots).
      KsThreading* const threading = _list.threading();
      // Without threading there are no collapsed replies to leave out, so the ids of the whole
      // list are taken.
      _viewer.set_selected_body_part_ids(threading ? threading->allSelectableMsgIDs() : _viewer.collected_body_part_ids());
    },
    [this] { _viewer.set_selected_body_part_ids({}); });
  // The observer can be called for moves of other windows too; undo_did_move_messages sorts out
  // which of them concern this list.
  std::weak_ptr<bool> const alive = _alive;
  _moves = KsMessagesWindowController::observe_did_move_messages([this, alive](KsMessages const& moved, KsMoveRequest const& request) {
    if(!alive.expired())
      undo_did_move_messages(moved, request.reverse);
  });
  register_commands();
}

// Takes back what the view holds as plain pointers: the drag delegate, the event filter and the
// two selection handlers. The signal connections need no such step, since Qt drops them together
// with their receiver.
KsMessageListInteraction::~KsMessageListInteraction()
{
  if(KsMessageListOutlineView* const view = _list.outlineView()) {
    view->setDragDelegate(nullptr);
    view->viewport()->removeEventFilter(this);
    view->setSelectAllHandlers({}, {});
  }
}

// The shared source for dragging, moving and resetting, so that these agree on what a selected
// collapsed thread stands for: the root and its hidden replies, in list order.
KsMessages KsMessageListInteraction::selection_with_hidden_children() const
{
  return _viewer.ordered_selected_body_parts_including_unexpanded_children();
}

// --- drags and drops ------------------------------------------------------------------

std::unique_ptr<QMimeData> KsMessageListInteraction::mimeDataForDrag()
{
  // The hidden replies of a collapsed thread go with its root.
  return KsPasteboard::mimeDataForMessages(selection_with_hidden_children(), true);
}

// Looks the mailbox up by the URL of the list's collection. The result is null without a
// collection, with an empty URL, or when the lookup finds no mailbox, so callers have to test it.
std::shared_ptr<KsMailbox> KsMessageListInteraction::list_mailbox() const
{
  KsQuery const* const collection = _viewer.collection_query();
  if(!collection || collection->URL.isEmpty())
    return nullptr;
  return KsMailboxUUIDs::sharedInstance().mailboxForUUID(collection->URL);
}

// Tests only for a URL and does not look the mailbox up. It can therefore be true while
// list_mailbox() gives null; acceptDrop then takes the drop and moves nothing.
bool KsMessageListInteraction::listShowsMailbox() const
{
  KsQuery const* const collection = _viewer.collection_query();
  return collection && !collection->URL.isEmpty();
}

// The result says whether the drop was taken, not whether something was moved. The copy flag
// matters for messages alone; files are imported the same way with or without it.
bool KsMessageListInteraction::acceptDrop(QMimeData const& data, KsDropKind kind, bool copy)
{
  std::shared_ptr<KsMailbox> const mailbox = list_mailbox();
  switch(kind) {
  case KsDropKind::messages: {
    // Taken in every case; a list whose mailbox is gone, or ids whose
    // messages are gone, move nothing.
    KsMessages const messages = KsPasteboard::messagesFromMimeData(data);
    if(mailbox && !messages.empty())
      _viewer.move_messages(messages, mailbox->URL(), copy);
    return true;
  }
  case KsDropKind::files: {
    QStringList const files = KsDroppedFiles(data);
    if(mailbox && !files.isEmpty())
      KsApplicationDelegate::shared().import_files(files, mailbox);
    return true;
  }
  case KsDropKind::none:
    break;
  }
  return false;
}

// --- the move-to chooser --------------------------------------------------------------------

bool KsMessageListInteraction::can_move_to_mailbox() const
{
  // The count is tested first because it spares building the ordered selection, which is slow for
  // a long one.
  if(_viewer.number_of_selected_body_parts() == 0)
    return false;
  // A single part that is no root disables the command for the whole selection: with two messages
  // and one attachment part selected, the answer is no.
  KsMessages const messages = selection_with_hidden_children();
  return !messages.empty() &&
         std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isRootBodyPart(); });
}

// Only opens the chooser; the move itself happens in perform_move_to_mailbox once a mailbox is
// picked.
void KsMessageListInteraction::move_to_mailbox(bool threads, bool copy)
{
  KsMoveToMailboxChooser* const chooser = KsMoveToMailboxChooser::shared();
  if(!can_move_to_mailbox() || !chooser) {
    QApplication::beep();
    return;
  }
  // Has to be set before the chooser comes up. The mode is shared and is read again when a mailbox
  // is picked, so the value at that moment decides, not the arguments of this call.
  KsMoveToMailboxChooser::mode() = { threads, copy };
  std::weak_ptr<bool> const alive = _alive;
  chooser->order_front([this, alive](std::shared_ptr<KsMailbox> const& mailbox, Qt::KeyboardModifiers modifiers) {
    if(!alive.expired())
      perform_move_to_mailbox(mailbox, modifiers);
  });
}

// Repeats the checks of can_move_to_mailbox, since the selection may have changed while the
// chooser was open. If they fail, nothing is moved and no beep is given.
void KsMessageListInteraction::perform_move_to_mailbox(std::shared_ptr<KsMailbox> const& mailbox, Qt::KeyboardModifiers modifiers)
{
  if(!mailbox || _viewer.number_of_selected_body_parts() == 0)
    return;
  // The selection is read once, for the check (as can_move_to_mailbox
  // makes it) and the move: tens of milliseconds for 80,000 messages.
  KsMessages const selected = selection_with_hidden_children();
  if(selected.empty() ||
     !std::all_of(selected.begin(), selected.end(), [](KsMessageRef const& message) { return message && message->isRootBodyPart(); }))
    return;
  // Noted only after the checks, so that a refused choice does not count as a use of the mailbox.
  mailbox->touchAsMoveDestination();
  KsMailboxManager::sharedInstance().didTouchMailbox(*mailbox, QStringLiteral("moveTo"));
  KsMoveToMailboxMode const mode = KsMoveToMailboxChooser::mode();
  // Alt turns a move into a copy of the messages (a thread move then does nothing).
  bool const copy = mode.copy_messages || (modifiers & Qt::AltModifier);
  // By example: "Copy to Mailbox" has threads off and copy on, and copies the selection. "Move
  // Thread" with Alt held has both on, and ends here without a request. "Move Thread" without Alt
  // goes on to the move below.
  if(copy) {
    if(!mode.move_threads)
      _viewer.move_messages(selected, mailbox->URL(), true);
    return;
  }
  // A thread move widens the selection to the messages of their threads first; a plain move takes
  // the selection as read above.
  _viewer.move_messages(mode.move_threads ? _viewer.messages_in_threads_of_messages(selected) : selected, mailbox->URL(), false);
}

// --- reset -----------------------------------------------------------------------------------

bool KsMessageListInteraction::can_reset_message() const
{
  if(_viewer.number_of_selected_body_parts() == 0)
    return false;
  // One message without a UID is enough to refuse the reset for the whole selection.
  KsMessages const messages = selection_with_hidden_children();
  return !messages.empty() &&
         std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->hasUID(); });
}

void KsMessageListInteraction::reset_message()
{
  if(!can_reset_message())
    return;
  KsMessages const messages = selection_with_hidden_children();
  // The same key is handed to show_sheet below, so both places must name it alike for the question
  // to stay suppressed.
  if(vez::defaults::get_bool("KsSuppressResetMessageWarning")) {
    KsController::resetMessages(messages);
    return;
  }
  vez::alert::request_t question;
  question.level = vez::alert::level_t::caution;
  // The count includes hidden replies: one selected collapsed thread with two replies asks "Reset
  // 3 Messages?", a lone message "Reset 1 Message?".
  question.header = "Reset " + std::to_string(messages.size()) + (messages.size() == 1 ? " Message?" : " Messages?");
  question.message = "Resetting a message removes all locally stored information about it. If the mailbox is online then the "
                     "message is soon going to be refetched.";
  // The order matters: "Reset" is first_button and "Cancel" is first_button + 1. The headless
  // response and the test of the answer both rely on it.
  question.buttons = { "Reset", "Cancel" };
  // Without a user nothing is reset.
  question.headless_response = vez::alert::first_button + 1;
  QWidget* const window = _viewer.view() ? _viewer.view()->window() : nullptr;
  // An answer that arrives after the list is gone is dropped, although the reset itself would need
  // nothing from the list.
  std::weak_ptr<bool> const alive = _alive;
  vez::toolkit::show_sheet(window, question, "KsSuppressResetMessageWarning", [alive, messages](vez::toolkit::sheet_answer_t const& answer) {
    // The messages were taken when asked: the answer resets those.
    if(!alive.expired() && answer.response == vez::alert::first_button)
      KsController::resetMessages(messages);
  });
}

// --- duplicates ------------------------------------------------------------------------------

void KsMessageListInteraction::select_duplicates()
{
  // An empty list leaves the selection as it is. Otherwise the duplicates found replace the
  // selection; they are not added to it.
  id_set_t const& listed = _viewer.collected_body_part_ids();
  if(listed.empty())
    return;
  // The first duplicate in the list comes into view with the selection.
  _viewer.set_selected_body_part_ids(KsController::controller()->duplicates_in_messages(listed));
}

// --- clicks ------------------------------------------------------------------------------------

bool KsMessageListInteraction::eventFilter(QObject* watched, QEvent* event)
{
  // A double click arrives as press, release, double click, release. The flag is cleared by the
  // press, so the first release counts as a click; it is set by the double click, so the second
  // does not; the next press clears it again. No button is told apart here, so a right press also
  // updates the point that a context menu's searches use.
  switch(event->type()) {
  case QEvent::MouseButtonPress:
    _in_double_click = false;
    _modifiers = static_cast<QMouseEvent*>(event)->modifiers();
    // The point is in viewport coordinates, the same as the cell rectangles that
    // clicked_value_settings compares it with.
    _click_point = static_cast<QMouseEvent*>(event)->position().toPoint();
    break;
  case QEvent::MouseButtonDblClick:
    // The release that ends a double click is no click of its own.
    _in_double_click = true;
    _modifiers = static_cast<QMouseEvent*>(event)->modifiers();
    _click_point = static_cast<QMouseEvent*>(event)->position().toPoint();
    break;
  case QEvent::MouseButtonRelease:
    // Read again at the release because the view emits its click from that event: the keys held
    // when the button goes up are the ones that count.
    _modifiers = static_cast<QMouseEvent*>(event)->modifiers();
    _click_point = static_cast<QMouseEvent*>(event)->position().toPoint();
    break;
  default:
    break;
  }
  // The base class answers false, so the view still handles the event; this filter only takes
  // notes.
  return QObject::eventFilter(watched, event);
}

// Either extends the selection by related messages or starts a delayed toggle of the flag. The
// toggle waits because a first click cannot yet be told from the start of a double click.
void KsMessageListInteraction::clicked(QModelIndex const& index, Qt::KeyboardModifiers modifiers)
{
  // The other platform's Control-Option: Meta (Control) and Alt (Option).
  if((modifiers & Qt::MetaModifier) && (modifiers & Qt::AltModifier)) {
    check_click(QStringLiteral("selectRelatedMessages"), index, modifiers);
    return;
  }
  // Tested after the related-messages click, so the setting switches off the flag toggle but not
  // that click.
  if(vez::defaults::get_bool("KsMessagesOutlineSingleClickDisabled") || !index.isValid())
    return;
  KsMessageTableColumn const* const column = _list.model()->columnAt(index.column());
  // The shipped column set names its flag column "flagged".
  if(column && (column->identifier() == QLatin1String("flag") || column->identifier() == QLatin1String("flagged")))
    _flag_toggle = vez::toolkit::named_timer_t::schedule("KsMessageListFlagToggle",
      std::chrono::duration<double>(flag_toggle_delay).count(), false, [this](vez::toolkit::named_timer_t&) {
        // The clicked index is not passed along: the window performs its ordinary flag command.
        // The window is looked up when the timer fires and may be absent by then.
        if(KsWindowController* const window = _viewer.window_controller())
          window->perform("toggleFlag:");
      });
}

// The first click of the pair may already have scheduled a flag toggle, so that is stopped before
// the double click is handled.
void KsMessageListInteraction::double_clicked(QModelIndex const& index, Qt::KeyboardModifiers modifiers)
{
  // A double click in the flag column toggles nothing.
  if(_flag_toggle)
    _flag_toggle->stop();
  check_click(QStringLiteral("doubleClick"), index, modifiers);
}

// Finds the settings that belong to the clicked value of a cell. Nothing comes back for an invalid
// index, for a column without settings, or, in a column of several values, when the pointer is on
// none of them.
std::optional<plist::dictionary_t> KsMessageListInteraction::clicked_value_settings(QModelIndex const& index) const
{
  if(!index.isValid())
    return std::nullopt;
  KsMessageTableColumn const* const column = _list.model()->columnAt(index.column());
  if(!column || column->allValueSettings().empty())
    return std::nullopt;
  if(!column->isMultiValue())
    return column->allValueSettings().front().dictionary;
  // Of several values, the one under the pointer.
  if(!_click_point)
    return std::nullopt;
  KsMessageListOutlineView* const view = _list.outlineView();
  // Describes the cell to the delegate, with its rectangle and selected state, so that it can work
  // out which value lies under the point.
  QStyleOptionViewItem option;
  option.initFrom(view);
  option.widget = view;
  option.rect = view->visualRect(index);
  if(view->selectionModel() && view->selectionModel()->isRowSelected(index.row(), index.parent()))
    option.state |= QStyle::State_Selected;
  std::optional<size_t> const value = _list.cellDelegate()->valueIndexAt(option, index, QPointF(*_click_point));
  // The delegate's index is checked against the settings before use: with two settings, 0 and 1
  // are accepted and 2 gives nothing.
  if(!value || *value >= column->allValueSettings().size())
    return std::nullopt;
  return column->allValueSettings()[*value].dictionary;
}

// Handles two kinds of click, and other kinds do nothing. A double click opens the message or
// searches for the clicked value; a related click adds the messages that match the value to the
// selection. Both take the value's dictionary from the "doubleClick" attribute of its formatted
// text.
void KsMessageListInteraction::check_click(QString const& kind, QModelIndex const& index, Qt::KeyboardModifiers modifiers)
{
  bool const related = kind == QLatin1String("selectRelatedMessages");
  if(!index.isValid() || (!related && kind != QLatin1String("doubleClick")))
    return;
  KsMessageRef const message = _list.model()->messageAtRow(index.row());
  if(!message)
    return;
  std::optional<plist::dictionary_t> const settings = clicked_value_settings(index);
  bool const always_search = settings && vez::toolkit::dict::bool_for_key(*settings, "alwaysSearchOnDoubleClick");
  bool const shift = modifiers & Qt::ShiftModifier;
  if(!related) {
    // An editable message is opened before any setting or the Shift key is considered.
    if(message->isEditable()) {
      KsApplicationDelegate::shared().open_message(message);
      return;
    }
    // Shift reverses the preference. With the preference on, a plain double click opens and one
    // with Shift searches; with it off, the two change places. A value marked as always searching
    // skips this choice.
    if(!always_search && vez::defaults::get_bool("KsMessagesOutlineOpenMessageOnDoubleClick") != shift) {
      _viewer.open_messages();
      return;
    }
  }
  // From here on the work needs a value. A click beside the values of a cell ends here.
  if(!settings)
    return;
  auto const formatting = settings->find("formatting");
  if(formatting == settings->end() || formatting->second.index() != plist::kind_dictionary)
    return;
  text::attr2_string_t const text =
    message->specialAttributedStringWithFormatting(std::get<plist::dictionary_t>(formatting->second), &_list);
  if(text.empty())
    return;
  std::optional<plist::any_t> const found = text.dictionary_for_key("doubleClick");
  if(!found || found->index() != plist::kind_dictionary)
    return;
  // A copy, because a missing type may be filled in below.
  plist::dictionary_t search = std::get<plist::dictionary_t>(*found);
  if(related) {
    std::string const filter = vez::toolkit::dict::string_for_key(search, "filter").toStdString();
    if(filter.empty())
      return;
    KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString(QStringLiteral("selectRelatedMessages"), QString::fromStdString(filter));
    if(!query)
      return;
    // Starts from the present selection, so the click only adds: with 3 and 5 selected and a query
    // finding 5 and 9, the selection becomes 3, 5 and 9.
    id_set_t ids = _viewer.selected_body_part_ids();
    for(int32_t id : query->bodyPartIDs())
      ids.insert(id);
    _viewer.set_selected_body_part_ids(ids);
    return;
  }
  // A search without a type takes the column's identifier. The column is not null here, since
  // settings were found for it above.
  if(vez::toolkit::dict::string_for_key(search, "type").isEmpty())
    search["type"] = _list.model()->columnAt(index.column())->identifier().toStdString();
  run_search(search);
}

// An assigned perform_search handler takes precedence over the window. With neither a handler nor
// a messages window, the search is dropped silently.
void KsMessageListInteraction::run_search(plist::dictionary_t const& search)
{
  if(perform_search)
    perform_search(search);
  else if(auto* const window = dynamic_cast<KsMessagesWindowController*>(_viewer.window_controller()))
    window->perform_search(search);
}

// --- commands over the whole list ----------------------------------------------------------

void KsMessageListInteraction::change_tag_of_all(QString const& keyword, std::optional<bool> enable)
{
  if(keyword.isEmpty())
    return;
  // Ids that no longer yield a message are skipped, so the test and the request below see only
  // messages that exist.
  KsMessages all;
  for(int32_t const id : _viewer.collected_body_part_ids())
    if(KsMessageRef message = KsMessagesManager::sharedInstance().messageForMsgID(id))
      all.push_back(std::move(message));
  if(all.empty())
    return;
  // Without a given direction this toggles the list as a whole: if two of three messages have the
  // tag, it is set on all three; if all three have it, it is removed.
  if(!enable)
    enable = !std::all_of(all.begin(), all.end(), [&](KsMessageRef const& message) { return message->hasTag(keyword); });
  _viewer.flag_commands().change_tag(keyword, all, *enable);
}

// --- searches of a value -------------------------------------------------------------------

void KsMessageListInteraction::add_related_searches(QMenu& menu, KsMessageRef const& message, plist::dictionary_t const& value_settings)
{
  std::optional<plist::array_t> const related = vez::toolkit::dict::array_for_key(value_settings, "relatedSearches");
  if(!message || !related)
    return;
  // One search type holds for the whole submenu and replaces a type that an entry may carry
  // itself.
  std::string const type = vez::toolkit::dict::string_for_key(value_settings, "searchType").toStdString();
  auto* const submenu = new QMenu(QString(), &menu);
  submenu->setAccessibleName(QStringLiteral("Find Messages"));
  for(plist::any_t const& entry : *related) {
    if(entry.index() != plist::kind_dictionary)
      continue;
    plist::dictionary_t wanted = std::get<plist::dictionary_t>(entry);
    wanted["type"] = type;
    // An entry for which the message yields no search gets no item, so the submenu's length
    // depends on the message.
    std::optional<plist::dictionary_t> const search = message->searchDictionaryForFormatting(wanted);
    if(!search)
      continue;
    QAction* const item = submenu->addAction(vez::toolkit::menu_item_text(vez::toolkit::dict::string_for_key(*search, "title")));
    item->setData(QStringLiteral("performMenuLinkQuery:"));
    // The item carries its finished search, and performMenuLinkQuery: reads it back from the
    // sender; the command needs no knowledge of the message.
    vez::toolkit::set_represented_object(item, ks::actions::search_object(*search));
    // The list is the item's target, wherever the focus is.
    QPointer<QAction> const sender = item;
    std::weak_ptr<bool> const alive = _alive;
    connect(item, &QAction::triggered, this, [this, alive, sender] {
      if(!alive.expired() && sender)
        _viewer.perform("performMenuLinkQuery:", VezCommandArgument(sender.data()));
    });
  }
  // Without a usable search the menu gets no "Find Messages" item at all, rather than one that
  // opens an empty submenu.
  if(submenu->isEmpty()) {
    delete submenu;
    return;
  }
  // Enabling is decided each time the submenu opens, by the command's own test. A command without
  // a test counts as enabled, an unregistered one as disabled.
  connect(submenu, &QMenu::aboutToShow, this, [this, submenu] {
    VezCommandTarget::command_t const* const command = _viewer.command("performMenuLinkQuery:");
    bool const enabled = command && (!command->can || command->can());
    for(QAction* item : submenu->actions())
      item->setEnabled(enabled);
  });
  QAction* const find = menu.addAction(QStringLiteral("Find Messages"));
  find->setMenu(submenu);
}

void KsMessageListInteraction::add_related_searches(QMenu& menu, QModelIndex const& index)
{
  // The clicked message comes first because a context menu can be opened on a row outside the
  // selection; the selected message is the fallback.
  KsMessageRef message = _viewer.clicked_message();
  if(!message)
    message = _viewer.selected_body_part();
  if(std::optional<plist::dictionary_t> const settings = clicked_value_settings(index); message && settings)
    add_related_searches(menu, message, *settings);
}

// --- an undone move ---------------------------------------------------------------------------

void KsMessageListInteraction::undo_did_move_messages(KsMessages const& moved, bool reverse)
{
  // Only the undo of this window's move: its messages come back selected.
  auto* const window = dynamic_cast<KsMessagesWindowController*>(_viewer.window_controller());
  // The observer hears of moves in general. Ordinary moves fail the reverse test, and a reverse
  // move made while this window's undo manager is idle leaves the selection alone.
  if(!reverse || !window || !window->undo_manager().is_undoing_or_redoing() || moved.empty())
    return;
  _viewer.set_selected_body_parts(moved);
}

// --- commands -----------------------------------------------------------------------------------

void KsMessageListInteraction::register_commands()
{
  // Off without a chooser to pick the mailbox with, rather than on and only
  // beeping.
  auto const movable = [this] { return can_move_to_mailbox() && KsMoveToMailboxChooser::shared(); };
  _viewer.register_command("moveToMailbox:", { [this] { move_to_mailbox(false, false); }, movable, {}, {} });
  _viewer.register_command("moveThreadToMailbox:", { [this] { move_to_mailbox(true, false); }, movable, {}, {} });
  _viewer.register_command("copyToMailbox:", { [this] { move_to_mailbox(false, true); }, movable, {}, {} });
  // Accepted, and nothing is done (key bindings name it).
  _viewer.register_command("moveParentToMailbox:", { [] {}, {}, {}, {} });
  _viewer.register_command("resetMessage:", { [this] { reset_message(); }, [this] { return can_reset_message(); }, {}, {} });
  // Depends on the list having messages, not on a selection.
  _viewer.register_command("selectDuplicates:", { [this] { select_duplicates(); }, [this] { return _viewer.number_of_collected_body_parts() > 0; }, {}, {} });

  // A key binding's keyword, over every message of the list.
  struct list_tag_t {
    char const* name;
    // No value means toggle; true sets the tag and false removes it, as change_tag_of_all reads
    // it.
    std::optional<bool> enable;
  };
  static list_tag_t const list_tags[] = {
    { "mailboxToggleTag:", std::nullopt }, { "mailboxSetTag:", true }, { "mailboxRemoveTag:", false } };
  for(list_tag_t const& entry : list_tags) {
    // The name is copied into the command so that its warning can say which of the three was sent
    // without text.
    std::string const name = entry.name;
    std::optional<bool> const enable = entry.enable;
    _viewer.register_command(name, [this, name, enable](VezCommandArgument const& argument) {
      std::optional<QString> const keyword = argument.text();
      // Only a missing text gets the warning; an empty keyword passes here and is dropped quietly
      // by change_tag_of_all.
      if(!keyword) {
        std::fprintf(stderr, "Warning: The %s selector requires an argument.\n", name.c_str());
        return;
      }
      change_tag_of_all(*keyword, enable);
    });
  }
  // The list's selection by a filter or by what the selected messages have
  // in common; both say on standard error when they are sent no text.
  _viewer.register_command("selectWithFilter:", [this](VezCommandArgument const& argument) { _viewer.select_with_filter(argument.text()); });
  _viewer.register_command("selectWithFormatString:",
    [this](VezCommandArgument const& argument) { _viewer.select_with_format_string(argument.text()); });
  // The list moves on to the next message after its own moves.
  _viewer.register_command("moveSelectedMessagesToStandardMailbox:", [this](VezCommandArgument const& argument) {
    std::optional<QString> const name = argument.text();
    // Unlike the tag commands above, an empty name is refused with the same warning as a missing
    // one.
    if(!name || name->isEmpty()) {
      std::fprintf(stderr, "Warning: The moveSelectedMessagesToStandardMailbox: selector requires an argument.\n");
      return;
    }
    _viewer.move_selected_messages_to_standard_mailbox(*name);
  });
  // A search of a value's menu, run in the window.
  _viewer.register_command("performMenuLinkQuery:", [this](VezCommandArgument const& argument) {
    // An argument that holds no search does nothing. The test below, exactly one selected message,
    // also decides whether the items of the "Find Messages" submenu are enabled.
    if(std::optional<plist::dictionary_t> const search = ks::actions::search_of(argument))
      run_search(*search);
  }, [this] { return _viewer.number_of_selected_body_parts() == 1; });
}

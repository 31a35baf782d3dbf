// The messages window's history, the state its viewers keep per mailbox,
// its searches and its sticky messages (the rest of the class is in
// messages_window_controller.cc).
#include "messages_window_controller.h"

#include "application_delegate.h"
#include "message_selection_controller.h"
#include "message_view_controller.h"
#include "search_path.h"

#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>
#include <model/message_actions.h>
#include <model/query_text.h>

#include <toolkit/toolbar_controller.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolBar>

#include <cstdio>
#include <map>

namespace {

namespace dict = vez::toolkit::dict;

// Keeps a window's browsing history, restores each viewer's state as mailboxes change, and runs
// searches on top of both. Arrangement state lives in user defaults, keyed by mailbox UUID and
// then viewer identifier, while the state of a visit stays in _visits. A mailbox change comes in
// two halves: will_select_mailboxes saves the old mailbox and hands the viewers the new
// arrangement, then did_select_mailboxes restores the last visit and tells the observers. Searches
// push history entries that cancel_search later looks through for one without filters. The flags
// _performing_search, _doing_jump_to_state and _canceling_search let nested calls tell the
// window's own changes from the user's.
char const* const related_states_key = KsMailboxManager::relatedStatesKey;

KsMessagesWindowController::modifiers_source_t& modifiers_source()
{
  static KsMessagesWindowController::modifiers_source_t source = [] { return QGuiApplication::keyboardModifiers(); };
  return source;
}

// Shared by all windows. Keys are the increasing tokens handed out by KsObserveDidSelectMailbox,
// so observers are called in the order they subscribed.
std::map<std::uint64_t, KsDidSelectMailboxObserver>& did_select_observers()
{
  static std::map<std::uint64_t, KsDidSelectMailboxObserver> observers;
  return observers;
}

// Read once: the switch traces every mailbox selection by identifier.
bool debug_mailbox_issue()
{
  static bool const on = vez::defaults::get_bool("KsDebugSelectMailbox");
  return on;
}

// Returns a copy, so a change takes effect only once the whole dictionary is written back under
// the same key. A missing value, or one that is not a dictionary, reads as empty.
plist::dictionary_t saved_states()
{
  std::optional<plist::any_t> const stored = vez::defaults::get(related_states_key);
  if(stored && stored->index() == plist::kind_dictionary)
    return std::get<plist::dictionary_t>(*stored);
  return {};
}

std::optional<plist::dictionary_t> saved_state(plist::dictionary_t const& saved, QString const& uuid, std::string const& identifier)
{
  // A mailbox without a UUID has no entry of its own, so the lookup stops before it searches under
  // an empty key.
  if(uuid.isEmpty())
    return std::nullopt;
  std::optional<plist::dictionary_t> const mailbox = dict::dictionary_for_key(saved, uuid.toStdString());
  return mailbox ? dict::dictionary_for_key(*mailbox, identifier) : std::nullopt;
}

// The state of one mailbox (no ancestors) for a viewer: saved, else the
// mailbox's default, else that of the standard mailbox of its type.
std::optional<plist::dictionary_t> own_state(plist::dictionary_t const& saved, KsMailbox const& mailbox, std::string const& identifier)
{
  if(std::optional<plist::dictionary_t> state = saved_state(saved, mailbox.UUID(), identifier))
    return state;
  if(mailbox.defaultState)
    if(std::optional<plist::dictionary_t> state = dict::dictionary_for_key(*mailbox.defaultState, identifier))
      return state;
  // The upper-cased type serves as the UUID of the standard mailbox: a type "drafts" looks up
  // "DRAFTS". For that mailbox too, a saved state wins over its default.
  if(std::optional<QString> const type = mailbox.mailboxType(); type && !type->isEmpty()) {
    if(KsMailboxRef const standard = KsMailboxUUIDs::sharedInstance().mailboxForUUID(type->toUpper())) {
      if(std::optional<plist::dictionary_t> state = saved_state(saved, standard->UUID(), identifier))
        return state;
      if(standard->defaultState)
        return dict::dictionary_for_key(*standard->defaultState, identifier);
    }
  }
  return std::nullopt;
}

// Tells whether a history entry was recorded with search conditions, by the mere presence of
// "filters" in the path control's state. An entry not yet filled in is an empty dictionary and
// counts as having none.
bool search_has_filters(plist::dictionary_t const& entry)
{
  std::optional<plist::dictionary_t> const viewers = dict::dictionary_for_key(entry, "viewerStates");
  if(!viewers)
    return false;
  std::optional<plist::dictionary_t> const bar = dict::dictionary_for_key(*viewers, "pathControl");
  return bar && bar->count("filters");
}

// Escapes text for a single-quoted literal in a query: it's becomes it''s. Without this a quote in
// a thread identifier or address would end the literal early.
QString doubled_quotes(QString text)
{
  return text.replace(QLatin1Char('\''), QStringLiteral("''"));
}

// Runs a command by name if the target has it, and otherwise does nothing. Whether the command is
// currently enabled is not asked here.
void perform_on(VezCommandTarget* target, std::string const& command)
{
  if(!target)
    return;
  if(VezCommandTarget::command_t const* found = target->command(command); found && found->perform)
    found->perform();
}

} // namespace

void KsMessagesWindowController::set_modifiers_source(modifiers_source_t source)
{
  // An empty function restores the real keyboard state, so modifiers_source() can be called
  // without a check.
  modifiers_source() = source ? std::move(source) : [] { return QGuiApplication::keyboardModifiers(); };
}

KsSubscription KsObserveDidSelectMailbox(KsDidSelectMailboxObserver observer)
{
  // Tokens start at 1 and are not reused, so ending one subscription cannot remove another
  // observer.
  static std::uint64_t next = 0;
  std::uint64_t const token = ++next;
  did_select_observers().emplace(token, std::move(observer));
  return KsSubscription([token] { did_select_observers().erase(token); });
}

void KsMessagesWindowController::register_history_commands()
{
  register_command("backInHistory:", { [this] { back_in_history(); }, [this] { return can_back_in_history(); }, {}, {} });
  register_command("forwardInHistory:", { [this] { forward_in_history(); }, [this] { return can_forward_in_history(); }, {}, {} });
  register_command("showThread:", { [this] { show_thread(); }, [this] { return can_show_thread(); }, {}, {} });
  register_command("showCorrespondence:", { [this] { show_correspondence(); }, [this] { return can_show_correspondence(); }, {}, {} });
  register_command("searchAllMessages:", { [this] { search_all_messages(); }, {}, {}, {} });
  register_command("refreshMailbox:", { [this] { refresh_mailbox(); }, {}, {}, {} });
}

KsSearchPath* KsMessagesWindowController::search_view_controller() const
{
  return dynamic_cast<KsSearchPath*>(view_controller_for_identifier("pathControl"));
}

// Null unless exactly one mailbox is selected. Callers rely on this: with two selected there is no
// single mailbox to save state for or to record in a search.
std::shared_ptr<KsMailbox> KsMessagesWindowController::selected_mailbox() const
{
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  if(!outline)
    return nullptr;
  mailboxes_t const selected = outline->selected_mailbox_nodes();
  return selected.size() == 1 ? selected.front() : nullptr;
}

// --- history ---------------------------------------------------------------------------

void KsMessagesWindowController::push_state()
{
  vez::timer_t const timer("pushState");
  while(_history_index + 1 < _history.size())
    _history.pop_back();
  _history[_history_index] = current_state(true);
  _history.emplace_back();
  ++_history_index;
}

void KsMessagesWindowController::jump_to_state(size_t index)
{
  if(index >= _history.size())
    return;
  // While this is set, did_select_mailboxes does not take a mailbox selected by the restore for
  // one the user chose during a search.
  _doing_jump_to_state = true;
  // The place being left is recorded before the index moves. Otherwise going forward again would
  // find an outdated or empty entry.
  _history[_history_index] = current_state(true);
  _history_index = index;
  // A copy: restoring may push or fill entries.
  plist::dictionary_t const entry = _history[index];
  restore_state(entry, true);
  if(toolbar_controller())
    toolbar_controller()->validate_visible_items();
  _doing_jump_to_state = false;
}

void KsMessagesWindowController::back_in_history()
{
  if(can_back_in_history())
    jump_to_state(_history_index - 1);
}

void KsMessagesWindowController::forward_in_history()
{
  if(can_forward_in_history())
    jump_to_state(_history_index + 1);
}

void KsMessagesWindowController::select_mailbox(QString const& identifier)
{
  if(debug_mailbox_issue())
    std::fprintf(stderr, "Note: Starting selectMailbox: %s\n", identifier.toUtf8().constData());
  if(KsMailboxesOutline* const outline = mailboxes_outline_controller()) {
    // The push has to come before the selection changes, since it records the mailbox and viewers
    // as they are now.
    push_state();
    if(KsMailboxUUIDs::sharedInstance().mailboxForUUID(identifier))
      outline->select_mailbox_with_uuid(identifier);
  }
  if(debug_mailbox_issue())
    std::fprintf(stderr, "Note: Finished selectMailbox: %s\n", identifier.toUtf8().constData());
}

// --- state per mailbox ----------------------------------------------------------------------

plist::dictionary_t KsMessagesWindowController::mailbox_state_for_viewer(KsViewController const& viewer,
  std::shared_ptr<KsMailbox> const& mailbox) const
{
  plist::dictionary_t const saved = saved_states();
  for(KsMailboxRef node = mailbox; node; node = node->parent())
    if(std::optional<plist::dictionary_t> state = own_state(saved, *node, viewer.identifier()))
      return *state;
  return {};
}

std::optional<plist::dictionary_t> KsMessagesWindowController::parent_state_for_mailbox_for_identifier(std::string const& identifier) const
{
  // While will_select_mailboxes hands out arrangements, the mailbox about to be selected counts
  // instead of the outline's selection. Only saved states of the ancestors are considered here,
  // not their defaults.
  KsMailboxRef const mailbox = _temp_selected_mailbox ? _temp_selected_mailbox : selected_mailbox();
  if(!mailbox)
    return std::nullopt;
  plist::dictionary_t const saved = saved_states();
  for(KsMailboxRef node = mailbox->parent(); node; node = node->parent())
    if(std::optional<plist::dictionary_t> state = saved_state(saved, node->UUID(), identifier))
      return state;
  return std::nullopt;
}

plist::dictionary_t KsMessagesWindowController::reset_mailbox_state_for_viewer(KsViewController const& viewer)
{
  KsMailboxRef const mailbox = selected_mailbox();
  if(mailbox) {
    plist::dictionary_t saved = saved_states();
    // The entry covers all viewers of the mailbox, so their saved states go together. The lookup
    // that follows then falls back to defaults or ancestors for the viewer asked about.
    saved.erase(mailbox->UUID().toStdString());
    vez::defaults::set(related_states_key, saved);
  }
  return mailbox_state_for_viewer(viewer, mailbox);
}

void KsMessagesWindowController::save_states_of_mailbox_left(std::shared_ptr<KsMailbox> const& left, bool active_search)
{
  plist::dictionary_t saved = saved_states();
  if(left->UUID().isEmpty()) {
    // A broken invariant of the mailbox tree: reported, and nothing is
    // saved under a name no mailbox can find again.
    std::fprintf(stderr, "Fatal: Unexpectedly incomplete mailbox encountered\n previouslySelectedMailbox: %s\n",
      left->name().toUtf8().constData());
    return;
  }
  std::string const uuid = left->UUID().toStdString();
  // own collects the arrangements to store for this mailbox and replaces its saved entry whole.
  // visit collects the history states for the next time it is selected.
  plist::dictionary_t own;
  plist::dictionary_t visit;
  for(KsViewController* viewer : sorted_viewers()) {
    auto* messages = dynamic_cast<KsMessageViewController*>(viewer);
    if(!messages)
      continue;
    std::string const& identifier = viewer->identifier();
    // During a search the viewers' state belongs to the results, so the visit remembered from
    // before the search is left as it was.
    if(!active_search)
      if(plist::dictionary_t state = messages->current_state_for_history(true); !state.empty())
        visit[identifier] = std::move(state);
    std::optional<plist::dictionary_t> const arrangement = messages->mailbox_related_state();
    if(!arrangement)
      continue;
    // A mailbox that already has its own state for this viewer keeps its own; only one without it
    // goes on to the inheritance rules.
    if(saved_state(saved, left->UUID(), identifier)) {
      own[identifier] = *arrangement;
      continue;
    }
    // Inherited: a change of the same kind goes to the ancestor it came
    // from, so the whole subtree shows it; another kind stays here.
    KsMailboxRef holder;
    std::optional<plist::dictionary_t> inherited;
    // The holder is the nearest ancestor that yields a state, even if that state came from a
    // default. Writing to it then creates a saved entry, which own_state prefers to the default
    // from then on.
    for(KsMailboxRef node = left->parent(); node && !inherited; node = node->parent())
      if((inherited = own_state(saved, *node, identifier)))
        holder = node;
    if(!inherited) {
      own[identifier] = *arrangement;
    } else if(messages->mailbox_related_state_identical(*arrangement, *inherited)) {
      // An arrangement equal to the inherited one is stored nowhere, so the mailbox goes on
      // inheriting. A changed one is merged into the holder's entry, which keeps the states of its
      // other viewers.
      if(*arrangement != *inherited && !holder->UUID().isEmpty()) {
        plist::dictionary_t at_holder = dict::dictionary_for_key(saved, holder->UUID().toStdString()).value_or(plist::dictionary_t{});
        at_holder[identifier] = *arrangement;
        saved[holder->UUID().toStdString()] = std::move(at_holder);
      }
    } else {
      own[identifier] = *arrangement;
    }
  }
  // With nothing of its own left, the mailbox must have no entry at all.
  if(own.empty())
    saved.erase(uuid);
  else
    saved[uuid] = std::move(own);
  if(!active_search) {
    if(visit.empty())
      _visits.erase(uuid);
    else
      _visits[uuid] = std::move(visit);
  }
  vez::defaults::set(related_states_key, saved);
}

void KsMessagesWindowController::will_select_mailboxes(std::optional<mailboxes_t> const& selected, mailboxes_t const& previous)
{
  vez::timer_t const timer("willSelectMailboxes:");
  bool const active_search = has_active_search();
  // Saving comes first: the loop below gives the viewers the new mailbox's arrangement, which
  // would otherwise be stored under the old mailbox. With several mailboxes left at once nothing
  // is saved.
  if(previous.size() == 1 && previous.front())
    save_states_of_mailbox_left(previous.front(), active_search);
  // No value means that nothing is being selected, as when the window closes; an empty list is a
  // selection of no mailboxes.
  if(!selected)
    return;
  if(selected->size() == 1 && selected->front()) {
    // Set only for the loop below, so that viewers asking for a parent state get the ancestors of
    // the new mailbox.
    _temp_selected_mailbox = selected->front();
    _temp_selected_mailbox->fastSynchronize();
    for(KsViewController* viewer : sorted_viewers())
      if(auto* messages = dynamic_cast<KsMessageViewController*>(viewer))
        messages->set_mailbox_related_state(mailbox_state_for_viewer(*viewer, _temp_selected_mailbox));
    _temp_selected_mailbox = nullptr;
  }
  if(previous.size() == 1 && previous.front() && !selected->empty() &&
     vez::defaults::get_string("KsAutomaticExpungeBehavior").value_or(std::string()) == "mailboxSwitch") {
    QString const uuid = previous.front()->UUID();
    KsQuery::Ref const query = KsQuery::queryWithNameAndQueryStrings(QStringLiteral("willSelectMailboxes"), { KsQueryText::setReference(uuid) });
    if(query)
      KsApplicationDelegate::shared().expunge_deleted_messages_in_query(*query);
  }
}

void KsMessagesWindowController::did_select_mailboxes(std::optional<mailboxes_t> const& selected)
{
  vez::timer_t const timer("didSelectMailboxes:");
  bool const active_search = has_active_search();
  KsMailboxRef const one = selected && selected->size() == 1 ? selected->front() : nullptr;
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  for(KsViewController* viewer : sorted_viewers()) {
    // The outline made the change: its own visit is not taken back.
    if(outline && dynamic_cast<KsMailboxesOutline*>(viewer) == outline)
      continue;
    auto* messages = dynamic_cast<KsMessageViewController*>(viewer);
    // A visit is restored only for a single mailbox outside a search. A viewer with nothing
    // remembered gets an empty dictionary, so it does not keep the state of the previous mailbox.
    // In the other cases the message viewers lose their related query.
    if(one && !active_search) {
      if(messages)
        messages->set_related_query(one->countQueryMade());
      plist::dictionary_t const visit = dict::dictionary_for_key(_visits, one->UUID().toStdString()).value_or(plist::dictionary_t{});
      viewer->restore_state(dict::dictionary_for_key(visit, viewer->identifier()).value_or(plist::dictionary_t{}), true);
    } else if(messages) {
      messages->set_related_query(nullptr);
    }
  }
  // Once set, the flag stays until perform_search adds the first condition of a new search. It
  // records that the user changed mailbox during a search, and cancel_search then does not go back
  // to the place before it.
  if(!_did_select_mailbox_in_search_mode)
    _did_select_mailbox_in_search_mode = active_search && !_performing_search && !_doing_jump_to_state;
  KsMailboxRef const shown = selected && !selected->empty() ? selected->front() : nullptr;
  // The loop runs over a copy, so an observer may subscribe or unsubscribe while being called. One
  // removed during the loop can still get this last call.
  for(auto const& [token, observer] : std::map(did_select_observers()))
    observer(this, shown);
}

void KsMessagesWindowController::did_select_messages(id_set_t const& ids)
{
  KsMailboxRef const mailbox = selected_mailbox();
  if(!mailbox)
    return;
  mailbox->recentlySelectedMessage = ids.empty() ? nullptr : KsMessagesManager::sharedInstance().messageForMsgID(*ids.begin());
}

// Returns this window if it dealt with the request, or null if the messages were handed to the
// application delegate to open. With only_in_current_mailbox set, messages outside the list are
// not selected, yet the window is still returned.
KsMessagesWindowController* KsMessagesWindowController::select_messages(KsMessages const& messages, bool only_in_current_mailbox)
{
  if(KsMessageSelectionViewController* const list = main_selection_controller()) {
    if(!list->collection_query() || list->contains_body_parts(messages)) {
      list->set_selected_body_parts(messages);
      return this;
    }
    if(!only_in_current_mailbox) {
      KsApplicationDelegate::shared().open_messages(messages);
      return nullptr;
    }
  }
  return this;
}

// --- sticky messages -------------------------------------------------------------------------------

void KsMessagesWindowController::clear_sticky_messages()
{
  // Layout updates and running searches change selections by themselves, and sticky messages must
  // outlast that. Code that wants them gone regardless calls the unconditional variant.
  if(in_layout_update() || has_non_trivial_search() || _performing_search)
    return;
  non_conditional_clear_sticky_messages();
}

void KsMessagesWindowController::non_conditional_clear_sticky_messages()
{
  KsMessageActions::KsCoalescingScope const scope("clearStickyMessages");
  for(KsViewController* viewer : sorted_viewers())
    if(auto* messages = dynamic_cast<KsMessageViewController*>(viewer))
      messages->clear_sticky_messages();
}

// --- searching --------------------------------------------------------------------------------------------

bool KsMessagesWindowController::can_perform_search() const
{
  KsMailboxesOutline* const outline = mailboxes_outline_controller();
  return search_view_controller() && outline && outline->number_of_selected_mailboxes() >= 1;
}

bool KsMessagesWindowController::has_active_search() const
{
  KsSearchPath* const bar = search_view_controller();
  return bar && bar->count() >= 1;
}

// Narrower than has_active_search: the bar may hold a condition whose filter is empty, which
// counts there but not here.
bool KsMessagesWindowController::has_non_trivial_search() const
{
  KsSearchPath* const bar = search_view_controller();
  return bar && !bar->filter().isEmpty();
}

void KsMessagesWindowController::perform_search(plist::dictionary_t const& search)
{
  KsSearchPath* const bar = search_view_controller();
  if(!bar)
    return;
  // A request without a filter, made while one condition is left, ends the search instead of
  // adding to it.
  if(!search.count("filter") && bar->count() == 1) {
    cancel_search();
    return;
  }
  _performing_search = true;
  KsMessageSelectionViewController* const list = main_selection_controller();
  // Adding the search changes what the list shows, so the selected messages are noted now and
  // selected again afterwards.
  id_set_t remembered = list ? list->selected_body_part_ids() : id_set_t();
  KsMailboxRef const previous = selected_mailbox();

  // Where to search (empty: the mailboxes selected now), and whether the
  // search goes to the default place instead of the current mailbox.
  QString where;
  bool to_default_place = false;
  std::optional<std::string> const stored_default = vez::defaults::get_string("KsDefaultSearchMailbox");
  QString const default_mailbox = stored_default && !stored_default->empty() ? QString::fromStdString(*stored_default) : QString();
  QString const default_place = default_mailbox.isEmpty() ? QStringLiteral("ALL_MESSAGES") : default_mailbox;
  QString const selection = dict::string_for_key(search, "mailboxSelection");
  // An explicit choice of mailbox decides the place by itself: no history entry is pushed and the
  // modifier keys are not read.
  if(!selection.isNull()) {
    if(selection == "DEFAULT_SEARCH_MAILBOX")
      where = default_place == "CURRENT_MAILBOX" ? QString() : default_place;
    else if(selection != "CURRENT_MAILBOX")
      where = selection;
  } else if(dict::bool_for_key(search, "skipHistory")) {
    // The current mailbox, without a history entry.
  } else {
    bool const default_is_current = default_mailbox == "CURRENT_MAILBOX";
    // Without a selected mailbox there is no current one to search, so a default of
    // "CURRENT_MAILBOX" turns into all messages.
    if(!can_perform_search()) {
      where = default_is_current ? QStringLiteral("ALL_MESSAGES") : default_place;
      to_default_place = true;
    } else if(dict::string_for_key(search, "trigger") == "mailboxSearch") {
      push_state();
    } else {
      // Alt (Option) or Ctrl (Command) reaches the other place.
      Qt::KeyboardModifiers const modifiers = modifiers_source()();
      bool const other = (modifiers & Qt::AltModifier) || (modifiers & Qt::ControlModifier);
      // True in two cases: the default is another place and no modifier is held, or the default is
      // the current mailbox and one is held. With a default of ALL_MESSAGES, a plain search goes
      // there, while holding Alt stays in the current mailbox and pushes a history entry.
      if(default_is_current == other) {
        where = default_is_current ? QStringLiteral("ALL_MESSAGES") : default_place;
        to_default_place = true;
      } else {
        push_state();
      }
    }
  }

  plist::dictionary_t added = search;
  // Computed after any push above: an index of 0 that the push raised to 1 is stored as 2.
  added["historyIndex"] = static_cast<int32_t>(_history_index + 1);
  if(to_default_place) {
    if(dict::string_for_key(added, "mailboxSelection") == "DEFAULT_SEARCH_MAILBOX")
      added.erase("mailboxSelection");
    else
      added["mailboxSelection"] = std::string("DEFAULT_SEARCH_MAILBOX");
  }
  if(previous)
    added["previouslySelectedMailbox"] = previous->UUID().toStdString();
  bar->add_search(added, where);

  // The bar's single selected message, if there is one, takes the place of the whole remembered
  // selection.
  if(dict::string_for_key(search, "messageSelection") == "onlyIfSingleMessage")
    if(KsMessageRef const chosen = bar->selected_body_part())
      remembered = { chosen->msgID() };
  if(!remembered.empty() && list)
    list->set_selected_body_part_ids(remembered);
  if(KsMessageViewController* const outline = main_outline_controller())
    if(outline->number_of_collected_body_parts() <= 499)
      perform_on(outline->target_for("expandAll:"), "expandAll:");
  // One condition means that a new search has just begun, so a mailbox chosen during an earlier
  // search no longer matters.
  if(bar->count() == 1)
    _did_select_mailbox_in_search_mode = false;
  _performing_search = false;
}

void KsMessagesWindowController::cancel_search()
{
  // Clearing the toolbar field and restoring a state can trigger further commands; a nested cancel
  // returns here instead of moving through the history twice.
  if(_canceling_search)
    return;
  _canceling_search = true;
  // With a single entry there is no earlier state to return to, so only the toolbar is tidied up
  // below.
  if(_history.size() >= 2) {
    perform_on(toolbar_controller(), "clearToolbarSearch:");
    // Alt on the cancel control: leave the search where the window is now.
    bool const here = modifiers_source()() & Qt::AltModifier;
    std::optional<size_t> target;
    if(_did_select_mailbox_in_search_mode || here) {
      // The push comes before the sticky messages are cleared, so the entry being closed still
      // records the window with them. The target is the entry just opened, which keeps the window
      // where it is.
      push_state();
      non_conditional_clear_sticky_messages();
      target = _history.size() - 1;
    } else {
      // Searches backwards from the entry before the last. With four entries it tries 2, 1 and 0;
      // if 1 and 2 have filters, 0 is the target. If all have filters there is no target and no
      // jump.
      for(size_t index = _history.size() - 1; index-- > 0 && !target;)
        if(!search_has_filters(_history[index]))
          target = index;
    }
    if(target) {
      // Noted before the jump replaces the list's contents. It is selected again only if the
      // restored mailbox shows it, so cancelling does not open another window.
      KsMessageRef const noted = selected_message();
      _performing_search = true;
      jump_to_state(*target);
      _performing_search = false;
      if(noted)
        select_messages({ noted }, true);
    }
  }
  did_finish_search();
  _canceling_search = false;
}

void KsMessagesWindowController::did_finish_search()
{
  // Hides the toolbar only if a search made it appear; one the user had visible stays.
  if(!_temporary_toolbar_search)
    return;
  _temporary_toolbar_search = false;
  if(toolbar_controller())
    toolbar_controller()->toolbar()->setVisible(false);
}

// Empties the field and the bar's conditions without touching the history, unlike cancel_search.
void KsMessagesWindowController::clear_search()
{
  perform_on(toolbar_controller(), "clearToolbarSearch:");
  if(KsSearchPath* const bar = search_view_controller(); bar && bar->count() >= 1)
    bar->clear_search();
}

void KsMessagesWindowController::toolbar_search(QString const& text)
{
  VezToolbarController* const toolbar = toolbar_controller();
  if(!toolbar || !toolbar->is_toolbar_item_available("search"))
    return;
  if(!toolbar->toolbar()->isVisible()) {
    toolbar->toolbar()->setVisible(true);
    _temporary_toolbar_search = true;
  }
  // Focus has to move first, because the search field is found as the application's focus widget.
  // An empty text just focuses the field and leaves its contents.
  if(toolbar->focus_item("search") && !text.isEmpty())
    if(auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
      field->setText(text);
}

void KsMessagesWindowController::search_all_messages()
{
  VezToolbarController* const toolbar = toolbar_controller();
  if(toolbar && toolbar->is_toolbar_item_available("search")) {
    if(toolbar->toolbar()->isVisible()) {
      toolbar->focus_item("search");
      return;
    }
    toolbar->toolbar()->setVisible(true);
    _temporary_toolbar_search = true;
    // After the toolbar has laid out its items.
    QPointer<KsMessagesWindowController> const guard(this);
    // A zero timeout runs the function once control is back in the event loop. With this as
    // context, the call is dropped if the controller is destroyed before then.
    QTimer::singleShot(0, this, [guard] {
      if(guard && guard->toolbar_controller())
        guard->toolbar_controller()->focus_item("search");
    });
    return;
  }
  if(KsSearchPath* const bar = search_view_controller())
    bar->search_all_messages();
}

bool KsMessagesWindowController::can_show_thread() const
{
  KsMessageSelectionViewController* const list = main_selection_controller();
  if(!list)
    return false;
  // Having no message selected is allowed, since the threads of the whole list are then shown. A
  // window without a mailbox outline has no further condition to meet.
  if(KsMailboxesOutline* const outline = mailboxes_outline_controller())
    return outline->number_of_selected_mailboxes() > 0 && list->number_of_selected_body_parts() <= 1;
  return true;
}

void KsMessagesWindowController::show_thread_in_mailbox(QString const& mailbox_selection)
{
  KsMessageSelectionViewController* const list = main_selection_controller();
  if(!list)
    return;
  plist::dictionary_t search;
  size_t const selected = list->number_of_selected_body_parts();
  // One selected message is matched by its own thread identifier, and without one nothing happens.
  // With none selected, the filter compares all messages with the threads of the input set.
  if(selected == 1) {
    KsMessageRef const message = list->selected_body_part();
    QString const thread = message ? message->value(QStringLiteral("##thread-id")) : QString();
    if(thread.isEmpty())
      return;
    search["filter"] = QStringLiteral("##thread-id =[c] '%1'").arg(doubled_quotes(thread)).toStdString();
    search["title"] = std::string("Same thread");
  } else if(selected == 0) {
    search["set"] = std::string("ALL_MESSAGES");
    search["filter"] = std::string("##thread-id =[c] $INPUT.##thread-id");
    search["title"] = std::string("Same threads");
  } else {
    return;
  }
  search["type"] = std::string("thread");
  search["titleImage"] = std::string("NSPathTemplate");
  search["titleSymbol"] = std::string("list.bullet.indent");
  if(!mailbox_selection.isEmpty())
    search["mailboxSelection"] = mailbox_selection.toStdString();
  perform_search(search);
}

bool KsMessagesWindowController::can_show_correspondence() const
{
  KsMessageSelectionViewController* const list = main_selection_controller();
  return list && list->number_of_selected_body_parts() >= 1;
}

void KsMessagesWindowController::show_correspondence()
{
  KsMessageSelectionViewController* const list = main_selection_controller();
  if(!can_show_correspondence() || list->number_of_selected_body_parts() != 1)
    return;
  KsMessageRef const message = list->selected_body_part();
  QString const from = message ? message->value(QStringLiteral("from.address")) : QString();
  if(from.isEmpty())
    return;
  QStringList const recipients = message->values(QStringLiteral("#recipient.split.address"));
  if(recipients.isEmpty())
    return;
  QStringList clauses;
  QString const f = doubled_quotes(from);
  for(QString const& recipient : recipients) {
    QString const r = doubled_quotes(recipient);
    // Each recipient adds a clause for both directions, so two recipients give two clauses joined
    // by "or". The two-argument form of arg() fills both places in one pass, so a "%2" within an
    // address is not replaced in turn.
    clauses << QStringLiteral("(from.address = '%1' and #recipient.address = '%2') or (from.address = '%2' and #recipient.address = '%1')").arg(f, r);
  }
  perform_search({ { "filter", clauses.join(QStringLiteral(" or ")).toStdString() }, { "title", "Correspondence" },
    { "type", "correspondence" }, { "titleImage", "NSUserGroup" }, { "titleSymbol", "list.bullet" } });
}

// --- closing ----------------------------------------------------------------------------------------------------

void KsMessagesWindowController::window_will_close()
{
  // Saved before the search is cancelled, because cancelling can restore another mailbox. Passing
  // no new selection stores the state and stops there, without expunging.
  if(KsMailboxRef const mailbox = selected_mailbox())
    will_select_mailboxes(std::nullopt, { mailbox });
  if(!vez::defaults::get_bool("KsStickySearchConditions"))
    perform_on(target_for("cancelSearch:"), "cancelSearch:");
  KsWindowController::window_will_close();
}

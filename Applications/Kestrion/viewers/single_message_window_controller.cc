/*
 * Registers navigation and move commands for a window showing one message and tries to have the
 * related mailbox window's list carry them out. steered_list is the gate for this: it yields a
 * list just when both windows show the same message, and it is asked afresh for each command.
 * After a forwarded command the window follows the list's new selection. When a move cannot be
 * forwarded, the window's own message view does it and the window closes.
 */
#include "single_message_window_controller.h"

#include "application_delegate.h"
#include "list_navigation.h"
#include "message_selection_controller.h"

#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/message.h>

#include <toolkit/application_window.h>

#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>

namespace {

// Two handles to one message may be different objects, so the msgID decides when the pointers
// differ. A null on either side is no match, so two windows without a selection do not count as
// showing the same message.
bool same_message(KsMessageRef const& one, KsMessageRef const& other)
{
  return one && other && (one == other || one->msgID() == other->msgID());
}

} // namespace

KsSingleMessageWindowController::KsSingleMessageWindowController(plist::dictionary_t const& state, KsViewerRegistry const& registry,
  ks::layouts::sources_t sources)
  : KsNonComposerMessagesWindowController(state, registry, std::move(sources))
{
  // The static initialiser runs once per process, at the first window, so later windows do not
  // register the default again.
  static bool const registered = [] {
    vez::defaults::register_defaults({ { "KsSingleMessageWindowClosesAfterMove", false } });
    return true;
  }();
  (void)registered;
  // The name is captured by value because the handlers outlive the loop. The second function tells
  // whether the command is enabled, and it is evaluated when asked, so it follows both windows'
  // selections.
  for(std::string const& name : forwarded_navigation_commands())
    register_command(name, { [this, name] { do_related_window_action(name); }, [this, name] { return can_related_window_perform(name); }, {}, {} });
  // Newer messages would take the window away from the message the user
  // opened it for, when moves close it anyway.
  for(std::string const name : { "newerMessage:", "newerUnreadMessage:" })
    register_command(name, { [this, name] {
      // Read when the command runs, so a changed setting counts at once for windows already open.
      // The command stays enabled and simply does nothing.
      if(!closes_after_move())
        do_related_window_action(name);
    }, [this, name] { return can_related_window_perform(name); }, {}, {} });
  auto const shows = [this] { return selected_message() != nullptr; };
  struct standard_move_t {
    char const* command;
    char const* keyword;
  };
  // "deleteMessages:" and "archiveMessages:" are the toolbar's.
  for(standard_move_t const& move : { standard_move_t{ "deleteMessage:", "trash" }, standard_move_t{ "deleteMessages:", "trash" },
         standard_move_t{ "archive:", "archive" }, standard_move_t{ "archiveMessages:", "archive" },
         standard_move_t{ "moveToJunk:", "junk" }, standard_move_t{ "moveOutOfJunk:", "previousOrInbox" },
         standard_move_t{ "toggleJunkMailbox:", "toggleJunk" } }) {
    QString const keyword = QString::fromLatin1(move.keyword);
    register_command(move.command, { [this, keyword] { move_selected_messages_to_standard_mailbox(keyword); }, shows, {}, {} });
  }
  // The same with the mailbox a key binding names.
  register_command("moveSelectedMessagesToStandardMailbox:", [this](VezCommandArgument const& argument) {
    // A missing argument and an empty one are treated alike: a warning on stderr, and neither a
    // move nor a close.
    std::optional<QString> const keyword = argument.text();
    if(!keyword || keyword->isEmpty()) {
      std::fprintf(stderr, "Warning: The moveSelectedMessagesToStandardMailbox: selector requires an argument.\n");
      return;
    }
    move_selected_messages_to_standard_mailbox(*keyword);
  }, shows);
}

std::vector<std::string> const& KsSingleMessageWindowController::forwarded_navigation_commands()
{
  static std::vector<std::string> const commands{ "nextMessage:", "previousMessage:", "nextUnreadMessage:", "previousUnreadMessage:",
    "nextUnreadThread:", "previousUnreadThread:", "lastOfThread:", "rootOfThread:", "selectNextMessageRow:", "selectPreviousMessageRow:" };
  return commands;
}

bool KsSingleMessageWindowController::closes_after_move()
{
  return vez::defaults::get_bool("KsSingleMessageWindowClosesAfterMove");
}

KsMessagesWindowController* KsSingleMessageWindowController::related_mailbox_window() const
{
  // The cast gives null for no related window as well as for one of another kind. The layout test
  // then drops message windows that are not mailbox windows.
  auto* related = dynamic_cast<KsMessagesWindowController*>(related_window_controller());
  return related && related->layout_type() == "mailboxes" ? related : nullptr;
}

namespace {

// The list of the related window, when both windows show the same message.
KsMessageSelectionViewController* steered_list(KsSingleMessageWindowController const& window, KsMessagesWindowController* related)
{
  if(!related || window.layout_type() != "message")
    return nullptr;
  // The view is looked up by identifier each time and not stored, so a list that has been replaced
  // or removed is not used.
  auto* list = dynamic_cast<KsMessageSelectionViewController*>(related->view_controller_for_identifier("mainOutline"));
  if(!list || !same_message(window.selected_message(), related->selected_message()))
    return nullptr;
  return list;
}

} // namespace

bool KsSingleMessageWindowController::can_related_window_perform(std::string const& command) const
{
  KsMessageSelectionViewController* const list = steered_list(*this, related_mailbox_window());
  return list && ks::list_navigation::can_perform(*list, command);
}

bool KsSingleMessageWindowController::do_related_window_action(std::string const& command)
{
  // Names shorter than two characters are refused. The check that follows has already gone through
  // steered_list, which is why related and list are used below without a null test.
  if(command.size() <= 1 || !can_related_window_perform(command))
    return false;
  KsMessagesWindowController* const related = related_mailbox_window();
  KsMessageSelectionViewController* const list = steered_list(*this, related);
  // Remembered before the list acts, to tell afterwards whether its selection moved. If the list
  // ends with no selection, or on the same message, this window keeps what it shows.
  KsMessageRef const shown = selected_message();
  ks::list_navigation::perform(*list, command);
  if(KsMessageRef const now = related->selected_message(); now && !same_message(now, shown)) {
    select_messages({ now }, false);
    set_needs_window_title_update(true);
  }
  return true;
}

// The destination is passed to the list as it stands, either a keyword such as "trash" or a
// mailbox URL. False means that nothing was moved and the caller must do the move itself; true
// means the list was asked and the window already follows its selection.
bool KsSingleMessageWindowController::forward_move(QString const& destination, bool copy)
{
  KsMessagesWindowController* const related = related_mailbox_window();
  KsMessageSelectionViewController* const list = steered_list(*this, related);
  if(!list)
    return false;
  KsMessageRef const shown = selected_message();
  ks::list_navigation::move_selection(*list, destination, copy);
  if(KsMessageRef const now = related->selected_message(); now && !same_message(now, shown)) {
    select_messages({ now }, false);
    set_needs_window_title_update(true);
  }
  return true;
}

void KsSingleMessageWindowController::move_selected_messages_to_standard_mailbox(QString const& keyword)
{
  // The list has the message now, so falling through would move it a second time. Without the
  // closing setting the window stays open on the message the list went to.
  if(forward_move(keyword, false)) {
    if(closes_after_move())
      close_soon();
    return;
  }
  if(KsMessageSelectionViewController* const view = message_view_controller()) {
    KsMessages const messages = view->selected_body_parts_including_unexpanded_children();
    QString destination = keyword;
    // The view is given a definite destination, so the toggle is settled here. With two of three
    // messages in junk the answer is "junk" for all three; just when every one is there do they go
    // to "previousOrInbox". The empty test is needed because all_of is true for an empty range.
    if(keyword == QLatin1String("toggleJunk")) {
      bool const all_junk = !messages.empty() &&
                            std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isInJunk(); });
      destination = all_junk ? QStringLiteral("previousOrInbox") : QStringLiteral("junk");
    }
    if(!messages.empty())
      view->move_messages(messages, destination);
  }
  close_soon();
}

void KsSingleMessageWindowController::perform_move_to_mailbox(std::shared_ptr<KsMailbox> const& mailbox, bool copy)
{
  if(!mailbox)
    return;
  if(forward_move(mailbox->URL(), copy)) {
    if(closes_after_move())
      close_soon();
    return;
  }
  // Reached when this window does the move itself, for copies as well as moves. The mailbox is
  // marked as used before the messages are handed over.
  KsMailboxManager::sharedInstance().didTouchMailbox(*mailbox, QStringLiteral("moveTo"));
  mailbox->touchAsMoveDestination();
  if(KsMessageSelectionViewController* const view = message_view_controller()) {
    KsMessages const messages = view->selected_body_parts_including_unexpanded_children();
    if(!messages.empty())
      view->move_messages(messages, mailbox->URL(), copy);
  }
  close_soon();
}

void KsSingleMessageWindowController::perform_search(plist::dictionary_t const& search)
{
  // The search is dropped when no window could be had. This window's own message and state stay as
  // they were.
  if(KsMessagesWindowController* const window = KsApplicationDelegate::shared().new_messages_viewer_window())
    window->perform_search(search);
}

bool KsSingleMessageWindowController::perform_key_equivalent(std::string const& event_string)
{
  // The base goes first, so a viewer that uses one of these keys keeps it.
  if(KsNonComposerMessagesWindowController::perform_key_equivalent(event_string))
    return true;
  struct key_command_t {
    char const* event_string;
    char const* command;
  };
  // Matched as whole strings, so the order of the modifier signs counts: "~@" is found where "@~"
  // would not be.
  static key_command_t const keys[] = {
    { "@\uF701", "nextMessage:" },
    { "@\uF700", "previousMessage:" },
    { "~@\uF701", "nextUnreadMessage:" },
    { "~@\uF700", "previousUnreadMessage:" },
    { "^@r", "rootOfThread:" },
    { "^@l", "lastOfThread:" },
  };
  // The result is passed on: when the related list cannot perform the command, the key is reported
  // as not handled.
  for(key_command_t const& key : keys)
    if(event_string == key.event_string)
      return do_related_window_action(key.command);
  return false;
}

// Closes directly, not on a later turn of the event loop, so callers make it their last step. A
// window that was never loaded is left alone.
void KsSingleMessageWindowController::close_soon()
{
  if(is_window_loaded())
    window()->close();
}

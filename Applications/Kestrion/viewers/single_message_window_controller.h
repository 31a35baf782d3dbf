#pragma once
// The single-message window: one message in a window of its own (layout
// type "message", its message viewer "messageView"). Opened from a mailbox
// window, which becomes its related window, it is a remote control of that
// window while both show the same message: next, previous and the moves
// are carried out by the mailbox window's list, and this window then shows
// the message the list selected. It also shares that window's undo stack.
// Without such a window (or while it shows another message) navigation is
// disabled, and a move acts on the shown message and closes the window.
//
// "KsSingleMessageWindowClosesAfterMove" (default off) closes the window
// after a move the mailbox window carried out as well; while it is on,
// "newerMessage:" and "newerUnreadMessage:" do nothing.
//
// Lifetime as the base's; the related window is not owned. Main thread only.
#include "mailbox_window_controller.h"

#include <string>
#include <vector>

class KsSingleMessageWindowController final : public KsNonComposerMessagesWindowController {
public:
  explicit KsSingleMessageWindowController(plist::dictionary_t const& state,
    KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());

  // The navigation commands carried out by the mailbox window's list.
  static std::vector<std::string> const& forwarded_navigation_commands();

  // The mailbox window this one steers, when it is one.
  KsMessagesWindowController* related_mailbox_window() const;
  // Whether the related mailbox window can carry out the command now: it
  // shows the same message and its list ("mainOutline") may perform it.
  bool can_related_window_perform(std::string const& command) const;
  // Carries the command out in the related mailbox window's list, then
  // shows the message it selected; false (and nothing happens) when the
  // windows show different messages or the list cannot.
  bool do_related_window_action(std::string const& command);

  // "trash", "archive", "junk", "previousOrInbox" or "toggleJunk".
  void move_selected_messages_to_standard_mailbox(QString const& keyword);
  // Moves, or copies, the shown message to the mailbox (its URL).
  void perform_move_to_mailbox(std::shared_ptr<KsMailbox> const& mailbox, bool copy);
  // A search from here opens a new mailbox window and performs it there.
  void perform_search(plist::dictionary_t const& search) override;

  static bool closes_after_move();

  // After its viewers, the window takes the message list's navigation keys
  // (Ctrl+Down and Ctrl+Up for the next and previous message, with Alt the
  // unread ones, Ctrl+Meta+R and Ctrl+Meta+L for the root and last of the
  // thread), so the list can be steered from here without a menu.
  bool perform_key_equivalent(std::string const& event_string) override;

private:
  bool forward_move(QString const& destination, bool copy);
  void close_soon();
};

#pragma once
// The windows that read mail, above the messages window controller:
//
// - KsNonComposerMessagesWindowController adds the reply family, which
//   every window that is not a composer offers (the single-message window
//   and the mailbox window derive from it).
// - KsMailboxWindowController is the main mailbox window (layout type
//   "mailboxes": the mailbox list, the message list, the message viewer). It
//   adds the commands on mailboxes, on the list and on navigation.
//
// Each of these commands is carried out by the first viewer of the window
// that answers it (the router asks the viewers before the window); when
// none does, the window's entry answers "disabled" and does nothing. The
// lists below name what each class offers. Everything else (creation,
// state, title, history, searches, the undoable commands) is the base's.
//
// Lifetime as the base's. Main thread only.
#include "messages_window_controller.h"

#include <string>
#include <vector>

class KsNonComposerMessagesWindowController : public KsMessagesWindowController {
public:
  explicit KsNonComposerMessagesWindowController(plist::dictionary_t const& state,
    KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());

  static std::vector<std::string> const& reply_commands();

protected:
  // Registers each command as carried out by the first viewer that answers it.
  void register_forwarded(std::vector<std::string> const& commands);
};

class KsMailboxWindowController : public KsNonComposerMessagesWindowController {
public:
  explicit KsMailboxWindowController(plist::dictionary_t const& state,
    KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());

  static std::vector<std::string> const& mailbox_commands();

  // The state a new mailbox window without a saved one opens with: the
  // layout file of the frontmost mailbox window, so it looks the same.
  static plist::dictionary_t new_window_state();
  // The frontmost mailbox window: the one activated last (front_to_back());
  // null when none is shown.
  static KsMessagesWindowController* frontmost();
};

// The controller for a window state: a single-message window for the layout
// type "message", a mailbox window for "mailboxes" (the default), else the
// messages window itself. The caller owns it until it is shown.
KsMessagesWindowController* KsNewMessagesWindowController(plist::dictionary_t const& state,
  KsViewerRegistry const& registry = KsViewerRegistry::standard(),
  ks::layouts::sources_t sources = ks::layouts::default_sources());

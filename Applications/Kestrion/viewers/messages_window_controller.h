#pragma once
// The controller of every window that shows messages (mailbox windows,
// single-message windows, composers): it finds the well-known viewers of
// its layout by identifier, titles the window from what is selected, and
// carries out itself the commands whose effect must be undoable from the
// window, whichever viewer started them: moves and copies (with a question
// above 500 messages) and tag and flag changes.
//
// Every such command takes a request, does its work, and registers the
// same command with the inverted request on the window's undo stack, so
// undo and redo run the same code. Messages that left the store meanwhile
// are dropped from a request before it runs: an undo whose messages have
// gone does nothing to them.
//
// The developer stress test (random selections and resets in the main
// list) exists only while the user default "KsDebugStressTest" is on when
// the window is made; without it no command reaches it.
//
// Lifetime as the base's. Main thread only.
#include "undo_stack.h"
#include "window_controller.h"

#include <model/ids.h>
#include <model/message_actions.h>
#include <model/subscription.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class KsMailbox;
class KsMessageViewController;
class KsMessageSelectionViewController;
class QMessageBox;
class QTimer;

// The mailbox outline of a window, as the window asks it (the sidebar
// viewer implements it).
class KsMailboxesOutline {
public:
  virtual ~KsMailboxesOutline() = default;
  virtual size_t number_of_selected_mailboxes() const = 0;
  // The display name of the one selected mailbox.
  virtual QString selected_mailbox_display_name() const = 0;
  // The URL of the selected mailbox's account mailbox; empty for none.
  virtual QString selected_account_url() const = 0;
  // The mailbox a context menu was opened on, else the selected one.
  virtual std::shared_ptr<KsMailbox> context_mailbox() const = 0;
  // Selects the mailbox registered under the UUID; false when there is none.
  virtual bool select_mailbox_with_uuid(QString const& uuid) = 0;
};

// The messages of one mailbox in a move.
struct KsMessageGroup {
  KsMessages messages;
  QString source;      // where they came from (the "#source" text)
  QString destination; // a mailbox URL or a standard mailbox keyword
  bool operator==(KsMessageGroup const&) const = default;
};

struct KsMoveRequest {
  std::vector<KsMessageGroup> groups;
  bool make_copy = false;
  bool skip_warning = false;
  bool reverse = false; // the groups go from their destination back to their source
  bool operator==(KsMoveRequest const&) const = default;
};

struct KsTagChangeRequest {
  QString tag;
  KsMessages messages;
  bool enable = true;
  bool operator==(KsTagChangeRequest const&) const = default;
};

// The attachments of one message to strip, or to put back ("reverse").
struct KsAttachmentsEntry {
  KsMessageRef message;
  std::vector<KsMessageActions::KsAttachmentRemoval> attachments;
  bool reverse = false;
};

struct KsRenameRequest {
  QString name;
  QString uuid; // the mailbox's
};

class KsMessagesWindowController : public KsWindowController {
public:
  explicit KsMessagesWindowController(plist::dictionary_t const& state,
    KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());
  ~KsMessagesWindowController() override;

  // A number per window of the process, for names that must differ between
  // windows (the sticky alias).
  std::int64_t window_number() const { return _window_number; }

  // --- viewers -----------------------------------------------------------
  KsMailboxesOutline* mailboxes_outline_controller() const;  // "mailboxSelection"
  KsMessageViewController* main_outline_controller() const;  // "mainOutline"
  // "mainOutline", else (only when there is none) "messageView".
  KsMessageSelectionViewController* main_selection_controller() const;
  KsMessageSelectionViewController* message_view_controller() const; // "messageView"
  KsMessageRef selected_message() const;
  KsMessageRef primary_message() const;
  QString primary_source() const;
  // A search narrows the lists (the path bar's); none yet.
  virtual bool has_non_trivial_search() const { return false; }
  // Selects the messages in the main list.
  bool select_messages(KsMessages const& messages);
  // Empties the sticky messages of every viewer, in one coalescing scope
  // (another mailbox was chosen); not while the layout is rebuilt or a
  // search shows.
  void clear_sticky_messages();

  // --- title ---------------------------------------------------------------
  void update_window_title() override;
  // The entry of this window in a Windows menu ("Inbox: Plans"); empty until
  // a mailbox was selected.
  QString const& window_menu_title() const { return _window_menu_title; }
  // The count as the locale writes it ("1,204").
  static QString formatted_integer(std::uint64_t count);

  // --- scroll memory of the message viewer ------------------------------------
  void set_scroll_location(float location, QString const& key);
  float scroll_location_for(QString const& key) const;

  // --- undoable commands ---------------------------------------------------------
  KsWindowUndoStack& undo_manager() { return _undo; }
  void move_messages(KsMoveRequest request);
  void change_tag(KsTagChangeRequest const& request);
  void change_messages(KsMessages const& messages, QStringList const& enable, QStringList const& disable);
  // Strips (or puts back) attachments; each entry's direction turns after
  // every run, and the entries are registered for undo when anything
  // changed. False, with the desktop's beep, when nothing changed.
  bool remove_attachments_from_messages(std::vector<KsAttachmentsEntry> entries);
  void change_name(KsRenameRequest const& request);
  // Selects the mailbox the last move went to, then the moved messages in it.
  void go_to_destination_mailbox();
  // Runs the context mailbox's rules (as for messages that arrived) on the
  // main list's messages: all of them, or the selection.
  void apply_rules_to_all_messages(bool all);
  bool can_apply_rules_to_mailbox() const;
  bool can_apply_rules() const;
  // The requests registered for undo: the move with its direction
  // inverted; the tag change of the messages that changed, inverted.
  static KsMoveRequest undo_request(KsMoveRequest const& request);
  static KsTagChangeRequest undo_request(KsTagChangeRequest const& request, KsMessages const& changed);
  // The number of messages over the groups.
  static size_t message_count(KsMoveRequest const& request);

  QString const& recent_move_destination() const { return _recent_move_destination; }
  KsMessages const& recently_moved_messages() const { return _recently_moved_messages; }
  // The sheet asking about a large move or copy while it is open.
  QMessageBox* move_question() const;

  // Every move (not copy) of every window: the moved messages and the request.
  using moves_observer_t = std::function<void(KsMessages const& moved, KsMoveRequest const& request)>;
  [[nodiscard]] static KsSubscription observe_did_move_messages(moves_observer_t observer);

  // Every message whose attachments were stripped or put back, with its entry.
  using attachments_observer_t = std::function<void(KsMessageRef const& message, KsAttachmentsEntry const& entry)>;
  [[nodiscard]] static KsSubscription observe_did_add_or_remove_attachment(attachments_observer_t observer);

  // --- stress test ----------------------------------------------------------------
  bool stress_test_running() const;

private:
  void register_message_commands();
  void register_stress_test();
  void next_stress_action();
  void perform_move(KsMoveRequest request);

  std::int64_t _window_number;
  KsWindowUndoStack _undo;
  QString _window_menu_title;
  std::map<QString, float> _scroll_for_body_parts;
  QString _recent_move_destination;
  KsMessages _recently_moved_messages;
  QMessageBox* _move_question = nullptr;
  std::unique_ptr<QTimer> _stress_timer;
};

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
// are dropped from a request as the part of it that holds them runs: an
// undo whose messages have gone does nothing to them.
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

#include <toolkit/preview_panel.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class KsMailbox;
class KsMessageViewController;
class KsMessageSelectionViewController;
class KsSearchPath;
class KsViewController;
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
  // The selected mailboxes themselves; none where the outline cannot tell.
  virtual std::vector<std::shared_ptr<KsMailbox>> selected_mailbox_nodes() const { return {}; }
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
  // The messages the move marked for expunging instead (deleted where they
  // already were in the trash): going back takes their deletion back.
  KsMessages expunged;
  // The junk verdict keywords, as they were before, of the messages whose
  // move into or out of a junk mailbox changed them: going back puts them
  // back as they were.
  std::vector<std::pair<KsMessageRef, QStringList>> junk_keywords;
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

// A view that offers the parts to preview itself (an attachments view
// while one of its buttons acts).
class KsPreviewableItemsSource {
public:
  virtual ~KsPreviewableItemsSource() = default;
  virtual std::vector<int32_t> previewable_items() const = 0;
};

struct KsRenameRequest {
  QString name;
  QString uuid; // the mailbox's
};

class KsMessagesWindowController : public KsWindowController, public VezPreviewPanelDataSource {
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
  KsSearchPath* search_view_controller() const;               // "pathControl"
  // Selects the messages in the main list.
  bool select_messages(KsMessages const& messages);
  // Selects the messages in the main list and scrolls them into view when
  // it shows them (or when it has no collection yet); otherwise, unless
  // only the current mailbox may show them, the application opens them in
  // windows of their own. The window that shows them: this one, or null
  // when the application opened them elsewhere.
  KsMessagesWindowController* select_messages(KsMessages const& messages, bool only_in_current_mailbox);
  // Empties the sticky messages of every viewer, in one coalescing scope
  // (another mailbox was chosen); not while the layout is rebuilt, a
  // search narrows the list or one is being performed.
  void clear_sticky_messages();
  void non_conditional_clear_sticky_messages();
  // "refreshMailbox:".
  void refresh_mailbox() { clear_sticky_messages(); }

  // --- history ----------------------------------------------------------------
  // Back and forward over mailbox selections and searches, as a browser's.
  // The entry at the current index is a placeholder filled with the live
  // state when the window leaves it; entries after it are the forward
  // history. Never empty.
  std::vector<plist::dictionary_t> const& state_history() const { return _history; }
  size_t current_state_index() const { return _history_index; }
  // Fills the current entry, drops the forward history and opens a new entry.
  void push_state();
  // Fills the current entry and restores the one at the index (ignored
  // when out of range).
  void jump_to_state(size_t index);
  bool can_back_in_history() const { return _history_index != 0; }
  bool can_forward_in_history() const { return _history_index + 1 < _history.size(); }
  void back_in_history();
  void forward_in_history();
  // A new history entry, then the mailbox registered under the identifier
  // (when there is one) selected in the outline.
  void select_mailbox(QString const& identifier);
  bool doing_jump_to_state() const { return _doing_jump_to_state; }

  // --- state per mailbox ------------------------------------------------------------
  // Called by the mailbox outline before its selection changes (nothing:
  // the change names no selection) and after it. Before: the arrangement
  // of each viewer in the one mailbox left is saved under
  // "KsMailboxRelatedStates" (at the ancestor it came from when the viewer
  // finds the change of the same kind), and, without an active search, its
  // visit (selection, scroll position) for this window; the viewers take
  // the arrangement of the one mailbox selected. After: the viewers take
  // back their visit of that mailbox, and "KsDidSelectMailbox" goes out.
  using mailboxes_t = std::vector<std::shared_ptr<KsMailbox>>;
  void will_select_mailboxes(std::optional<mailboxes_t> const& selected, mailboxes_t const& previous);
  void did_select_mailboxes(std::optional<mailboxes_t> const& selected);
  // The arrangement of a mailbox for a viewer: saved, else the mailbox's
  // default state, else that of the standard mailbox of its type; then the
  // same for each ancestor, nearest first. Empty when none.
  plist::dictionary_t mailbox_state_for_viewer(KsViewController const& viewer, std::shared_ptr<KsMailbox> const& mailbox) const;
  // The first saved arrangement among the ancestors of the mailbox being
  // selected (or of the selected one); nothing when none has one.
  std::optional<plist::dictionary_t> parent_state_for_mailbox_for_identifier(std::string const& identifier) const;
  // Forgets what the selected mailbox saved (for every viewer) and answers
  // the arrangement the viewer has there now.
  plist::dictionary_t reset_mailbox_state_for_viewer(KsViewController const& viewer);
  // The main list's selection changed: the selected mailbox remembers its first message.
  void did_select_messages(id_set_t const& ids);
  // This window's visits: mailbox UUID → viewer identifier → viewer state.
  plist::dictionary_t const& window_mailbox_related_states() const { return _visits; }
  // The mailbox whose arrangement the viewers are taking right now.
  std::shared_ptr<KsMailbox> const& temp_selected_mailbox() const { return _temp_selected_mailbox; }

  // --- searching -----------------------------------------------------------------------
  // Performs a search (dictionary as in search_path.h) through the path
  // bar: where it searches follows "mailboxSelection", "skipHistory",
  // "trigger" and the modifier keys held (Alt, or Ctrl, reaches the other
  // place than "KsDefaultSearchMailbox" names); a search in the current
  // mailbox opens a history entry; the selection is kept. A search without
  // "filter" while exactly one is active cancels it. Nothing without a path bar.
  virtual void perform_search(plist::dictionary_t const& search);
  // Back to the last history entry before the searches began, keeping the
  // selected message when that mailbox shows it.
  void cancel_search();
  void did_finish_search();
  void clear_search();
  bool can_perform_search() const;
  bool has_active_search() const;
  // A search narrows the lists: the current one filters something.
  virtual bool has_non_trivial_search() const;
  bool performing_search() const { return _performing_search; }
  // The toolbar's search field, shown for the search when hidden.
  void toolbar_search(QString const& text);
  void search_all_messages();
  // The searches for the selected message's thread and correspondence.
  bool can_show_thread() const;
  void show_thread() { if(can_show_thread()) show_thread_in_mailbox(QString()); }
  void show_thread_in_mailbox(QString const& mailbox_selection);
  bool can_show_correspondence() const;
  void show_correspondence();
  // The keyboard modifiers a search reads; tests replace them.
  using modifiers_source_t = std::function<Qt::KeyboardModifiers()>;
  static void set_modifiers_source(modifiers_source_t source);

  // --- closing ---------------------------------------------------------------------------
  // Saves the states of the selected mailbox as when it is left, and
  // cancels the search unless "KsStickySearchConditions" is on.
  void window_will_close() override;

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
  // The window's undo stack; a window opened from a mailbox window uses
  // that window's, and its undoable commands run there.
  KsWindowUndoStack& undo_manager();
  KsMessagesWindowController* undo_target();
  // A move (or copy) of many messages is carried out in slices of a few
  // tens of milliseconds between events, each slice one coalescing scope,
  // so that the window answers meanwhile; its undo is registered at once
  // and finishes what is left before it goes back. A later move or tag
  // change of the window, the window's end and the application's quit
  // finish it first as well.
  void move_messages(KsMoveRequest request);
  // Whether a move of this window is still being carried out.
  bool is_moving_messages() const { return _pending_move != nullptr; }
  // Carries out what is left of a move being carried out, at once: this
  // window's or another's (one goes on at a time).
  void finish_moving_messages();
  // Each slice of a move takes exactly this many messages (0: as many as
  // the time of a slice allows).
  static void set_moving_step_for_testing(size_t messages);
  // The messages handed to the core between two looks at the clock (0: the
  // usual chunk), so that a test's slow moves are timed closely.
  static void set_move_chunk_for_testing(size_t messages);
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

  // --- attachment previews ---------------------------------------------------------
  // The window feeds the shared preview panel with the parts of what it
  // shows: those of the fixed source while one is set, else of the viewer
  // "messageView", else of "mainOutline" (none without either).
  std::vector<int32_t> previewable_items() const;
  void enable_fixed_quick_look_view(KsPreviewableItemsSource* view) { _fixed_quick_look_view = view; }
  void disable_fixed_quick_look_view() { _fixed_quick_look_view = nullptr; }
  bool can_quick_look_attachments() const { return true; }
  // Shows the panel; with the panel showing what is previewable now, hides
  // it; with other items (the selection changed), shows those instead.
  void quick_look_attachments();
  void toggle_quick_look_preview();
  // The parts the panel shows while this window controls it.
  std::optional<std::vector<int32_t>> const& preview_items() const { return _preview_items; }

  void begin_preview_panel_control(VezPreviewPanel& panel) override;
  void end_preview_panel_control(VezPreviewPanel& panel) override;
  int number_of_preview_items(VezPreviewPanel& panel) override;
  // The part's file once written to the attachment cache; before that its
  // name alone, and the writing starts (the panel reloads when it is done).
  VezPreviewItem preview_item_at_index(VezPreviewPanel& panel, int index) override;
  // A key with Ctrl, Alt or Meta runs what it would in this window (its
  // viewers' key equivalents, then its menus' items); Up and Down without
  // modifiers move the window's list and refresh the panel's items; every
  // other key is the panel's.
  bool preview_panel_handle_key(VezPreviewPanel& panel, QKeyEvent* event) override;
  // The window's menu keys its viewers leave: Ctrl+Y previews the attachments.
  bool perform_key_equivalent(std::string const& event_string) override;

  // --- stress test ----------------------------------------------------------------
  bool stress_test_running() const;

private:
  void register_message_commands();
  void register_history_commands();
  void register_quick_look_commands();
  // A key equivalent pressed in the preview panel, run as in this window;
  // true when something took it.
  bool preview_panel_perform_key_equivalent(QKeyEvent const& event);
  std::shared_ptr<KsMailbox> selected_mailbox() const;
  void save_states_of_mailbox_left(std::shared_ptr<KsMailbox> const& left, bool active_search);
  void register_stress_test();
  void next_stress_action();
  void perform_move(KsMoveRequest request);
  struct pending_move_t;
  // One slice of the move (all of it when `at_once`) in its coalescing
  // scope, whose end it times for the next slice; true when it is done.
  bool move_slice(pending_move_t& move, bool at_once);
  // The slice's messages, inside that scope.
  bool move_slice_messages(pending_move_t& move, bool at_once);
  void end_move(pending_move_t& move);
  // The next slice, after one more turn of the loop.
  void schedule_move_slice();
  // A slice of `move` if it is still the one going on.
  void run_move_slice(std::shared_ptr<pending_move_t> const& move);

  std::int64_t _window_number;
  KsWindowUndoStack _undo;
  QString _window_menu_title;
  std::map<QString, float> _scroll_for_body_parts;
  QString _recent_move_destination;
  KsMessages _recently_moved_messages;
  QMessageBox* _move_question = nullptr;
  std::shared_ptr<pending_move_t> _pending_move;
  std::unique_ptr<QTimer> _stress_timer;

  std::vector<plist::dictionary_t> _history{ plist::dictionary_t{} };
  size_t _history_index = 0;
  plist::dictionary_t _visits;
  std::shared_ptr<KsMailbox> _temp_selected_mailbox;
  bool _performing_search = false;
  bool _canceling_search = false;
  bool _doing_jump_to_state = false;
  bool _did_select_mailbox_in_search_mode = false;
  bool _temporary_toolbar_search = false;

  KsPreviewableItemsSource* _fixed_quick_look_view = nullptr;
  std::optional<std::vector<int32_t>> _preview_items;
  std::map<int32_t, QString> _preview_paths;
  std::vector<int32_t> _preview_writing;
  // Parts whose file could not be written, until the items are asked for
  // again; a reload of the panel does not write them over and over.
  std::vector<int32_t> _preview_unwritable;
};

// Posted (through the observers) after a window's mailbox selection changed.
using KsDidSelectMailboxObserver = std::function<void(KsMessagesWindowController* window, std::shared_ptr<KsMailbox> const& mailbox)>;
[[nodiscard]] KsSubscription KsObserveDidSelectMailbox(KsDidSelectMailboxObserver observer);

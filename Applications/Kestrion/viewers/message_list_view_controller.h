#pragma once
// The message list viewer ("KsMessageListView"): a KsMessageList over the
// viewer's collection, the main list of a mailboxes window ("mainOutline").
//
// The node's settings name the column set ("columnSettings"), the default
// columns ("defaultColumns") and the tree's column ("outlineColumn"). The
// collection comes from the viewer's sources; what the user selects in the
// list becomes the viewer's selection query, which the window's other
// viewers take as their source, and a change of the selection query from
// elsewhere selects the rows in the list.
//
// Changes of the collection are followed lazily: any number of them before
// the event loop turns cost one reload, and the reload keeps the user's
// place (the scroll position by the row the user was on), the selection
// and the current row (while its message stays selected). When the selected
// messages all leave the list, the neighbour the user's move strategy names
// ("KsMessagesOutlineMoveStrategy") is selected, in the same change. Rows whose values change
// without moving are redrawn by the list itself, without a reload.
//
// Threads: the list shows the collection threaded ("referenceThreading",
// the node's "threadingType" or the default) or flat; the user's sort
// orders each level. Threads start collapsed unless
// "KsAutomaticallyExpandThreadsEnabled" is on (then every thread of a new
// collection starts open, and a thread opens down to each message it
// receives). The replies hidden in a selected collapsed thread form the
// unexpanded set, so commands on the selection act on the whole thread.
//
// Navigation (the window's menus and a single-message window call these):
// move_selection selects the target of a move (KsListMove, see
// message_list_navigation.h) and shows it, opening the threads above it;
// select_thread, expand_all, collapse_all, expand_selected,
// collapse_selected, toggle_threading. Each is also a command of the
// viewer under its menu action name ("nextMessage:", "expandAll:", ...).
//
// Ownership: the viewer owns the list, and the list its outline view, which
// the window's layout shows; cleanup() ends both before the window's
// widgets go. Main thread only.
#include "message_list_state.h"
#include "message_selection_controller.h"

#include <message_list/message_list_navigation.h>

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractItemView>

#include <memory>
#include <optional>

class KsMessageList;
class KsMessageListInteraction;

class KsMessageListViewController final : public KsMessageSelectionViewController {
public:
  explicit KsMessageListViewController(plist::dictionary_t settings);
  ~KsMessageListViewController() override;

  void load_view() override;
  // The selection also learns which message takes the place of a selection
  // that leaves the list whole (see message_taking_place_of).
  void setup_special_queries() override;
  void did_change_collection() override;
  void did_change_selection() override;
  void cleanup() override;
  // The outline view: the list's place in the window's keyboard loop.
  void add_key_views(std::vector<QWidget*>& views) override;
  // The collection's reports are noted as they come: a reload hands the
  // list what changed, not the whole collection.
  void didChangeQuery(KsQuery& query) override;

  KsMessageList* message_list() const { return _list.get(); }
  // Drags, drops, moves through the chooser, reset and clicks.
  KsMessageListInteraction* interaction() const { return _interaction.get(); }

  // --- deleting and the standard moves, through the window's move code -----
  // The selection, or the message of a row action while one runs; either
  // with the hidden replies of its collapsed threads.
  KsMessages acted_on_messages() const;
  bool can_delete_message() const;
  void delete_message();
  // Asks first (a sheet) unless "KsSuppressExpungeMessageAlert" is on.
  void expunge_message();
  // "trash", "archive", "junk", "previousOrInbox" or a mailbox URL.
  void move_selected_messages_to_standard_mailbox(QString const& name);
  void toggle_junk_mailbox();
  // The reloads done so far (each replaces the list's rows once).
  size_t reload_count() const { return _reloads; }
  // Reloads now when one is pending (a layout pass would do it next).
  void reload_if_needed();

  // --- threads and navigation ---------------------------------------------------
  bool unexpanded_possible() const override { return true; }
  // Whether the move's command is offered (menu validation).
  // Both reload first when a reload is pending.
  bool can_move_selection(KsListMove move);
  // Selects the move's target and scrolls to it; false (and a beep) when
  // there is none.
  bool move_selection(KsListMove move);
  // Selects the messages of the selected message's thread that the list holds.
  void select_thread();
  bool can_select_thread() const;
  void expand_all();
  void collapse_all();
  // The rows of the selected messages; with `whole_thread` everything below them.
  void expand_selected(bool whole_thread);
  // With `whole_thread` the selection moves to the threads' roots, which close.
  void collapse_selected(bool whole_thread);
  // "referenceThreading" or "flatThreading".
  void set_threading_type(QString const& type);
  QString threading_type() const;
  void toggle_threading();
  KsMessageListNavigation* navigation() const { return _navigation.get(); }
  // One tag change setting "\Seen" on the messages of the selected
  // message's thread that the list holds (one undo step, "Mark Thread as
  // Read"); nothing unless exactly one message is selected.
  void mark_thread_as_read();
  // The thread marked read, then the next (previous) unread message; back,
  // an unread reply's thread is entered at its root when that is unread,
  // else at its first unread message.
  void next_unread_thread();
  void previous_unread_thread();
  // The root of the selected message's thread. A root outside the list
  // turns the window to the thread in all messages and selects it there.
  void root_of_thread();
  // Selects the list's messages that the filter (query language) matches,
  // without scrolling. A text with format-string variables is a format
  // string (below). A filter that does not compile is reported on standard
  // error and selects nothing.
  void select_with_filter(std::optional<QString> const& text);
  // Selects the list's messages resembling the selected ones: the format
  // expanded with each selected message's values (single quotes doubled,
  // several values joined by " or ") gives one filter per message, and the
  // filters joined by " or " select.
  void select_with_format_string(std::optional<QString> const& text);

  // Selects one row drawn uniformly from the list's rows, alone; nothing
  // in an empty list.
  void select_random_message();

  // --- the context-sensitive message --------------------------------------------
  // The message of the row under the pointer when the context menu opened
  // on a row outside the selection: the selection accessors answer it
  // alone while the menu is up and until the command chosen from it has
  // run (the reset waits for the next turn of the loop). When a press on
  // another row came in between, commands see no message (and a beep).
  KsMessageRef clicked_message() const;
  KsMessageRef context_sensitive_message() const;
  void reset_menu_clicked_message();
  id_set_t const* context_sensitive_ids() const override;
  id_set_t const* context_sensitive_ids_including_unexpanded_children() const override;

  // Rows appear and go without animation while every thread opens at once,
  // while the list sets the rows' selection itself, and with more than 100
  // messages selected.
  bool disable_animation() const;

  // --- list state, history and the scroll state (message_list_view_state.cc) ---
  // How the user arranged the list; per mailbox only what differs from
  // what the mailbox inherits (see message_list_state.h).
  KsMessageListState* list_state() const { return _state.get(); }
  ks::list_state::state_t mailbox_related_state() const override;
  // Nothing applies what the window answers after forgetting the selected
  // mailbox's states (without a window, the default).
  void set_mailbox_related_state(ks::list_state::state_t const& state) override;
  bool mailbox_related_state_identical(plist::dictionary_t const& one, plist::dictionary_t const& other) const override;
  // The window's saved states: the nearest ancestor's state of the selected
  // mailbox for this list, and the reset of the selected mailbox's states.
  // Unset, the messages window's own answer them.
  void set_mailbox_state_hooks(std::function<ks::list_state::state_t()> parent_state,
    std::function<plist::dictionary_t()> reset_state);

  // History entries add the mailbox state and, unless threads open by
  // themselves, the expanded messages ("expandedItems"); every state the
  // scroll state.
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;

  // The scroll state: "scrollType" ("atTop", "atBottom", "intermediate"),
  // "primaryItemNumber" and "primaryOffset" (the row the user is on and its
  // distance from the top of the visible area), "reverseExtremes" and
  // "selectMessage". One waits for the next reload when set.
  bool scrolled_to_top() const;
  bool scrolled_to_bottom() const;
  // Sorted by date ascending: the newest messages are at the bottom.
  bool prefer_bottom() const;
  plist::dictionary_t scroll_state_including_extremes(bool extremes) const;
  void restore_scrolling_state(plist::dictionary_t const& state);
  std::optional<plist::dictionary_t> const& delayed_scroll_state() const { return _delayed_scroll_state; }
  void set_delayed_scroll_state(std::optional<plist::dictionary_t> state);

private:
  struct place_t {
    bool at_top = true;
    bool at_bottom = false;
    int32_t primary = 0;  // the row the user was on (selected, else the top row)
    int offset = 0;       // its top below the top of the visible area
    size_t primary_index = 0;  // its row before the reload
    bool selected = false;     // the user was on a selected row
  };
  void schedule_reload();
  void reload();
  place_t capture_place() const;
  void restore_place(place_t const& place, std::vector<int32_t> const& before);
  // From the selection query to the rows.
  void synchronize_selection();
  // From the rows to the selection query.
  void apply_user_selection();
  int row_of(int32_t id) const;
  // The row of the message, else of its nearest ancestor that has one (a
  // reply in a closed thread: its thread's row); -1 when none has.
  int shown_ancestor_row(int32_t id) const;
  QModelIndex shown_index(int row) const;
  void scroll_vertically_to(int row, QAbstractItemView::ScrollHint hint);
  void register_list_commands();
  void expunge(id_set_t const& ids);
  void setup_threads();
  void register_navigation_commands();
  void make_list_state();
  // The row of the message that takes the place of `id` (a row of
  // `before`) among the rows now, by the user's move strategy; -1 for none.
  int row_taking_place_of(int32_t id, size_t index_before, std::vector<int32_t> const& before) const;
  // Asked by the selection while the collection's change propagates, when
  // every selected message left: the message the user's move strategy
  // ("KsMessagesOutlineMoveStrategy") puts in their place, over the rows as
  // they still stand (the list is fed the change at its next reload); 0
  // selects nothing ("none", or while the application reads messages out
  // by itself).
  int32_t message_taking_place_of(int32_t latest, id_set_t const& removed) const;
  // The primary row of a scroll state: the first selected row on screen,
  // else the first row whose top is in view.
  int primary_row() const;
  void restore_scrolling_state(plist::dictionary_t const& state, std::vector<int32_t> const& before);
  // A new collection query starts a new threading.
  void feed_rows(std::vector<int32_t> ids);
  // Adds one report of the collection to the changes since the last reload.
  void note_collection_change(KsQuery const& query);
  // The selection, made visible and shown.
  void select_and_show(id_set_t const& ids);
  // Opens the threads above the messages for the selection (no animation).
  void expand_parents_for_selection(id_set_t const& ids);
  // The hidden replies of the selected collapsed threads.
  void update_unexpanded_set();
  // Opens the threads above selected messages, then updates the unexpanded set.
  void show_selected_threads();
  // The list's messages the filter matches (a query over the collection).
  void select_matching(QString const& name, QString const& filter);

  std::unique_ptr<KsMessageList> _list;
  std::unique_ptr<KsMessageListInteraction> _interaction;
  bool _reload_pending = false;
  bool _ignore_selection_change = false;
  size_t _reloads = 0;
  std::unique_ptr<KsMessageListNavigation> _navigation;
  KsQuery const* _threaded_collection = nullptr;
  // What the collection's reports changed since the list was last fed from
  // `query`; `whole` when a change came without a report (a new
  // collection): the next reload then hands over the whole collection.
  struct collection_changes_t {
    KsQuery const* query = nullptr;
    id_set_t added, removed;
    bool whole = true;
  } _changes;
  bool _reporting = false;

  std::unique_ptr<KsMessageListState> _state;
  std::function<ks::list_state::state_t()> _parent_state;
  std::function<plist::dictionary_t()> _reset_state;
  std::optional<plist::dictionary_t> _delayed_scroll_state;
  // The threads a restored history entry opens at the next reload; {0}
  // opens every thread.
  std::optional<id_set_t> _delayed_expansion_ids;
  // A thread's root asked for while the window turns to its thread: selected
  // once a reload brings it, forgotten when the collection changed without it
  // or the user selects.
  int32_t _waiting_root = 0;
  // The message of the current row while a reload replaces the rows.
  int32_t _current_before_reload = 0;
  KsQuery const* _waiting_root_collection = nullptr;
  // Every thread is opening at once.
  bool _disable_updates = false;
  int32_t _menu_clicked_message = 0;
  mutable bool _menu_beeped = false;
  // The sets the context-sensitive accessors answer (reused by every call).
  mutable id_set_t _context_ids;
  mutable id_set_t _context_ids_including;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

void KsRegisterMessageListViewer(class KsViewerRegistry& registry);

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
// place (the scroll position by the row the user was on) and the
// selection. When the selected messages all leave the list, the message
// that took the first one's place is selected. Rows whose values change
// without moving are redrawn by the list itself, without a reload.
//
// Ownership: the viewer owns the list, and the list its outline view, which
// the window's layout shows; cleanup() ends both before the window's
// widgets go. Main thread only.
#include "message_selection_controller.h"

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractItemView>

#include <memory>

class KsMessageList;
class KsMessageListInteraction;

class KsMessageListViewController final : public KsMessageSelectionViewController {
public:
  explicit KsMessageListViewController(plist::dictionary_t settings);
  ~KsMessageListViewController() override;

  void load_view() override;
  void did_change_collection() override;
  void did_change_selection() override;
  void cleanup() override;

  KsMessageList* message_list() const { return _list.get(); }
  // Drags, drops, moves through the chooser, reset and clicks.
  KsMessageListInteraction* interaction() const { return _interaction.get(); }

  // --- deleting and the standard moves, through the window's move code -----
  // The selection, or the message of a row action while one runs.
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
  void scroll_vertically_to(int row, QAbstractItemView::ScrollHint hint);
  void register_list_commands();
  void expunge(id_set_t const& ids);

  std::unique_ptr<KsMessageList> _list;
  std::unique_ptr<KsMessageListInteraction> _interaction;
  bool _reload_pending = false;
  bool _ignore_selection_change = false;
  size_t _reloads = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

void KsRegisterMessageListViewer(class KsViewerRegistry& registry);

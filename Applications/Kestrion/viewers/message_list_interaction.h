#pragma once
// What the message list viewer does with the mouse and with moves: drags
// out of the list and drops onto it (message_list/message_drag.h), the
// commands that move or copy the selection to a mailbox picked in the
// move-to chooser (move_to_mailbox_chooser.h), resetting messages,
// selecting duplicates, and
// clicks, modified clicks and double clicks in cells.
//
// Drops: our message ids move (or copy, when the source allows no move or
// the user asked for a copy) the messages the store still holds into the
// mailbox the list shows, through the window's undoable move; dropped
// files go to the application delegate's import into that mailbox.
//
// Clicks: a click in the flag column ("flag" or "flagged") toggles the flag of the selection
// after 0.2 s unless a double click follows; Ctrl+Alt+click (the other
// platform's Control-Option) adds the messages related to the clicked
// value to the selection; a double click opens a draft, opens the
// selection ("KsMessagesOutlineOpenMessageOnDoubleClick", Shift reverses
// it) or searches for the clicked value: the column's one value, or in a
// column of several values (the two-line look) the value under the pointer.
//
// After a move is undone, the messages that came back are selected.
//
// Commands with an argument (a key binding's keyword or filter, a menu
// item's search): the keyword commands over the whole list, selecting with
// a filter or a format string, the move of the selection to a standard
// mailbox named by text, and the searches of a value's menu.
//
// Ownership: the viewer owns it; it lives no longer than the list. Main
// thread only.
#include "move_to_mailbox_chooser.h"

#include <message_list/message_drag.h>

#include <model/ids.h>
#include <model/subscription.h>
#include <toolkit/named_timer.h>

#include <foundation/plist.h>

#include <QtCore/QModelIndex>
#include <QtCore/QObject>
#include <QtCore/QPoint>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class KsMailbox;
class KsMessageList;
class QMenu;
class KsMessageListViewController;

class KsMessageListInteraction final : public QObject, public KsMessageDragDelegate {
public:
  KsMessageListInteraction(KsMessageListViewController& viewer, KsMessageList& list);
  ~KsMessageListInteraction() override;

  // --- drags and drops -----------------------------------------------------------
  std::unique_ptr<QMimeData> mimeDataForDrag() override;
  bool listShowsMailbox() const override;
  bool acceptDrop(QMimeData const& data, KsDropKind kind, bool copy) override;
  // The mailbox the list shows: its collection names one registered mailbox.
  std::shared_ptr<KsMailbox> list_mailbox() const;

  // --- the move-to chooser ---------------------------------------------------------
  // Something is selected and every selected message with its hidden
  // replies is a stored message of its own (no embedded part).
  bool can_move_to_mailbox() const;
  // Sets the chooser's mode and shows it; a beep when the selection cannot
  // move or no chooser is installed.
  void move_to_mailbox(bool threads, bool copy);
  // The chooser's answer.
  void perform_move_to_mailbox(std::shared_ptr<KsMailbox> const& mailbox, Qt::KeyboardModifiers modifiers);

  // --- reset ------------------------------------------------------------------------
  // Something is selected and every selected message (with its hidden
  // replies) is on a server.
  bool can_reset_message() const;
  // Asks first (a sheet) unless "KsSuppressResetMessageWarning" is on.
  void reset_message();

  // --- duplicates ------------------------------------------------------------------------
  // Selects the messages of the list that repeat an earlier one (the core's
  // duplicates: the same Message-ID, and size unless the user says not).
  void select_duplicates();

  // --- clicks ---------------------------------------------------------------------------
  void clicked(QModelIndex const& index, Qt::KeyboardModifiers modifiers);
  void double_clicked(QModelIndex const& index, Qt::KeyboardModifiers modifiers);
  bool flag_toggle_pending() const { return _flag_toggle && _flag_toggle->is_valid(); }
  // The value settings of the clicked cell: its column's only value, or
  // the one under the last mouse click.
  std::optional<plist::dictionary_t> clicked_value_settings(QModelIndex const& index) const;
  // The context menu's "Find Messages": the related searches of the cell's
  // value settings, filled with the values of the message the menu acts on
  // (the clicked row's, else the one selected); nothing without them.
  void add_related_searches(QMenu& menu, QModelIndex const& index);
  // "selectRelatedMessages" or "doubleClick" on the cell.
  void check_click(QString const& kind, QModelIndex const& index, Qt::KeyboardModifiers modifiers);
  // Where a double click's search goes; unset, the window's search
  // (KsMessagesWindowController::perform_search).
  std::function<void(plist::dictionary_t const& search)> perform_search;

  static constexpr std::chrono::milliseconds flag_toggle_delay{ 200 };

  // --- commands over the whole list -------------------------------------------------
  // One request for all messages of the list: sets or clears the keyword
  // ("mailboxSetTag:", "mailboxRemoveTag:"), or clears it when every one
  // has it and sets it otherwise ("mailboxToggleTag:"). Nothing for an
  // empty list or keyword.
  void change_tag_of_all(QString const& keyword, std::optional<bool> enable);

  // --- searches of a value ---------------------------------------------------------------
  // Adds "Find Messages" with one item per related search of the value
  // settings ("relatedSearches", each given the settings' "searchType")
  // that the message fills in; each item stands for its search and sends
  // "performMenuLinkQuery:" to this list, which runs it in the window.
  // Nothing when no search comes out.
  void add_related_searches(QMenu& menu, KsMessageRef const& message, plist::dictionary_t const& value_settings);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void register_commands();
  void undo_did_move_messages(KsMessages const& moved, bool reverse);
  void run_search(plist::dictionary_t const& search);
  KsMessages selection_with_hidden_children() const;

  KsMessageListViewController& _viewer;
  KsMessageList& _list;
  // On the core's queue, not Qt's: a core alert or wait that comes before it
  // is due keeps it (Qt's timers fire inside them), so the click never
  // changes the store under a batch the core has open.
  std::unique_ptr<vez::toolkit::named_timer_t> _flag_toggle;
  Qt::KeyboardModifiers _modifiers; // of the last mouse button event
  bool _in_double_click = false;
  std::optional<QPoint> _click_point; // of the last mouse button event, in the viewport
  KsSubscription _moves;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

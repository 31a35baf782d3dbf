#pragma once
// The message viewers a layout can name before the message list, the
// message viewer and the sidebar arrive in their own parts:
//
// - "KsMessageSummaryView": a message selection viewer that shows what its
//   collection and selection hold in words ("1,204 messages", the subject
//   of the one selected message); with "selectionPossible" NO it has no
//   selection of its own and acts on what it shows; without sources it
//   shows the message selected in it (the single-message window's).
//   Layouts use it where the list and the message viewer will stand, with
//   their identifiers, so the queries of the window are joined as they
//   will be.
// - "KsMailboxSelectionView": the mailboxes as a flat list; its selection
//   is the selected mailboxes' query, which the window's other viewers take
//   as their source. It answers the window's questions about the selected
//   mailboxes. It follows the tree: a mailbox a server lists later, one
//   renamed or removed, shows on the next turn; a removed one leaves the
//   selection.
//
// Main thread only.
#include "message_selection_controller.h"
#include "messages_window_controller.h"

#include <model/subscription.h>

#include <QtCore/QPointer>

#include <memory>
#include <vector>

class KsMailbox;
class QLabel;
class QListWidget;

class KsMessageSummaryViewController final : public KsMessageSelectionViewController {
public:
  explicit KsMessageSummaryViewController(plist::dictionary_t settings);
  void load_view() override;
  // The node's "selectionPossible" (default YES): a message viewer shows
  // and acts on its whole collection (the list's selection).
  bool selection_possible() const override;
  void did_change_collection() override;
  void did_change_selection() override;
  // The view takes the keyboard loop's place of the viewer it stands for.
  void add_key_views(std::vector<QWidget*>& views) override;
  // The words shown now: the main line and the line below it.
  QString summary() const;
  QString detail() const;

private:
  void refresh();
  KsMessageRef own_message() const;
  QPointer<QLabel> _label;
  QPointer<QLabel> _detail;
};

class KsMailboxSelectionViewController final : public KsMessageViewController, public KsMailboxesOutline {
public:
  explicit KsMailboxSelectionViewController(plist::dictionary_t settings);
  void load_view() override;
  bool selection_possible() const override { return true; }

  // Selects the mailboxes; their union becomes the selection query. The
  // window hears of it before (to save what its viewers keep for the
  // mailbox left) and after (to give them what they keep for the new one).
  void select_mailboxes(std::vector<std::shared_ptr<KsMailbox>> const& mailboxes);
  std::vector<std::shared_ptr<KsMailbox>> const& selected_mailboxes() const { return _selected; }

  size_t number_of_selected_mailboxes() const override { return _selected.size(); }
  QString selected_mailbox_display_name() const override;
  QString selected_account_url() const override;
  std::shared_ptr<KsMailbox> context_mailbox() const override;
  bool select_mailbox_with_uuid(QString const& uuid) override;
  std::vector<std::shared_ptr<KsMailbox>> selected_mailbox_nodes() const override { return _selected; }

  void setup_special_queries() override;
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;
  // The list of mailboxes is a stop of the window's keyboard loop.
  void add_key_views(std::vector<QWidget*>& views) override;

private:
  struct row_t {
    std::shared_ptr<KsMailbox> mailbox;
    QString name;
    int depth = 0;
    bool operator==(row_t const&) const = default;
  };
  static std::vector<row_t> tree_rows();
  void fill_list();
  // Scrolls the first selected row into view (a mailbox chosen from
  // elsewhere: a saved window, a notification, a counter's menu).
  void reveal_selection();
  void refill_soon();
  void refill_if_changed();
  std::vector<std::shared_ptr<KsMailbox>> _selected;
  std::vector<row_t> _rows;
  std::vector<KsSubscription> _tree_changes;
  QPointer<QListWidget> _list;
  bool _filling = false;
  bool _refill_pending = false;
};

void KsRegisterMessageViewers(KsViewerRegistry& registry);

#pragma once
// The path bar of a mailbox window (layout identifier "pathControl"): a
// message viewer whose selection is its collection (the selected mailboxes)
// narrowed by a stack of searches. Each search is one component of the
// path, the newest last and in bold; the message list, whose source is the
// path bar, shows what passes all of them. "Details" turns the newest
// search into a custom search edited below the bar, "Save" keeps the path
// as a smart mailbox (save_mailbox_view_controller.h), "Cancel" ends the
// search. The whole bar is hidden while the path is empty.
//
// A search whose filter does not compile, or is no filter, is reported
// ("Warning: " on standard error and the reason under the bar) and adds
// nothing: the list stays as it was. Searches that move onto other
// mailboxes ("set") are refused the same way; nothing makes them yet.
//
// It is the window's search bar (`KsSearchPath`, search_path.h): the
// messages window performs every search through it and keeps the history a
// component's "historyIndex" returns to. Searches of the field, the
// high-score viewer, the details and bundle answers reach the window through
// `KsSearchWindowFor` (search_window.h). In a window without that history
// the path bar stands in for it: "historyIndex" is then the place in the path.
//
// Main thread only, like every viewer.
#include "message_view_controller.h"
#include "search_items.h"
#include "search_path.h"
#include "search_window.h"

#include <model/mailbox_set.h>

#include <QtCore/QPointer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KsSaveMailboxViewController;

// The row of components: one tool button per search with a separator
// between them. Clicks and the context menu's "Remove Search Item" are
// reported by index, on a later turn of the core's main queue.
class KsPathControl final : public QWidget {
public:
  explicit KsPathControl(QWidget* parent = nullptr);
  // One component per title; the last is bold.
  void set_components(std::vector<QString> const& titles, std::vector<QString> const& symbols);
  std::vector<QToolButton*> const& components() const { return _buttons; }
  std::function<void(std::size_t index, bool alternate)> on_click;
  std::function<void(std::size_t index)> on_remove;

protected:
  void changeEvent(QEvent* event) override;

private:
  // Runs `action` on the core's main queue, unless the row is gone by then.
  void later(std::function<void()> action);
  // Draws each component's symbol in the colour of its text.
  void tint_symbols();

  std::vector<QToolButton*> _buttons;
  std::vector<QString> _symbols;
  std::vector<QWidget*> _separators;
};

class KsPathControlViewController final : public KsMessageViewController, public KsSearchPath, public KsSearchWindow {
public:
  explicit KsPathControlViewController(plist::dictionary_t settings);
  ~KsPathControlViewController() override;

  void load_view() override;
  bool selection_possible() const override { return false; }
  void did_change_collection() override;
  void add_key_views(std::vector<QWidget*>& views) override;
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;
  void cleanup() override;

  // --- the path (KsSearchPath, as the window asks it) --------------------------
  std::size_t count() const override { return _items.size(); }
  QString filter() const override { return KsSearchItems::filter(_items); }
  // Selects the mailbox (when one is named) without rebuilding the
  // selection in between, then adds the search.
  void add_search(plist::dictionary_t const& search, QString const& mailbox) override;
  KsMessageRef selected_body_part() const override { return KsMessageViewController::selected_body_part(); }
  void clear_search() override;
  void search_all_messages() override { mailbox_search(true); }

  KsSearchItems::items_t const& items() const { return _items; }
  std::optional<plist::dictionary_t> last_search_dict() const;
  bool active_search_is_custom_search() const;
  // Why the last search was refused; empty after one was added.
  QString const& problem() const { return _problem; }
  // Reports a refused search: standard error, a beep and the reason under
  // the bar (shown even while the path is empty).
  void report(QString const& problem);

  // Adds the search when its filter may narrow the list (reported and
  // refused otherwise), then builds the selection once. False when refused.
  bool add_search_item(plist::dictionary_t const& search);
  void add_searches(KsSearchItems::items_t const& searches);
  void remove_last_search_item();
  void remove_all_search_items();
  // "Cancel": asks the window to end the search.
  void cancel_search_clicked();
  // The toolbar field was emptied: drops the newest search when it came
  // from the field.
  void cancel_toolbar_search();
  // A click on a component: the newest does nothing, an older one returns
  // the window to that search; with the alternate key it is removed.
  void click_component(std::size_t index, bool alternate);
  // Removes one component (the only one: the whole search ends).
  void remove_component(std::size_t index);
  // "Details": the newest search becomes a custom search.
  void expand();
  // A custom search in the selected mailboxes ("mailboxSearch:"), or in the
  // default search mailbox: its conditions start from
  // "KsDefaultMailboxSearchFilter", with "from" read as "#recipient" in sent
  // mail and drafts; a one-component custom search is ended instead (the
  // command toggles). A beep when no mailbox is searched.
  void mailbox_search(bool all_messages);
  // "useAsDefaultSearch:": the custom search's conditions become the start
  // of later ones.
  bool can_use_as_default_search() const { return active_search_is_custom_search(); }
  void use_as_default_search();

  // --- saving as a mailbox ---------------------------------------------------
  bool can_new_mailbox_based_on_search() const { return !_items.empty(); }
  void show_save_mailbox_sheet();
  KsSaveMailboxViewController* save_mailbox_view_controller() const { return _save.get(); }
  // Makes the smart mailbox named so from the path, ends the search and
  // selects the new mailbox; its UUID (empty when nothing was saved).
  QString save(QString const& name);

  // --- the window's search ------------------------------------------------------
  // The window's, or this path bar standing in for a window without history.
  KsSearchWindow* window_search();
  // The mailboxes the path searches: the set of its collection, else what
  // the window's sidebar has selected; nothing when neither is known.
  std::optional<KsMailboxSet> searched_set() const;
  void perform_search(plist::dictionary_t const& search) override;
  void cancel_search() override;
  void jump_to_state(std::size_t index) override;

  // --- the widgets, for tests and pictures -----------------------------------------
  KsPathControl* path_control() const { return _path; }
  QPushButton* details_button() const { return _details; }
  QPushButton* save_button() const { return _saveButton; }
  QPushButton* cancel_button() const { return _cancel; }
  QLineEdit* details_editor() const { return _editor; }

private:
  void rebuild_selection_query();
  void update_components();
  void update_view_state();

  KsSearchItems::items_t _items;
  QString _problem;
  bool _cancelling = false;
  bool _delay_selection_query_update = false;
  std::unique_ptr<KsSearchWindow> _window_search;
  QPointer<QWidget> _holder;
  QPointer<KsPathControl> _path;
  QPointer<QPushButton> _details;
  QPointer<QPushButton> _saveButton;
  QPointer<QPushButton> _cancel;
  QPointer<QWidget> _detailsArea;
  QPointer<QLineEdit> _editor;
  QPointer<QLabel> _problemLabel;
  std::unique_ptr<KsSaveMailboxViewController> _save;
};

void KsRegisterPathControlViewer(KsViewerRegistry& registry);

#pragma once
// The find bar: the strip above the message display that searches every
// message part shown. `VezFindMultiScrollView` is the viewer's main view: a
// scroll view (scroll_view.h) whose document is the main multi-view
// (multi_view.h), with the bar (`VezFindView`, kept by
// `VezFindViewController`) above it, 30 pixels high, hidden until asked for.
//
// The bar holds the match count ("Not found", "1 match", "7 matches"), the
// "Find" field with the recent searches of this field in a menu on its tool
// button, previous and next buttons and Done (also Escape). Typing searches
// at once; Return goes to the next match and Shift+Return to the previous
// one. The field follows the find pasteboard (find_pasteboard.h): a text put
// there in the same window is searched (highlighted even while the bar is
// hidden), and one put there elsewhere is picked up when the window becomes
// active.
//
// Ownership: Qt parent/child. Main thread.
#include "auto_responder.h"
#include "background_fill_view.h"
#include "multi_view.h"

#include <QtWidgets/QLineEdit>

#include <vector>

class QAction;
class QMenu;
class QToolButton;
class QPushButton;
class VezLabel;
class VezMainMultiView;
class VezScrollView;

// The "Find" field: recent searches (only for the life of the field) in a
// menu on its leading tool button; the clear button ends the search.
class VezSearchField : public QLineEdit {
  Q_OBJECT
public:
  struct recents_entry_t {
    char const* title;
    int tag;
  };
  // The menu's fixed entries: title, recent items, clear, none.
  static recents_entry_t const recents_entries[4];
  static constexpr std::size_t maximum_recents = 10;

  explicit VezSearchField(QWidget* parent = nullptr);
  // The field of status-bar-sized places (the bar's font, small height).
  static VezSearchField* for_status_bar();

  // Remembers a search (most recent first, no duplicates).
  void add_recent_search(QString const& text);
  std::vector<QString> const& recent_searches() const { return _recents; }
  void clear_recent_searches();
  // The menu as it would show now.
  QMenu* recents_menu();
  QAction* recents_action() const { return _recents_action; }

private:
  void rebuild_menu();
  std::vector<QString> _recents;
  QMenu* _menu = nullptr;
  QAction* _recents_action = nullptr;
};

class VezFindView : public VezBackgroundFillView, public VezSearchResultDelegate {
  Q_OBJECT
public:
  static constexpr int bar_height = 30;

  explicit VezFindView(QWidget* parent = nullptr);
  VezSearchField* search_field() const { return _search_field; }
  VezLabel* found_label() const { return _found_label; }
  QToolButton* previous_button() const { return _previous; }
  QToolButton* next_button() const { return _next; }
  QPushButton* done_button() const { return _done; }
  // The first sibling that is a scroll view, and its document.
  VezScrollView* scroll_view() const;
  VezMainMultiView* document() const;

  void did_update_search_result_count(std::size_t count) override;
  void search_text_changed();
  void find_next();
  void find_previous();
  // Clears the field (which ends the search) and closes the bar.
  void done();
  // Puts a text in the field and searches for it when it differs.
  void set_string_value(QString const& text);
  QString string_value() const { return _search_field->text(); }

Q_SIGNALS:
  void find_done();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  VezLabel* _found_label = nullptr;
  VezSearchField* _search_field = nullptr;
  QToolButton* _previous = nullptr;
  QToolButton* _next = nullptr;
  QPushButton* _done = nullptr;
  std::size_t _last_count = 0;
};

class VezFindViewController : public VezAutoResponderViewController {
public:
  explicit VezFindViewController(QWidget* parent);
  VezFindView* find_view() const { return _find_view; }
  // Shows the bar (taking the count from the document) and focuses the
  // field; a second call only focuses it again.
  void activate();
  void deactivate();
  // Follows the find pasteboard; searches anew when the bar shows.
  void update_string_value();

private:
  VezFindView* _find_view;
};

class VezFindMultiScrollView : public QWidget {
  Q_OBJECT
public:
  explicit VezFindMultiScrollView(QWidget* parent = nullptr);
  VezMainMultiView* multi_view() const { return _multi_view; }
  VezScrollView* scroll_view() const { return _scroll_view; }
  VezFindViewController* find_view_controller() const { return _controller; }
  VezFindView* find_view() const { return _controller->find_view(); }

  // The Find command: shows and focuses the bar.
  void perform_find_panel_action();
  void find_done();
  // The key views in order: field, Done, then the messages.
  void add_key_views(std::vector<QWidget*>& views) const;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void did_change_find_pasteboard(QWidget* window);
  VezMainMultiView* _multi_view = nullptr;
  VezScrollView* _scroll_view = nullptr;
  VezFindViewController* _controller = nullptr;
  QPointer<QWidget> _watched_window;
};

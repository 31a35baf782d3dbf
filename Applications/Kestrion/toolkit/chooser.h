#pragma once
// The base of the application's type-to-find windows: a floating tool window
// with a search field above a one-column list that is filtered again at
// every key press. The arrow, page and Ctrl+Home/End keys move the list's
// selection while the typing stays in the search field (the list never takes
// focus); Return or a double click accepts, Escape cancels.
//
// The base owns the window, the list, the filter text, the selection rules,
// the item count and the accept and cancel paths; a subclass decides what the
// items are and how they are filtered and ranked (update_items, ending in
// set_items; name_ranker_t of chooser_ranking.h is the ranking). An item is
// a dictionary; the base shows its "name", a QString, an attributed_text_t
// with the matched letters marked, or a marked_name_t marked up only for the
// rows painted (marked_up_text.h). Subclasses that show
// other items set their own delegate on table_view().
//
// Items can be given as a count and a maker: the chooser then makes a row's
// item only when the row is painted, read or selected, and keeps it until
// the next set_items. The first letters typed match nearly every name, and
// a key press must not make thousands of dictionaries for a screenful.
//
// Selection rules: typing selects the best match (row 0); a refresh for other
// reasons keeps the user's choice where it still is; the list is never left
// without a selection while it has rows. The selected row looks selected
// while the typing is in the search field and the window is active.
//
// The window keeps its frame in the user defaults under "NSWindow Frame "
// and the chooser's class name, so each kind of chooser opens where it was
// left. Main thread.
#include "chooser_ranking.h"
#include "file_table_cell.h"

#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QTableView;
class QVBoxLayout;
class QWidget;
class VezChooserModel;
class VezLinkedSearchField;

namespace vez::toolkit {
// Where a chooser of `size` opens over the calling window's `frame` (screen
// coordinates, y down): a quarter across and a quarter down the spare room,
// rounded to whole pixels with halves away from zero.
QPoint chooser_origin_relative_to_frame(QRect const& frame, QSize const& size);
// "1 item", "0 items", "1,234 items" (the user's locale).
QString chooser_item_count_text(qsizetype count);
// The chooser item of a ranking's match at `row` (0 the best): "name" the
// name with the ranges vez::rank matched (a marked_name_t, which reads as
// its marked attributed_text_t), "index" its position among the names.
QVariantMap chooser_item_for_match(name_ranking_t const& ranking, std::size_t row);
} // namespace vez::toolkit

class VezChooser : public QObject {
  Q_OBJECT
public:
  using item_t = QVariantMap;
  // Makes the item of a row (0 the first) when the list first needs it.
  using item_maker_t = std::function<item_t(qsizetype row)>;

  VezChooser();
  ~VezChooser() override;

  QWidget* window() const { return _window.get(); }

  // Shows the window, or closes it when it is visible and active already.
  virtual void show_window();
  // Shows the window a quarter across and a quarter down the spare room of
  // `frame` (screen coordinates) unless it is visible already.
  void show_window_relative_to_frame(QRect const& frame);

  QString const& filter_string() const { return _filter_string; }
  // Filters anew unless the text is what it was.
  void set_filter_string(QString const& text);

  qsizetype item_count() const { return _items.size(); }
  // The item of a row, made now if it was not yet; empty past the end.
  item_t item_at(qsizetype row) const;
  // Every item, making those not made yet.
  QList<item_t> const& items() const;
  void set_items(QList<item_t> items);
  // `count` items, each made by `make` when its row is first needed.
  void set_items(qsizetype count, item_maker_t make);
  // The items of a ranking's matches (chooser_item_for_match), made so;
  // none without a ranking.
  void set_items(std::shared_ptr<vez::toolkit::name_ranking_t const> ranking);
  // Answers the number of indexes given.
  int remove_items_at_indexes(std::vector<int> indexes);
  virtual QList<item_t> selected_items() const;
  std::vector<int> selected_rows() const;

  // What accepting does: called with the chooser, which answers
  // selected_items(). Without an action accepting only closes.
  void set_action(std::function<void(VezChooser&)> action) { _action = std::move(action); }

  virtual void accept();
  void cancel();
  // Clicks the window's default button when it has one, else accepts.
  void perform_default_button_click();

  bool draw_table_view_as_highlighted() const { return _draw_as_highlighted; }
  void set_draw_table_view_as_highlighted(bool draw);

  // Building blocks for subclasses.
  VezLinkedSearchField* search_field() const { return _search_field; }
  QTableView* table_view() const { return _table_view; }
  QWidget* footer_view() const { return _footer_view; }
  QLabel* status_text_field() const { return _status_text_field; }
  QLabel* item_count_text_field() const { return _item_count_text_field; }
  // Adds a view to the bar above the list (where the search field is).
  void add_titlebar_accessory_view(QWidget* view);

  // The name the window's frame is kept under (window_frame.h): the
  // chooser's class name, so subclasses declare Q_OBJECT.
  std::string frame_name() const;

protected:
  // Hooks. The base selects row 0 and calls update_items.
  virtual void update_filter_string(QString const& text);
  // Computes the items and calls set_items; the base does nothing.
  virtual void update_items();
  // The base empties the status text.
  virtual void update_status_text();
  // A command of the search field ("moveDown:", "insertNewline:"...); true
  // when handled. The base moves the list, accepts or cancels.
  virtual bool do_command(std::string const& command);

private:
  friend class VezChooserWindow;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void focus_changed(QWidget* old, QWidget* now);
  void selection_changed();
  void select_row(int row);
  void reset_items(QList<item_t> items, item_maker_t make);
  qsizetype row_of(item_t const& item) const;
  void update_item_count();
  void save_frame() const;

  std::unique_ptr<QWidget> _window;
  QVBoxLayout* _accessory_layout = nullptr;
  VezLinkedSearchField* _search_field = nullptr;
  QTableView* _table_view = nullptr;
  VezChooserModel* _model = nullptr;
  QWidget* _footer_view = nullptr;
  QLabel* _status_text_field = nullptr;
  QLabel* _item_count_text_field = nullptr;
  // The items, those not made yet empty; `_made` says which are made
  // while a maker is set.
  mutable QList<item_t> _items;
  mutable std::vector<char> _made;
  item_maker_t _make_item;
  QString _filter_string;
  std::function<void(VezChooser&)> _action;
  bool _draw_as_highlighted = false;
  bool _frame_restored = false;
};

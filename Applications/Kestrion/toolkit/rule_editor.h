#pragma once
// The row editor behind every list of conditions and actions: the
// conditions of a smart mailbox or rule, a rule's actions, and the mailbox
// sets (any, all or none of the listed mailboxes). Each row is simple (one
// condition or action) or compound (any or all of the rows below it, its
// subrows, drawn indented under it); in the conditions and actions editors
// every real row starts with a check box that enables it. A row ends with
// its remove and add buttons: add puts a simple row after a simple row, or
// at the end of a compound row's subrows; with Alt held it adds a compound
// row.
//
// The editor knows nothing of conditions or actions. A driver (the delegate,
// usually a VezRuleEditorViewController) builds each row from a dictionary,
// hands over the row's controls with set_row() and reads the dictionary back
// with values_for_row(). The controls of a row are any widgets: shared
// prototypes as its criteria (never shown), and the row's own copies as its
// display values, which the editor shows in order and owns.
//
// Keyboard: Tab runs through each row's controls, then its remove and add
// buttons, row after row; with the editor focused, Up and Down select rows.
// The row structure and its edits are vez::rule_rows (rule_rows.h).
//
// Main thread only.
#include "rule_rows.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>

class QAbstractButton;
class QVBoxLayout;
class VezLabel;

// The leading check box of a row: small, without a title; it carries the
// dictionary the row was built from, and shows when its row is selected.
class VezCheckBoxButton final : public QCheckBox {
  Q_OBJECT
public:
  explicit VezCheckBoxButton(QWidget* parent = nullptr);

  std::optional<QVariantMap> const& row_values() const { return _row_values; }
  void set_row_values(QVariantMap const& values) { _row_values = values; }
  // Selected while the editor has the focus; the row draws the mark.
  bool row_selected() const { return _row_selected; }
  void set_row_selected(bool selected);

Q_SIGNALS:
  // Clicked by the user (mouse or Space), with the box's new state.
  void toggled_row(VezCheckBoxButton* box);

private:
  std::optional<QVariantMap> _row_values;
  bool _row_selected = false;
};

class VezRuleEditor;

// What the editor asks of its driver. `instance_of_control` is required:
// rows of two or more criteria cannot be filled without it.
class VezRuleEditorDelegate {
public:
  virtual ~VezRuleEditorDelegate() = default;
  // An independent copy of the control, with no target.
  virtual QWidget* instance_of_control(QWidget* control) = 0;
  // A row was added by the user (or through the notifying insert).
  virtual void did_add_row(int) { }
  // Rows were removed by the user (or through remove_rows()).
  virtual void did_remove_rows() { }
  // Any change of rows.
  virtual void did_change_rows() { }
  // The check box that starts a row was clicked.
  virtual void toggled_row(VezRuleEditor*, VezCheckBoxButton*) { }
};

class VezRuleEditor final : public QWidget {
  Q_OBJECT
public:
  using row_type_t = vez::rule_rows::row_type_t;

  explicit VezRuleEditor(QWidget* parent = nullptr);
  ~VezRuleEditor() override;

  // The placeholder shown as the only row while there are no real rows; the
  // driver sets its text and puts a copy in row 0.
  VezLabel* root_no_rows() const { return _root_no_rows; }
  // The prototype of the leading check box of rows.
  VezCheckBoxButton* check_box_button() const { return _check_box_button; }

  void set_delegate(VezRuleEditorDelegate* delegate) { _delegate = delegate; }
  VezRuleEditorDelegate* delegate() const { return _delegate; }

  // Not editable: no add or remove buttons.
  bool is_editable() const { return _editable; }
  void set_editable(bool editable);
  // Whether the last row may be removed.
  bool can_remove_all_rows() const { return _can_remove_all_rows; }
  void set_can_remove_all_rows(bool can);
  // While set, no delegate notifications, no focus handling and no layout
  // passes; clearing it runs one layout pass at once, whatever it was.
  bool ignore_changes() const { return _ignore_changes; }
  void set_ignore_changes(bool ignore);
  // Whether rows can be selected and the editor can take the focus.
  bool allow_selection() const { return _allow_selection; }
  void set_allow_selection(bool allow);

  int number_of_rows() const { return static_cast<int>(_rows.size()); }
  vez::rule_rows::rows_t const& rows() const { return _rows; }
  row_type_t row_type_for_row(int row) const;
  int parent_for_row(int row) const;
  QList<int> subrows_for_row(int row) const;
  QList<QWidget*> criteria_for_row(int row) const;
  QList<QWidget*> display_values_for_row(int row) const;
  // The row showing the control (or a control inside it); -1 for none.
  int row_for_display_value(QWidget const* value) const;

  // The one way to fill a row. Two or more criteria are replaced by the
  // chain shared by every row of the same prototypes; text fields and combo
  // boxes grow to their text; the values are stored on the first display
  // value when it is a VezCheckBoxButton. The previous controls of the row
  // that are not shown again are deleted.
  void set_row(QList<QWidget*> const& criteria, QList<QWidget*> const& display_values, std::optional<QVariantMap> const& values, int row);
  // The dictionary stored on the row's first display value, if any.
  std::optional<QVariantMap> values_for_row(int row) const;
  // Row 0 is the placeholder: simple and starting with a VezLabel. An
  // editor without rows has no placeholder either.
  bool has_no_real_rows() const;

  // Removes every row, without the focus handling or did_remove_rows.
  void clear_rows();
  // Inserts a row as the user's add button does: tells did_add_row (unless
  // ignoring changes). `animate` is accepted for callers and ignored.
  bool insert_row(int index, row_type_t type, int parent, bool animate);
  // Inserts a row quietly: programmatic insertions never reach did_add_row.
  bool insert_row(int index, row_type_t type, int parent);
  // Removes rows keeping the focus in the row that now has the focused
  // row's index, then tells did_remove_rows (unless ignoring changes).
  bool remove_rows(std::set<int> const& indexes, bool include_subrows);
  // Focuses the first text field of the row.
  void make_first_responder_in_row(int row);

  std::set<int> selected_row_indexes() const { return _selected; }
  // Replaces the selection, marks it and takes the focus.
  void select_row_indexes(std::set<int> const& rows);
  void move_up();
  void move_down();

  // The next control of a criteria chain, for drivers that follow it.
  QWidget* target_of(QWidget* criterion) const;
  std::size_t criteria_chain_count() const { return _criteria_cache.size(); }

  QAbstractButton* add_button_for_row(int row) const;
  QAbstractButton* remove_button_for_row(int row) const;

  // Runs the layout pass now (unless ignoring changes).
  void layout_rows();

Q_SIGNALS:
  void rows_did_change();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  class row_view_t;
  row_view_t* view_for_row(int row) const;
  void rows_changed();
  void update_selected_rows_as_first_responder(bool first_responder);
  void add_clicked(row_view_t* view, bool compound);
  void remove_clicked(row_view_t* view);
  int focused_row() const;

  VezRuleEditorDelegate* _delegate = nullptr;
  VezLabel* _root_no_rows;
  VezCheckBoxButton* _check_box_button;
  QVBoxLayout* _layout;
  vez::rule_rows::rows_t _rows;
  std::map<std::uint64_t, row_view_t*> _views;
  std::uint64_t _next_id = 1;
  std::set<int> _selected;
  vez::rule_rows::criteria_cache_t<QWidget*> _criteria_cache;
  std::map<QWidget*, QPointer<QWidget>> _targets;
  bool _editable = true;
  bool _can_remove_all_rows = false;
  bool _ignore_changes = false;
  bool _allow_selection = true;
};

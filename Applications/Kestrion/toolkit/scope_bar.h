#pragma once
// A row of toggle buttons of which one, or (when allowed) none, is selected:
// a scope selector. The selection is offered as `value` (changed signals
// it), steps with next and previous, and a go-to menu lists the labels with
// Ctrl+1 to Ctrl+9. To screen readers the bar is a group of radio buttons.
// Keyboard: Tab reaches each button, Space selects it, Left and Right move
// the selection.
//
// Main thread only.
#include <QtCore/QStringList>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <limits>
#include <optional>

class QHBoxLayout;
class QMenu;

class VezScopeBar : public QWidget {
  Q_OBJECT
public:
  // The index of no selection.
  static constexpr std::uint64_t not_found = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  enum control_size_t { regular_size, small_size, mini_size };

  explicit VezScopeBar(QWidget* parent = nullptr);

  QStringList const& labels() const { return _labels; }
  // Rebuilds the buttons only when the labels differ.
  void set_labels(QStringList const& labels);

  std::uint64_t selected_index() const { return _selected_index; }
  // Sets every button's state; signals value_changed when the index changed.
  void set_selected_index(std::uint64_t index);
  std::uint64_t value() const { return _selected_index; }
  void set_value(std::uint64_t index) { set_selected_index(index); }

  bool allows_empty_selection() const { return _allows_empty_selection; }
  void set_allows_empty_selection(bool allows) { _allows_empty_selection = allows; }

  control_size_t control_size() const { return _control_size; }
  void set_control_size(control_size_t size);

  QList<QPushButton*> buttons() const;

  // A click on a button (or a go-to item) with that index: with empty
  // selection allowed, a button clicked off selects none.
  void take_selected_index_from(QPushButton* button);
  void take_selected_index(std::uint64_t index) { set_selected_index(index); }
  // Next and previous, wrapping; nothing when there are no labels.
  void select_next_button();
  void select_previous_button();

  // Appends the go-to items: one per label while the bar is in the active
  // window (Ctrl+1 to Ctrl+9 for the first nine, checked for the selected),
  // else one disabled "No Sources".
  void update_go_to_menu(QMenu* menu);

Q_SIGNALS:
  void value_changed(std::uint64_t index);

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void update_buttons();

  QStringList _labels;
  std::uint64_t _selected_index = 0;
  bool _allows_empty_selection = false;
  control_size_t _control_size = regular_size;
  QHBoxLayout* _layout;
};

// The next and previous index of n labels, on unsigned 64-bit arithmetic (no
// selection steps from the not-found value itself); nothing for no labels.
std::optional<std::uint64_t> scope_bar_next_index(std::uint64_t selected, std::uint64_t count);
std::optional<std::uint64_t> scope_bar_previous_index(std::uint64_t selected, std::uint64_t count);

// One button of a scope bar: recessed, its border shown while the pointer is
// over it or it is on; a radio button to screen readers.
class VezScopeBarButton final : public QPushButton {
  Q_OBJECT
public:
  using QPushButton::QPushButton;

protected:
  bool event(QEvent* event) override;
  // Left and Right go to the bar, which moves the selection.
  void keyPressEvent(QKeyEvent* event) override;
};

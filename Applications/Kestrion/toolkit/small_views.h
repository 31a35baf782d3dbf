#pragma once
// Small views of status bars, tables and panels:
// - VezStatusBarPopUpButton: a borderless pop-up or pull-down in the
//   status-bar font whose menu and title a delegate fills when needed;
// - VezCreateStatusBarImageButton(): a borderless toggle showing an image;
//   the images of both are templates (one-colour glyphs such as the
//   symbols; only their shape counts), drawn in the control's text colour
//   and again whenever its palette changes (light or dark);
// - remove_all_items_but_one(): clears a pull-down's menu but its face item;
// - VezCreateDividerImageView(): the thin vertical line between status-bar
//   controls, which ignores the mouse and screen readers;
// - VezFontTableCellView: a table cell with an optional icon whose name,
//   when renaming starts, is selected without its extension ("report" of
//   "report.pdf");
// - VezButtonsView: reports which of its buttons was clicked to one handler;
// - VezCreateCenteredView(): centres a view horizontally with a margin above
//   and below.
//
// Main thread only.
#include "pop_up_button.h"

#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <functional>

class QAbstractButton;
class QLabel;
class QMenu;
class QToolButton;

class VezStatusBarPopUpButton final : public VezPopUpButton {
  Q_OBJECT
public:
  // Either may be left empty: the menu or the title then stay as they are.
  struct menu_delegate_t {
    std::function<void(VezStatusBarPopUpButton*, QMenu*)> menu_needs_update;
    std::function<void(VezStatusBarPopUpButton*, QString&)> menu_needs_title;
  };

  explicit VezStatusBarPopUpButton(bool pulls_down, QWidget* parent = nullptr);
  // A pull-down also gets the title as its face item.
  VezStatusBarPopUpButton(QString const& title, bool pulls_down, QWidget* parent = nullptr);
  // A pull-down showing only the image, named "Actions" for screen readers.
  explicit VezStatusBarPopUpButton(QIcon const& image, QWidget* parent = nullptr);

  void set_menu_delegate(menu_delegate_t delegate) { _delegate = std::move(delegate); }
  // Asks the delegate for the title (pop-ups only); owners call it whenever
  // what the title describes changes.
  void update_title();

private:
  void menu_will_pop_up();

  menu_delegate_t _delegate;
};

QToolButton* VezCreateStatusBarImageButton(QIcon const& image);

namespace vez::toolkit {
// Removes every item of the menu but the first; an empty menu stays empty.
void remove_all_items_but_one(QMenu* menu);
// The length of a file name without its last extension: "archive.tar" of
// "archive.tar.gz"; the whole name when it has none (".profile", "notes").
qsizetype base_name_length(QString const& name);
} // namespace vez::toolkit

// A divider: drawn for the eye, deaf to the mouse, unseen by screen readers.
class VezDividerView final : public QWidget {
  Q_OBJECT
public:
  explicit VezDividerView(QWidget* parent = nullptr);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};
VezDividerView* VezCreateDividerImageView();

// A text field that says when it starts being edited.
class VezCustomSelectionTextField final : public QLineEdit {
  Q_OBJECT
public:
  using QLineEdit::QLineEdit;

Q_SIGNALS:
  void did_become_first_responder(VezCustomSelectionTextField* field);

protected:
  void focusInEvent(QFocusEvent* event) override;
};

class VezFontTableCellView final : public QWidget {
  Q_OBJECT
public:
  explicit VezFontTableCellView(bool shows_image, QWidget* parent = nullptr);

  VezCustomSelectionTextField* text_field() const { return _text_field; }
  QLabel* image_view() const { return _image_view; }
  static constexpr int image_margin = 1;
  void set_font(QFont const& font);

  // Renaming: the field becomes editable and takes focus; a cell with an
  // image (a file) selects the name without its extension. Return commits
  // (renamed), Escape gives the old name back.
  void begin_editing();

Q_SIGNALS:
  void renamed(QString const& name);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void end_editing(bool commit);

  VezCustomSelectionTextField* _text_field;
  QLabel* _image_view = nullptr;
  QString _name_before_editing;
};

class VezButtonsView final : public QWidget {
  Q_OBJECT
public:
  using completion_t = std::function<void(QAbstractButton*)>;
  using QWidget::QWidget;

  // Reports clicks of these buttons; the caller lays them out.
  void add_buttons(QList<QAbstractButton*> const& buttons);
  void set_completion_handler(completion_t handler) { _completion = std::move(handler); }
  // A click without a handler is ignored.
  void button_clicked(QAbstractButton* button);

private:
  completion_t _completion;
};

// A container that centres the view horizontally, `margin` from its top and
// bottom, never wider than itself.
QWidget* VezCreateCenteredView(QWidget* view, double margin);

#pragma once
// A button that opens a menu of items: a pop-up shows its selected item and
// marks it in the menu; a pull-down shows a fixed title, its first item (the
// face item), which the menu does not list. The menu opens on a click or on
// Space; to screen readers it is a menu button.
//
// Main thread only.
#include <QtWidgets/QPushButton>

class QMenu;

class VezPopUpButton : public QPushButton {
  Q_OBJECT
public:
  // An item with this property set runs a command ("Other…") instead of
  // becoming the pop-up's selection.
  static constexpr char const* command_item_property = "vezCommandItem";

  explicit VezPopUpButton(bool pulls_down, QWidget* parent = nullptr);

  bool pulls_down() const { return _pulls_down; }
  // The items, face item included; callers add and remove actions freely.
  QMenu* item_menu() const { return _menu; }
  QAction* add_item(QString const& title);
  void remove_all_items();
  QList<QAction*> items() const;

  // The selected item of a pop-up (null when there is none or for a
  // pull-down); selecting shows its title.
  QAction* selected_item() const { return _selected; }
  int index_of_selected_item() const;
  void select_item(QAction* item);
  // A pop-up without a selected item shows this title; a pull-down's face
  // item gets it.
  void set_face_title(QString const& title);

  // Opens the menu as a click does.
  void perform_click();

Q_SIGNALS:
  // An item was chosen from the menu.
  void item_chosen(QAction* item);
  // The menu is about to open (fill it now).
  void will_pop_up();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void sync_title();

  bool _pulls_down;
  QMenu* _menu;
  QAction* _selected = nullptr;
  QString _face_title;
};

#pragma once
// A pop-up button for choosing one bundle command, a script, out of every
// installed bundle (the rule actions editor places it). Closed, it shows
// the chosen script as "<bundle> ▸ <name>" ("No script selected", disabled
// without a choice); when it opens, it lists each bundle that has menu
// entries, in byte order of the names, with a submenu filled each time it
// opens, so newly installed or changed bundles show without a restart.
// Choosing another script signals `did_select_script`; choosing the chosen
// one says nothing. A script is named by its UUID in upper case.
//
// Key equivalents never fill a submenu (the items have none). Main thread
// only.
#include <QtCore/QString>
#include <QtWidgets/QPushButton>

class QMenu;

class KsScriptsPopUpButton : public QPushButton {
  Q_OBJECT
public:
  explicit KsScriptsPopUpButton(QWidget* parent = nullptr);

  QString const& selected_script() const { return _selected; }
  // A UUID text, or empty for none; the menu takes its closed form.
  void set_selected_script(QString const& uuid);
  // The closed form's title.
  QString title() const { return _title; }

  // The menu as it opens (what the user sees on a click), for tests and grabs.
  void rebuild_menu();
  QMenu* pop_up_menu() const { return _menu; }
  // Wide enough for the whole title (up to a limit); narrower cuts it.
  QSize sizeHint() const override;

Q_SIGNALS:
  void did_select_script(QString const& uuid, KsScriptsPopUpButton* button);

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void insert_selected_script();
  void item_selected(QString const& uuid);
  void update_text();
  int chrome_width() const;

  QMenu* _menu;
  QString _selected;
  QString _title;
};

#pragma once
// The sheet in which the path bar's search is named and kept as a smart
// mailbox: "Mailbox Name:" and a field of at least 300 points holding the
// proposed name, then "Cancel" (Escape), "Save and Edit…" and "Save" in the
// bottom right corner, 16 points below the field. What is saved is the
// field's text when a button is pressed. The path bar creates it, gives it
// the proposed name and the three actions, and shows it window-modal over
// its window. Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <functional>


class KsSaveMailboxViewController {
public:
  KsSaveMailboxViewController(QString mailbox_name, std::function<void()> cancel_sheet,
    std::function<void()> save_and_edit, std::function<void()> save);
  ~KsSaveMailboxViewController();

  // Builds the content (once) and returns it.
  QWidget* view();
  // The window-modal dialog over `parent` that shows the content; shown.
  QDialog* begin_sheet(QWidget* parent);
  void end_sheet();

  QLineEdit* mailbox_text_field() const { return _field; }
  QPushButton* cancel_button() const { return _cancel; }
  QPushButton* save_and_edit_button() const { return _saveAndEdit; }
  QPushButton* save_button() const { return _save; }
  QDialog* sheet() const { return _sheet; }

private:
  QString _name;
  std::function<void()> _cancelSheet;
  std::function<void()> _saveAndEditAction;
  std::function<void()> _saveAction;
  QPointer<QWidget> _view;
  QPointer<QLineEdit> _field;
  QPointer<QPushButton> _cancel;
  QPointer<QPushButton> _saveAndEdit;
  QPointer<QPushButton> _save;
  QPointer<QDialog> _sheet;
};

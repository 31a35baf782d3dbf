/*
 * Builds a small naming form and, on request, shows it in a modal dialog. The content is created
 * once and kept apart from the dialog: begin_sheet places it inside and end_sheet takes it out
 * before closing, so the typed name can still be read afterwards. The three buttons merely run the
 * callbacks passed at construction; ending the sheet and reading the field are up to whoever
 * supplied them.
 */
#include "save_mailbox_view_controller.h"

#include <toolkit/control_factories.h>
#include <toolkit/key_view_loop.h>

#include <QtGui/QKeySequence>
#include <QtWidgets/QDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

KsSaveMailboxViewController::KsSaveMailboxViewController(QString mailbox_name, std::function<void()> cancel_sheet,
  std::function<void()> save_and_edit, std::function<void()> save)
  : _name(std::move(mailbox_name))
  , _cancelSheet(std::move(cancel_sheet))
  , _saveAndEditAction(std::move(save_and_edit))
  , _saveAction(std::move(save))
{
}

KsSaveMailboxViewController::~KsSaveMailboxViewController()
{
  // Comes first because it leaves the view without a parent when a sheet was open, which the test
  // below takes to mean that the controller must free it. A view placed in another parent is left
  // to that parent.
  end_sheet();
  // Later: the controller may go from inside one of its buttons' signals.
  if(_view && !_view->parent())
    _view->deleteLater();
}

QWidget* KsSaveMailboxViewController::view()
{
  if(_view)
    return _view;
  _view = new QWidget;
  auto* label = new QLabel(QObject::tr("Mailbox Name:"));
  _field = new QLineEdit(_name);
  _field->setFont(VezControlFont());
  _field->setMinimumWidth(300);
  _field->setAccessibleName(QObject::tr("Mailbox name"));
  label->setBuddy(_field);
  _cancel = VezCreateButton(QObject::tr("Cancel"));
  _cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  _saveAndEdit = VezCreateButton(QObject::tr("Save and Edit…"));
  _save = VezCreateButton(QObject::tr("Save"));
  // Return in the field is no key of Save's own: no default button.
  for(QPushButton* button : { _cancel.data(), _saveAndEdit.data(), _save.data() })
  {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  QObject::connect(_cancel, &QPushButton::clicked, _view, [this] { if(_cancelSheet) _cancelSheet(); });
  QObject::connect(_saveAndEdit, &QPushButton::clicked, _view, [this] { if(_saveAndEditAction) _saveAndEditAction(); });
  QObject::connect(_save, &QPushButton::clicked, _view, [this] { if(_saveAction) _saveAction(); });

  auto* layout = new QVBoxLayout(_view);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(_field, 1);
  layout->addLayout(row);
  // The layout's own spacing counts toward the gap: at a spacing of 6 the spacer adds 10, for 16
  // in total.
  layout->addSpacing(16 - layout->spacing());
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(_cancel);
  buttons->addWidget(_saveAndEdit);
  buttons->addWidget(_save);
  layout->addLayout(buttons);

  QWidget::setTabOrder(_field, _cancel);
  QWidget::setTabOrder(_cancel, _saveAndEdit);
  QWidget::setTabOrder(_saveAndEdit, _save);
  return _view;
}

QDialog* KsSaveMailboxViewController::begin_sheet(QWidget* parent)
{
  if(_sheet)
    return _sheet;
  _sheet = new QDialog(parent);
  _sheet->setAttribute(Qt::WA_DeleteOnClose);
  _sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  _sheet->setWindowTitle(QObject::tr("Save Search as Mailbox"));
  _sheet->setAccessibleName(QObject::tr("Save search as mailbox"));
  auto* layout = new QVBoxLayout(_sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view());
  // Escape reaches Cancel's shortcut, not the dialog's own rejection.
  QObject::connect(_sheet, &QDialog::rejected, _sheet, [this] { if(_cancelSheet) _cancelSheet(); });
  _sheet->show();
  _field->setFocus(Qt::OtherFocusReason);
  _field->selectAll();
  return _sheet;
}

void KsSaveMailboxViewController::end_sheet()
{
  if(!_sheet)
    return;
  QDialog* const sheet = _sheet;
  _sheet = nullptr;
  // The content belongs to the controller, not to the dialog.
  if(_view)
  {
    _view->hide();
    // Without this the dialog, deleted on close, would take the content with it as its child.
    _view->setParent(nullptr);
  }
  // Closing a visible QDialog rejects it; with the signal still connected, ending the sheet after
  // a save would run the cancel callback too.
  sheet->disconnect();
  sheet->close();
}

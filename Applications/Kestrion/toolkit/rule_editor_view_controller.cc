#include "rule_editor_view_controller.h"

#include "control_factories.h"
#include "pop_up_button.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollArea>

#include <cstdio>

namespace {

// What every copy keeps of its prototype.
QWidget* with_common(QWidget const* prototype, QWidget* copy)
{
  copy->setFont(prototype->font());
  copy->setMinimumWidth(prototype->minimumWidth());
  copy->setSizePolicy(prototype->sizePolicy());
  copy->setAccessibleName(prototype->accessibleName());
  copy->setToolTip(prototype->toolTip());
  copy->setObjectName(prototype->objectName());
  copy->setForegroundRole(prototype->foregroundRole());
  return copy;
}

VezPopUpButton* copy_pop_up(VezPopUpButton const* prototype)
{
  auto* copy = new VezPopUpButton(prototype->pulls_down());
  for(QAction* item : prototype->item_menu()->actions()) {
    if(item->isSeparator()) {
      copy->item_menu()->addSeparator();
      continue;
    }
    QAction* added = copy->item_menu()->addAction(item->text());
    added->setData(item->data());
    added->setEnabled(item->isEnabled());
    added->setProperty(VezPopUpButton::command_item_property, item->property(VezPopUpButton::command_item_property));
    if(item == prototype->selected_item())
      copy->select_item(added);
  }
  return copy;
}

} // namespace

VezRuleEditorViewController::VezRuleEditorViewController(QObject* parent) : QObject(parent), _editor(new VezRuleEditor)
{
  _editor->set_can_remove_all_rows(true);
  _editor->set_editable(true);
  _editor->set_delegate(this);
  _scroll = new QScrollArea;
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setWidget(_editor);
  _scroll->setFocusPolicy(Qt::NoFocus);
}

VezRuleEditorViewController::~VezRuleEditorViewController()
{
  if(_editor) {
    _editor->set_delegate(nullptr);
    _editor->clear_rows();
  }
  if(_scroll && !_scroll->parent())
    delete _scroll.data();
}

QWidget* VezRuleEditorViewController::view() const
{
  return _scroll;
}

void VezRuleEditorViewController::begin_row()
{
  _building = built_row_t();
}

VezRuleEditorViewController::built_row_t VezRuleEditorViewController::end_row()
{
  built_row_t row = _building.value_or(built_row_t());
  _building.reset();
  return row;
}

QWidget* VezRuleEditorViewController::copy_control(QWidget const* control) const
{
  if(auto const* copyable = dynamic_cast<VezRuleEditorCopyable const*>(control))
    return copyable->copy_for_rule_editor();
  if(auto const* box = qobject_cast<VezCheckBoxButton const*>(control)) {
    auto* copy = new VezCheckBoxButton;
    copy->setChecked(box->isChecked());
    return with_common(control, copy);
  }
  if(auto const* label = qobject_cast<VezLabel const*>(control)) {
    auto* copy = new VezLabel(label->text());
    copy->set_elide_mode(label->elide_mode());
    copy->setAlignment(label->alignment());
    return with_common(control, copy);
  }
  if(auto const* pop_up = qobject_cast<VezPopUpButton const*>(control))
    return with_common(control, copy_pop_up(pop_up));
  if(auto const* field = qobject_cast<QLineEdit const*>(control)) {
    auto* copy = new QLineEdit(field->text());
    copy->setPlaceholderText(field->placeholderText());
    return with_common(control, copy);
  }
  if(auto const* combo = qobject_cast<QComboBox const*>(control)) {
    auto* copy = new QComboBox;
    copy->setEditable(combo->isEditable());
    for(int i = 0; i < combo->count(); ++i)
      copy->addItem(combo->itemText(i), combo->itemData(i));
    copy->setCurrentIndex(combo->currentIndex());
    if(combo->isEditable())
      copy->setEditText(combo->currentText());
    return with_common(control, copy);
  }
  if(auto const* date = qobject_cast<QDateEdit const*>(control)) {
    auto* copy = new QDateEdit(date->date());
    copy->setCalendarPopup(date->calendarPopup());
    copy->setDisplayFormat(date->displayFormat());
    return with_common(control, copy);
  }
  return nullptr;
}

QWidget* VezRuleEditorViewController::instance_of_control(QWidget* control)
{
  QWidget* copy = control ? copy_control(control) : nullptr;
  if(!copy) {
    std::fprintf(stderr, "Error: Cannot copy a %s for a rule editor row\n", control ? control->metaObject()->className() : "missing control");
    return nullptr;
  }
  if(!_editor->is_editable())
    copy->setEnabled(false);
  if(_building) {
    _building->criteria.append(control);
    _building->display_values.append(copy);
  }
  return copy;
}

void VezRuleEditorViewController::toggled_row(VezRuleEditor* editor, VezCheckBoxButton* box)
{
  int const row = editor->row_for_display_value(box);
  if(row < 0)
    return;
  QVariantMap values = editor->values_for_row(row).value_or(QVariantMap());
  values.insert(QStringLiteral("disabled"), !box->isChecked());
  editor->set_row(editor->criteria_for_row(row), editor->display_values_for_row(row), values, row);
  did_toggle_row();
}

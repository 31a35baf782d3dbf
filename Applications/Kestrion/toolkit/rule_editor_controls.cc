#include "rule_editor_controls.h"

#include "control_factories.h"
#include "pop_up_button.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>

#include <algorithm>

namespace {

template <class control_t> control_t* rule_editor_control(control_t* control, int minimum_width)
{
  control->setFont(VezRuleEditorFont());
  control->setMinimumWidth(minimum_width);
  control->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return control;
}

} // namespace

QFont VezRuleEditorFont()
{
  // The small control size: nine tenths of the control font, never below
  // what stays readable.
  QFont font = VezControlFont();
  if(font.pointSizeF() > 0)
    font.setPointSizeF(std::max(8.0, font.pointSizeF() * 0.9));
  else if(font.pixelSize() > 0)
    font.setPixelSize(std::max(11, font.pixelSize() * 9 / 10));
  return font;
}

VezPopUpButton* VezCreateRuleEditorPopUpButton(int minimum_width)
{
  return rule_editor_control(new VezPopUpButton(false), minimum_width);
}

QLineEdit* VezCreateRuleEditorTextField(int minimum_width)
{
  return rule_editor_control(new QLineEdit, minimum_width);
}

QDateEdit* VezCreateRuleEditorDatePicker(int minimum_width)
{
  auto* picker = rule_editor_control(new QDateEdit, minimum_width);
  picker->setCalendarPopup(true);
  return picker;
}

QComboBox* VezCreateRuleEditorComboBox(int minimum_width)
{
  auto* box = rule_editor_control(new QComboBox, minimum_width);
  box->setEditable(true);
  return box;
}

namespace vez::toolkit {

QAction* add_item_with_title(VezPopUpButton* pop_up, QString const& title, QVariant const& represented)
{
  QAction* item = pop_up->item_menu()->addAction(title);
  item->setData(represented);
  return item;
}

bool size_to_fit_with_minimum_width(QWidget* control, int minimum_width)
{
  QString text;
  if(auto* field = qobject_cast<QLineEdit*>(control))
    text = field->text().isEmpty() ? field->placeholderText() : field->text();
  else if(auto* box = qobject_cast<QComboBox*>(control))
    text = box->currentText();
  else
    return false;
  // The text's width plus what the frame and, for a combo box, its arrow take.
  int const chrome = qobject_cast<QComboBox*>(control) ? 40 : 16;
  int const fitted = control->fontMetrics().horizontalAdvance(text) + chrome;
  control->setMinimumWidth(std::max(fitted, minimum_width));
  return true;
}

} // namespace vez::toolkit

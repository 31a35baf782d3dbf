#pragma once
// The controls drivers make the prototypes of rule-editor rows with: all in
// the small control font, each at least the given width. Any other widget
// may stand in a row as well.
//
// Main thread only.
#include <QtCore/QVariant>

class QComboBox;
class QDateEdit;
class QLineEdit;
class QWidget;
class QAction;
class VezPopUpButton;

// The small control font of rule-editor rows.
QFont VezRuleEditorFont();

// A pop-up (never a pull-down) whose items are not enabled automatically.
VezPopUpButton* VezCreateRuleEditorPopUpButton(int minimum_width);
// A single-line text field.
QLineEdit* VezCreateRuleEditorTextField(int minimum_width);
// A date field with a calendar.
QDateEdit* VezCreateRuleEditorDatePicker(int minimum_width);
// An editable combo box.
QComboBox* VezCreateRuleEditorComboBox(int minimum_width);

namespace vez::toolkit {

// Adds an item straight to the pop-up's menu, so that items of equal titles
// are all kept, carrying `represented` as its data.
QAction* add_item_with_title(VezPopUpButton* pop_up, QString const& title, QVariant const& represented);

// Text fields and combo boxes grow to fit their text but never below
// `minimum_width`; false for any other widget (left as it is).
bool size_to_fit_with_minimum_width(QWidget* control, int minimum_width);

} // namespace vez::toolkit

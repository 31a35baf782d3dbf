#pragma once
// The driver of a rule editor: it makes the editor (subrows allowed, every
// row removable, editable), wraps it in a borderless scroll view, copies the
// prototype controls of rows, and answers the leading check box. The
// conditions, rule-actions and mailbox-set editors are its subclasses: they
// build rows from dictionaries and fill the rows the user adds.
//
// Building a row: begin_row(), then instance_of_control() for each
// prototype (the prototypes gather as the row's criteria, the copies as its
// display values), then end_row() and VezRuleEditor::set_row().
//
// Copies: check boxes, labels, pop-ups, text fields, combo boxes and date
// fields are copied here; any other widget is copied through
// VezRuleEditorCopyable, or by a subclass's copy_control().
//
// Main thread only.
#include "rule_editor.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

class QScrollArea;

// A control that knows how to make a fresh copy of itself for a new row.
class VezRuleEditorCopyable {
public:
  virtual ~VezRuleEditorCopyable() = default;
  virtual QWidget* copy_for_rule_editor() const = 0;
};

class VezRuleEditorViewController : public QObject, public VezRuleEditorDelegate {
  Q_OBJECT
public:
  explicit VezRuleEditorViewController(QObject* parent = nullptr);
  ~VezRuleEditorViewController() override;

  VezRuleEditor* rule_editor() const { return _editor; }
  // The editor in its scroll view, for the window to lay out.
  QWidget* view() const;

  struct built_row_t {
    QList<QWidget*> criteria;
    QList<QWidget*> display_values;
  };
  void begin_row();
  built_row_t end_row();

  // A copy of the control; disabled when the editor is not editable. While
  // a row is being built the prototype joins its criteria and the copy its
  // display values. Nothing (after an "Error: " line) for a control that
  // cannot be copied.
  QWidget* instance_of_control(QWidget* control) override;
  // The check box was clicked: the row is set again with "disabled" the
  // opposite of the box, then did_toggle_row().
  void toggled_row(VezRuleEditor* editor, VezCheckBoxButton* box) override;

protected:
  // A new control like `control`; nothing for a kind it does not know.
  virtual QWidget* copy_control(QWidget const* control) const;
  virtual void did_toggle_row() { }

private:
  // The window may go first and take the view with it.
  QPointer<VezRuleEditor> _editor;
  QPointer<QScrollArea> _scroll;
  std::optional<built_row_t> _building;
};

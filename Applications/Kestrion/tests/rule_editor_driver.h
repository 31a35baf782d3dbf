// A conditions editor for tests and grabs, following the driver contract of
// VezRuleEditorViewController: a simple row is [check box][field pop-up]
// [text field] built from {"field", "text", "disabled"}; a compound row is
// [check box][any/all pop-up][label] built from {"any", "disabled"}. A row
// the user adds gets {"field": "Subject", "text": ""}; the placeholder
// comes back when no row is left.
#pragma once

#include <toolkit/control_factories.h>
#include <toolkit/pop_up_button.h>
#include <toolkit/rule_editor_controls.h>
#include <toolkit/rule_editor_view_controller.h>

#include <QtWidgets/QLineEdit>

namespace ks::test {

// Keeps one hidden control of each kind and builds every row between begin_row and end_row, asking
// instance_of_control for the row's controls from left to right. The result goes to the editor
// with set_row.
class conditions_driver_t final : public VezRuleEditorViewController {
public:
  // The controls become children of the editor, so Qt deletes them with it and no destructor is
  // needed here. They stay hidden because they are not themselves part of a row.
  conditions_driver_t()
  {
    VezRuleEditor* editor = rule_editor();
    editor->setAccessibleName(QStringLiteral("Conditions"));
    editor->root_no_rows()->setText(QStringLiteral("No conditions: every message matches"));
    _field = VezCreateRuleEditorPopUpButton(110);
    _field->setAccessibleName(QStringLiteral("Field"));
    _field->setParent(editor);
    _field->hide();
    for(char const* name : {"Subject", "From", "To", "Any Recipient", "Body"})
      vez::toolkit::add_item_with_title(_field, QString::fromLatin1(name), QString::fromLatin1(name));
    _text = VezCreateRuleEditorTextField(160);
    _text->setAccessibleName(QStringLiteral("Contains"));
    _text->setPlaceholderText(QStringLiteral("contains"));
    _text->setParent(editor);
    _text->hide();
    _any = VezCreateRuleEditorPopUpButton(60);
    _any->setAccessibleName(QStringLiteral("Any or all"));
    _any->setParent(editor);
    _any->hide();
    // The order matters: build_row picks these items by position, 0 for Any and 1 for All.
    vez::toolkit::add_item_with_title(_any, QStringLiteral("Any"), true);
    vez::toolkit::add_item_with_title(_any, QStringLiteral("All"), false);
    _of = VezCreateLabel(QStringLiteral("of the following are true"), VezRuleEditorFont());
    _of->setParent(editor);
    _of->hide();
  }

  VezPopUpButton* field_prototype() const { return _field; }

  // Builds row `index` from `values` (the row must exist).
  void build_row(int index, QVariantMap const& values)
  {
    VezRuleEditor* editor = rule_editor();
    bool const compound = editor->row_type_for_row(index) == VezRuleEditor::row_type_t::compound;
    begin_row();
    auto* box = static_cast<VezCheckBoxButton*>(instance_of_control(editor->check_box_button()));
    // The box shows the opposite of "disabled"; a map without that key gives false, so the row
    // starts checked.
    box->setChecked(!values.value(QStringLiteral("disabled")).toBool());
    if(compound) {
      auto* any = static_cast<VezPopUpButton*>(instance_of_control(_any));
      // A missing "any" counts as true and picks item 0; an explicit false picks item 1.
      any->select_item(any->items().value(values.value(QStringLiteral("any"), true).toBool() ? 0 : 1));
      instance_of_control(_of);
    } else {
      auto* field = static_cast<VezPopUpButton*>(instance_of_control(_field));
      // Items are matched by their data, which the constructor set to the same string as the
      // title. A name that matches none leaves the selection as it was.
      for(QAction* item : field->items()) {
        if(item->data() == values.value(QStringLiteral("field")))
          field->select_item(item);
      }
      static_cast<QLineEdit*>(instance_of_control(_text))->setText(values.value(QStringLiteral("text")).toString());
    }
    built_row_t const row = end_row();
    editor->set_row(row.criteria, row.display_values, values, index);
  }

  // Appends a top-level row (or a subrow of `parent`) built from `values`.
  int add_row(QVariantMap const& values, VezRuleEditor::row_type_t type = VezRuleEditor::row_type_t::simple, int parent = -1)
  {
    VezRuleEditor* editor = rule_editor();
    // The placeholder takes up a row, so it must go before the index is worked out; otherwise the
    // first real row would land behind it.
    if(editor->has_no_real_rows())
      editor->clear_rows();
    auto const& rows = editor->rows();
    // A new row goes after everything already under its parent. With a compound row at 1 and
    // subrows at 2 and 3, parent 1 gives index 4; without a parent the row goes to the end of the
    // list.
    int const index = static_cast<int>(vez::rule_rows::subtree_end(rows, parent < 0 ? vez::rule_rows::no_parent : parent));
    editor->insert_row(index, type, parent);
    build_row(index, values);
    return index;
  }

  // Expects an editor without rows. The row holds only the label and is set with no values, unlike
  // a real row, which carries its map.
  void show_placeholder()
  {
    VezRuleEditor* editor = rule_editor();
    editor->insert_row(0, VezRuleEditor::row_type_t::simple, -1);
    begin_row();
    instance_of_control(editor->root_no_rows());
    built_row_t const row = end_row();
    editor->set_row(row.criteria, row.display_values, std::nullopt, 0);
  }

  QList<std::optional<QVariantMap>> dictionaries() const
  {
    QList<std::optional<QVariantMap>> all;
    for(int row = 0; row < rule_editor()->number_of_rows(); ++row)
      all.append(rule_editor()->values_for_row(row));
    return all;
  }

  // Counts of calls to the hooks below, not of rows. Nothing here sets them back to zero, so
  // compare against an earlier reading.
  int added = 0, removed = 0, changed = 0, toggled = 0;

protected:
  void did_add_row(int row) override
  {
    ++added;
    VezRuleEditor* editor = rule_editor();
    bool const compound = editor->row_type_for_row(row) == VezRuleEditor::row_type_t::compound;
    build_row(row, compound ? QVariantMap{{QStringLiteral("any"), true}} : QVariantMap{{QStringLiteral("field"), QStringLiteral("Subject")}, {QStringLiteral("text"), QString()}});
    // The row added beside the placeholder replaces it.
    if(row > 0 && editor->has_no_real_rows()) {
      // Changes are ignored for this one removal only. It comes last because taking out row 0
      // moves the new row down by one, after which `row` no longer points at it.
      editor->set_ignore_changes(true);
      editor->remove_rows({0}, true);
      editor->set_ignore_changes(false);
    }
  }
  void did_remove_rows() override
  {
    ++removed;
    if(rule_editor()->number_of_rows() == 0)
      show_placeholder();
  }
  void did_change_rows() override { ++changed; }
  void did_toggle_row() override { ++toggled; }

private:
  VezPopUpButton* _field;
  QLineEdit* _text;
  VezPopUpButton* _any;
  VezLabel* _of;
};

} // namespace ks::test

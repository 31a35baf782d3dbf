/*
 * Gives Qt accessible interfaces for some toolkit controls, chosen by class name. Qt asks the
 * installed factory with the class names along an object's inheritance chain, so a subclass of a
 * listed control is covered too. The interfaces build on QAccessibleWidget and override just the
 * role, state or text that differs. Names are matched as strings: renaming a control without
 * changing its entry here silently loses its interface.
 */
#include "accessibility.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QWidget>

namespace vez::toolkit {
namespace {

// The plain widget base knows nothing of buttons, so the checked state, the name and the press
// action are supplied here.
class radio_button_accessible_t final : public QAccessibleWidget {
public:
  explicit radio_button_accessible_t(QWidget* widget) : QAccessibleWidget(widget, QAccessible::RadioButton) { }

  QAccessible::State state() const override
  {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = button()->isChecked();
    return state;
  }

  QString text(QAccessible::Text kind) const override
  {
    // An accessible name set on the widget wins; otherwise the label is read without its mnemonic
    // mark, "&All" as "All".
    if(kind == QAccessible::Name && widget()->accessibleName().isEmpty())
      return button()->text().remove(QLatin1Char('&'));
    return QAccessibleWidget::text(kind);
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(QString const& name) override
  {
    // click() takes the button's usual path, so its signals fire as for a mouse click and a
    // disabled button ignores it.
    if(name == pressAction())
      button()->click();
  }

private:
  // The cast is unchecked: the factory must create this interface for classes derived from
  // QAbstractButton alone.
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A view drawn for the eye only.
class invisible_accessible_t final : public QAccessibleWidget {
public:
  explicit invisible_accessible_t(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) { }
  QAccessible::State state() const override
  {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    return state;
  }
};

// The shortcut recorder: a text field whose value is the shortcut shown.
class key_equivalent_accessible_t final : public QAccessibleWidget {
public:
  explicit key_equivalent_accessible_t(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) { }
  QString text(QAccessible::Text kind) const override
  {
    if(kind == QAccessible::Value) {
      // Read by property name, so the control must keep "vezDisplayString" up to date; a missing
      // property reads as empty. A lone ellipsis is reported as an empty value, other text as it
      // stands.
      QString const shown = widget()->property("vezDisplayString").toString();
      return shown == QStringLiteral("\u2026") ? QString() : shown;
    }
    if(kind == QAccessible::Description)
      return QWidget::tr("Key Equivalent");
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* toolkit_accessible(QString const& class_name, QObject* object)
{
  auto* widget = qobject_cast<QWidget*>(object);
  if(!widget)
    return nullptr;
  if(class_name == QLatin1String("VezScopeBarButton"))
    return new radio_button_accessible_t(widget);
  if(class_name == QLatin1String("VezScopeBar"))
    return new QAccessibleWidget(widget, QAccessible::Grouping);
  if(class_name == QLatin1String("VezDividerView"))
    return new invisible_accessible_t(widget);
  if(class_name == QLatin1String("VezKeyEquivalentView"))
    return new key_equivalent_accessible_t(widget);
  // Null leaves the object to other factories and Qt's own interfaces.
  return nullptr;
}

} // namespace

void install_accessibility_factory()
{
  // The initialiser of a local static runs once, so each control may call this without checking
  // first.
  static bool const installed = [] {
    QAccessible::installFactory(toolkit_accessible);
    return true;
  }();
  (void)installed;
}

} // namespace vez::toolkit

#include "control_names.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtGui/QAction>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <functional>
#include <set>

namespace ks::test {
namespace {

std::string described(QWidget* widget)
{
  std::string text = widget->metaObject()->className();
  if(!widget->objectName().isEmpty())
    text += " '" + widget->objectName().toStdString() + "'";
  for(QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
    QString const name = !parent->accessibleName().isEmpty() ? parent->accessibleName() : parent->objectName();
    if(name.isEmpty() && !parent->isWindow())
      continue;
    text += std::string(" under ") + parent->metaObject()->className() + " '" + name.toStdString() + "'";
    break;
  }
  return text;
}

// The controls under `root` (itself included) Tab may stop at.
std::vector<QWidget*> tab_stops(QWidget* root)
{
  std::vector<QWidget*> stops;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for(QWidget* widget : widgets)
    if(widget->isVisibleTo(root->window()) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy())
      stops.push_back(widget);
  return stops;
}

// A text editor in which Tab types a tab instead of leaving.
bool keeps_tab(QWidget* widget)
{
  if(auto* plain = qobject_cast<QPlainTextEdit*>(widget))
    return !plain->isReadOnly() && !plain->tabChangesFocus();
  if(auto* rich = qobject_cast<QTextEdit*>(widget))
    return !rich->isReadOnly() && !rich->tabChangesFocus();
  return false;
}

// Presses Tab (or Shift+Tab) `presses` times from the focus, adding each
// control it lands on to `reached` and each fault to `faults`.
void walk(QWidget* window, int presses, bool backwards, std::set<QWidget*>& reached, std::vector<std::string>& faults)
{
  char const* const direction = backwards ? " (Shift+Tab)" : " (Tab)";
  for(int i = 0; i < presses; ++i) {
    QWidget* const focus = QApplication::focusWidget();
    if(!focus || (focus != window && !window->isAncestorOf(focus))) {
      faults.push_back(std::string("lost: ") + (focus ? described(focus) : std::string("no focus")) + direction);
      return;
    }
    if(!focus->isVisible()) {
      faults.push_back("lost: hidden " + described(focus) + direction);
      return;
    }
    reached.insert(focus);
    if(keeps_tab(focus)) {
      faults.push_back("keeps Tab: " + described(focus) + direction);
      return;
    }
    QTest::keyClick(focus, backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
  }
}

// The keys of the window's actions and buttons that reach it, each with
// what answers it: the actions of its shown widgets and of the menus they
// hold (a menu bar's), the shown buttons'.
std::vector<std::pair<QKeySequence, std::string>> window_keys(QWidget* window)
{
  std::vector<std::pair<QKeySequence, std::string>> keys;
  std::set<QAction*> seen;
  std::function<void(QAction*)> add = [&](QAction* action) {
    if(!seen.insert(action).second)
      return;
    if(QMenu* const menu = action->menu()) {
      for(QAction* item : menu->actions())
        add(item);
      return;
    }
    if(!action->isVisible() || action->shortcutContext() == Qt::WidgetShortcut)
      return;
    for(QKeySequence const& key : action->shortcuts())
      if(!key.isEmpty())
        keys.emplace_back(key, "action '" + action->text().remove(QLatin1Char('&')).toStdString() + "'");
  };
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for(QWidget* widget : widgets) {
    if(widget != window && !widget->isVisibleTo(window))
      continue;
    for(QAction* action : widget->actions())
      add(action);
    // A menu bar's titles answer Alt and their marked letter.
    if(qobject_cast<QMenuBar*>(widget))
      for(QAction* top : widget->actions())
        if(QKeySequence const mnemonic = QKeySequence::mnemonic(top->text()); !mnemonic.isEmpty() && top->isVisible())
          keys.emplace_back(mnemonic, "menu '" + top->text().remove(QLatin1Char('&')).toStdString() + "'");
    if(auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->shortcut().isEmpty())
      keys.emplace_back(button->shortcut(), "button " + described(button));
  }
  return keys;
}

void add_key_faults(QWidget* window, std::vector<std::string>& faults)
{
  std::vector<std::pair<QKeySequence, std::string>> const keys = window_keys(window);
  for(std::size_t i = 0; i < keys.size(); ++i) {
    std::string const key = keys[i].first.toString(QKeySequence::PortableText).toStdString();
    if(keys[i].first[0].keyboardModifiers() & Qt::MetaModifier)
      faults.push_back("Meta: " + key + " of " + keys[i].second);
    for(std::size_t j = i + 1; j < keys.size(); ++j)
      if(keys[j].first == keys[i].first)
        faults.push_back("clash: " + key + " of " + keys[i].second + " and " + keys[j].second);
  }
}

} // namespace

std::string spoken_name(QWidget* widget)
{
  QString name = widget->accessibleName();
  if(name.isEmpty())
    if(QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(widget))
      name = accessible->text(QAccessible::Name);
  name.remove(QRegularExpression(QStringLiteral("&(?!&)")));
  return name.trimmed().toStdString();
}

std::vector<std::string> unnamed_focusable_controls(QWidget* root)
{
  std::vector<std::string> unnamed;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for(QWidget* widget : widgets) {
    if(!widget->isVisibleTo(root->window()) || !(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy())
      continue;
    if(spoken_name(widget).empty())
      unnamed.push_back(described(widget));
  }
  return unnamed;
}

std::vector<std::string> keyboard_faults(QWidget* window)
{
  std::vector<std::string> faults;
  for(std::string const& unnamed : unnamed_focusable_controls(window))
    faults.push_back("unnamed: " + unnamed);
  add_key_faults(window, faults);
  std::vector<QWidget*> const stops = tab_stops(window);
  if(stops.empty())
    return faults;
  if(!window->isActiveWindow()) {
    window->activateWindow();
    if(!QTest::qWaitForWindowActive(window, 2000))
      faults.push_back("lost: the window never became active, " + described(window));
  }
  // The focus follows the activation a moment later: a window just made
  // active (a dialog that has opened) may still see it in the window before.
  QTest::qWaitFor([window] {
    QWidget* const focus = QApplication::focusWidget();
    return focus && (focus == window || window->isAncestorOf(focus));
  }, 1000);
  QWidget* start = QApplication::focusWidget();
  if(!start || !window->isAncestorOf(start)) {
    faults.push_back("no focus: " + described(window) + (start ? " (it is in " + described(start) + ")" : std::string()));
    start = stops.front();
  }
  int const presses = 2 * static_cast<int>(stops.size()) + 4;
  std::set<QWidget*> reached;
  for(bool backwards : { false, true }) {
    start->setFocus(Qt::TabFocusReason);
    walk(window, presses, backwards, reached, faults);
  }
  for(QWidget* widget : stops)
    if(!reached.count(widget))
      faults.push_back("not reached: " + described(widget));
  return faults;
}

} // namespace ks::test

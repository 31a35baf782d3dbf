/*
 * Looks for faults in the names, keys and Tab order of a window's controls and the letters of its
 * menus, and returns them as lines of text; an empty list means none was found. One part reads the
 * widgets as they stand. The Tab walk really presses keys, so it moves the focus and may activate
 * the window. The clash check presses nothing: it collects keys with a test of when each is live
 * and tries them for every place the focus may be. The menu checks emit the menus' own signals, so
 * handlers connected to those run.
 */
#include "control_names.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtGui/QAction>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QToolBar>
#include <QtGui/QShortcut>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace ks::test {
namespace {

// Names a widget so that it can be found again: class, object name, and the nearest parent that
// has a name, such as "QPushButton 'ok' under QDialog 'Settings'". A parent's accessible name goes
// before its object name. The search ends at the first window above even if that has no name,
// which then shows as ''.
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
  // Visibility is judged against the window, so children count although the window itself is not
  // shown yet. A control with a focus proxy is passed over because the focus goes to the proxy,
  // which is judged as a widget of its own.
  for(QWidget* widget : widgets)
    if(widget->isVisibleTo(root->window()) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy())
      stops.push_back(widget);
  return stops;
}

// A text editor in which Tab types a tab instead of leaving.
bool keeps_tab(QWidget* widget)
{
  // A read-only editor types nothing, so Tab leaves it whatever tabChangesFocus says.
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
  // The focus is looked at before each press, so where the last press lands is not recorded; the
  // caller allows for that with spare presses. A fault ends the walk, and the controls beyond it
  // may then be reported as not reached too.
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
    // Recorded before the test for a kept Tab, so an editor that holds the walk up is not also
    // called unreachable.
    reached.insert(focus);
    if(keeps_tab(focus)) {
      faults.push_back("keeps Tab: " + described(focus) + direction);
      return;
    }
    // Qt reports Shift+Tab as a key of its own, Key_Backtab with Shift held, so that is what has
    // to be sent.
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
  // A std::function because the lambda calls itself for submenus. The set of seen actions keeps
  // one that stands in both a menu and a toolbar from clashing with itself, and ends the recursion
  // should menus hold each other.
  std::function<void(QAction*)> add = [&](QAction* action) {
    if(!seen.insert(action).second)
      return;
    // An action that opens a submenu counts only through the items in it.
    if(QMenu* const menu = action->menu()) {
      for(QAction* item : menu->actions())
        add(item);
      return;
    }
    // A key in the WidgetShortcut context works only with the focus on its widget, so it is no key
    // of the whole window; shortcut_clashes deals with those.
    if(!action->isVisible() || action->shortcutContext() == Qt::WidgetShortcut)
      return;
    for(QKeySequence const& key : action->shortcuts())
      if(!key.isEmpty())
        keys.emplace_back(key, "action '" + action->text().remove(QLatin1Char('&')).toStdString() + "'");
  };
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for(QWidget* widget : widgets) {
    // Closed menus are hidden children and are skipped here too; their items come in through the
    // action that opens the menu.
    if(widget != window && !widget->isVisibleTo(window))
      continue;
    for(QAction* action : widget->actions())
      add(action);
    // A menu bar's titles answer Alt and their marked letter.
    if(qobject_cast<QMenuBar*>(widget))
      for(QAction* top : widget->actions())
        if(QKeySequence const mnemonic = QKeySequence::mnemonic(top->text()); !mnemonic.isEmpty() && top->isVisible())
          keys.emplace_back(mnemonic, "menu '" + top->text().remove(QLatin1Char('&')).toStdString() + "'");
    // A button's shortcut includes the letter marked with & in its text, which Qt turns into Alt
    // and that letter.
    if(auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->shortcut().isEmpty())
      keys.emplace_back(button->shortcut(), "button " + described(button));
  }
  return keys;
}

// Reports each pair of equal keys, so three holders of one key give three lines. The Meta test
// looks at the first chord only; taking it is valid because window_keys leaves out empty
// sequences.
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

// One key the shortcut map holds: what answers it, and whether it is live
// for a focus in the active window.
struct live_key_t {
  QKeySequence key;
  std::string what;
  // Asked anew for each focus, null standing for none. It holds plain pointers to the action or
  // widget, so the list is good only while those exist.
  std::function<bool(QWidget* focus)> live;
  bool needs_focus = false; // live only for some focus in the window
};

// Whether a shortcut owned by `widget` in `context` is live in the active
// `window` with the focus on `focus`, as Qt's widget context matcher says.
bool widget_context_live(Qt::ShortcutContext context, QWidget* widget, QWidget* window, QWidget* focus)
{
  // A hidden or disabled owner silences the key in every context, so this comes before the cases.
  if(!widget->isVisible() || !widget->isEnabled())
    return false;
  switch(context) {
  case Qt::ApplicationShortcut: {
    // A modal window keeps the keys of the windows behind it.
    QWidget* const modal = QApplication::activeModalWidget();
    return !modal || widget->window() == modal;
  }
  case Qt::WidgetShortcut:
    return widget == focus;
  case Qt::WidgetWithChildrenShortcut:
    // isAncestorOf does not count the widget itself, hence the comparison. Without a focus neither
    // of the two focus-bound contexts is live.
    return focus && (focus == widget || widget->isAncestorOf(focus));
  case Qt::WindowShortcut:
    return widget->window() == window;
  }
  return false;
}

// An action is live through any widget it stands in; one in a menu
// through the menu's own item, up to the menu bar that shows it, in the
// item's context.
bool action_live(QAction* action, Qt::ShortcutContext context, QWidget* window, QWidget* focus, int depth = 0)
{
  // The depth limit ends the climb should menus hold each other in a circle. The visibility test
  // applies at each level, so hiding a menu's title takes the keys of its items with it.
  if(depth > 16 || !action->isVisible())
    return false;
  for(QObject* object : action->associatedObjects()) {
    // A QMenu is a QWidget too, so it has to be tried first: as a plain widget a closed menu is
    // hidden and its items' keys would never count as live.
    if(auto* const menu = qobject_cast<QMenu*>(object)) {
      if(action_live(menu->menuAction(), context, window, focus, depth + 1))
        return true;
    } else if(auto* const widget = qobject_cast<QWidget*>(object)) {
      if(widget_context_live(context, widget, window, focus))
        return true;
    }
  }
  return false;
}

std::string action_title(QAction* action)
{
  // Removes an & that no second one follows: "&Save" becomes "Save", and "Find && Replace" keeps
  // one of its two. An action without text is named by its tooltip.
  std::string title = action->text().remove(QRegularExpression(QStringLiteral("&(?!&)"))).toStdString();
  if(title.empty())
    title = action->toolTip().toStdString();
  return "action '" + title + "'";
}

// Every key of the application that a shortcut map entry holds.
std::vector<live_key_t> application_keys(QWidget* window)
{
  std::vector<live_key_t> keys;
  std::set<QAction*> actions;
  // Looks at the widgets of all windows, since an application-wide shortcut of another window can
  // meet a key of this one. An action that stands in several widgets is entered once.
  for(QWidget* widget : QApplication::allWidgets())
    for(QAction* action : widget->actions())
      if(actions.insert(action).second)
        for(QKeySequence const& key : action->shortcuts())
          if(!key.isEmpty())
            keys.push_back({ key, action_title(action), [action, window](QWidget* focus) { return action_live(action, action->shortcutContext(), window, focus); },
              action->shortcutContext() == Qt::WidgetShortcut || action->shortcutContext() == Qt::WidgetWithChildrenShortcut });
  for(QWidget* top : QApplication::topLevelWidgets())
    for(QShortcut* shortcut : top->findChildren<QShortcut*>()) {
      auto* const owner = qobject_cast<QWidget*>(shortcut->parent());
      if(!owner || !shortcut->isEnabled())
        continue;
      for(QKeySequence const& key : shortcut->keys())
        if(!key.isEmpty())
          keys.push_back({ key, "shortcut of " + described(owner), [shortcut, owner, window](QWidget* focus) {
            return widget_context_live(shortcut->context(), owner, window, focus);
          }, shortcut->context() == Qt::WidgetShortcut || shortcut->context() == Qt::WidgetWithChildrenShortcut });
    }
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for(QWidget* widget : widgets) {
    // The letters of buttons, labels and menu titles are taken as window shortcuts: live while
    // their widget is shown and enabled, wherever the focus is in the window.
    auto in_window = [widget, window](QWidget* focus) { return widget_context_live(Qt::WindowShortcut, widget, window, focus); };
    if(auto* const button = qobject_cast<QAbstractButton*>(widget); button && !button->shortcut().isEmpty())
      keys.push_back({ button->shortcut(), "button " + described(button), in_window });
    // A label's letter takes the keyboard to its buddy.
    if(auto* const label = qobject_cast<QLabel*>(widget); label && label->buddy())
      if(QKeySequence const mnemonic = QKeySequence::mnemonic(label->text()); !mnemonic.isEmpty())
        keys.push_back({ mnemonic, "label " + described(label), in_window });
    if(qobject_cast<QMenuBar*>(widget))
      for(QAction* top : widget->actions())
        if(QKeySequence const mnemonic = QKeySequence::mnemonic(top->text()); !mnemonic.isEmpty() && top->isVisible())
          keys.push_back({ mnemonic, "menu '" + top->text().remove(QLatin1Char('&')).toStdString() + "'", in_window });
  }
  return keys;
}

} // namespace

// The name set on the widget goes first, then the one Qt's accessibility interface works out. The
// & marks are taken out, as they are not spoken. A name of blanks alone comes back empty and so
// counts as none.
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
    // Unlike tab_stops this keeps disabled controls: they need a name as well.
    if(!widget->isVisibleTo(root->window()) || !(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy())
      continue;
    if(spoken_name(widget).empty())
      unnamed.push_back(described(widget));
  }
  return unnamed;
}

// Runs the checks that need no focus first, so a window without Tab stops still gets its name and
// key faults and is then left alone, neither activated nor walked.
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
  // isAncestorOf is false for the window itself, so a focus resting on the bare window counts as
  // no focus. The walk then starts from the first Tab stop to find what else is wrong.
  if(!start || !window->isAncestorOf(start)) {
    faults.push_back("no focus: " + described(window) + (start ? " (it is in " + described(start) + ")" : std::string()));
    start = stops.front();
  }
  // Enough to go round twice, with a few to spare for controls that take the focus without being
  // in the list: five stops give 14 presses.
  int const presses = 2 * static_cast<int>(stops.size()) + 4;
  // Shared by both directions: a control counts as reached when either Tab or Shift+Tab lands on
  // it. Both walks start from the same control.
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

// Goes further than unnamed_focusable_controls: it includes toolbar buttons that Tab passes by,
// and reports a name that merely repeats the object name, an identifier not meant to be read out.
std::vector<std::string> name_faults(QWidget* root)
{
  std::vector<std::string> faults;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for(QWidget* widget : widgets) {
    if(!widget->isVisibleTo(root->window()) || widget->focusProxy())
      continue;
    bool on_toolbar = false;
    for(QWidget* parent = widget->parentWidget(); parent && !on_toolbar; parent = parent->parentWidget())
      on_toolbar = qobject_cast<QToolBar*>(parent) != nullptr;
    bool const tab_stop = widget->focusPolicy() & Qt::TabFocus;
    if(!tab_stop && !(on_toolbar && qobject_cast<QAbstractButton*>(widget)))
      continue;
    std::string const name = spoken_name(widget);
    // The empty name is tested first, since it would equal the empty object name of a control that
    // has neither.
    if(name.empty())
      faults.push_back("unnamed: " + described(widget));
    else if(name == widget->objectName().toStdString())
      faults.push_back("object name: " + described(widget) + " is announced as '" + name + "'");
  }
  return faults;
}

// Two holders of one key clash only if both are live for the same focus, so the same key on two
// separate editors, each in its own widget context, is no fault.
std::vector<std::string> shortcut_clashes(QWidget* window)
{
  std::vector<live_key_t> const keys = application_keys(window);
  // Where the focus may be: each Tab stop of the window, the control that
  // has it now, or none.
  std::vector<QWidget*> focuses = tab_stops(window);
  // No focus is tried first, so a clash that holds everywhere is found there; its text names no
  // focus, and `said` drops the repeats from the other places. The current focus may be listed
  // twice for the same reason.
  focuses.insert(focuses.begin(), nullptr);
  if(QWidget* const now = QApplication::focusWidget(); now && window->isAncestorOf(now))
    focuses.push_back(now);
  std::vector<std::string> faults;
  std::set<std::string> said;
  for(QWidget* focus : focuses) {
    // Holds the first live owner of each key for this focus. Later owners are reported against
    // that one, so three owners A, B and C give A with B and A with C.
    std::map<QKeySequence, std::size_t> first;
    for(std::size_t i = 0; i < keys.size(); ++i) {
      if(!keys[i].live(focus))
        continue;
      auto const [at, added] = first.emplace(keys[i].key, i);
      if(added)
        continue;
      live_key_t const& before = keys[at->second];
      std::string fault = "clash: " + keys[i].key.toString(QKeySequence::PortableText).toStdString() + " of " + before.what + " and " +
        keys[i].what;
      if((before.needs_focus || keys[i].needs_focus) && focus)
        fault += " with the focus on " + described(focus);
      if(said.insert(fault).second)
        faults.push_back(fault);
    }
  }
  return faults;
}

// Checks one menu and, through recursion, the menus below it. The path grows with each level, such
// as "menu of Sort (QToolButton) > Order > Name".
std::vector<std::string> menu_letter_tree_faults(QMenu& menu, std::string const& path)
{
  std::vector<std::string> faults;
  // Lets a menu that is filled on opening make its items without being shown. The matching
  // aboutToHide comes after the submenus are done, so handlers see the order of a real visit.
  Q_EMIT menu.aboutToShow();
  // Made new for each menu: a letter has to be unique among the entries of one menu and may come
  // again in a submenu.
  std::map<QKeySequence, std::string> letters;
  for(QAction* item : menu.actions()) {
    if(item->isSeparator() || !item->isVisible())
      continue;
    // The text after a tab is the shortcut column and no part of the title: "&Open\tCtrl+O" gives
    // "Open".
    std::string const title = item->text().section(u'\t', 0, 0).remove(QRegularExpression(QStringLiteral("&(?!&)"))).toStdString();
    std::string const item_path = path + " > " + title;
    // A line that only informs (no command, no submenu, never chosen)
    // needs no letter.
    bool const informs = !item->isEnabled() && !item->menu() && item->data().toString().isEmpty();
    QKeySequence const letter = QKeySequence::mnemonic(item->text());
    if(letter.isEmpty() && !informs)
      faults.push_back("no letter: " + item_path);
    else if(!letter.isEmpty() && !letters.emplace(letter, item_path).second)
      faults.push_back("the letter of " + letters[letter] + " again: " + item_path);
    if(QMenu* const submenu = item->menu()) {
      std::vector<std::string> const own = menu_letter_tree_faults(*submenu, item_path);
      faults.insert(faults.end(), own.begin(), own.end());
    }
  }
  Q_EMIT menu.aboutToHide();
  return faults;
}

// Covers the menus that belong to widgets of the window, such as a button's. A menu without a
// parent in the window is not found.
std::vector<std::string> held_menu_letter_faults(QWidget* window)
{
  std::vector<std::string> faults;
  for(QMenu* menu : window->findChildren<QMenu*>()) {
    // A menu whose action stands in another menu is checked through that one, and one in a menu
    // bar is left out here, so no menu is entered both alone and as a submenu.
    QObjectList const holders = menu->menuAction()->associatedObjects();
    bool const submenu = std::any_of(holders.begin(), holders.end(),
      [](QObject* holder) { return qobject_cast<QMenu*>(holder) || qobject_cast<QMenuBar*>(holder); });
    QWidget* const holder = menu->parentWidget();
    // The menu bar's overflow menu holds the bar's menus again.
    if(submenu || qobject_cast<QMenuBar*>(holder))
      continue;
    std::string const path = "menu of " + (holder ? spoken_name(holder) + " (" + holder->metaObject()->className() + ")" : std::string("?"));
    std::vector<std::string> const own = menu_letter_tree_faults(*menu, path);
    faults.insert(faults.end(), own.begin(), own.end());
  }
  return faults;
}

} // namespace ks::test

#pragma once
// What a keyboard and screen-reader user meets in a window: the controls
// that take the focus by Tab and the name each is announced by. Main
// thread; the window should be shown (hidden controls are left out, as Tab
// passes them by).
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace ks::test {

// The name assistive technology reads for `widget`: its accessible name,
// else what Qt's accessibility gives it (a button's text, a label buddy's
// text, a group box's title), without mnemonic ampersands.
std::string spoken_name(QWidget* widget);

// The shown controls under `root` (itself included) that take the focus by
// Tab and have no spoken name, each as "Class 'objectName' under Parent
// 'name'" so that a failure says where it is. Controls whose focus goes to
// a proxy count as the proxy.
std::vector<std::string> unnamed_focusable_controls(QWidget* root);

// Goes round the shown, active `window` with Tab, then with Shift+Tab, from
// the control that has the focus (else the first control Tab stops at), for
// at most twice the number of its Tab stops plus a few presses each way, and
// returns what a keyboard user would meet there, each described as above:
// "no focus: " the window shown without a focused control, "unnamed: " a
// control without a spoken name, "not reached: " a control that takes the
// focus by Tab but that neither direction comes to, "lost: " a press that
// left the focus nowhere, on a hidden control or outside the window,
// "clash: " a key two of the window's actions or buttons answer, "Meta: " a
// shortcut that needs the Meta key, which the desktop keeps for itself where
// programs use Ctrl. A text editor that keeps Tab for its text ends that
// direction's walk as "keeps Tab: ". The walk moves the focus and nothing
// else.
std::vector<std::string> keyboard_faults(QWidget* window);

// The controls under `root` whose name says nothing to a listener: a shown
// control Tab stops at, or any shown button of a toolbar (reached by the
// screen reader's review even when Tab passes it by), with no spoken name,
// as "unnamed: ", or announced by its object name, a word for the code and
// not for the user, as "object name: ".
std::vector<std::string> name_faults(QWidget* root);

// The keys that answer two things at once while `window` is the active
// window, the way Qt's shortcut map decides which shortcuts are live:
// every action of the application by its context (an application key of
// another window's menu bar counts, a key of a widget only while the focus
// is there), the QShortcut objects, the buttons' keys and the letters of
// labels and menu titles. Qt calls such a key ambiguous and runs neither.
// Each fault is "clash: KEY of A and B" and names the focused control when
// the clash needs the focus there. Disabled actions count: a menu turns
// its items on and off as it opens, and a key's clash waits for that.
std::vector<std::string> shortcut_clashes(QWidget* window);

// The letters of `menu` and of its submenus, each menu told it is about to
// show so that it fills itself and its titles are those of the moment:
// "no letter: " an item without one, "the letter of A again: B" a letter
// two items of one menu share. `path` names the menu ("Edit > Find").
std::vector<std::string> menu_letter_tree_faults(QMenu& menu, std::string const& path);

// The same for the menus `window` holds at their roots other than its menu
// bar's (pop-up buttons', a field's), each named by its control; submenus
// are walked from their menus.
std::vector<std::string> held_menu_letter_faults(QWidget* window);

} // namespace ks::test

#pragma once
// What a keyboard and screen-reader user meets in a window: the controls
// that take the focus by Tab and the name each is announced by. Main
// thread; the window should be shown (hidden controls are left out, as Tab
// passes them by).
#include <string>
#include <vector>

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

} // namespace ks::test

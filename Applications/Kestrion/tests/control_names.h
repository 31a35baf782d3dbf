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

} // namespace ks::test

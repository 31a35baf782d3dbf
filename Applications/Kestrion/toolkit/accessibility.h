#pragma once
// What the toolkit's own controls are to screen readers, where the class
// they derive from would say something else: scope-bar buttons are radio
// buttons in a group, the key equivalent view is a text field whose value is
// the shortcut it shows, and dividers are no element at all. Installed once,
// by the first of these controls made. Main thread.

namespace vez::toolkit {

void install_accessibility_factory();

} // namespace vez::toolkit

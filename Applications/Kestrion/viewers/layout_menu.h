#pragma once
// The View menu's "Layout" submenu: the key window's show and hide items,
// then the layouts of its type, the shipped ones and then the user's (each
// group in case-insensitive order of their names, a separator between), the
// first nine with Ctrl+1 to Ctrl+9, the one in use checked. Choosing one
// switches the window. Files are parsed once per run; new files are found
// each time the menu is rebuilt, which happens only when the key window or
// its state (its unique identity) changed.
// Main thread only.
#include <string>

class QMenu;
class KsWindowController;

class KsViewerLayoutMenuDelegate {
public:
  // Fills `menu` for `controller` (null: no layout window is key).
  static void menu_needs_update(QMenu* menu, KsWindowController* controller);
};

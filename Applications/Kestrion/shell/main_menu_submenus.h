#pragma once
// The submenus of the main menu that fill themselves when they open: File ▸
// Synchronize, and the View menu's Columns and Message Body Parts.
// Main thread only.
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;
class VezCommandRouter;

namespace ks::shell {

// Puts "Synchronize" first in the File menu.
void add_synchronize_menu(QMenu* file);
// Appends the View menu with "Columns" and "Message Body Parts"; its fixed
// items run through the router. The View menu.
QMenu* add_view_menu(QMenuBar* bar, VezCommandRouter const& router, QWidget* parent);

// Gives a window's menu bar the submenus: "Synchronize" first in its File
// menu, the View menu, and "Quick Look Attachments…" in its Message menu,
// each menu made when the bar has none; the File menu ends with "Close
// Window" (Ctrl+W) and "Quit Kestrion" (Ctrl+Q) unless it has them. The
// Edit menu starts with "Undo" (Ctrl+Z), "Redo" (Ctrl+Shift+Z) and a
// "Find" submenu holding "Search All Messages" (Ctrl+Alt+F), the
// Message menu with the moves, "Delete" (Backspace), "Cancel Deletion"
// (Shift+Backspace), "Mark as Read/Unread" (Ctrl+Shift+U) and "Go to
// Mailbox…" (Ctrl+T).
// `router` must outlive the window.
void add_main_submenus(QMainWindow& window, VezCommandRouter const& router);

} // namespace ks::shell

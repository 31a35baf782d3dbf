#pragma once
// Messages as files in the program: the viewers' hook table (viewers/
// message_io_hooks.h) filled with the message_io library's export, copy,
// print and import, and the menu items that reach those commands through a
// window's router.
//
// Main thread, after the QApplication exists.
class QMainWindow;
class VezCommandRouter;

namespace ks::shell {

// Fills the table. The import's dialog and window belong to one importer,
// made on first use and owned by the application object.
bool install_message_io_hooks();

// File: "Import Messages…", "Export…", "Export Again", "Print…"; Edit: "Copy
// Data As…", "Copy Data Again". Joins the window's "File" and "Edit" menus
// when it has them, else adds them. `router` must outlive the window.
void add_message_io_menus(QMainWindow& window, VezCommandRouter const& router);

} // namespace ks::shell

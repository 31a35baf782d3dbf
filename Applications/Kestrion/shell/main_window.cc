/*
 * Builds the whole window in its constructor: an empty content area, then the menus in bar order.
 * Menu commands run through the caller's router, which must not be null and must outlive the
 * window.
 */
#include "main_window.h"

#include "main_menu_submenus.h"

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

KsMainWindow::KsMainWindow(VezCommandRouter* router, QWidget* parent) : VezDeleteKeyWindow(parent)
{
  setWindowTitle(QStringLiteral("Kestrion"));
  setAccessibleName(QStringLiteral("Kestrion"));
  resize(900, 600);

  auto* content = new QWidget(this);
  content->setAccessibleName(QStringLiteral("Mailboxes and messages"));
  content->setFocusPolicy(Qt::StrongFocus);
  setCentralWidget(content);

  menuBar()->setAccessibleName(QStringLiteral("Main menu"));
  QMenu* const file = vez::toolkit::build_menu(QStringLiteral("&File"), {
    {QStringLiteral("&Close Window"), "performClose:", "@w"},
    {QString(), "", ""},
    {QStringLiteral("&Quit Kestrion"), "terminate:", "@q"},
  }, *router, this);
  // Called once the items exist: Synchronize goes before the first, Close Window, with a separator
  // between; an empty menu would get no separator.
  ks::shell::add_synchronize_menu(file);
  menuBar()->addMenu(file);
  // The find and replace pasteboards are the program's own; the focused view
  // fills them from its selection.
  menuBar()->addMenu(vez::toolkit::build_menu(QStringLiteral("&Edit"), {
    {QStringLiteral("Use Selection for &Find"), "copySelectionToFindPboard:", "@e"},
    {QStringLiteral("Use Selection for &Replace"), "copySelectionToReplacePboard:", "@E"},
  }, *router, this));
  // Appends View to the bar itself, so this call comes after Edit is added.
  ks::shell::add_view_menu(menuBar(), *router, this);
}

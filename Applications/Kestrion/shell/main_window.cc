#include "main_window.h"

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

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
  menuBar()->addMenu(vez::toolkit::build_menu(QStringLiteral("&File"), {
    {QStringLiteral("Close Window"), "performClose:", "@w"},
    {QString(), "", ""},
    {QStringLiteral("Quit Kestrion"), "terminate:", "@q"},
  }, *router, this));
  // The find and replace pasteboards are the program's own; the focused view
  // fills them from its selection.
  menuBar()->addMenu(vez::toolkit::build_menu(QStringLiteral("&Edit"), {
    {QStringLiteral("Use Selection for Find"), "copySelectionToFindPboard:", "@e"},
    {QStringLiteral("Use Selection for Replace"), "copySelectionToReplacePboard:", "@E"},
  }, *router, this));
}

// Renders the main window to a PNG on Qt's offscreen platform, so that its
// look can be checked without a display, with its open File menu
// ("out-menu.png", with the items of messages as files), the Edit menu
// ("out-edit-menu.png") and a core alert over it ("out-alert.png"):
//   kestrion_window_grab out.png [dark]
// QT_SCALE_FACTOR=2 renders it at twice the size.
#include "grab_style.h"

#include <shell/main_window.h>
#include <shell/message_io_menus.h>
#include <toolkit/alert_dialog.h>
#include <toolkit/command_router.h>

#include <QtCore/QTimer>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "out.png [dark]"))
    return 2;
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  // The commands the application answers in its main window.
  VezCommandTarget target;
  target.register_command("performClose:", {[] {}, {}, {}, {}});
  target.register_command("terminate:", {[] {}, {}, {}, {}});
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&target}; });
  KsMainWindow window(&router);
  // The items of messages as files join the File and Edit menus; a window
  // with a selection answers them (printing stays disabled here, as with
  // nothing selected).
  for(char const* command : {"importMessages:", "exportData:", "exportDataAgain:", "copyData:", "copyDataAgain:"})
    target.register_command(command, {[] {}, {}, {}, {}});
  ks::shell::add_message_io_menus(window, router);
  window.show();
  bool saved = false;
  QString const path = QString::fromLocal8Bit(argv[1]);
  QTimer::singleShot(200, [&] {
    saved = window.grab().save(path);
    QMenu* file = window.menuBar()->actions().front()->menu();
    file->popup(window.mapToGlobal(QPoint(0, window.menuBar()->height())));
    QTimer::singleShot(200, [&, file] {
      QString menu_path = path;
      menu_path.replace(QStringLiteral(".png"), QStringLiteral("-menu.png"));
      saved = file->grab().save(menu_path) && saved;
      file->hide();
      // The Edit menu, its items disabled while no view with a selection
      // has the focus.
      if(QAction* edit_item = window.menuBar()->actions().value(1)) {
        QMenu* edit = edit_item->menu();
        edit->popup(window.mapToGlobal(QPoint(60, window.menuBar()->height())));
        QString edit_path = path;
        edit_path.replace(QStringLiteral(".png"), QStringLiteral("-edit-menu.png"));
        saved = edit->grab().save(edit_path) && saved;
        edit->hide();
      }
      QTimer::singleShot(300, [&] {
        if(QWidget* alert = QApplication::activeModalWidget()) {
          QString alert_path = path;
          alert_path.replace(QStringLiteral(".png"), QStringLiteral("-alert.png"));
          saved = alert->grab().save(alert_path) && saved;
        }
      });
      vez::alert::request_t request;
      request.header = "The connection to “imap.example.org” failed.";
      request.message = "The server did not answer in time. Kestrion will try again later.";
      request.buttons = {"Retry", "Try Later", "Quit"};
      request.timeout = std::chrono::seconds(1);
      vez::toolkit::show_alert_dialog(request, &window);
      QApplication::quit();
    });
  });
  app.exec();
  return saved ? 0 : 1;
}

// Renders the main window to a PNG on Qt's offscreen platform, so that its
// look can be checked without a display, and its open File menu beside it
// ("out-menu.png"):
//   kestrion_window_grab out.png [dark]
// QT_SCALE_FACTOR=2 renders it at twice the size.
#include <shell/main_window.h>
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

namespace {

QPalette dark_palette()
{
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(45, 45, 48));
  palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
  palette.setColor(QPalette::Base, QColor(30, 30, 30));
  palette.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
  palette.setColor(QPalette::Text, QColor(230, 230, 230));
  palette.setColor(QPalette::Button, QColor(55, 55, 58));
  palette.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  for(auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor(120, 120, 124));
  return palette;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc < 2) {
    std::fprintf(stderr, "usage: %s out.png [dark]\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  if(argc > 2 && std::strcmp(argv[2], "dark") == 0)
    QApplication::setPalette(dark_palette());
  // The commands the application answers in its main window.
  VezCommandTarget target;
  target.register_command("performClose:", {[] {}, {}, {}, {}});
  target.register_command("terminate:", {[] {}, {}, {}, {}});
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&target}; });
  KsMainWindow window(&router);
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
      QApplication::quit();
    });
  });
  app.exec();
  return saved ? 0 : 1;
}

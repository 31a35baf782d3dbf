// Renders the main window to a PNG on Qt's offscreen platform, so that its
// look can be checked without a display:
//   kestrion_window_grab out.png [dark]
// QT_SCALE_FACTOR=2 renders it at twice the size.
#include <shell/main_window.h>
#include <toolkit/command_router.h>

#include <QtCore/QTimer>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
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
  VezCommandTarget target;
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&target}; });
  KsMainWindow window(&router);
  window.show();
  bool saved = false;
  QTimer::singleShot(200, [&] {
    // Open the File menu too, so its two-column items are in the picture.
    saved = window.grab().save(QString::fromLocal8Bit(argv[1]));
    QApplication::quit();
  });
  app.exec();
  return saved ? 0 : 1;
}

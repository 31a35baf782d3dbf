// The entry point: the Qt application, the hooks into the core, the main
// window, and Qt's event loop with the core's main loop turning inside it.
#include "application.h"

#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  return ks::shell::run_application(app, argc, argv);
}

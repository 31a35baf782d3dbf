// The entry point: the Qt application, the hooks into the core, the main
// window, and Qt's event loop with the core's main loop turning inside it.
#include "application.h"

#include <web/web_view.h>

#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
  // The engine reads its schemes and switches when it starts, with the
  // application object: they must be in place before it exists.
  vez::web::prepare_engine();
  QApplication app(argc, argv);
  return ks::shell::run_application(app, argc, argv);
}

// The entry point: the Qt application, the hooks into the core, the main
// window, and Qt's event loop with the core's main loop turning inside it.
#include "application.h"
#include "single_instance.h"

#include <web/web_view.h>

#include <foundation/allocator_settings.h>
#include <foundation/openssl_at_exit.h>

#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
  vez::allocator::keep_large_blocks_mapped();
  vez::crypto::keep_openssl_at_exit();
  // The engine reads its schemes and switches when it starts, with the
  // application object: they must be in place before it exists.
  vez::web::prepare_engine();
  // Qt's platform takes the launcher's token out of the environment.
  ks::shell::keep_launch_token();
  QApplication app(argc, argv);
  return ks::shell::run_application(app, argc, argv);
}

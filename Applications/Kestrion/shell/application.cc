#include "application.h"

#include "hooks.h"
#include "main_window.h"

#include <toolkit/command_router.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/application.h>
#include <foundation/user_defaults.h>

#include <QtWidgets/QApplication>

#include <memory>

namespace ks::shell {

int run_application(QApplication& app, int argc, char** argv)
{
  QApplication::setApplicationName(QStringLiteral("Kestrion"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kestrion"));
  QApplication::setDesktopFileName(QStringLiteral("kestrion"));
  vez::application_t record(argc, argv);
  vez::defaults::set_arguments(argc, argv);

  report_empty_hooks(install_hooks());

  VezCommandTarget application_target;
  application_target.register_command("terminate:", {[] { QApplication::quit(); }, {}, {}, {}});
  std::unique_ptr<KsMainWindow> window;
  VezCommandTarget window_target;
  window_target.register_command("performClose:", {[&] { if(QWidget* active = QApplication::activeWindow()) active->close(); }, {}, {}, {}});
  // Viewers join the front of the chain when windows hold them.
  VezCommandRouter router([&]() -> std::vector<VezCommandTarget*> {
    return { QApplication::activeWindow() ? &window_target : nullptr, &application_target };
  });

  window = std::make_unique<KsMainWindow>(&router);
  window->show();
  int const status = app.exec();
  window.reset();
  vez::toolkit::uninstall_qt_main_loop();
  return status;
}

} // namespace ks::shell

#include "application.h"

#include "hooks.h"
#include "main_window.h"

#include <toolkit/command_router.h>
#include <toolkit/font_manager.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_signal_source.h>

#include <QtWidgets/QApplication>

#include <csignal>
#include <cstdio>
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

  // Termination and interruption end Qt's loop from the main queue, so the
  // windows close and the core's loop is given back before the process ends.
  std::signal(SIGPIPE, SIG_IGN);
  std::string const name = vez::application_t::name();
  vez::dispatch::signal_source_t terminate(SIGTERM, vez::dispatch::main_queue(), [name] {
    std::fprintf(stderr, "%s received SIGTERM: Quick shutdown.\n", name.c_str());
    QApplication::quit();
  });
  vez::dispatch::signal_source_t interrupt(SIGINT, vez::dispatch::main_queue(), [name] {
    std::fprintf(stderr, "%s received SIGINT: Regular shutdown.\n", name.c_str());
    QApplication::quit();
  });

  VezCommandTarget application_target;
  application_target.register_command("terminate:", {[] { QApplication::quit(); }, {}, {}, {}});
  std::unique_ptr<KsMainWindow> window;
  VezCommandTarget window_target;
  window_target.register_command("performClose:", {[&] { if(QWidget* active = QApplication::activeWindow()) active->close(); }, {}, {}, {}});
  // The font dialog follows focus from the start.
  VezFontManager::register_commands(window_target);
  // Viewers join the front of the chain when windows hold them.
  VezCommandRouter router([&]() -> std::vector<VezCommandTarget*> {
    // The focused view first (a message web view copies its selection into
    // the find and replace pasteboards), then the window, then us.
    return { VezFocusedCommandTarget(), QApplication::activeWindow() ? &window_target : nullptr, &application_target };
  });

  window = std::make_unique<KsMainWindow>(&router);
  window->show();
  int const status = app.exec();
  window.reset();
  vez::toolkit::uninstall_qt_main_loop();
  return status;
}

} // namespace ks::shell

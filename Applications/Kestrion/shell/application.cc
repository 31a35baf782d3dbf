#include "application.h"

#include "application_icon_controller.h"
#include "core_quit.h"
#include "hooks.h"
#include "main_window.h"
#include "message_io_menus.h"
#include "portable_formats.h"
#include "saved_windows.h"
#include "shell_delegate.h"
#include "single_instance.h"
#include "sleep_watch.h"

#include <viewers/application_delegate.h>
#include <viewers/key_bindings.h>
#include <viewers/mailbox_selection.h>
#include <viewers/mailbox_window_controller.h>
#include <viewers/message_io_hooks.h>
#include <viewers/url_commands.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>

#include <controller/controller.h>

#include <toolkit/application_window.h>
#include <toolkit/command_router.h>
#include <toolkit/font_manager.h>
#include <toolkit/main_loop_qt.h>
#include <toolkit/preview_panel.h>

#include <message_io/preview_panel_window.h>
#include <shell/main_menu_submenus.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_signal_source.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace ks::shell {

// The URLs among the arguments (how the desktop hands a link to the program
// it opens with); the "-Key value" pairs of the user defaults are skipped.
static QStringList url_arguments(int argc, char** argv)
{
  QStringList urls;
  for(int i = 1; i < argc && argv[i]; ++i) {
    if(argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][1] != '-' && i + 1 < argc)
      ++i;
    else if(std::strncmp(argv[i], "kstn:", 5) == 0)
      urls << QString::fromLocal8Bit(argv[i]);
  }
  return urls;
}

// The support folder, the system-wide resources and the names of the
// keyring's items carry the program's name, which the record takes from the
// executable ("kestrion"); they are the shipped name's, where ks-core, the
// query tool and the documents look. A folder that an earlier build made under
// the executable's name becomes the shipped one, so that its store and
// accounts stay the user's. A name given through VEZ_APP_NAME is kept.
static void take_shipped_name()
{
  std::string const from_executable = vez::application_t::name();
  if(std::getenv("VEZ_APP_NAME") || from_executable == vez::application_t::bundle_name)
    return;
  vez::application_t::set_name(vez::application_t::bundle_name);
  std::string const earlier = vez::application_t::default_support_path(from_executable);
  std::string const support = vez::application_t::default_support_path(vez::application_t::bundle_name);
  if(!path::is_directory(earlier) || path::exists(support))
    return;
  if(::rename(earlier.c_str(), support.c_str()) == 0)
    std::fprintf(stderr, "Note: The support folder “%s” of an earlier build is now “%s”.\n", earlier.c_str(), support.c_str());
  else
    std::fprintf(stderr, "Warning: The support folder “%s” of an earlier build could not become “%s” (%s); it is left as it is.\n",
      earlier.c_str(), support.c_str(), std::strerror(errno));
}

// With LOG_PATH an absolute folder, standard error goes to "<name>.log"
// there, new at every start; a relative one is left alone, and a folder that
// cannot be made leaves standard error where it was (make_dir says why).
static void redirect_log()
{
  char const* const folder = std::getenv("LOG_PATH");
  if(!folder || !path::is_absolute(folder) || !path::make_dir(folder))
    return;
  std::string const file = path::join(folder, vez::application_t::name() + ".log");
  if(std::freopen(file.c_str(), "w+", stderr))
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

int run_application(QApplication& app, int argc, char** argv)
{
  keep_portable_c_formats();
  QApplication::setApplicationName(QStringLiteral("Kestrion"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kestrion"));
  QApplication::setDesktopFileName(QStringLiteral("kestrion"));
  vez::application_t record(argc, argv);
  take_shipped_name();
  redirect_log();
  vez::defaults::set_arguments(argc, argv);
  QStringList start_urls = url_arguments(argc, argv);

  // A start while we already run over this support folder hands over to
  // the running one before it touches anything.
  instance_claim_t instance = claim_instance(path::normalize(vez::application_t::support(".")), { start_urls, {} });
  if(instance.role == instance_role_t::handed_over)
    return 0;
  if(instance.role == instance_role_t::unanswered)
    return 1;

  report_empty_hooks(install_hooks());
  // The attachment previews of every window go to one preview panel.
  VezPreviewPanel::set_factory([] { return std::make_unique<KsPreviewPanelWindow>(); });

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
  // The relaunch's script sends us SIGTERM, waits for the end and starts the
  // program again.
  vez::dispatch::signal_source_t relaunch(SIGUSR1, vez::dispatch::main_queue(), [name] {
    std::fprintf(stderr, "%s received SIGUSR1: Relaunch.\n", name.c_str());
    vez::application_t::relaunch("-disableSessionRestore NO");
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

  // The core in its order over the user's support folder, then the
  // mailboxes, then a first synchronisation of the accounts (the hooks
  // installed the core's loop inside Qt's).
  // What windows and counters ask the application to open.
  KsShellDelegate delegate;
  KsApplicationDelegate::set_shared(&delegate);
  ks::controller_t* const core = KsController::controller();
  core->init();
  core->init_managers_1();
  core->init_managers();
  KsMailboxManager::sharedInstance();  // made and set up on first use
  // Event scripts, then the counters, whose notifications and sounds are
  // event scripts over the mailboxes' queries.
  core->init_scripts_manager();
  auto counters = std::make_unique<KsApplicationIconController>();
  KsController::synchronizeAllAccounts();
  // A wake from sleep checks the connections that slept with us.
  auto sleep_watch = std::make_unique<sleep_watch_t>(QDBusConnection::systemBus(), [] { KsController::leaveSleepMode(); });

  // Keys the windows leave run the user's key bindings in the front window.
  VezDeleteKeyWindow::set_key_bindings(ks::key_bindings::handle_key);

  // The windows the user left, else the mailboxes window; each mailbox
  // window with the shell's menus.
  auto add_menus = [](KsMessagesWindowController& window) {
    add_message_io_menus(*window.window(), window.router());
    // The main menu's submenus that fill themselves when they open.
    ks::shell::add_main_submenus(*window.window(), window.router());
  };
  KsSavedWindows saved;
  saved.restore(add_menus);
  saved.save_on_quit();
  if(!KsMailboxWindowController::frontmost()) {
    KsMessagesWindowController* const mailboxes = new KsMailboxWindowController({ { "layoutType", std::string("mailboxes") } });
    add_menus(*mailboxes);
    mailboxes->show_window();
    saved.watch(mailboxes);
  }
  // Until the sidebar exists the front window shows the inbox as soon as
  // the accounts have made it, unless a restored window chose mailboxes,
  // which it shows as soon as they exist.
  QTimer inbox_wait;
  int waited = 0;
  auto show_inbox = [&] {
    // Tried twice a second for a minute at most.
    bool const last_try = ++waited >= 120;
    bool const settled = saved.show_start_mailboxes(last_try);
    if(settled || last_try) {
      inbox_wait.stop();
      // The URLs given at start act on the window as it now shows.
      for(QString const& url : std::exchange(start_urls, {}))
        KsOpenCommandURL(url);
    }
  };
  QObject::connect(&inbox_wait, &QTimer::timeout, &inbox_wait, show_inbox);
  inbox_wait.start(500);
  QTimer::singleShot(0, &inbox_wait, show_inbox);
  // Later starts are answered from here on; their URLs wait for the inbox
  // as ours do.
  if(instance.listener)
    instance.listener->set_handler(KsMailboxWindowController::frontmost()->window(), [&](hand_over_request_t const& request) {
      for(QString const& url : request.urls)
        if(inbox_wait.isActive())
          start_urls << url;
        else
          KsOpenCommandURL(url);
    });

  int const status = app.exec();
  // A start from now on waits for this process to end instead.
  instance.listener.reset();
  sleep_watch.reset();
  inbox_wait.stop();
  // What the windows showed as the program quit comes back at the next
  // start; those still open close as the user would close them, so each
  // keeps its frame and the arrangement of the mailbox it shows.
  saved.save_at_end();
  KsWindowController::close_open_windows();
  VezDeleteKeyWindow::set_key_bindings({});
  KsMessageIOHooks::install({});
  for(QPointer<KsWindowController> const& made : saved.windows())
    delete made.data();
  window.reset();
  counters.reset();
  KsApplicationDelegate::set_shared(nullptr);
  // Nothing synchronised or changed is lost: the mailboxes and the core
  // write everything before the process ends.
  KsMailboxManager::sharedInstance().exitCleanup();
  core_quit_t const quit = quit_core(*core, status);
  VezPreviewPanel::destroy_shared();
  VezPreviewPanel::set_factory(nullptr);
  vez::toolkit::uninstall_qt_main_loop();
  if(!quit.stopped) {
    // A connection job outlived its time: end without the exit-time teardown.
    std::fflush(nullptr);
    std::_Exit(quit.status);
  }
  return quit.status;
}

} // namespace ks::shell

/*
 * Fills the core's hooks with the toolkit's, the web runner's and the shell's services by walking
 * one table. Small adapters give the differing install calls the one signature a table row can
 * hold. install_hooks runs them from top to bottom and collects the names of the rows left empty;
 * report_empty_hooks finds those rows again by name to print what the core falls back to. The name
 * is therefore the key between the two and must be unique in the table.
 */
#include "hooks.h"

#include "desktop_notifier.h"
#include "message_io_menus.h"
#include "reset_window.h"
#include "shell_delegate.h"

#include <toolkit/alert_dialog.h>
#include <toolkit/colors.h>
#include <toolkit/input_gate.h>
#include <toolkit/main_loop_qt.h>
#include <toolkit/open_url.h>
#include <web/script_runner.h>
#include <message_io/print_job.h>

#include <composition/html_generate.h>
#include <display/css_manager.h>
#include <display/system_colors.h>
#include <foundation/corruption.h>
#include <network/oauth2_tokens.h>
#include <rules/scripts_manager.h>
#include <security/services.h>

#include <QtGui/QAccessible>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include <cstdio>

namespace ks::shell {
namespace {

// Passes on the result of the call, so a refused driver is reported as an empty hook. The other
// adapters defined here return true whatever happens.
bool install_main_loop() { return vez::toolkit::install_qt_main_loop(); }
bool install_alerts() { vez::toolkit::install_alert_service(); return true; }
bool install_current_event() { vez::toolkit::install_input_gate(); return true; }

bool install_browser_opener()
{
  // The lambda hands the result of open_url back to the core, so the caller learns whether the
  // address was opened.
  ks::set_browser_opener([](std::string const& url) { return vez::toolkit::open_url(url); });
  return true;
}

bool install_corruption_window()
{
  // A plain assignment: it replaces any callback set before, and corruption found earlier than
  // this row still meets the core's fallback.
  corruption::_callback = handle_corruption;
  return true;
}

bool install_print_hook() { KsInstallPrintToFileHook(); return true; }

bool install_security() { security::install_services(); return true; }
bool install_html_generator() { composition::install_html_generator(); return true; }

bool install_scripts_manager() { rules::install_scripts_manager(); return true; }
bool install_script_runner() { vez::web::install_script_runner(); return true; }

bool install_screen_reader()
{
  // Installs a question, not an answer: the state is read at each call, so a screen reader started
  // after the application is noticed too.
  css::set_voice_over_query([] { return QAccessible::isActive(); });
  return true;
}

bool install_colors()
{
  // Both tables come from one function and differ only by its flag, so a swap of the two arguments
  // would compile and exchange the light and dark colours.
  css::set_system_color_tables(vez::toolkit::document_color_table(false), vez::toolkit::document_color_table(true));
  return true;
}

bool install_notifier()
{
  // The opener is set while the pointer is still held here; after the move below, `notifier` is
  // null and the core has the ownership. Creating the object already connects it to the session
  // bus's signals.
  auto notifier = std::make_shared<desktop_notifier_t>();
  // A click on a notification shows its message in its mailbox.
  notifier->set_opener(KsOpenNotifiedMessage);
  notifications::set_notifier(std::move(notifier));
  return true;
}

} // namespace

std::vector<hook_t> const& hooks()
{
  // Built at the first call and kept until the program ends, so the returned reference and the
  // texts in the rows stay valid. To fill a row that ends in nullptr, write an adapter above and
  // put its address there; the loop needs no change. A row's place is the moment it is installed,
  // so a service that relies on another belongs below it.
  static std::vector<hook_t> const list{
    {"main loop driver", "vez::dispatch::main_loop::set_driver", "poll(2) and an eventfd", &install_main_loop},
    {"alerts and the modifier keys at an answer", "vez::alert::set_service, set_modifier_source", "the unattended answer", &install_alerts},
    {"modifier keys of the current input event", "vez::set_current_event_provider", "no current event", &install_current_event},
    {"log sink", "vez::log::set_sink", "\"Error: \" lines on standard error", nullptr},
    {"store corruption: restart, rebuild, reset or quit", "corruption::_callback", "abort after the corruption message", &install_corruption_window},
    {"password prompt", "ks::set_password_requester", "the keyring only, never asks", nullptr},
    {"OAuth2 access tokens", "ks::set_access_token_source", "the keyring and refresh tokens", nullptr},
    {"browser for OAuth2 sign-in and links", "ks::set_browser_opener", "xdg-open", &install_browser_opener},
    {"server certificate that does not verify", "ks::set_certificate_handler", "refused", nullptr},
    {"reachability source", "ks::net::set_reachability_source", "the netlink source", nullptr},
    {"security services of the message model", "security::install_services", "no signing, decryption or verification", &install_security},
    {"HTML alternative of composed text", "composition::install_html_generator", "none", &install_html_generator},
    {"plain-text renderer of the viewer", "html::install_plain_text_renderer", "none", nullptr},
    {"theme bundles", "bundles::install_lookup", "no theme", nullptr},
    {"scripts manager (event scripts, filter chains)", "rules::install_scripts_manager", "no event script runs, generators style nothing", &install_scripts_manager},
    {"hidden script runner of script filters", "javascript::set_runner", "script filters fail", &install_script_runner},
    {"screen reader query", "css::set_voice_over_query", "off", &install_screen_reader},
    {"light and dark colour tables", "css::set_system_color_tables", "fixed tables", &install_colors},
    {"printing of exported messages (PDF and PNG renderings)", "database_t::print_to_file_hook", "renderings are not written", &install_print_hook},
    {"selection of the focused viewer", "(none in the core yet)", "no selection", nullptr},
    {"outside spam filter", "controller_t::spam_filter", "\"unavailable\": nothing scored", nullptr},
    {"desktop notifications and sound lengths", "notifications::set_notifier", "nothing shown, nothing played", &install_notifier},
    {"messages as files from the windows: export, copy, print, import", "KsMessageIOHooks::install", "the commands are disabled", &install_message_io_hooks},
  };
  return list;
}

// A failed installer does not stop the ones after it. With the table as it stands and each
// installer succeeding, the result holds the nine names whose rows end in nullptr, from "log sink"
// to "outside spam filter".
std::vector<std::string> install_hooks()
{
  std::vector<std::string> empty;
  for(hook_t const& hook : hooks())
    if(!hook.install || !hook.install())
      empty.push_back(hook.name);
  return empty;
}

void report_empty_hooks(std::vector<std::string> const& empty)
{
  for(std::string const& name : empty)
    for(hook_t const& hook : hooks())
      if(name == hook.name)
        std::fprintf(stderr, "Note: The interface leaves the hook \"%s\" (%s) empty: %s.\n", hook.name, hook.installer, hook.fallback);
}

} // namespace ks::shell

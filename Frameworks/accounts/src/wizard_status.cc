/*
 * Renders a discovery state as lines joined by newlines, the servers found first and then, while
 * one is missing or Option is held, the running method and the log.
 */
#include "wizard_status.h"

#include "wizard_state.h"

#include <platform/main_thread.h>
#include <foundation/text.h>
#include <platform/input_event.h>

#include <vector>

namespace ks::wizard {
namespace {

// Call it for a protocol that is ready: at() throws when the map has no such entry. Without a user
// name of its own, the server is shown with the account's address.
std::string server_line(char const* label, state_t const& state, std::string const& key)
{
  server_settings_t const& server = state.servers().at(key);
  std::string const& user = is_no_header_value(server.username) ? state.address() : server.username;
  return text::format("   %s:\t%s:%s (%s%s)", label, server.hostname.c_str(), server.port.c_str(), user.c_str(),
    server.authentication.count("OAuth2") ? ", OAuth2 available" : "");
}

} // namespace

status_text_t CurrentWizardStatus(state_t const& state)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> lines;
  bool const imap = state.is_imap_ready();
  bool const smtp = state.is_smtp_ready();
  if(imap || smtp)
    lines.push_back("Result:");
  if(imap)
    lines.push_back(server_line("IMAP", state, "imap"));
  if(smtp)
    lines.push_back(server_line("SMTP", state, "smtp"));
  bool const details = !(imap && smtp) || VezIsAlternateKeyOrMouseEvent(vez::option_key_mask, vez::current_event());
  if(details)
  {
    int const type = state.search_type();
    // Types 1 to 10 are methods at work. Not started (0), manual (11) and complete (12) show
    // neither a method nor the closing dots, and 12 would be past the end of search_type_strings.
    bool const running = type >= 1 && type <= 10;
    if(running)
      lines.push_back("Current search method: " + search_type_strings.at(type));
    if(!state.search_log().empty())
    {
      lines.push_back("Details:");
      for(std::string const& line : state.search_log())
        lines.push_back("   " + line);
    }
    if(running)
      lines.push_back("   ...");
  }
  return status_text_t{ text::join(lines, "\n") };
}

} // namespace ks::wizard

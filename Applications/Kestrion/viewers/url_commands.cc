/*
 * Reads a command URL's query with the mailto parser, takes the search text from it and hands the
 * text to KsQuickSearch together with a mailbox window.
 */
#include "url_commands.h"

#include "application_delegate.h"
#include "mailbox_window_controller.h"
#include "messages_search_view_controller.h"

#include <VezMIME/mailto.h>

#include <optional>

namespace {

// The first value of the key, or nothing.
std::optional<QString> parameter(mailto::headers_t const& parameters, char const* key)
{
  auto const found = parameters.find(key);
  if(found == parameters.end())
    return std::nullopt;
  return QString::fromStdString(found->second);
}

} // namespace

bool KsOpenCommandURL(QString const& url)
{
  if(!url.startsWith(QLatin1String("kstn:")))
    return false;
  QString spaced = url;
  // This has to come before parsing: a literal plus is still written %2B here and so is not
  // touched. "a+b%2Bc" becomes "a%20b%2Bc", which reads as "a b+c".
  spaced.replace(QLatin1Char('+'), QLatin1String("%20"));
  mailto::headers_t const parameters = mailto::parse_parameters("kstn", spaced.toStdString());

  if(url.startsWith(QLatin1String("kstn:quicksearch?")))
  {
    std::optional<QString> const text = parameter(parameters, "string");
    if(!text)
      return false;
    // A window is looked for only once the text is known, so an incomplete URL opens none.
    KsMessagesWindowController* window = KsMailboxWindowController::frontmost();
    if(!window)
      window = KsApplicationDelegate::shared().new_messages_viewer_window();
    return window && KsQuickSearch(window, *text);
  }
  return false;
}

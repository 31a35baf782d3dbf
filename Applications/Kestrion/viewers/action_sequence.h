#pragma once
// Lists of actions, as key bindings and scripts give them: selector names of
// commands, some followed by their argument ("toggleTag:", "$Work"), carried
// out in order through a window's router. Each name runs only when a target
// in the window registered it (command_router.h); nothing is looked up from
// text.
//
// The commands that take an argument read the item after them. A few of
// them, given a text, name the command that does the work instead:
// "moveToMailbox:" with "archive" moves the selection to that standard
// mailbox ("moveSelectedMessagesToStandardMailbox:"), where "moveToMailbox:"
// alone opens the move-to chooser; "setTag:" sets the keyword
// ("internalSetTag:"); "mailboxSearch:" reads its text as a search
// dictionary. The argument goes on as text (a mailbox search's as its
// dictionary) for the command to judge; a nil argument never comes from a
// list, only from menus and keys that send the command without one.
//
// The reply and forward commands take a while (a window opens): in a list
// of several actions the rest waits until the command says it is done,
// through its companion "<name>completionHandler:", sent with the rest as
// a completion (`completion_argument`). Without a companion the rest is
// not run and a warning says so.
//
// Main thread only. The router must live as long as the call; a completion
// that runs later looks for the front window's router again.
#include <foundation/plist.h>

#include <QtCore/QVariant>

#include <functional>
#include <optional>

class VezCommandArgument;
class VezCommandRouter;

namespace ks::actions {

// Carries out a list of actions (or one action name) through `router`;
// anything else is ignored, as are items that are not text.
void perform(VezCommandRouter const& router, plist::any_t const& actions);

// The router of the window the rest of an interrupted list runs in: by
// default the active window's; tests replace it (null: the default again).
using router_finder_t = std::function<VezCommandRouter const*()>;
void set_router_finder(router_finder_t finder);

// The router of the front window as the finder gives it; null when none.
VezCommandRouter const* front_router();

// Whether a list of several actions is being carried out.
bool performing_multiple_actions();

// A completion handed to a "…completionHandler:" command, and its reading.
VezCommandArgument completion_argument(std::function<void()> completion);
std::function<void()> completion_of(VezCommandArgument const& argument);

// A search dictionary handed on as an argument ("mailboxSearch:" and the
// represented object of a search's menu item), and its reading; nothing
// when the argument holds none.
QVariant search_object(plist::dictionary_t const& search);
VezCommandArgument search_argument(plist::dictionary_t const& search);
std::optional<plist::dictionary_t> search_of(VezCommandArgument const& argument);

} // namespace ks::actions

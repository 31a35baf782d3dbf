/*
 * Runs the action or list of actions bound to a key or command by sending each to a command
 * router. perform() walks the list, pairing some selectors with the text after them and sending
 * the others alone. A selector that finishes later ends the walk: the remaining items travel with
 * it as a completion and go through perform() again on the router then in front. Completions and
 * search dictionaries cross the router wrapped in private types inside a QVariant, and
 * completion_of() and search_of() unwrap them.
 */
#include "action_sequence.h"

#include "window_controller.h"

#include <toolkit/command_router.h>
#include <toolkit/application_window.h>

#include <QtWidgets/QApplication>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>

using completion_t = std::function<void()>;

namespace {
// What the arguments hold: held by value, without the comparisons a
// variant's metatype would otherwise ask of their contents.
struct held_completion_t {
  completion_t completion;
};
struct held_search_t {
  plist::dictionary_t search;
};
} // namespace

namespace ks::actions {
namespace {

// For these, the next text in the list is an argument, not a command.
std::set<std::string> const& selectors_with_argument()
{
  static std::set<std::string> const selectors{ "insertText:", "insertFormatString:", "insertFormatting:", "goToMailbox:",
    "moveToMailbox:", "copyToMailbox:", "moveThreadToMailbox:", "moveParentToMailbox:", "sendAndMoveParentToMailbox:",
    "toggleTag:", "setTag:", "removeTag:", "mailboxToggleTag:", "mailboxSetTag:", "mailboxRemoveTag:", "makeFirstResponder:",
    "selectWithFilter:", "selectWithFormatString:", "mailboxSearch:", "performBundleItemWithUUID:", "selectSignatureWithUUID:",
    "toggleFilterKey:", "setFilterKey:", "removeFilterKey:", "synchronize:" };
  return selectors;
}

// Sent under their own name when a list ends before their argument.
std::set<std::string> const& selectors_acting_alone()
{
  static std::set<std::string> const selectors{ "goToMailbox:", "moveToMailbox:", "copyToMailbox:", "moveThreadToMailbox:",
    "sendAndMoveParentToMailbox:", "moveParentToMailbox:", "mailboxSearch:", "synchronize:" };
  return selectors;
}

// Each has a companion named by appending "completionHandler:", so "reply:" becomes
// "reply:completionHandler:". It is used only in lists of more than one item.
std::set<std::string> const& asynchronous_selectors()
{
  static std::set<std::string> const selectors{ "replyAll:", "replySender:", "replyList:", "reply:", "forwardMessage:",
    "forwardAsAttachment:", "redirectMessage:" };
  return selectors;
}

// The command that does the work of an action given a text.
std::string selector_for_argument(std::string const& action)
{
  static std::map<std::string, std::string> const mapped{
    { "moveToMailbox:", "moveSelectedMessagesToStandardMailbox:" },
    { "copyToMailbox:", "copySelectedMessagesToStandardMailbox:" },
    { "moveThreadToMailbox:", "moveThreadsOfSelectedMessagesToStandardMailbox:" },
    { "sendAndMoveParentToMailbox:", "sendAndMoveParentsOfSelectedMessagesToMailbox:" },
    { "moveParentToMailbox:", "moveParentsOfSelectedMessagesToStandardMailbox:" },
    { "synchronize:", "synchronizeMailbox:" },
    { "mailboxSearch:", "performSearchBasedOnSelectedMessages:" },
    { "setTag:", "internalSetTag:" },
  };
  // An action without an entry, such as "insertText:", goes out under its own name.
  auto const found = mapped.find(action);
  return found == mapped.end() ? action : found->second;
}

VezCommandRouter const* active_window_router()
{
  QWidget* const active = QApplication::activeWindow();
  // The loaded test comes first, so window() is not asked of a controller whose window is not
  // loaded.
  for(KsWindowController* controller : KsWindowController::open_controllers())
    if(active && controller->is_window_loaded() && controller->window() == active)
      return &controller->router();
  return nullptr;
}

router_finder_t& router_finder()
{
  static router_finder_t finder = active_window_router;
  return finder;
}

// One flag for the whole process, set afresh by each perform() that is given a text or a list.
bool& multiple()
{
  static bool performing = false;
  return performing;
}

void send_with_argument(VezCommandRouter const& router, std::string const& pending, std::string const& text)
{
  if(pending == "makeFirstResponder:" && text.empty())
    return;
  // Empty text keeps the action's own name: "moveToMailbox:" with "archive" is sent as
  // "moveSelectedMessagesToStandardMailbox:", but with "" as "moveToMailbox:" itself.
  std::string const selector = text.empty() ? pending : selector_for_argument(pending);
  VezCommandArgument argument{ QString::fromStdString(text) };
  if(pending == "mailboxSearch:" && !text.empty()) {
    // Text that is no property list reads as a default value, which is no
    // search: the command then runs without one.
    plist::any_t const search = plist::parse(text);
    if(search.index() == plist::kind_dictionary) {
      argument = search_argument(std::get<plist::dictionary_t>(search));
    } else {
      std::fprintf(stderr, "Warning: Unable to parse search dictionary.\n%s\n", text.c_str());
      QApplication::beep();
      argument = VezCommandArgument();
    }
  }
  router.perform(selector, argument);
}

} // namespace

void set_router_finder(router_finder_t finder)
{
  // An empty finder restores the default, so front_router() always has something to call.
  router_finder() = finder ? std::move(finder) : router_finder_t(active_window_router);
}

// With the default finder, null when the active window belongs to none of the open controllers;
// test before use.
VezCommandRouter const* front_router()
{
  return router_finder()();
}

bool performing_multiple_actions()
{
  return multiple();
}

// For example, "setTag:", "work", "reply:", "insertText:", "Hi" sends "internalSetTag:" with
// "work", then "reply:completionHandler:" with a completion holding the last two items, and
// returns. The text is inserted once that completion is called.
void perform(VezCommandRouter const& router, plist::any_t const& actions)
{
  plist::array_t list;
  if(actions.index() == plist::kind_string)
    list.push_back(actions);
  else if(actions.index() == plist::kind_array)
    list = std::get<plist::array_t>(actions);
  else
    return;

  // Counts every item, including those skipped below for not being text.
  multiple() = list.size() > 1;
  std::string pending;
  for(size_t i = 0; i < list.size(); ++i) {
    // A number or anything else that is no text is skipped, and does not
    // take a pending command's place as its argument.
    if(list[i].index() != plist::kind_string)
      continue;
    std::string const item = std::get<std::string>(list[i]);
    // Tested before the selector sets, so an argument that happens to spell a selector is still
    // taken as text.
    if(!pending.empty()) {
      send_with_argument(router, pending, item);
      pending.clear();
    } else if(selectors_with_argument().count(item)) {
      pending = item;
    } else if(asynchronous_selectors().count(item) && list.size() > 1) {
      std::string const companion = item + "completionHandler:";
      if(router.target_for(companion)) {
        // Copied into the completion, since the list is gone by the time it may run. When the
        // command was the last item this is empty, and performing it sends nothing.
        plist::array_t rest(list.begin() + i + 1, list.end());
        // The rest runs in whatever window is in front when the command is
        // done; nothing when none of ours is.
        router.perform(companion, completion_argument([rest] {
          if(VezCommandRouter const* const front = front_router())
            perform(*front, rest);
        }));
      } else {
        // Without a target for the companion, neither the command nor the rest of the list is run.
        std::fprintf(stderr, "Warning: Could not find selector (%s)\n", companion.c_str());
      }
      // The rest sets the flag again from its own length, so a single remaining action does not
      // count as part of a list.
      multiple() = false;
      return;
    } else {
      router.perform(item);
    }
  }
  // Cleared before the trailing command below, which therefore runs as a single action. A trailing
  // selector outside that set, such as "insertText:", is dropped without a message.
  multiple() = false;
  if(!pending.empty() && selectors_acting_alone().count(pending))
    router.perform(pending);
}

VezCommandArgument completion_argument(std::function<void()> completion)
{
  return VezCommandArgument::object(QVariant::fromValue(held_completion_t{ std::move(completion) }));
}

std::function<void()> completion_of(VezCommandArgument const& argument)
{
  QVariant const object = argument.represented_object();
  // Only the exact wrapper type is accepted; anything else gives an empty function, which the
  // caller must test, as calling it throws std::bad_function_call.
  return object.metaType() == QMetaType::fromType<held_completion_t>() ? object.value<held_completion_t>().completion : completion_t();
}

QVariant search_object(plist::dictionary_t const& search)
{
  // The dictionary is copied into the variant, so the caller's need not outlive it.
  return QVariant::fromValue(held_search_t{ search });
}

VezCommandArgument search_argument(plist::dictionary_t const& search)
{
  return VezCommandArgument::object(search_object(search));
}

std::optional<plist::dictionary_t> search_of(VezCommandArgument const& argument)
{
  QVariant const object = argument.represented_object();
  // Keeps "no search" apart from an empty one: a wrapped empty dictionary comes back as a value,
  // not as nullopt.
  if(object.metaType() != QMetaType::fromType<held_search_t>())
    return std::nullopt;
  return object.value<held_search_t>().search;
}

} // namespace ks::actions

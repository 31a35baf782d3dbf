/*
 * Chooses the controller class for a window state and gives the mail windows placeholder entries
 * for commands their viewers carry out. The constructors run from the base outwards and
 * register_forwarded() fills only names that are still free, so what an earlier constructor
 * registered is kept. A new mailbox window can start from new_window_state(), which asks
 * frontmost() for a layout to copy, and KsNewMessagesWindowController() turns such a state into a
 * controller.
 */
#include "mailbox_window_controller.h"

#include "single_message_window_controller.h"

#include <toolkit/application_window.h>
#include <toolkit/typed_dictionary.h>

#include <QtWidgets/QApplication>

KsNonComposerMessagesWindowController::KsNonComposerMessagesWindowController(plist::dictionary_t const& state,
  KsViewerRegistry const& registry, ks::layouts::sources_t sources)
  : KsMessagesWindowController(state, registry, std::move(sources))
{
  register_forwarded(reply_commands());
}

std::vector<std::string> const& KsNonComposerMessagesWindowController::reply_commands()
{
  static std::vector<std::string> const commands{ "editAsNewMessage:", "reply:", "replySender:", "replySenderOrAsk:", "replyAll:",
    "replyList:", "forwardMessage:", "forwardAsAttachment:", "redirectMessage:" };
  return commands;
}

// Skipping a name that already has an entry keeps a real handler from being replaced by this empty
// one.
void KsNonComposerMessagesWindowController::register_forwarded(std::vector<std::string> const& commands)
{
  // The router reaches this entry only when no viewer answers the command:
  // then it is disabled and does nothing.
  for(std::string const& name : commands)
    if(!command(name))
      register_command(name, { [] { }, [] { return false; }, {}, {} });
}

KsMailboxWindowController::KsMailboxWindowController(plist::dictionary_t const& state, KsViewerRegistry const& registry,
  ks::layouts::sources_t sources)
  : KsNonComposerMessagesWindowController(state, registry, std::move(sources))
{
  register_forwarded(mailbox_commands());
  // The item that holds the rules submenu; its two items carry the commands.
  register_command("applyRulesMenu:", { [] { }, {}, {}, {} });
}

std::vector<std::string> const& KsMailboxWindowController::mailbox_commands()
{
  static std::vector<std::string> const commands{
    // opening and pasting
    "openMessages:", "paste:",
    // list selection and display
    "selectThread:", "selectDuplicates:", "toggleThreading:", "columnStateChanged:", "outlineColumnSelected:", "toggleTagsEditor:",
    // searching and finding
    "mailboxSearch:", "useAsDefaultSearch:", "performTextFinderAction:", "findNext:", "findPrevious:",
    // mailboxes and accounts
    "newSmartMailbox:", "newIMAPMailbox:", "editAccount:", "editMailbox:", "expungeDeletedMessages:", "markAllAsRead:", "emptyMailbox:",
    "editRules:", "synchronize:", "toggleOnlineState:", "toggleJunkMailbox:", "goToMailbox:",
    // moving and deleting
    "archive:", "moveToMailbox:", "performMoveToMailbox:", "deleteMessage:", "expungeMessage:", "cancelDeletion:", "resetMessage:",
    "moveToJunk:", "moveOutOfJunk:",
    // navigation
    "nextMessage:", "previousMessage:", "nextUnreadMessage:", "previousUnreadMessage:", "nextThread:", "previousThread:",
    "nextUnreadThread:", "previousUnreadThread:", "rootMessage:", "lastOfThread:", "newerMessage:", "newerUnreadMessage:" };
  return commands;
}

// The search ends at the first shown window of type "mailboxes"; if that controller is not a
// messages window the cast gives null and no further window is tried.
KsMessagesWindowController* KsMailboxWindowController::frontmost()
{
  for(KsWindowController* shown : front_to_back())
    if(shown->layout_type() == "mailboxes")
      return dynamic_cast<KsMessagesWindowController*>(shown);
  return nullptr;
}

// The result names no layout type, which KsNewMessagesWindowController() takes as a mailbox
// window. The empty dictionary leads to the same class, only without a layout to copy.
plist::dictionary_t KsMailboxWindowController::new_window_state()
{
  KsMessagesWindowController* const front = frontmost();
  if(!front)
    return {};
  return { { "layoutFilename", front->layout_filename() } };
}

KsMessagesWindowController* KsNewMessagesWindowController(plist::dictionary_t const& state, KsViewerRegistry const& registry,
  ks::layouts::sources_t sources)
{
  QString const type = vez::toolkit::dict::string_for_key(state, "layoutType");
  if(type == "message")
    return new KsSingleMessageWindowController(state, registry, std::move(sources));
  if(type.isEmpty() || type == "mailboxes")
    return new KsMailboxWindowController(state, registry, std::move(sources));
  // Reached for a type that is neither empty nor named above, such as "search": this window gets
  // neither the reply nor the mailbox placeholders.
  return new KsMessagesWindowController(state, registry, std::move(sources));
}

#pragma once
// Bundle commands on the selected messages, and the actions their answers
// carry: a command chosen by UUID (bundle menus, the search field, key
// bindings), a key press that is the key equivalent of commands, a single
// action dictionary, and the answer of a run, applied to the messages it
// names, recursively through "resultActions".
//
// What an answer may do is bounded:
// - "ids" replace the messages an entry applies to only with positive ids
//   of stored messages (an "ids" of nothing stored applies to nothing);
// - of "filesToBeDeleted" only paths inside the program's command-files
//   folder are deleted, and the runner hands none of an answer's own on;
// - "resultActions" nest at most `max_result_action_depth` levels;
// - "showAsHTML" opens the file the answer names, wherever it is: bundles
//   are the user's own code, as the shell is;
// - a "saveForEditing" command gets each message's raw text in the private
//   per-user temporary folder, mode 0600.
//
// The HTML window of a bundle and the window's search are reached through
// the two small interfaces below, which the viewer and the messages window
// install. Main thread only.
#include <model/bundle_commands.h>
#include <model/ids.h>

#include <foundation/plist.h>

#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <string>

class KsMessageSelectionViewController;
class KsMessagesWindowController;

// Shows an HTML page of a bundle in a window of its own, one window per
// scheme; the page may read `readable_folder`, and URLs of the scheme
// ("<scheme>:<path>") are served from the item's temporary folder.
class KsBundleHTMLWindows {
public:
  virtual ~KsBundleHTMLWindows() = default;
  virtual void show(QUrl const& page, QUrl const& readable_folder, QString const& scheme) = 0;
  // The installed one; null until the viewer installs one (not owned).
  static KsBundleHTMLWindows* shared();
  static void set_shared(KsBundleHTMLWindows* windows);
};

// Runs a search of an answer in a messages window's search field: the
// dictionary {"filter", "type": "searchField", "titleSymbol", "title"?}.
class KsBundleSearch {
public:
  using perform_t = std::function<void(KsMessagesWindowController& window, plist::dictionary_t const& search)>;
  // The installed entry: the window's own search (perform_search) unless
  // replaced.
  static perform_t const& perform();
  // Null: the window's own search again.
  static void set_perform(perform_t perform);
};

namespace KsMessageBundleCommands {

inline constexpr int max_result_action_depth = 8;

// Registers the viewer's commands ("handleMenuKeyEquivalent:",
// "performSearchBasedOnSelectedMessages:").
void register_commands(KsMessageSelectionViewController& viewer);

// Applies each entry in order to the messages (or to those its "ids" name);
// `item` is the command that answered, may be null. `depth` counts the
// "resultActions" levels above.
void apply_actions(KsMessageSelectionViewController& viewer, plist::array_t const& actions, KsMessages const& messages,
  KsBundleCommands::Item const& item, int depth = 0);
// One entry on the selection, without a command.
void apply_action(KsMessageSelectionViewController& viewer, plist::dictionary_t const& action);

// Runs the command on the messages and applies its answer.
void perform_bundle_item(KsMessageSelectionViewController& viewer, KsBundleCommands::Item const& item, id_set_t const& ids);
// Runs the command of the UUID on the selection (with the children of
// collapsed threads under KsCommandsIncludeCollapsedMessages); a UUID of no
// command ends with a sheet.
void perform_bundle_item_with_uuid(KsMessageSelectionViewController& viewer, QString const& uuid);

// Whether a command has the key equivalent (an event string); outside
// mailbox and message windows not while a text view has the focus.
bool can_handle_key_equivalent(KsMessageSelectionViewController& viewer, QString const& event_string);
bool can_handle_key_equivalent_in_composer(QString const& event_string);
// Runs the commands of the key equivalent on the parts of the selection
// their conditions match; a menu asks when their parts overlap.
void handle_key_equivalent(KsMessageSelectionViewController& viewer, QString const& event_string);
// Where the menu of overlapping commands opens: below the mouse.
QPoint position_for_menu();

} // namespace KsMessageBundleCommands

#pragma once
// The interface's door to installed bundle commands and the actions their
// answers carry: looking commands up (by UUID, by key equivalent, the
// bundles that have menus), running one on messages as a child process
// (the core's command runner), performing a generic action of an answer,
// and the files a command may leave behind. The bundle framework's and
// the rules' types stay behind this header: an item is an opaque shared
// pointer with the few properties the windows ask for.
//
// What an answer may reach is narrowed here, whatever it says:
// - `storedMessageIDs` keeps of an "ids" array only positive 32-bit numbers
//   naming a stored message;
// - `deleteCommandFiles` deletes only paths inside the program's private
//   command-files folder (the core's runner never hands an answer's own
//   "filesToBeDeleted" on, so an answer cannot add any);
// - raw message files for editing go into the private per-user temporary
//   folder with mode 0600 (`writeMessageForEditing`).
//
// Main thread only; `run` blocks until the command has finished, turning
// the main loop in the runner's private mode meanwhile.
#include <model/ids.h>

#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace bundles {
class item_t;
}

namespace KsBundleCommands {

using Item = std::shared_ptr<bundles::item_t>;

// The item with the UUID (any kind, disabled and deleted ones too); null
// for none or for text that is no UUID.
Item lookup(QString const& uuid);
bool isCommand(Item const& item);
// The UUID in upper case.
QString uuidOf(Item const& item);
// The item's name ("untitled" without one) and its bundle's name.
QString nameOf(Item const& item);
QString bundleNameOf(Item const& item);
// The boolean "saveForEditing" of the item's property list (default false).
bool saveForEditing(Item const& item);
// The item's "conditions" filter; nothing when it has none.
std::optional<QString> conditionsOf(Item const& item);
// The bundle's support folder.
QString supportPathOf(Item const& item);

// Items whose "keyEquivalent" is the event string, best rank only, without
// disabled and deleted ones.
std::vector<Item> itemsForKeyEquivalent(QString const& eventString);

// One entry of a bundle's menu.
struct MenuEntry {
  bool separator = false;
  QString uuid; // upper case
  QString name;
};
// Every installed bundle, in byte order of their names (equal names keep
// the index's order).
std::vector<Item> installedBundles();
std::vector<MenuEntry> menuEntries(Item const& bundle);

// Runs the command on the messages (ascending ids) and answers its result
// dictionary, empty when it gave none.
plist::dictionary_t run(Item const& item, id_set_t const& ids);

// Parses a generic action of an answer and performs it on the ids; the
// completion hears the ids the action made or acted on, possibly later on
// the main thread. False (the parser reports why) when there is no such
// action.
using ActionCompletion = std::function<void(id_set_t const& reported)>;
bool performAction(plist::dictionary_t const& entry, id_set_t const& ids, ActionCompletion completion);

// The stored messages an "ids" array names, in array order, each once.
std::vector<int32_t> storedMessageIDs(plist::array_t const& values);

// Deletes the paths that lie inside the command-files folder; others are
// left alone with a warning. The number deleted.
size_t deleteCommandFiles(plist::array_t const& paths);
QString commandFilesFolder();

// The per-item temporary folder ("…/com.zorvath.kestrion.<UUID>/", with
// its final slash) and the private scheme of the item's HTML window.
QString itemTemporaryFolder(Item const& item);
QString itemScheme(Item const& item);

// Writes the raw text of the stored message into
// "<private temp>/com.zorvath.Kestrion/rfc822/<id>/message.eml" (folders
// 0700, the file 0600, never following a link) and records the path as the
// message's "##rfc822-filepath". The path, or nothing when it could not be
// written (the header then stays unset).
std::optional<QString> writeMessageForEditing(int32_t messageID);

} // namespace KsBundleCommands

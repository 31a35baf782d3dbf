/*
 * Gives the interface access to bundle items, commands and rule actions in Qt types, and prepares
 * the files that commands work on. The accessors take a null item and answer with an empty value,
 * so a failed lookup can be passed straight on. Property lists coming from outside are filtered to
 * usable entries before the store or the command code sees them. A message to be edited is written
 * below a chain of private folders, and its path is recorded on the message only when the whole
 * text is on disk.
 */
#include "bundle_commands.h"

#include "core_facade.h"
#include "message.h"

#include <bundles/index.h>
#include <bundles/item.h>
#include <controller/controller.h>
#include <rules/action.h>
#include <rules/command_on_messages.h>
#include <rules/message_ids.h>
#include <store/database.h>
#include <VezMIME/body_part.h>

#include <foundation/application.h>
#include <platform/write_all.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/scope.h>
#include <foundation/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KsBundleCommands {
namespace {

QString text(std::string const& value) { return QString::fromStdString(value); }

// A folder of ours below the private temporary folder: made 0700, or one
// that exists already as a real folder of this user (never a link).
bool private_folder(std::string const& folder)
{
  if(::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  // An existing name passes the mkdir step, so type and owner are checked here. lstat looks at the
  // entry itself: a link to a directory is not a directory and is refused.
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

Item lookup(QString const& uuid)
{
  std::string const value = uuid.trimmed().toStdString();
  // The text is validated before a uuid is built from it; malformed text gives a null item, the
  // same as an unknown one.
  if(!vez::uuid_t::is_valid(value))
    return nullptr;
  return bundles::lookup(vez::uuid_t(value));
}

bool isCommand(Item const& item) { return item && item->kind() == bundles::kItemTypeCommand; }

QString uuidOf(Item const& item) { return item ? text(vez::to_s(item->uuid())) : QString(); }

QString nameOf(Item const& item) { return item ? text(item->name()) : QString(); }

QString bundleNameOf(Item const& item)
{
  if(!item)
    return QString();
  // An item inside a bundle answers with that bundle's name, and a bundle with its own; anything
  // else has none.
  if(item->bundle())
    return text(item->bundle()->name());
  return item->kind() == bundles::kItemTypeBundle ? text(item->name()) : QString();
}

bool saveForEditing(Item const& item) { return item && plist::get_boolean(item->plist(), "saveForEditing", false); }

// No value and an empty text are different answers: nullopt means the item has no conditions
// field, or that there is no item.
std::optional<QString> conditionsOf(Item const& item)
{
  if(!item)
    return std::nullopt;
  std::string const value = item->value_for_field(bundles::kFieldConditions);
  if(is_no_header_value(value))
    return std::nullopt;
  return text(value);
}

QString supportPathOf(Item const& item) { return item ? text(item->support_path()) : QString(); }

std::vector<Item> itemsForKeyEquivalent(QString const& eventString)
{
  // Without this an event that yields no key text would still be looked up in the index.
  if(eventString.isEmpty())
    return {};
  return bundles::query(bundles::kFieldKeyEquivalent, eventString.toStdString(), scope::context_t(), bundles::kItemTypeMost,
    vez::uuid_t(), true, false, false);
}

std::vector<Item> installedBundles()
{
  std::vector<Item> found = bundles::query(bundles::kFieldAny, no_header_value, scope::context_t(scope::wildcard, scope::wildcard),
    bundles::kItemTypeBundle, vez::uuid_t(), false, false, false);
  // Names compare by character code, so "Zip" comes before "archive"; bundles of the same name
  // keep the order of the query.
  std::stable_sort(found.begin(), found.end(), [](Item const& a, Item const& b) { return a->name() < b->name(); });
  return found;
}

std::vector<MenuEntry> menuEntries(Item const& bundle)
{
  std::vector<MenuEntry> entries;
  if(!bundle)
    return entries;
  for(Item const& item : bundle->menu(false)) {
    // A separator carries just the flag; its uuid and name stay empty.
    if(item->kind() == bundles::kItemTypeMenuItemSeparator)
      entries.push_back({ true, QString(), QString() });
    else
      entries.push_back({ false, uuidOf(item), nameOf(item) });
  }
  return entries;
}

plist::dictionary_t run(Item const& item, id_set_t const& ids)
{
  if(!isCommand(item))
    return {};
  return command::run(KsController::controller(), item, ids);
}

// True means the entry was parsed and the action started, not that it succeeded. On false the
// completion is never called.
bool performAction(plist::dictionary_t const& entry, id_set_t const& ids, ActionCompletion completion)
{
  action::action_ptr const action = action::parse(KsController::controller(), entry);
  if(!action)
    return false;
  // The action stays alive until its completion has run (it may answer later).
  action->perform_action(ids, [action, completion](id_set_t const& reported) {
    if(completion)
      completion(reported);
  });
  return true;
}

std::vector<int32_t> storedMessageIDs(plist::array_t const& values)
{
  std::shared_ptr<database_t> const store = KsController::database();
  std::vector<int32_t> ids;
  std::set<int32_t> seen;
  for(plist::any_t const& value : values) {
    std::optional<int32_t> const id = rules::message_id(value);
    // The order of the tests matters: an id enters the set only once it is known to be stored. The
    // values 7, 3, 7 give 7, 3 when both are stored, in order of first appearance.
    if(id && store->is_part_of_msgs(*id) && seen.insert(*id).second)
      ids.push_back(*id);
  }
  return ids;
}

size_t deleteCommandFiles(plist::array_t const& paths)
{
  std::vector<std::string> files;
  // Values that are not strings are dropped, and if none remain the command code is not called.
  for(plist::any_t const& value : paths)
    if(auto const* path = std::get_if<std::string>(&value))
      files.push_back(*path);
  return files.empty() ? 0 : command::delete_command_files(files);
}

QString commandFilesFolder() { return text(command::command_files_folder()); }

// Composes the path without creating the folder. It ends in a slash, so a file name can be
// appended directly.
QString itemTemporaryFolder(Item const& item)
{
  std::string const base = path::temp();
  if(!item || is_no_header_value(base))
    return QString();
  return text(path::join(base, "com.zorvath.kestrion." + vez::to_s(item->uuid())) + "/");
}

QString itemScheme(Item const& item) { return item ? QStringLiteral("com.zorvath.kestrion.") + uuidOf(item) : QString(); }

std::optional<QString> writeMessageForEditing(int32_t messageID)
{
  std::shared_ptr<database_t> const store = KsController::database();
  body_part_t* const part = store->body_part_for_body_part_id(messageID, false, nullptr);
  // Both ends of the text are needed, since header and body are written below as one run of bytes
  // from header_begin to body_end.
  if(!part || !part->header_begin || !part->body_end) {
    std::fprintf(stderr, "Warning: No text of message %d to edit\n", messageID);
    return std::nullopt;
  }
  std::string const base = path::temp();
  if(is_no_header_value(base))
    return std::nullopt;
  std::string folder = path::join(base, "com.zorvath." + vez::application_t::name());
  // Each level is made and checked before the next name is joined to it. For message 42 the loop
  // handles the base folder and "rfc822", and the condition on the open call handles "42". After a
  // break the folder still names the level that failed, so that condition tests it again.
  for(std::string const& next : { std::string("rfc822"), std::to_string(messageID) }) {
    if(!private_folder(folder))
      break;
    folder = path::join(folder, next);
  }
  std::string const file = path::join(folder, "message.eml");
  // O_NOFOLLOW makes the open fail if the file name itself is a link; the folder checks cover just
  // the levels above it. The mode 0600 applies only when the file is created.
  int const fd = private_folder(folder) ? ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
  if(fd < 0) {
    std::fprintf(stderr, "Warning: Could not write %s for editing: %s\n", file.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  // A file left by an earlier run keeps no wider mode than this one.
  ::fchmod(fd, 0600);
  bool const written = vez::file::write_all(fd, part->header_begin, static_cast<size_t>(part->body_end - part->header_begin));
  ::close(fd);
  // A partly written file is removed, so that a truncated message is not left behind for editing.
  if(!written) {
    std::fprintf(stderr, "Warning: Could not write %s for editing\n", file.c_str());
    ::unlink(file.c_str());
    return std::nullopt;
  }
  QString const path = text(file);
  // Set last, so the header is not pointed at a new file whose writing failed.
  KsMessagesManager::sharedInstance().messageForMsgID(messageID)->setStringForHeader(path, QStringLiteral("##rfc822-filepath"));
  return path;
}

} // namespace KsBundleCommands

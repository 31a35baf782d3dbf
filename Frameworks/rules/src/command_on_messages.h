#pragma once
// Bundle commands run on stored messages: the command's definition and the
// messages become the child's environment (KS_ variables) and standard
// input, the child runs on the command runner and the caller waits for it,
// and its standard output (property-list text or JSON) becomes a result
// dictionary whose "actions" the caller performs (action.h).
//
// Files. Parts a command asks for ("inputFilesPattern") are written into
// the program's private command-files folder (`command_files_folder`) and
// deleted again when the run is over, whoever called it: a decrypted part
// never stays on disk. The result therefore carries no "filesToBeDeleted";
// one that a command prints is dropped, since only files this program wrote
// are ever deleted (`delete_command_files`).
//
// Message text reaches standard error only under KsDebugCommands.
//
// Main thread only; `run` blocks until the child has exited, turning the
// main loop in the runner's private mode meanwhile. A child still running
// after the runner's wait limit (a rule's command that never finishes would
// otherwise hold the program) is ended and counts as failed: nothing of it
// is performed.
#include <bundles/bundle_command.h>
#include <bundles/item.h>
#include <foundation/flat_set.h>
#include <foundation/plist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class database_t;

namespace ks {
class controller_t;
}

namespace command {

using variables_t = std::map<std::string, std::string>;

// Runs the command item on the messages (ids in ascending order) as its
// execution mode says: once without messages, once for all, or once per
// message; once per message stops at the first run the runner had to end.
// The item must be a command.
plist::dictionary_t run(ks::controller_t* controller, std::shared_ptr<bundles::item_t> const& item, id_set_t const& ids);

// One child with this environment and input; its parsed output ("actions"
// output), or an empty dictionary when it failed or its output means
// nothing here.
plist::dictionary_t run(bundle_command_t const& definition, variables_t environment, std::string const& input,
  id_set_t const& ids);

// Adds the variables of the definition's environment text ("NAME=value"
// lines), expanded for the message when `message_id` is not 0.
void setup_environment(std::shared_ptr<database_t> const& database, std::string const& text, int32_t message_id,
  variables_t& environment);

// True exactly for "^$": the whole message, never its parts.
bool is_special_root_file_pattern(std::string const& pattern);

// Writes the parts whose MIME type chain matches the pattern into the
// command-files folder, appending their paths to `files`; the JSON text of
// their entries ({"MIME", "filePath", "partID", "rootID"}), or the
// missing-value marker when nothing was written.
std::string get_files_for_body_part_ids(std::shared_ptr<database_t> const& database, id_set_t const& ids,
  std::string const& pattern, std::vector<std::string>& files);

// The private folder command files are written into.
std::string command_files_folder();
// Deletes each path that lies inside the command-files folder (links
// resolved); any other path is left alone with a warning. Returns how many
// files were deleted.
size_t delete_command_files(std::vector<std::string> const& paths);

// Variables every command run without messages gets (the search views put
// KS_SEARCH_TEXT here).
variables_t& command_environment();

// The selected range ("start:end" byte offsets) of `selection` inside
// `text`, whitespace runs matching any whitespace run and a match starting
// only at the start of the text or after whitespace; the missing-value
// marker when it is not found.
std::string selected_range(std::string const& text, std::string const& selection);

} // namespace command

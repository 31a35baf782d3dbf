#pragma once
// Named option sets: the lists of entries the export offers for "which parts
// of a message" ("messagePartConditions"), "which sub-folder"
// ("relativePaths") and "which file name" ("filenames"). Each entry is a
// dictionary identified by its "uuid"; callers keep only the UUID and look
// the entry up again when they run.
//
// A set is read from the property list named after it ("filenames.plist"):
// first the shipped one (vez::application_t::resources), then the user's in
// "Resources" of the support folder. Each holds, under the key of the set's
// name, an array of entry dictionaries. The user's entries come after the
// shipped ones; one that repeats a shipped UUID replaces that entry, and the
// UUID is then listed twice. Missing or unreadable files, a missing array,
// elements that are not dictionaries and entries without a non-empty string
// "uuid" are skipped without a word: the sets are optional.
//
// A manager is read once, on the first request for its name, and kept for
// the life of the process; later edits of the files are not seen.
//
// Main thread only (the map of managers has no lock).
#include <foundation/plist.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rules {

class options_manager_t {
public:
  // Reads the set from the shipped resources and the support folder.
  explicit options_manager_t(std::string const& name);
  // Reads the set from the files of that name in these folders, in order.
  options_manager_t(std::string const& name, std::vector<std::string> const& folders);

  // The entry's value for the key when the entry exists and the value is a
  // text; otherwise one shared empty text.
  std::string const& get_value(std::string const& uuid, std::string const& key) const;
  // Calls the function for every UUID in list order (repeats included).
  void for_each_uuid(std::function<void(options_manager_t const&, std::string const&)> const& function) const;

  std::string const& name() const { return _name; }

private:
  void load(std::string const& file);

  std::string _name;
  std::vector<std::string> _uuids;
  std::map<std::string, plist::dictionary_t> _entries;
};

// The manager of the set, made and read on the first request for the name.
options_manager_t& get_options_manager(std::string const& name);
// Drops every manager, so the next request reads the files again; for tests
// that change the support folder. References handed out before dangle.
void forget_options_managers();

} // namespace rules

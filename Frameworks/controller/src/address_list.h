#pragma once
// A named list of address entries the user keeps, saved in the support
// folder: the list "blacklist" (entries address completion never offers) in
// "Blacklist.plist". An entry is the text the caller passed, unchanged (a bare
// address, or a name and address as one address element); it belongs to the
// list while the file's "addresses" holds a dictionary under it. Other
// top-level keys of the file are kept as they were.
//
// Main thread only. The controller makes it on first use, hears its changes
// and saves it with the other changed managers.
#include <foundation/changes.h>
#include <foundation/plist.h>

#include <memory>
#include <string>

class database_t;

namespace addresses {

class manager_t : public changes_t {
public:
  // Loads the list's file from the store's folder; a missing or unreadable
  // file gives an empty list.
  manager_t(std::shared_ptr<database_t> database, std::string const& list_name);

  void save(atomic_saving::atomic_saving_t& saving) override;
  void add(std::string const& entry);
  void remove(std::string const& entry);
  bool contains(std::string const& entry) const;

  std::shared_ptr<database_t> database;
  // The list name with each word capitalised, then ".plist".
  std::string file_name;
  plist::dictionary_t settings;
  // "addresses" inside `settings`.
  plist::dictionary_t& addresses;
};

} // namespace addresses

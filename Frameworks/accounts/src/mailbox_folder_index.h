#pragma once
// The store folders of an account's mailboxes, so that no two mailboxes
// keep their messages in one. A name too long for a file name keeps its
// first bytes and a 64-bit hash of the whole (store/message_paths.h), and a
// server can list two names made to share both: a removal or a rebuild of
// one mailbox could then take the other's messages. The hash stays (stored
// mailboxes keep their folders by it); such a name is refused instead, and
// the mailbox that had the folder first keeps it.
//
// Folders are compared below the account's folder, one level per part of
// the name, byte for byte: names of another letter case or Unicode
// normalisation have other folders, as the file system tells them apart.
//
// Owned by whoever applies names to an account, for that while; main
// thread only, as the account state it is given. Nothing fails.
#include <foundation/plist.h>

#include <string>
#include <unordered_map>

namespace ks {

class mailbox_folder_index_t {
public:
  // The mailboxes of an account state's "mailboxes" entries.
  explicit mailbox_folder_index_t(plist::dictionary_t const& known);

  // The indexed mailbox whose folder would be that of `name`, or of one of
  // its levels that `known` lacks; null when none. A level `known` has
  // keeps the folder it has, whatever it shares.
  std::string const* folder_taken_by(std::string const& name, plist::dictionary_t const& known) const;
  // Whether no other name can have the folder of `name` or of its levels,
  // whatever is indexed: so there is no index to make for the question.
  static bool has_folders_of_its_own(std::string const& name);
  // Indexes the name and its levels; a folder indexed already keeps its name.
  void add(std::string const& name);
  // The indexed mailbox whose folder is `folder` ("A.mailbox/B.mailbox"),
  // null when none: a shortened folder does not spell its name.
  std::string const* name_of_folder(std::string const& folder) const;

private:
  std::unordered_map<std::string, std::string> _name_of_folder;
};

} // namespace ks

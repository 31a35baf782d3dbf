#pragma once
// Rebuilding the store from the message files of a damaged one.
//
// At start-up the damaged store was moved aside into a backup folder
// (rebuild_handover.h) and a new, empty store opened. The job reads every
// ".eml" file of the backup's IMAP mailboxes that the accounts still know and
// adds it to the new store, which moves the file into its own tree instead of
// writing it again ("##filepath"). What the text does not hold comes from the
// file's place (the mailbox), from the file's UID attribute and from the old
// store's columns "#flags", "#posting-style", "#signature-uuid", "#source" and
// (for stores older than the UID attribute) "#uid", read by the message's old
// id (its file name).
//
// A message whose stored mailbox contradicts its folder (other than in letter
// case), or a second message with the same UID in one mailbox, is left in the
// backup with a warning. Every added UID enters the account manager's UID
// index.
//
// The job runs on the main queue in slices of a quarter second, each in one
// coalescing scope, so the program stays responsive; files it added are moved
// by the store's crash-safe saves. When every file has been read and the last
// holder lets go of the job, the store is saved at once, the old
// "Database.noindex" goes to the Trash, ".rebuilding.tmp" is deleted and the
// backup folder removed when nothing is left in it. A job cut short (the
// program quits or dies) leaves ".rebuilding.tmp", and the next start reads
// what is still in the backup.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class body_part_t;
class database_t;
class database_header_oracle_t;

namespace uid {
class uid_values_t;
}
namespace ks {
class controller_t;
}

namespace import {

class rebuild_import_t {
public:
  // Collects the files of `paths` (folders of the backup) that belong to the
  // mailbox URLs of `mailboxes` and opens the old columns; ".emlh" files
  // found beside them are deleted (they are only caches).
  rebuild_import_t(ks::controller_t* controller, std::string support_folder, std::string backup_folder,
    std::vector<std::string> const& paths, std::set<std::string> mailboxes, std::shared_ptr<uid::uid_values_t> uid_values);
  // Finishes the rebuild when every file was read (see above).
  ~rebuild_import_t();
  rebuild_import_t(rebuild_import_t const&) = delete;
  rebuild_import_t& operator=(rebuild_import_t const&) = delete;

  // Prepares a parsed message; false leaves the file in the backup.
  bool setup_headers(body_part_t& message, std::string const& submailbox, std::string const& file);
  // The store added the message: its UID enters the UID index.
  void did_add_message(body_part_t& message);
  // The path a file's mailbox has below the backup's "Messages" folder, its
  // components named as the mailboxes are: "IMAP/<account>/INBOX/Sub".
  std::string submailbox_path(size_t index) const;
  // Stops at the next slice; nothing is finished then.
  void terminate() { stopped = true; }

  ks::controller_t* controller;
  std::string support_folder;
  std::string backup_folder;
  std::set<std::string> rebuild_mailboxes;
  std::vector<std::string> files;
  std::vector<std::string> bases;
  std::map<std::string, std::shared_ptr<database_header_oracle_t>> old_columns;
  std::map<std::string, std::set<std::string>> uids_by_mailbox;
  std::shared_ptr<uid::uid_values_t> uid_values;
  int64_t file_index = -1;
  uint64_t message_count = 0;
  bool completed = false;
  bool stopped = false;

private:
  void scan_directory(std::string const& folder, std::string const& base);
  void open_old_columns();
};

// Runs the job on the main queue; it holds the job until the last slice and
// the store weakly.
void run_in_background(std::shared_ptr<database_t> const& database, std::shared_ptr<rebuild_import_t> job);

} // namespace import

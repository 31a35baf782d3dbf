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
// id (its file name). A damaged old column (store_check.h) is left out with a
// warning: the rebuild never stops on the damage that brought it about.
//
// A message whose stored mailbox contradicts its folder (other than in letter
// case), or a second message with the same UID in one mailbox, is left in the
// backup with a warning. Every added UID enters the account manager's UID
// index.
//
// The job is an import (import.h) over the backup's "Messages/IMAP" folder,
// read in rebuild mode: only ".eml" files of the listed mailboxes, passed to
// the parser as they are (the file itself moves), with "#source" and the UID
// from the job. Files it added are moved by the store's crash-safe saves, so
// a kill -9 at any moment leaves every file either in the backup or in the
// new store, never in both and never in neither. When every file has been
// read and the last message handed over, the store is saved at once, the old
// "Database.noindex" goes to the Trash, ".rebuilding.tmp" is deleted, the
// backup folder removed when nothing is left in it, and the accounts, held
// away from their servers meanwhile, are let go. A job cut short (the
// program quits or dies) leaves ".rebuilding.tmp", and the next start reads
// what is still in the backup.
//
// The accounts' logs of uploads whose answer may not have been saved
// ("Uploads Sent.txt", imap_sent_uploads.h) name old ids: each rebuilt
// message they name without a UID goes into its account's new log under its
// new id (so its next upload still looks for the earlier copy first), and
// the old logs go with the backup once the rebuild is finished.
//
// Flags come from the old "#flags" column. A message it has no value for
// (the old store was deleted) is shown as read until the next
// synchronisation: the restored account states forget their modification
// sequences, so that it reads every message's flags from the server, and no
// rebuilt message carries "#server-flags", so nothing of the rebuild's is
// ever sent to a server as the user's change.
#include <controller/import.h>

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

class rebuild_import_t : public import_t {
public:
  // Collects the files of `paths` (folders of the backup) that belong to the
  // mailbox URLs of `mailboxes` (as the folders spell them) and opens the old
  // columns; ".emlh" files found beside them are deleted (they are only
  // caches). `sources` maps a URL of `mailboxes` whose folders do not spell
  // its mailbox's name (a long name's folder is shortened) to that mailbox.
  rebuild_import_t(ks::controller_t* controller, std::string support_folder, std::string backup_folder,
    std::vector<std::string> const& paths, std::set<std::string> mailboxes, std::shared_ptr<uid::uid_values_t> uid_values,
    std::map<std::string, std::string> sources = { });
  ~rebuild_import_t() override;

  // Prepares a parsed message; false leaves the file in the backup.
  bool setup_headers(std::shared_ptr<body_part_t> const& message, std::string const& submailbox, std::string const& file) override;
  // The store added the message: its UID enters the UID index.
  void did_add_message(std::shared_ptr<body_part_t> const& message) override;
  // Every file was read: the rebuild is finished (see above).
  void did_finish() override;

  // Whether UIDs can come from somewhere: a store that keeps them on its
  // files must have them there, or in a readable "#uid" column (read then in
  // their place, with a warning when it holds any). False (with an "Error: "
  // line) when no file has one and that column cannot be read, so that the
  // rebuild is not started: every rebuilt message would look new to its
  // server and be uploaded again.
  bool has_uid_source();

  ks::controller_t* controller;
  std::string support_folder;
  std::string backup_folder;
  std::map<std::string, std::shared_ptr<database_header_oracle_t>> old_columns;
  std::map<std::string, std::set<std::string>> uids_by_mailbox;
  std::shared_ptr<uid::uid_values_t> uid_values;
  // The old store keeps UIDs on its files (extended attributes) only.
  bool uids_on_files = false;
  // The old ids in each account's old log of uploads, by account key; read
  // once before the background thread starts, only read after.
  std::map<std::string, std::set<int32_t>> old_uploads;
  // Mailbox URLs by the spelling of their folders, where the two differ.
  std::map<std::string, std::string> sources_of_folders;

private:
  void open_old_columns();
  void read_old_upload_logs();
  // On the main thread: a rebuilt message the old log named enters its
  // account's new log.
  void record_upload(body_part_t& message);
  // False when the old column is damaged (a warning says so): the rebuild
  // goes on without it.
  bool open_column(char const* field);
};

} // namespace import

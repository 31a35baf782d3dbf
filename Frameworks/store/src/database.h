#pragma once
// The local message store. The core controller creates exactly one, installs
// its changes callback, opens it with `init` and saves it whenever it reports
// a change; every other part of the program reaches it through the
// controller.
//
// Layout under the support folder handed to `init`:
//
//   Database.noindex/Main.plist   the store's own property list (below)
//   Database.noindex/Headers/     the header columns (database_header_oracle.h)
//   Database.noindex/Sets/        the persistent id sets (persistent_set_query.h)
//   Database.noindex/Words/       the word index of body text (word_index.h)
//   Database.noindex/Threads      the global threading's thread ids
//                                 (stored_threads.h)
//   Database.noindex/Removed.ids  the log of removed body-part ids, whose
//                                 column values are dead (removed_ids.h)
//   Messages/IMAP/<server>/<A>.mailbox/<B>.mailbox/Messages/<id>.eml
//                                 one file per stored message (message_paths.h)
//   Database                      a link to Database.noindex, left by the
//                                 move of an old store
//
// "Main.plist" holds "largestUsedBodyPartID" (ids are handed out above it and
// never reused), "version" ("1.1"), "revision" (the build that created the
// store) and "UUID" (the store's identity, made on first request).
//
// Six persistent id sets say what every id is: "Msgs" and "Parts" (stored
// messages and all their body parts), "NewMsgs" and "NewParts" (temporary
// messages: opened files, unsaved drafts, previews; deleted at the next
// start), "DeletedMsgs" and "DeletedParts" (waiting for removal).
//
// Nothing is written while the program runs: every file the store changes is
// recorded in the pending crash-safe save (`saving`) that the controller
// installs and runs. Message text not yet on disk is read from the save's
// buffer meanwhile.
//
// The store and everything it owns are used on the main thread only; loading
// a body part elsewhere ends the program.
#include <store/coalesce.h>
#include <foundation/flat_set.h>
#include <store/oracle_manager.h>
#include <store/save_options.h>
#include <store/write_to_disk.h>

#include <VezMIME/security_services.h>

#include <foundation/changes.h>
#include <foundation/plist.h>
#include <foundation/text.h>

#include <query/complete_threading.h>
#include <query/query_manager.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class body_part_t;
class database_header_oracle_t;
class word_index_t;
class removed_ids_t;
namespace tags {
class manager_t;
}

namespace atomic_saving {
class atomic_saving_t;
}
namespace query {
class persistent_set_query_t;
class query_t;
}
namespace vez::dispatch {
class group_t;
class timer_t;
}
namespace vez::strict_io {
class file_mmap_t;
}

namespace database {

// How a message is added (passed by value through the whole add path).
using add_options_t = uint32_t;
inline constexpr add_options_t add_none = 0;
// Already stored: ids are kept and only the headers named in a changed part's
// `updated_headers` are written again.
inline constexpr add_options_t update = 0x08;
// The root goes to "NewMsgs" and "NewParts" (subparts still go to "Parts").
inline constexpr add_options_t temporary = 0x10;
// Only the standard headers, "content-id", "content-type" and pseudo-headers
// are written (content that decoding produced below a non-multipart part).
inline constexpr add_options_t derived_parts = 0x20;
// With derived_parts: no real header but "content-id" and "content-type", and
// no paragraph index. Alone it is handed on to new subparts.
inline constexpr add_options_t no_indexing = 0x40;

// "#source" of messages in no server mailbox (opened files, previews): an
// IMAP URL that names no real server.
extern char const* const temporary_source;

} // namespace database

class database_t : public changes_t, public database::coalescing_host_t {
public:
  // Sets the process's file-creation mask to 077: every file and folder the
  // process creates from here on is private to the user.
  database_t();
  ~database_t() override;
  database_t(database_t const&) = delete;
  database_t& operator=(database_t const&) = delete;

  // ---------------------------------------------------------------------
  // Lifecycle (database.cc, database_open.cc)

  // Opens the store in `support_folder` (ending in "/"): moves an old
  // "Database" folder, loads "Main.plist", the columns and the sets, repairs
  // a lost or too small largest id, checks them (inconsistencies go to the
  // corruption handling, which does not return; the controller hands a
  // damaged store over to a rebuild before, store_check.h), reads the word
  // index of body text, builds missing lower-case columns, feeds the
  // threading, deletes the temporary messages
  // of the previous run and refuses a store of a newer format. Returns 0. Once, on the main thread, after the changes callback
  // was installed.
  int init(std::string const& support_folder);

  void save(atomic_saving::atomic_saving_t& saving) override;
  // Also hands the callback to the header columns and the sets.
  void set_changes_callback_info(changes_callback_info_t const& info) override;
  // Finishes the removal of subparts that updated messages dropped, and
  // starts forgetting the pending texts that no message or save holds any
  // more (a download would otherwise keep an entry for every message); the
  // controller calls it before every save. The pass over the pending texts
  // goes `pending_sweep_slice` entries per main-queue turn: a large import
  // holds some ten thousand, and one pass over them all took up to 6 ms of
  // the save's turn. A forgotten entry only costs memory meanwhile.
  void prepare_for_save();
  // Whether a pass over the pending texts is still under way.
  bool sweeping_pending_texts() const { return _sweep_running; }

  // The build number that created the store; 0 when unknown ("???").
  int32_t database_revision() const;
  // The store's identity, made on first request.
  std::string database_uuid();
  size_t dump_space_usage();

  // database::coalescing_host_t
  oracle_manager_t& get_oracle_manager() override { return oracle_manager; }
  // Hands the ids added since the last scope end to the threading.
  void did_complete_coalescing() override;

  // ---------------------------------------------------------------------
  // Loading (database_load.cc)

  // The tree of a message, never null: from its pending bytes, its file, the
  // place its file is being moved from, or the placeholder message that
  // explains a missing file. Cached until the message is expunged.
  std::shared_ptr<body_part_t> body_part_ptr_for_msg(int32_t message_id, bool edit);
  // The part with this id inside its loaded message, or null; `root_out`
  // receives the message id. Main thread only (else "Fatal: ").
  body_part_t* body_part_for_body_part_id(int32_t id, bool edit, int32_t* root_out);
  // The raw bytes of a message's file (mapped and kept), or null.
  char const* raw_body_for_msg(int32_t message_id, size_t& size, bool previous);
  // A one-line description for diagnostics.
  std::string string_for_body_part(int32_t id);

  // The mailbox folder of a "#source" (relative), or empty; see message_paths.h.
  std::string get_filepath_for_source(std::string const& source);
  // The message file (relative), or with `previous` the place it is being
  // moved from; empty when there is none.
  std::string get_filepath_for_source(int32_t message_id, bool previous);
  std::string get_full_filepath_for_msg(int32_t message_id, bool previous);
  // Moves a message's file to the mailbox of `source` (in the pending save).
  void set_source(int32_t message_id, std::string const& source);

  std::string attachment_cache_path();
  std::string get_message_attachment_path(int32_t message_id, bool temporary);
  std::string get_new_attachment_path(int32_t part_id, int32_t message_id);

  bool is_root_body_part(int32_t id);
  bool body_part_exists(int32_t id);
  bool is_part_of_msgs(int32_t id);
  bool is_part_of_new_msgs(int32_t id);
  // Every stored descendant, pre-order, children ascending (id excluded).
  void get_all_subpart_ids(int32_t id, std::vector<int32_t>& out);
  // The ids and all their descendants.
  id_set_t get_all_subpart_ids(id_set_t const& ids);
  // The message a part belongs to; an attached message counts as one with
  // `stop_at_embedded`.
  int32_t root_msg_id(int32_t id, bool stop_at_embedded);
  // The stored message this one replies to (by In-Reply-To), or 0.
  int32_t get_parent_msg_id(int32_t id);
  int32_t find_related_body_part_id(std::vector<int32_t> const& candidates, int32_t message_id);
  void set_preferred_subpart(int32_t id, size_t index);

  // ---------------------------------------------------------------------
  // Adding (database_add.cc)

  // Adds (or with database::update, writes again) a message inside a scope of
  // its own; returns the message id, or 0 when the message cannot be stored
  // (its "#source" names no place for its file: an "Error: " line says why).
  int32_t add_message(std::shared_ptr<body_part_t> message, database::add_options_t options);
  // The same inside the caller's coalescing scope.
  int32_t coalesced_add_message(std::shared_ptr<body_part_t> message, database::add_options_t options);
  int32_t add_body_part(body_part_t& part, database::add_options_t options, bool is_root, int32_t id, int32_t root_id);
  void add_new_body_part(body_part_t& part, database::add_options_t options, std::string const& root, int32_t parent_id, size_t index);
  // Stores subparts that were added below an already stored part, except
  // those below a decrypted part.
  void add_new_body_parts(body_part_t& part, database::add_options_t options);
  // Gives the subparts of a tree loaded from its file their stored ids.
  void update_subpart_ids(body_part_t* part);

  // ---------------------------------------------------------------------
  // Deleting (database_delete.cc)

  // Takes the messages out of every query at once and removes their values,
  // files and cache folders later, one message per main-queue turn.
  void delete_messages_with_delay(id_set_t ids);
  void setup_delete_timer();
  // Clears every column value of one part, without notification.
  void delete_body_part(int32_t id, body_part_t* part, int32_t message_id);
  // Forgets the loaded tree and the mapping of a message.
  void expunge_body_part_for_msg(int32_t message_id);
  // Queues a part dropped from a stored message (and the parts dropped from
  // it before) for removal.
  void delete_body_part_without_using_database(std::shared_ptr<body_part_t> const& part, int32_t message_id);

  // ---------------------------------------------------------------------
  // Stored values (database_headers.cc). Changes notify the column and are
  // made inside the caller's coalescing scope; none opens one.

  // The first value of any field path of an id (stored, derived or
  // computed), or no_header_value. A temporary id is a programming error
  // when invariant checks are on.
  std::string get_header_string(int32_t id, std::string const& field);
  // Replaces the values of a stored field of an id (no_header_value clears)
  // and tells the column's observers.
  void set_column_value(int32_t id, std::string const& field, std::string const& value);
  // Stores a value of a stored field and notifies. "#uid" is mirrored into
  // the message file's attribute at the next save.
  void set_header(int32_t id, std::string const& field, std::string const& value);
  // Removes the values of a stored field and notifies when there were some;
  // "#uid" also removes the file's attribute at the next save.
  void clear_header(int32_t id, std::string const& field);
  bool exists_header(int32_t id, std::string const& field);
  // The ids in ascending "#date" order, undated ones first; equal dates in
  // no particular order.
  std::vector<int32_t> sort(id_set_t const& ids);
  // The id with the greatest value of a stored field (byte-wise); ties keep
  // the smaller id. Ids without a value never win over ids with one; -1 for
  // an empty set.
  int32_t find_greatest_value(id_set_t const& ids, std::string const& field);
  // With KsTrackDatabaseEvents on, appends "<event>: <description>" to the
  // never-saved "##event" values of the id.
  void add_event(int32_t id, std::string const& event);
  // Debug output on standard error.
  void dump_headers(int32_t id, std::vector<std::string> const& fields);
  void dump_virtual_headers(int32_t id);
  void dump_messages(id_set_t const& ids);

  // ---------------------------------------------------------------------
  // Flags (database_flags.cc): the tokens of "#flags", joined by single
  // spaces, sorted and compared without regard to ASCII case.

  // Whether the flag is set. A message without "#flags" has none (and,
  // outside the preview mailbox, gets the empty value with a warning).
  bool get_flag_state(int32_t id, std::string const& flag);
  // Sets or clears a flag as a local change. The first change of a message
  // that lives on a server ("#uid", or "#old-uid" while it moves) records the
  // flags the server last confirmed in "#server-flags" ("#old-server-flags"),
  // so that synchronisation knows what to send. True when "#flags" changed.
  bool set_flag_state(int32_t id, std::string const& flag, bool state);
  // The bare change, without that record.
  bool _set_flag_state(int32_t id, std::string const& flag, bool state);
  // Replaces the whole "#flags" value as given (what a server reported):
  // no server-flag record, no file tags.
  void set_flags_header(int32_t id, std::string const& value);
  // The tokens of "#server-flags" (`server`) or "#flags". Asking for a
  // message without that field is a programming error.
  std::set<std::string, less_than_strcasecmp> get_flags(int32_t id, bool server);

  // ---------------------------------------------------------------------
  // Drafts (database_drafts.cc). A draft is edited through an editable deep
  // copy of its stored tree (edit mode); the stored message stays untouched
  // until the composer saves. Autosaves go to "Autosaved Messages/<id>.eml"
  // in the support folder: the pseudo-header lines "#source", "#flags",
  // "#signature-uuid", "#posting-style", "#selected-range", "#markup",
  // "#security" and "#security-protocol" ("name: value"), then the message.

  // Autosaves the draft (its edit copy when in edit mode) to its file
  // through the pending save, or with `use_pending_save` false at once, to
  // `path` (relative paths lie in the support folder). Generation may finish
  // after the call; "#autosaved" becomes "yes".
  void autosave(int32_t id);
  void autosave(int32_t id, std::string const& path, bool use_pending_save);
  // Deletes the autosave file with the next save when the draft was
  // autosaved (always with `force`) and clears "#autosaved".
  void clear_autosave(int32_t id, bool force);
  // Offers each autosave file for import, one alert each ("Import",
  // "Discard", and "Import All" for two files or more). Only the autosave
  // pseudo-headers above are taken from a file. An imported or discarded
  // draft's file is deleted with the next save; one whose question was
  // dismissed (or that names no mailbox) stays for the next start. Returns
  // the new message ids.
  id_set_t load_autosaved();
  // Makes the edit copy (analysed, seeded with the draft settings of the
  // columns, image blocking set up) and keeps the stored tree and its bytes
  // alive beside it. Entering twice, or leaving without entering, ends the
  // program ("Fatal: ").
  void enter_edit_mode(int32_t id);
  void leave_edit_mode(int32_t id);
  bool is_in_edit_mode(int32_t id);
  // The part of an edit copy with this id (copies in ascending message
  // order); `message_id` receives the copy's message id.
  body_part_t* body_part_for_draft_part_id(int32_t part_id, int32_t* message_id);
  // The message whose edit copy holds the part, or -1.
  int32_t root_msg_id_for_draft_part_id(int32_t part_id);
  // The messages a draft was made from (replies, forwards, redirections).
  void update_draft_dependencies(int32_t draft_id, std::vector<int32_t> const& ids);

  // ---------------------------------------------------------------------
  // Viewing (database_viewing.cc)

  // Runs the security analysis (the installed layer's, VezMIME's
  // security_services.h) on a stored part: decryption and TNEF expansion
  // first, their new parts stored with `add_options` and the message's
  // "#attachments-count" computed again, then verification. True when parts
  // were added; false also for an id that names no part.
  bool prepare_body_part_for_viewing(int32_t id, analyze::options_t options, database::add_options_t add_options,
    analyze::callback_t const& callback);
  // Installs on the tree the predicate that tells whether its remote content
  // is blocked: trees the store does not hold as messages always are; stored
  // messages when in "$Block"; drafts also when a message they were made from
  // is. The answer follows the live sets.
  void setup_image_blocking(std::shared_ptr<body_part_t> const& root);
  // The existing parts a "mid:", "cid:", "message:", "kstn:" or
  // "kstn-internal:" URL names (a warning when none).
  std::vector<int32_t> body_part_ids_for_url(std::string const& url);
  // One of them: the one of `msg_id` when given (with `exact` only that),
  // else the last (0 with `exact`); 0 for none.
  int32_t body_part_id_for_url(std::string const& url, int32_t msg_id, bool exact);

  // ---------------------------------------------------------------------
  // Export (database_export.cc): parts and messages written to files. Names
  // and folders that come from message data are made safe (export_names.h);
  // no existing file is replaced; every written file gets the origin mark
  // (quarantine.h). "#save-url" and "#file-hash" remember where a part was
  // last saved and what it held.

  // The attachment parts of a message, from the columns only.
  std::vector<int32_t> attachments(int32_t id);
  // The message's name by KsFilenameFormatString, or "Unknown message?".
  std::string name_for_msg_id(int32_t id);
  std::string filename_for_msg_id(int32_t id);
  // Writes a part (a negative id: of an edit copy) or, with save_message, its
  // message to `folder`/`name` (either may be no_header_value: chosen here).
  // The completion gets the written path or no_header_value (also for a
  // message whose text a placeholder stands for: nothing is written); with
  // save_background it runs on the write queue (the group, when given, is
  // entered for the write) and the column updates on the main queue.
  void new_save_body_part(vez::dispatch::group_t const* group, int32_t id, std::string const& folder,
    std::string const& name, database::save_options_t options, std::function<void(std::string const&)> completion);
  // One path (or the marker) per id in ascending order; the completion runs
  // on a global queue once the background writes are done, else at once.
  void new_save_body_parts(id_set_t const& ids, std::string const& folder, database::save_options_t options,
    std::function<void(std::vector<std::string> const&)> completion);
  // Synchronous; empty when the result comes later (the print options).
  std::string save_body_part(int32_t id, std::string const& folder, std::string const& name, database::save_options_t options);
  // Holders of a written file (the pasteboard): the last release deletes it.
  static void retain_saved_body_part(std::string const& path);
  static void release_saved_body_part(std::string const& path);

  // Strips an attachment of a stored message to the saved file of the URL
  // (body_part_t::strip_subpart_or_undo_with_id on the loaded tree; the
  // caller stores the changed message). The placeholder is sealed, so export
  // and viewing can tell it from one that came in the mail (strip_seal.h).
  // True when the part was stripped.
  bool strip_attachment(int32_t part_id, std::string const& saved_file_url);

  // Installed by the application when it restores its state: prints the
  // message of an id to a file (save_print, save_print_view_width).
  database::print_to_file_hook_t print_to_file_hook;

  // ---------------------------------------------------------------------
  // State

  // Body-part ids added since the last end of a coalescing scope.
  id_set_t pending_threading_ids;
  // The pending crash-safe save; the controller installs a fresh one with
  // every save it starts.
  std::shared_ptr<atomic_saving::atomic_saving_t> saving;
  plist::dictionary_t main_plist;
  int32_t largest_used_body_part_id = 0;
  // The word index of body text (word_index.h), made by init; saved with
  // "Main.plist" so that both always describe the same save. Declared before
  // the columns, which point at it.
  std::unique_ptr<word_index_t> word_index;
  // The log of removed body-part ids (removed_ids.h), read by init before
  // the columns, which consult it; saved with "Main.plist".
  std::unique_ptr<removed_ids_t> removed_ids;
  oracle_manager_t oracle_manager;
  // The tag list, once the controller made it (rewrites file tags of
  // changed flags when KsMapTagsToFilesystem is on).
  tags::manager_t* tags_manager = nullptr;
  query::query_manager_t query_manager;
  complete_threading_t threading;
  std::string root_path;
  query::persistent_set_query_t* msgs = nullptr;
  query::persistent_set_query_t* parts = nullptr;
  query::persistent_set_query_t* new_msgs = nullptr;
  query::persistent_set_query_t* new_parts = nullptr;
  query::persistent_set_query_t* deleted_msgs = nullptr;
  query::persistent_set_query_t* deleted_parts = nullptr;
  std::shared_ptr<vez::dispatch::timer_t> delete_timer;
  std::map<int32_t, std::shared_ptr<vez::strict_io::file_mmap_t>> mapped_files;
  std::map<int32_t, std::shared_ptr<body_part_t>> body_parts;
  // Raw text of messages whose file is recorded in `saving` but not written.
  std::map<int32_t, std::weak_ptr<std::vector<char>>> pending_message_data;
  // Bytes of message text recorded in `saving` since it was last handed to
  // a save. Once they reach the limit, every further message calls
  // `unsaved_bytes_over_limit`: the save cycle then saves soon instead of at
  // its usual time, so that a download keeps a bounded amount in memory.
  // Past the idle limit a message calls it too while no save is queued or
  // committing: a download's first save then starts after a few megabytes,
  // not after the whole limit, and the disk writes while messages arrive.
  uint64_t unsaved_message_bytes = 0;
  uint64_t unsaved_bytes_limit = uint64_t(32) << 20;
  uint64_t unsaved_bytes_idle_limit = uint64_t(4) << 20;
  bool unsaved_bytes_want_save() const;
  // Entries of `pending_message_data` looked at per main-queue turn.
  size_t pending_sweep_slice = 2048;
  std::function<void()> unsaved_bytes_over_limit;
  std::vector<std::pair<std::shared_ptr<body_part_t>, int32_t>> delayed_subpart_deletions;
  // The editable copy of each message in edit mode, and the stored tree and
  // mapping it was made from (the copy reads their bytes).
  std::map<int32_t, std::shared_ptr<body_part_t>> edit_body_parts;
  std::map<int32_t, std::shared_ptr<body_part_t>> pre_edit_body_parts;
  std::map<int32_t, std::shared_ptr<vez::strict_io::file_mmap_t>> edit_mapped_files;
  // The "#source" and "#flags" of each message in edit mode as last seen
  // stored: the autosave of a draft removed while it is edited still names
  // its mailbox, so that the next start can offer it.
  std::map<int32_t, std::map<std::string, std::string>> edit_store_fields;
  // Draft id → the messages it was made from; grows for the life of the store.
  std::map<int32_t, std::vector<int32_t>> draft_dependencies;

private:
  void migrate_legacy_folder();
  void load_main_plist();
  // Raises a lost or too small largest id to the largest id in use (the
  // sets, the parent, root and source columns, the message files' names),
  // with a warning: ids are never handed out twice.
  void recover_largest_used_id();
  // Removes what the attachment cache holds for message ids above the
  // largest one handed out (see database_open.cc).
  void forget_attachments_of_ids_taken_back();
  int32_t greatest_set_id() const;
  // Hands the threading the part ids held at the open, made when needed.
  void hand_parts_to_threading();
  void open_sets();
  void check_sets();
  void rebuild_headers(std::set<std::string> const& names);
  // Folds the lower-cased companion columns again when the store's record
  // of their folding ("searchFolding" in the main property list) is not
  // the one this program writes (search_folding.h): a store lower-cased by
  // an earlier version would not be found by a folded search. Only values
  // that hold non-ASCII text can differ, so only those are compared and
  // rewritten; the record goes into the same save as the columns.
  void fold_companions_again();
  void open_word_index();
  void open_removed_ids();
  // Folds the removal log into the columns when it passed its bound, and
  // ends a fold whose clear records every column has written.
  void fold_removed_ids();
  void check_version();
  void upgrade_version_1_0();
  void parse_messages_from_index();
  bool set_holds_id(query::persistent_set_query_t* set, int32_t id) const;
  database_header_oracle_t* lowercase_companion(std::string const& field);
  void delete_message_run();
  void write_paragraph_index(body_part_t& part, int32_t id, std::string const& type, database::add_options_t options);
  std::shared_ptr<body_part_t> load_message(int32_t message_id);
  // Whether a message's "#source" gives its file a place; reports why not.
  bool check_source_for_add(body_part_t& message, int32_t id, database::add_options_t options);

  bool is_blocked(int32_t id);
  // In invariant mode a read of a column for a temporary id (which the
  // columns never hold) ends the program: a caller mixed up its ids.
  static void check_not_temporary(int32_t id, std::string_view field);

  // The columns a flip reads or writes, looked up by name once and again
  // only after a column was replaced: a lookup by name costs more than the
  // flip's read or write when the caches are cold.
  struct flag_columns_t {
    database_header_oracle_t* flags = nullptr;
    header_oracle_t* uid = nullptr;
    header_oracle_t* old_uid = nullptr;
    uint64_t replacements = 0;
  };
  flag_columns_t const& flag_columns();
  database_header_oracle_t* flags_column() { return flag_columns().flags; }
  // _set_flag_state from the flags value already read (`current`).
  bool change_flag_state(database_header_oracle_t* column, int32_t id, std::string const& current, std::string const& flag, bool state);

  // Forgets expired pending texts from `_sweep_next` on, one slice; comes
  // back at the next turn until the pass reached the end.
  void sweep_pending_texts();

  flag_columns_t _flag_columns;
  bool _main_plist_lost = false;
  // The text of "Main.plist" the last save wrote (empty before the first).
  std::string _saved_main_plist;
  bool _sweep_running = false;
  int32_t _sweep_next = 0;
  // The message whose parts delete_message_run loads to remove them.
  int32_t _message_being_removed = 0;
  // "$Block", compiled once and kept live.
  query::query_t* _block_query = nullptr;
  // The messages loaded (mapped or parsed), oldest first; an id may stand
  // more than once. trim_loaded_messages lets the oldest go.
  std::deque<int32_t> _load_order;
  void note_loaded(int32_t message_id);
  void trim_loaded_messages();
  // Mappings of expunged messages whose trees someone still holds: a tree
  // reads its mapped file, so the mapping stays while the tree lives.
  std::vector<std::pair<std::weak_ptr<body_part_t>, std::shared_ptr<vez::strict_io::file_mmap_t>>> _retired_mappings;
  // Expires with the store: what a background writer posts back to the main
  // queue checks it, since the store may be closed before that block runs.
  std::shared_ptr<char const> _lifetime = std::make_shared<char const>(0);
};

// The display name of a stored message (KsFilenameFormatString, default
// "${#body-part-id}"; "No subject" when it expands to nothing) and its file
// name (".eml" added; ":" becomes ";" and "/" ":"; made safe).
std::string name_for_message(database_t& store, body_part_t& part);
std::string filename_for_message(database_t& store, body_part_t& part);

#pragma once
// The IMAP account: the account base with what it knows of its server (the
// account state, saved as "State.plist"), one object per mailbox with its
// synchronisation timer, the decisions when and how a mailbox or the whole
// account is brought up to date, the server's throttling, and the standard
// mailboxes (inbox, archive, drafts, sent, junk, trash, import).
//
// The account state is a property-list dictionary: "account_state" (absent
// while online, else the word that took the account offline), "is_gimap",
// "quotas", "windowInDays" and "mailboxes", one entry per mailbox name. A
// mailbox entry may hold "mailbox_state" ("offline", "failed"),
// "mailbox_flags" ("noselect", "virtual"), "attributes" (the server's LIST
// attributes joined with blanks), "schedule", "synchronization_time" and
// "fast_synchronization_time" (whole seconds since 2001), "uidvalidity",
// "uidnext", "highest_modseq", "last_seen_uid", "recent_uid",
// "windowInDays", "create", "delete", "new_mailbox_name", "new" and
// "refused_keywords" (the keywords the mailbox refused, joined with blanks).
//
// Mailbox names use "/" as the hierarchy separator whatever the server uses;
// a mailbox URL is the account URL, "/" and the name.
//
// Results arrive through handle_data, one fixed pipeline (account-wide
// values, mailbox operations, the mailbox list, status values,
// synchronisation times, the message-update stage, the UID map's check),
// and end with did_finish, which chains the follow-up work of the mailbox.
// Failures arrive through did_fail: by result code the action runs again,
// gives up, asks the user, cancels a local change the user chose to cancel,
// or repairs local state (imap_account_failures.cc, imap_account_repairs.cc).
//
// Main thread only.
#include <accounts/account.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/flat_set.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class body_part_t;

namespace uid {
class uid_values_t;
}
namespace tags {
class manager_t;
}

namespace ks {

class imap_action_t;
class imap_mailbox_t;
class sent_uploads_t;
class lifted_marks_t;
class marked_deletions_t;
class mailbox_folder_index_t;
class imap_result_t;
struct imap_failure_t;
struct failure_question_t;
struct mailbox_info_t;

// The query text of the messages in one mailbox of an IMAP account
// (`server_name` is user, "@", host), and of every message of the account.
std::string query_string_for_source_mailbox(std::string const& server_name, std::string const& mailbox_name);
// The messages whose old location (moved away locally, still to be removed
// there on the server) is the account ("") or one of its mailboxes.
std::string query_string_for_old_location(std::string const& server_name, std::string const& mailbox_name);
// The members of a query now.
id_set_t current_ids(database_t& database, std::string const& query_text);
std::string query_string_for_source_account(std::string const& server_name);

// A string of a state entry or of the settings; `fallback` when the key is
// absent or holds another type.
std::string string_entry(plist::dictionary_t const& dict, std::string const& key, std::string const& fallback = std::string());

// The parent of a mailbox name: the text before its last "/", else empty.
std::string mailbox_dirname(std::string const& name);

// The blank-separated parts of a text, ordered without regard to case (one
// of each), or by bytes.
using case_insensitive_set_t = std::set<std::string, less_than_strcasecmp>;
case_insensitive_set_t set_of_case_insensitive_strings(std::string const& text);
std::set<std::string> set_of_strings(std::string const& text);

// "KsIMAPBatchSize" (else 100), read at every use.
std::int32_t imap_batch_size();
// Keeps the first (smallest) ids of the batch, as many as the batch size
// allows; a negative size keeps all, 0 the first.
void reduce_set(id_set_t& batch);

class imap_account_t : public account_t {
public:
  // Loads the state file, takes the account offline with
  // "KsInitialOfflineStateEnabled", finds the standard mailboxes from the
  // stored attributes, migrates older entries and takes the one-time
  // subscription requests out of the settings.
  imap_account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
    tags::manager_t* tags_manager, plist::dictionary_t const& settings);
  // Dropping the mailbox objects and the timers cancels every pending timer.
  ~imap_account_t() override;

  keychain::protocol_t get_protocol_type() const override;

  // --- running actions (imap_account_actions.cc) ---------------------------------
  // Completes the action with what only the account knows (settings, the
  // mailbox's stored state, standard mailboxes, Gmail labels), lets the base
  // start it and reports the change to the interface.
  void run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection) override;
  // A disconnect action keyed like the connection's current action.
  void run_disconnect_action(std::shared_ptr<connection_t> connection) override;
  std::shared_ptr<connection_t> create_connection_object() override;
  // "KsIMAPKeepAliveSeconds" (else 120), read once per process.
  std::uint32_t default_keep_alive_seconds() const override;
  static void forget_keep_alive_seconds_for_testing();

  // --- the account state -----------------------------------------------------
  // The entry of a mailbox; with `create` a missing one is made (empty).
  plist::dictionary_t* get_mailbox_dict(std::string const& name, bool create);
  plist::dictionary_t const* find_mailbox_dict(std::string const& name) const;
  // The flags of the mailbox object; "" when there is none.
  std::string get_mailbox_flags(std::string const& name) const;
  // Asked only about names with a mailbox object (a programming error
  // otherwise, which stops the program; is_deleted warns and answers false).
  bool is_deleted(std::string const& name) const;
  bool is_created(std::string const& name) const;
  bool is_renamed(std::string const& name) const;
  // The mailbox, or one it lies in, is to be renamed on the server: work
  // sent under its present name could meet the server's new one and make the
  // old name again. Any name, with or without a mailbox object.
  bool waits_for_rename(std::string const& name) const;
  // The message's move made a copy its destination is read again for (see
  // seeks_copy_by_text): it is not copied again meanwhile.
  bool awaits_copy_by_text(std::int32_t id) const { return copies_sought_by_text.contains(id); }
  // A mailbox already selected here (its UIDVALIDITY known), before the
  // account's first complete list since it connected: another client may
  // have renamed it meanwhile, and work sent under its old name would make
  // it again on the server (a copy selects its source and makes it, an
  // upload or copy told TRYCREATE makes its destination), so that the list
  // could no longer follow the rename. Any name.
  bool waits_for_list(std::string const& name) const;
  // The planner held work for that list: the end of the list's action
  // gives the account's work to the manager again, and a list is asked for
  // in a later turn unless one is queued, running or due (retry timer,
  // going online, reachable again), so that held work never waits for a
  // list nobody asked for.
  void hold_for_list();
  bool is_new_mailbox(std::string const& name);
  // With `in_state`: the entry exists under exactly this name. Otherwise the
  // normalised name has a mailbox object that is not "virtual".
  bool exists_mailbox_name(std::string const& name, bool in_state);
  // A one-part name gets the private namespace in front (unless the
  // namespace is shown, empty, or the name is the inbox).
  std::string normalize_mailbox_name(std::string const& name) const;
  plist::dictionary_t const* get_quotas() const;
  bool is_gimap() const;
  std::size_t mailbox_size(std::string const& name) const;
  // The description handed to the manager: "name", "uuid", "query",
  // "parent_uuid", "mailbox_type" (with `with_type`), each extra key true.
  plist::dictionary_t dict_for_mailbox_name(std::string const& name, std::vector<std::string> const& extra_keys,
    bool with_type);
  // Replaces the whole state with the file's (empty when unreadable), finds
  // standard mailboxes again, builds the mailbox objects, marks changed.
  void set_state(std::string const& path);
  std::string mailbox_url(std::string const& name) const;
  std::string create_parent_url(std::string const& name, bool keep_namespace) const;

  // --- settings and online state ---------------------------------------------
  void set_name(std::string const& name) override;
  void update_settings(plist::dictionary_t const& settings) override;
  void change_subscriptions(plist::array_t const& subscribe, plist::array_t const& unsubscribe, bool retry);
  // False also while the account is held for a rebuild of the store.
  bool is_online() const;
  // While the store is rebuilt the account keeps away from its server,
  // whatever its state says: a message the rebuild has not added yet would
  // be downloaded a second time beside the one the rebuild adds. Released,
  // an online account that was asked to synchronise meanwhile does so then.
  void hold_for_rebuild(bool held);
  // Drops every mailbox's remembered modification sequence, so that the
  // next synchronisation reads every message's flags from the server.
  void forget_modification_sequences();
  bool is_offline(std::string const& name) const;
  // Why the account cannot synchronise now, and what brings it back: the
  // reason it stopped (stop_reason), or that it is offline; "" when it can.
  std::string unavailable_reason() const;
  // The state word of a mailbox ("" is the account): "online" or another
  // word ("offline", "failed") that takes it offline.
  void set_state(std::string const& name, std::string const& word);
  void did_change_state(connection::state_t state) override;
  void did_become_reachable();
  // Arms the retry timer (at once, or after `retry_delay`, which doubles up
  // to an hour with every arming).
  void setup_retry_timer(bool immediate);
  void clear_connections() override;
  bool is_client_to_server_action(std::int32_t kind) override;
  bool safe_to_add_or_copy();
  std::string get_alternative_smtp() const;
  void set_alternative_smtp(std::string const& url);
  std::string get_private_namespace() const;
  void set_private_namespace(std::string const& name);
  std::string get_delete_behavior(std::string const& name) const;
  void set_ignore_failed_uids(bool flag);

  // --- mailbox objects and schedules -------------------------------------------
  imap_mailbox_t* mailbox_object(std::string const& name) const;
  // The mailbox's object, made when missing (the hierarchy and the mailbox
  // list make them; tests too).
  imap_mailbox_t& add_mailbox_object(std::string const& name);
  // "connected", "never" or seconds in decimal; "" is the account.
  std::string get_mailbox_schedule(std::string const& name);
  // "reset" goes back to the default. True when a mailbox's schedule changed.
  bool set_mailbox_schedule(std::string const& name, std::string const& schedule);
  // Seconds between polls; 0: none.
  double get_synchronization_interval(std::string const& name);
  // A server without IDLE is asked this often whether the idling mailbox
  // changed; tests shorten it.
  std::uint64_t poll_without_idle_seconds = 300;
  // Seconds since 2001 of the last synchronisation of either kind; 0: never.
  double get_fast_synchronization_time(std::string const& name) const;
  bool persistent_identifier(std::string const& key) override;
  void set_mailbox_in_use(std::string const& name, bool in_use);
  std::size_t number_of_connected_mailboxes();
  // Server copies the account decided to delete there (kind 1009): an
  // unwanted copy left by a copy or upload, the intermediate copy of a move
  // moved on. Kept in the mailbox's entry of the state, so that they are
  // saved with the store changes that made them unwanted: forgotten by a
  // quit or a crash, such a copy came back as a message of its own (a
  // deleted message back, a moved one twice). They go with the entry when
  // the mailbox is resynchronised (its UIDs then mean nothing) or gone.
  // Only for a mailbox with an object.
  void delete_uid_in_mailbox(std::string const& name, std::uint32_t uid);
  std::set<std::uint32_t> uids_to_expunge(std::string const& name) const;
  void set_uids_to_expunge(std::string const& name, std::set<std::uint32_t> const& uids);

  // --- synchronisation decisions and status ------------------------------------
  void synchronize_account(std::string const& reason, bool force_all, bool reset_condstore) override;
  void synchronize_mailbox(std::string const& name, bool quick, bool persistent);
  void setup_synchronize_action(std::int32_t kind, std::string const& name);
  // The account's first list is queued: INBOX, when the saved state knows it
  // and nothing about it needs the list first, is synchronised beside it.
  void synchronize_known_inbox_beside_list();
  // A list action carries INBOX's known UIDNEXT, message count and
  // modification sequence in its mailbox fields (it names no mailbox).
  void describe_inbox_for_list(imap_action_t& list) const;
  // The mailbox list that is being applied said (LIST-STATUS) that the
  // mailbox is as the account left it: the same UIDVALIDITY, UIDNEXT and
  // modification sequence, as many messages as are known here, nothing
  // pending. A quick synchronisation would find nothing: it is done without
  // a connection. A mailbox kept connected only while a connection still has
  // it selected (see connection_keeping_selected); else its quick
  // synchronisation selects it for IDLE.
  bool unchanged_since_listed(std::string const& name);
  // A connection that has the mailbox selected and goes on with it: one in
  // the pool, or the one whose list is being applied (busy until it ends).
  enum class kept_selection_t { none, pooled, listing };
  kept_selection_t connection_keeping_selected(std::string const& name) const;
  bool is_synchronized(std::string const& name);
  bool throttled_recently();
  // "offline", "failed", "disconnected", "unavailable", "throttled", "idle",
  // "synchronized", "active" or "waiting".
  std::string get_state(std::string const& name);
  std::string get_cached_state(std::string const& name);
  // A mailbox's word and the account's; "" empties the cache.
  void clear_cached_state(std::string const& name);
  void hack_synchronize() override;
  // Follows the throttling the latest server result reports (every result
  // but a disconnection's).
  void update_throttled_state(imap_result_t const& result);
  void update_throttled_state(bool result_throttled);

  // --- standard mailboxes ----------------------------------------------------------
  // The mailbox URL of a type ("inbox", "archive", "drafts", "sent", "junk",
  // "trash", "import" or a "/"-path); "" for an empty type, no_header_value
  // when none can be named.
  std::string get_standard_mailbox(std::string const& type);
  std::string get_mailbox_type(std::string const& name);
  bool set_mailbox_type(std::string const& name, std::string const& type);
  // Records the special-use type of one mailbox's attributes; its type or
  // no_header_value.
  std::string scan_attributes_for_mailbox_types(std::string const& name, case_insensitive_set_t const& attributes);
  void scan_attributes_for_mailbox_types();

  // --- applying results (imap_account_results.cc) -----------------------------------
  // Applies a successful result, stage by stage, to the state, the mailbox
  // objects, the UID map and the store, then finishes the connection.
  void handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result) override;
  // Brings the server's mailbox list into the account (entries, objects,
  // attributes, standard mailboxes, flags, synchronisation); a complete list
  // also removes what the server no longer lists.
  void handle_mailboxes(imap_result_t const& result);

  // --- results of uploads, copies and deletions (imap_account_c2s_results.cc) ----------
  // Uploads and copies give their messages the new UIDs (or undo a move, or
  // hand an unwanted server copy to the destination's `uids_to_expunge`);
  // deletions at the current location remove the messages, at the old
  // location they end the move; pending deletions leave `uids_to_expunge`.
  // False when the result is unusable as a whole (COPYUID lists of
  // different lengths, an APPEND without UIDs): the destination is then
  // "failed", no message was changed, and the caller finishes the
  // connection without the later stages.
  bool apply_client_to_server_result(imap_action_t const& action, imap_result_t const& result);
  // Keywords the server refused in the action's mailbox join its
  // "refused_keywords": they stay on the messages here and are sent no more.
  // The user is told once, when the account first meets the refusal.
  void learn_refused_keywords(imap_action_t const& action, imap_result_t const& result);
  // The flags (joined with blanks) without the keywords the mailbox refused.
  std::string without_refused_keywords(std::string const& flags, std::string const& mailbox) const;
  // Whether another mailbox of the account refused the keyword already (the
  // user was told then).
  bool refused_elsewhere(std::string const& keyword, std::string const& mailbox) const;
  // An upload that did not reach its end runs again (`may_retry`, within
  // max_number_of_retries) with the messages from `destination_uids.size()`
  // on, keeping the action's mailbox values; the uploaded ones are reported
  // finished. A message there without a usable source (none, a placeholder,
  // no stored text) is left out alone and reported finished. True when the
  // connection runs again; false leaves finishing it to the caller.
  bool retry_rest_of_upload(std::shared_ptr<connection_t>& connection, imap_result_t const* result, bool may_retry);
  // Synchronises (not quick) the destinations whose new copies came without
  // a UID; called once the connection is finished or runs again.
  void resynchronize_destinations();

  // Takes the uploaded messages out of the action (and one without a usable
  // source where the upload stopped, left out alone) and reports them
  // finished; true while messages remain to be uploaded.
  bool drop_settled_uploads(imap_action_t& action, imap_result_t const* result);

  // --- failures and repairs (imap_account_failures.cc, imap_account_repairs.cc) -------
  // One failed run of the connection's action, by result code: the action
  // runs again on the same connection, or the connection is finished (after
  // a question, a cancelled local change, a repair, giving up); a failed
  // disconnection is dropped. Every path is bounded: an action runs at most
  // retry_limit() + 1 times without an answer of the user, and every
  // question ends by itself with an answer that ends the work.
  void did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result) override;
  // A failure no rerun can mend (no password, a refused certificate, the
  // user's cancel): the account goes offline and reports the reason
  // (did_stop) with the diagnostic `prefix`.
  void stop_until_taken_online(imap_failure_t& failure, char const* prefix);
  // The reason of a stop as the user reads it: with the account's name and
  // URL and that it stays offline.
  std::string stop_text(std::string const& reason) const;
  // The smaller of "maxNumberOfRetries" and "KsIMAPMaxNumberOfRetries"
  // (default 100, read once per process).
  std::uint32_t retry_limit() const;
  static void forget_retry_limit_for_testing();
  // The server counts as unreachable for the connection layer.
  bool server_unreachable() const;

  // --- client-to-server message work (imap_account_c2s_work.cc) ---------------------------
  // Each turns one batch (ids of this account, ascending, never empty) into
  // one queued action under the key of the mailbox the server command works
  // in, and leaves in the batch exactly the ids that action covers. The
  // mailbox (and a copy's destination) is the first member's.
  // Flags: a run of members with one identical change.
  void store_flags(id_set_t& batch);
  // Copy or move out of "#old-source.path" into "#source.path", batch size.
  void copy_messages(id_set_t& batch);
  // APPEND of private copies of the messages' texts, up to a little over
  // 100,000 bytes. A member without a text of its own (a placeholder, a
  // file gone) is left out and marked refused; one with unresolved signing
  // or encryption problems is left out unmarked.
  void add_messages(id_set_t& batch);
  void delete_current_messages(id_set_t& batch);
  void delete_old_messages(id_set_t& batch);
  // A fetch of the bodies, each UID once; takes the whole batch.
  void verify_messages(id_set_t const& batch);
  void delete_messages(std::string const& mailbox, id_set_t const& batch, std::vector<std::uint32_t> const& uids,
    bool current);
  // (UID, size) per member in batch order, the UID from `uids` at the same
  // position; sizes from "#imap-size" only `with_sizes`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> uids_with_imap_sizes(id_set_t const& batch,
    std::vector<std::uint32_t> const& uids, bool with_sizes);
  // Ids whose text went out in an upload that may not have been answered
  // (kept on the disk, see imap_sent_uploads.h): uploaded again, they are
  // looked for in the destination first. Made at the first upload.
  std::shared_ptr<sent_uploads_t> uploads_sent;
  sent_uploads_t& sent_uploads();
  // Messages whose move within this account went back before its answer
  // (withdraw_open_move), by id. Each is marked "#move-withdrawn" in the
  // store too, saved with the move back, so that a process ended before the
  // copy was met keeps looking for it in the next run. `listed`, `read`:
  // the mailboxes synchronised (or found unchanged) in this run since, and
  // read to their end after that (nothing left to fetch): the copy, made
  // before, would have been met there. Once every mailbox is read, there is
  // none, and the mark goes.
  struct withdrawn_move_t {
    std::set<std::string> listed;
    std::set<std::string> read;
  };
  std::map<std::int32_t, withdrawn_move_t> moves_withdrawn;
  // The marks the store holds, as the account is made (the constructor
  // calls it).
  void load_withdrawn_moves();
  // The copy of that move was met, or cannot be any more: the mark goes.
  void settle_withdrawn_move(std::int32_t id);
  // The mailbox `path` was synchronised, or found unchanged since it was
  // last read: a copy in it is among its messages or its new UIDs.
  void note_mailbox_listed(std::string const& path);
  // Its work is done: once it was listed and nothing is left to fetch, it
  // has no copy a withdrawn move is waiting for.
  void note_mailbox_read(std::string const& path);
  // An upload needs no search any more: the message has its UID or is gone.
  bool upload_settled(std::int32_t id);
  // Drops from the record what the store as opened settles (see
  // imap_sent_uploads.h); the constructor calls it, and keeps for each
  // upload left open the flags the server was known to have as the store
  // opened: the old copy's known flags where the message has them (the
  // user changed some before its move), else its flags. Those of the first
  // start after the upload was recorded are kept in the record and used by
  // every later start until the copy is met.
  void settle_sent_uploads();
  // Those flags, by id, until the upload's copy is met. The store saves
  // seconds after a change, so a process killed after an upload went out
  // may have left the store without the flags the upload carried (a change
  // taken over from the old copy of a move, or the user's); the server's
  // copy then holds the newer flags, and only what changed here against
  // these is the user's to store over them. The old copy's known flags may
  // be gone by the time the copy is met (its mailbox read first, the copy
  // found gone), and the user's change, already in the store's flags,
  // would be taken for what the server had. A message has no known server
  // flags without a UID, so a change the user made in a later run (offline,
  // before the copy is met) would be in the flags that run's store opened
  // with as well, hence those of the first start.
  std::map<std::int32_t, std::string> upload_flags_at_start;
  // The server copies a deletion's STORE may have marked \Deleted (kept on
  // the disk, see imap_marked_deletions.h). Made at the first use.
  std::shared_ptr<marked_deletions_t> deletions_marked;
  std::shared_ptr<marked_deletions_t> const& marked_deletions();
  // Whether a deletion of message `id`'s copy `uid` may have marked it.
  bool deletion_may_have_marked(std::int32_t id, std::uint32_t uid);
  // Drops from that record what the store as opened settles, and counts the
  // mark of each copy still waiting on its deletion among the flags the
  // server holds for it (deletion_marks.h); the constructor calls it.
  void settle_marked_deletions();
  // Other clients' messages whose \Deleted marks a deletion on a server
  // without UIDPLUS took off for its EXPUNGE (kept on the disk until they
  // are back, see imap_lifted_marks.h). Made at the first use.
  std::shared_ptr<lifted_marks_t> marks_lifted;
  std::shared_ptr<lifted_marks_t> const& lifted_marks();

  // --- completing actions (imap_account_completion.cc) ---------------------------------
  void did_finish(std::shared_ptr<connection_t> connection) override;
  // Client-to-server work dropped before it ran (its mailbox or the account
  // went offline or failed): its ids leave their in-flight state on a later
  // turn of the main queue, so that the planner takes them up again.
  void did_drop_waiting_action(std::shared_ptr<action_t> const& action) override;
  // The follow-up chain of a synchronised mailbox: pending expunges, then
  // missing bodies, then the deletion of an empty mailbox marked for it, then
  // IDLE or its timer. At most one action is queued per call.
  void did_complete_all_actions_for_key(std::string const& key) override;
  void check_for_persistent_connection(std::string const& key) override;
  void check_did_complete_all_actions() override;
  // Keeps the IDLE period an IDLE connection settled on as "idle_minutes".
  void update_idle_minutes(connection_t const& connection);

  // --- local mailbox operations (imap_account_mailboxes.cc) -----------------------------
  // The entry of a name, added (with its missing parents, which are virtual)
  // when there is none; a new entry is "new" and gets a mailbox object.
  plist::dictionary_t& create_mailbox(plist::dictionary_t& mailboxes, std::string const& name, bool real, bool notify);
  // Whether some entry has the name as its parent.
  bool is_parent_mailbox(std::string const& name) const;
  // The names one level inside `name` (non-empty), in name order; a level
  // known only through the entries below it is among them.
  std::vector<std::string> submailbox_names(std::string const& name) const;
  // Whether the server may delete the mailbox now: no message lies in it
  // and every copy out of it is confirmed (no message moved out still has
  // its old UID there or lacks its UID at an IMAP destination).
  bool may_delete_on_server(std::string const& name);
  // Removes a mailbox's messages and then its entry and object. `reset`
  // re-adds an empty entry (resynchronisation); `vanished`: the server no
  // longer lists it. A mailbox whose messages could not all be removed stays
  // unless one of the flags is set.
  // `keep`: messages that stay whatever their state (a resynchronisation
  // looks for them again).
  void did_delete_mailbox(std::string name, bool reset, bool vanished, id_set_t const& keep = {});
  // Moves a mailbox and the mailboxes below it locally: entries, objects,
  // messages and UID-map tables.
  void local_rename_of_mailbox(std::string const& old_name, std::string const& new_name);
  // Removes the messages lying in a mailbox ("" is the whole account) from
  // the store; messages never uploaded stay unless `force`, and then the
  // result is false and the place goes offline.
  bool delete_messages_in_database(std::string const& name, bool force, id_set_t const& keep = {});

  // --- resynchronisation keeping local work (imap_account_resync.cc) ------------------------
  // Throws away the mailbox's local copy and state before it is fetched
  // again, except what local work depends on (see imap_resync_matches.h):
  // those messages stay, without their UIDs there, listed in the mailbox's
  // entry; so do its pending deletion or rename, "schedule" and
  // "windowInDays". Messages never uploaded stay as always.
  void reset_mailbox_keeping_local_work(std::string const& name);
  // Whether the mailbox still looks for kept messages: nothing that depends
  // on its UIDs may be planned for them until it is done.
  bool is_resynchronizing(std::string const& name) const;
  // A fetched message of the mailbox `path` that a kept message is: that
  // message gets `uid` (at its place, or as its old copy); true when so.
  bool adopt_resynchronized_copy(std::string const& path, std::string const& url, std::uint32_t uid,
    body_part_t const& body);
  // A fetched message that is the server copy of a recorded upload whose
  // UID never reached the store (the process ended between the APPEND and
  // the save): that message, with the same Message-ID and text, gets `uid`
  // instead of a second copy being stored; true when so. Of several such
  // messages (copies of one message put into the mailbox with flags of
  // their own), the one whose flags are `server_flags`, the flags the server
  // reported for the copy (none when it reported none), is taken first: an
  // upload carries its message's flags, and the UIDs follow the order the
  // uploads went in, not the order the messages were made. A move within
  // the account carries its old copy's flags on the server instead, which
  // another client may have changed unseen: where one sent from here has the
  // flags as well, that one is taken.
  bool adopt_uploaded_copy(std::string const& url, std::uint32_t uid, body_part_t const& body,
    std::optional<std::string> const& server_flags = std::nullopt);
  // The recorded uploads (settled in this run or not) a fetched message may
  // be the copy of: those that hold its Message-ID, in ascending order, or
  // every one when the store cannot look a Message-ID up. Every message a
  // run moves or uploads stays recorded until the next start, and each
  // message fetched is looked for among them.
  std::vector<std::int32_t> recorded_uploads_with_message_id(body_part_t const& body);
  // The copy met is the upload (or copy) of message `id` from an earlier
  // run whose store opened with `at_start` ("upload_flags_at_start"): the
  // flags the server reports for it are merged against the old copy's known
  // flags, where the message has them, else against `at_start`, so that
  // only the user's changes since then are stored over the server's.
  void take_flags_of_earlier_upload(std::int32_t id, std::string const& at_start);
  // The message left the mailbox of this account its upload went to before
  // the upload's answer came (its move to here taken back): a copy that
  // upload made is a stray (see sent_uploads_t::withdraw).
  void withdraw_open_upload(std::int32_t id);
  // The message went back to the mailbox of this account it was moved from,
  // or on to another, before the move's answer came (the process ended
  // between the two): a copy that move made in another mailbox here is the
  // message's own, not a message of its own. Kept until such a copy is met
  // or every mailbox was read without one (see moves_withdrawn), across
  // restarts.
  void withdraw_open_move(std::int32_t id);
  // A fetched message that is such a copy (the same Message-ID and text,
  // outside the message's mailbox): it becomes the message's old copy,
  // which the planner deletes, or moves there, instead of it being stored
  // as a second message. An old copy the message still has from its move
  // (a COPY left it, a MOVE took it) goes from the server. True when so.
  bool adopt_withdrawn_move(std::string const& url, std::uint32_t uid, body_part_t const& body);
  // A fetched message that is the copy of an upload whose answer never came
  // (withdrawn, or still open) of a message that now lies on another server,
  // with the same Message-ID and text: our own stray copy, deleted from the
  // server instead of being stored as a second message; true when so.
  bool drop_withdrawn_upload(std::string const& path, std::string const& url, std::uint32_t uid,
    body_part_t const& body);
  // After a result's message updates: once the mailbox was listed completely
  // and all its messages are fetched, what was not found ends its wait (a
  // server copy gone from the server goes here too, unless it was moved in
  // and can be copied again; a move out of it ends).
  void finish_resynchronization(std::string const& path, bool complete);
  // After a complete listing: while the mailbox is resynchronised, the
  // listed UIDs outside its download window (`outside`, none of them
  // expunged) are fetched too, as probes, so that a kept message whose
  // server copy is old is found again instead of being taken for gone.
  // Outside a resynchronisation the probes of the last one are forgotten.
  void probe_outside_window(std::string const& path, std::vector<std::uint32_t> const& outside);

  // --- the mailbox tree (imap_hierarchy.cc) ------------------------------------------------
  // Replaces `hierarchy` by the account's tree of mailboxes and makes a
  // mailbox object for every node that has none.
  void get_hierarchy(plist::dictionary_t& hierarchy) override;

  // --- message updates (imap_account_updates.cc, imap_account_flags.cc,
  // imap_account_fetched.cc) ------------------------------------------------
  // The message-update stage of a result for the mailbox `path` (URL
  // `mailbox_url`): the download window, flags and labels, fetched bodies,
  // sizes and verification, then the reconciliation of the mailbox's UIDs
  // (new ones to fetch, gone ones deleted after the store's delay).
  // `previous_last_seen_uid` is the mailbox's "last_seen_uid" from before
  // this result (0 for none). The pipeline calls it when the result has
  // message updates or is complete.
  void handle_message_updates(imap_action_t const& action, imap_result_t const& result, std::string const& path,
    std::string const& mailbox_url, std::uint32_t previous_last_seen_uid);

  // --- removing the account, mailbox requests of the user (imap_account_removal.cc,
  // imap_account_mailbox_requests.cc) --------------------------------------------------------------
  // Removes the account's messages from the store (those never uploaded only
  // after the user chose "Force Delete"), reports the account gone and hands
  // over its state file; false when the user kept them.
  bool delete_account(std::vector<std::string>& paths, bool force) override;
  // Makes the mailbox locally and queues its creation on the server; with
  // `unique` a taken name gets "-1", "-2"... The name used.
  std::string create_mailbox(std::string const& name, bool unique);
  // Why the name cannot be a mailbox of this server, or "": a part of it
  // holds the hierarchy delimiter the server listed its mailboxes with, and
  // the server would make a tree of mailboxes of it; or its folder here
  // would be another mailbox's (mailbox_folder_problem).
  std::string mailbox_name_problem(std::string const& name) const;
  // Why the mailbox of that name (namespace and all) cannot have a folder
  // of its own, or "": it, or a level of it not made yet, would have the
  // folder of another mailbox (see mailbox_folder_index.h).
  std::string mailbox_folder_problem(std::string const& name) const;
  // Why no mailbox can be made, or renamed to, under the (normalised) name
  // until the server has carried out what is pending, or "": the name is
  // still the server's name of a mailbox renamed here, or the new name of a
  // rename (or a level inside it), or a level above it is to be deleted.
  // The account keys its mailboxes by their names on the server, so a
  // second mailbox of such a name would share the entry of the first, and
  // the rename or deletion would carry it away on the server.
  std::string pending_mailbox_problem(std::string const& name) const;
  // When the name has a problem: tells the user (an alert) and answers true.
  bool refuses_mailbox_name(std::string const& name);
  // The alert (and the warning) of a refused mailbox name.
  static void tell_mailbox_name_refused(std::string const& name, std::string const& problem);
  // The delimiter of the server's last mailbox list ('\0' before any, or
  // when the server has none).
  char hierarchy_delimiter() const;
  // A rename within one parent (not onto an existing name): a mailbox on the
  // server gets "new_mailbox_name" and is renamed there when the account is
  // idle; one that exists only here is renamed at once. False when refused.
  bool rename_mailbox(std::string const& old_name, std::string const& new_name);
  // A mailbox on the server gets "delete" and is deleted there once
  // may_delete_on_server; one that exists only here goes at once when it
  // holds nothing. False only for the inbox.
  bool delete_mailbox(std::string const& name);
  // Withdraw a pending rename or deletion (the server refused it).
  void cancel_rename_mailbox(std::string const& name);
  void cancel_delete_mailbox(std::string const& name);

  // --- members ------------------------------------------------------------------------
  std::string mailbox_in_use;
  bool force_synchronize_all = false;
  bool has_handled_data = false;
  // A complete list was applied since the account last connected (cleared
  // with its connections): see waits_for_list.
  bool listed_since_connecting = false;
  // Work was held for that list (see hold_for_list); a list is asked for.
  bool work_held_for_list = false;
  bool list_asked_for_held_work = false;
  bool last_action_failed = false;
  // Set when a connection to the server failed or timed out, cleared by the
  // server's next result; `results_handled` counts those results. While the
  // server does not answer, the manager plans a place's whole candidate set
  // once, not again after every failed attempt (a pass over 100,000 waiting
  // uploads holds the main thread for seconds, and the attempts repeat).
  bool server_not_answering = false;
  std::uint64_t results_handled = 0;
  std::map<std::string, std::string> standard_mailboxes;
  std::map<std::string, std::shared_ptr<imap_mailbox_t>> mailboxes;
  std::set<std::string> mailboxes_to_subscribe;
  std::set<std::string> mailboxes_to_unsubscribe;
  std::set<std::string> unmatched_standard_types;
  std::map<std::string, std::string> cached_states;
  tags::manager_t* tags_manager = nullptr;
  std::shared_ptr<uid::uid_values_t> uid_values;
  bool always_resynchronize_without_warning = false;
  bool always_resynchronize_size_mismatch = false;
  bool throttled = false;
  std::uint64_t throttle_count = 0;
  std::int64_t throttle_time = -1; // seconds since 1970; -1: never
  std::set<std::string> destinations_to_resynchronize;
  // The mailbox list being applied (during handle_mailboxes only).
  imap_result_t const* listed_result = nullptr;
  // While a list is applied: each standard mailbox's path and type, in the
  // order get_mailbox_type asks them, worked out once for the whole list
  // instead of from the settings for every listed name; dropped whenever a
  // standard mailbox may have changed (forget_standard_paths) and at the
  // list's end.
  std::vector<std::pair<std::string, std::string>> standard_paths;
  bool has_standard_paths = false;
  // A type asked for while a list was applied, whose name search waits for
  // the whole list (settle_standard_mailboxes).
  bool standard_search_deferred = false;
  // Mailboxes kept connected that the list found unchanged while its own
  // connection held them selected: they go back to IDLE there once it ends.
  std::set<std::string> idle_after_list;
  // Mailboxes whose rename the server refused with nobody to answer the
  // question about it: not sent again until the next complete list (which
  // shows whether another client renamed it or took the new name) or the
  // mailbox is taken online; kept for the process only.
  std::set<std::string> unanswered_renames;
  // A question about a failure is up: the account's later failures wait
  // here, in order, for its answer (ask_about_failure).
  bool asking_about_failure = false;
  std::deque<std::function<void()>> failures_after_question;
  // Goes with the account: an answer that comes after it is dropped.
  std::shared_ptr<int> const answer_guard = std::make_shared<int>(0);
  // Mailboxes the list found changed while its own connection held them
  // selected (name → quick): synchronised there once it ends, where the
  // server needs no SELECT and has just told that connection what changed.
  std::map<std::string, bool> sync_after_list;
  // When the state was last saved (or loaded): seconds since 1970.
  std::int64_t state_saved_at = 0;

  // Writes the state file and notes when (for mark_timestamps_changed).
  void save(atomic_saving::atomic_saving_t& saving) override;

protected:
  void mark_changed() { report_change(); }
  // The synchronisation times of a mailbox changed and nothing else: they go
  // to the disk with the next save, and on their own only when the saved
  // state is older than `timestamp_save_seconds`. A resynchronisation that
  // found nothing new then writes nothing; after a crash the times are at
  // most that much behind (the next full synchronisation comes that much
  // early). A clock set back to before the last save saves them too.
  void mark_timestamps_changed();
  static constexpr std::int64_t timestamp_save_seconds = 600;

private:
  // The user's choice in the account state, whatever a rebuild holds.
  bool is_online_by_choice() const;
  bool _held_for_rebuild = false;
  // The names that renames waiting for the server hold: each new name with
  // the mailbox being renamed to it, ordered so that the holders of one name
  // come together in the order of the entries. Read from every entry only
  // after a state was read or a local rename moved entries with their
  // pending renames (empty until then); `rename_mailbox` adds the one it
  // gives. A rename carried out or withdrawn since may linger: each holder
  // found is checked against its entry. So pending_mailbox_problem looks up
  // a name and the levels above it, not every entry for each of thousands
  // of mailboxes made one at a time.
  using held_names_t = std::set<std::pair<std::string, std::string>>;
  mutable std::optional<held_names_t> _names_held_by_renames;
  held_names_t& names_held_by_renames() const;
  // A synchronisation was asked for while held.
  bool _synchronize_after_rebuild = false;
  void update_mailbox(std::string const& name, std::vector<std::string> const& extra_keys);
  void notify_account_refresh();
  bool string_setting_differs(plist::dictionary_t const& settings, char const* key) const;
  std::string trash_sibling(std::string const& name);
  std::string default_standard_mailbox(std::string const& key);
  // Keeps the delimiter a mailbox list names, for names made later.
  void learn_hierarchy_delimiter(imap_result_t const& result);
  // True, with a warning in the protocol log, when the listed name (or a
  // level of it not made yet) would have the folder of another mailbox;
  // otherwise the name is indexed with its folder.
  bool takes_folder_of_another(mailbox_folder_index_t& folders, std::string const& name);
  // After a local rename: the types the old name had go with the mailbox.
  void follow_renamed_standard_mailbox(std::string const& from, std::string const& to);

  // Stages of handle_data (imap_account_results.cc).
  void apply_quotas(imap_result_t const& result);
  // Mailbox creation, deletion and rename results; a rename moves `path`.
  void apply_mailbox_operation(imap_action_t const& action, std::string& path);
  // The mailbox's "last_seen_uid" before the action's values were stored.
  std::uint32_t apply_status_values(imap_action_t const& action, std::string const& path);
  // False when the result concerns a mailbox without object (dropped).
  bool apply_synchronization_bookkeeping(std::int32_t kind, imap_result_t const& result, std::string const& path);
  void apply_message_updates(imap_action_t const& action, imap_result_t const& result, std::string const& path,
    std::string const& url, std::uint32_t previous_last_seen_uid);
  bool report_unknown_mailbox(imap_result_t const& result, std::string const& path);
  void withdraw_refused_deletion(std::string const& name, std::string const& reason);
  // Steps of did_fail (imap_account_failures.cc).
  // Asks the user about a failure without holding the main loop: the failed
  // action keeps its connection (its key waits) until `then` gets the answer,
  // from the main queue once the user gave it, while the rest of the
  // account's work and every other account's go on. The account's later
  // failures wait for the answer (did_fail), so one question is up at a time.
  void ask_about_failure(imap_failure_t failure, failure_question_t question,
    std::function<void(imap_failure_t& failure, int response)> then);
  void handle_failure(imap_failure_t& failure);
  void handle_generic_failure(imap_failure_t& failure);
  void handle_reply_failure(imap_failure_t& failure);
  void handle_rename_failure(imap_failure_t& failure);
  void answer_rename_failure(imap_failure_t& failure, int answer);
  void answer_generic_failure(imap_failure_t& failure, std::string const& first_button, int answer);
  void retry_failed_action(imap_failure_t& failure, bool give_up_now);
  void give_up_failed_action(imap_failure_t& failure);
  // The unattended end of a question: the mailbox waits as "failed", an
  // account-wide action for the retry timer. Nothing local is withdrawn.
  void try_failed_action_later(imap_failure_t& failure);
  void cancel_flag_changes(imap_action_t const& action);
  void cancel_message_deletion(imap_action_t const& action);
  void note_deletion_marks(imap_action_t const& action);
  // Repairs (imap_account_repairs.cc).
  void ignore_unfetchable_messages(imap_failure_t& failure);
  void answer_unfetchable_messages(imap_failure_t& failure, int answer);
  void resynchronize_after_failure(imap_failure_t& failure, bool size_mismatch);
  void resynchronize_failed_mailbox(imap_failure_t& failure, std::string const& name);
  void repair_refused_select(imap_failure_t& failure);
  void adopt_private_namespace(imap_failure_t& failure);
  void mark_protocol_error(imap_failure_t& failure);
  void repair_mailbox_not_empty(imap_failure_t& failure);
  void repair_too_big(imap_failure_t& failure);
  void answer_too_big(imap_failure_t& failure, std::int32_t id, int answer);
  // The mailbox an upload or copy wrote into: the action's for an upload,
  // its destination otherwise.
  static std::string const& written_mailbox(imap_action_t const& action);
  // Stages of apply_client_to_server_result.
  bool apply_upload_or_copy(imap_action_t const& action, imap_result_t const& result);
  void cancel_failed_copy(std::int32_t id, std::string const& destination);
  bool still_wants_server_copy(imap_action_t const& action, std::string const& url, std::int32_t id);
  void give_up_server_copy(std::string const& destination, std::uint32_t uid);
  // True when the destination is to be synchronised (the UID is unknown).
  bool apply_new_uid(imap_action_t const& action, imap_result_t const& result, std::string const& destination,
    std::string const& url, std::int32_t id, std::uint32_t uid);
  // A move of message `id` to `destination` made its copy, whose UID the
  // server did not name and which no Message-ID can find: the message stays
  // where the user put it, without a UID, and the destination read again
  // meets the copy by its text (adopt_uploaded_copy). Gone back to its old
  // place, it would be deleted with its old copy, and the copy stored as a
  // new message without what was kept only here. True when so.
  bool seeks_copy_by_text(std::int32_t id, std::string const& destination);
  // Those messages, by id, until the copy is met: the destination's path
  // and whether it was listed since. Read to its end after that without the
  // copy, the message goes back as it did before (the copy is then stored
  // as a message of its own).
  struct copy_sought_t {
    std::string path;
    bool listed = false;
  };
  std::map<std::int32_t, copy_sought_t> copies_sought_by_text;
  void give_up_copies_sought(std::string const& path);
  void move_back_to_old_location(std::int32_t id);
  void apply_message_deletions(imap_action_t const& action);
  void keep_after_withdrawn_deletion(std::int32_t id);
  // Helpers of the client-to-server work.
  std::vector<std::uint32_t> uids_of(id_set_t const& batch, char const* field);
  bool destination_of_batch(id_set_t const& batch, std::string& destination);
  void leave_out_of_upload(std::int32_t id, std::string const& destination);
  void forget_standard_paths() { has_standard_paths = false; }
  // After a list is applied: the name searches deferred while it was are
  // made over every mailbox it gave (imap_standard_mailboxes.cc).
  void settle_standard_mailboxes();
  // Stages of handle_mailboxes (imap_mailbox_list.cc).
  case_insensitive_set_t excluded_mailbox_names(imap_result_t const& result);
  void apply_listed_mailbox(std::string const& name, mailbox_info_t const& info, bool complete);
  void remove_unlisted_mailboxes(imap_result_t const& result);
  // Its rename was carried out on the server, the answer lost: renames it
  // here; the children the list does not have under their new names join
  // `pending` (one may wait for a rename of its own, carried out as well).
  bool renamed_before_its_answer(std::string const& name, plist::dictionary_t const& entry, imap_result_t const& result,
    std::vector<std::string>& pending);
  // A mailbox the list no longer has, listed under the name another client
  // gave it; empty when no listed mailbox is certainly this one.
  struct rename_evidence_t;
  rename_evidence_t rename_evidence(imap_result_t const& result);
  std::string listed_under_new_name(plist::dictionary_t const& entry, imap_result_t const& result,
    rename_evidence_t const& evidence);
  // Renames it here to that name with its messages, children and UIDs; the
  // children the list does not have under their new names join `pending`.
  void follow_rename_elsewhere(std::string const& name, std::string const& new_name, imap_result_t const& result,
    std::vector<std::string>& pending);
};

} // namespace ks

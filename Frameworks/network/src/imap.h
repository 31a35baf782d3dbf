#pragma once
// The IMAP4rev1 client: one connection to one IMAP server.
//
// It derives from the connection (socket, TLS, timeouts, protocol log,
// connection-level result codes) and is driven by the background runner: the
// account installs one action at a time (`set_action`), the runner connects
// (`attempt_connect`: greeting, capabilities, STARTTLS), authenticates
// (`authorize`: XOAUTH2, CRAM-MD5, PLAIN or LOGIN, then CAPABILITY and ID),
// runs the action and takes the result (`retrieve_and_reset_data`).
//
// A mechanism the server refuses itself (BAD, or NO before any secret) gives
// way to the next one that keeps the secret as safe as the link does (over a
// link without TLS only CRAM-MD5), and the password is not asked for again;
// with none left `authorize` ends with 8 (the account stops with the reason)
// instead of a login that every retry would see refused the same way.
// A connection lost (or timed out) before a mechanism's answer came is no
// refusal of either: `authorize` ends with the connection's code, for the
// account to retry as after any lost connection.
//
// The work is spread over several sources that share this one object:
//   imap.cc          state, construction, actions and results, sequence numbers
//   imap_session.cc  tags and commands, greeting, STARTTLS, login, IDLE's end, LOGOUT
//   imap_reader.cc   reading responses with their literals and what each one does
//   imap_lexer.cc    the grammar pieces: numbers, strings, flags, capabilities ...
//   imap_fetch.cc    FETCH responses into message-update records
//   imap_actions.cc  the action dispatcher, the synchronisations, the common ending
//   imap_select.cc   selecting a mailbox, server names of mailboxes, namespaces
//   imap_uid_sets.cc UID set texts, the UIDs of an action, new messages, searches
//   imap_body_fetch.cc message bodies in timed batches, retries and placeholders
//   imap_message_changes.cc storing flags and labels, deleting messages
//   imap_idle.cc     waiting for changes with IDLE (or NOOP polling)
//   imap_mailboxes.cc the mailbox list, subscriptions, quota; create, delete, rename
//   imap_upload.cc   uploading messages with APPEND; what uploads and copies share
//   imap_copy.cc     copying and moving messages to another mailbox
//
// Everything runs on the connection's background job, except `end_idle`,
// which another thread may call while IDLE runs (it holds `_idle_mutex`).
//
// A server is not trusted: every size it announces is checked against the
// limits below before memory is taken for it, every loop ends with the text
// it reads, and a response that leaves the command's responses out of step
// with the reader closes the connection, so that nothing of one command can
// be taken for a response to the next.
#include <network/connection.h>
#include <network/connection_result.h>
#include <network/sequence_table.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ks {

class imap_action_t;

// IMAP-level result codes; they share one number space with the connection's
// codes (connection.h), not with the action kinds.
namespace imap_code {
inline constexpr int bad = 1000;             // tagged BAD
inline constexpr int no = 1001;              // tagged NO; a SASL mechanism that failed over TLS
inline constexpr int alert = 1002;           // tagged NO [ALERT]
inline constexpr int read_only = 1003;       // the mailbox is read-only: nothing can be deleted
inline constexpr int temporary = 1004;       // "temporarily", UNAVAILABLE, SERVERBUG, throttled
inline constexpr int nonexistent = 1005;     // [NONEXISTENT]
inline constexpr int already_exists = 1006;  // [ALREADYEXISTS]
inline constexpr int try_create = 1007;      // [TRYCREATE]
inline constexpr int uids_vanished = 1008;   // UIDs of the action are gone (first run only)
inline constexpr int uid_mismatch = 1009;    // a FETCH UID that contradicts the table
inline constexpr int beyond_exists = 1010;   // a FETCH beyond the number of messages
inline constexpr int unparsable = 1011;      // a response that does not parse
inline constexpr int uidvalidity_changed = 1012;
inline constexpr int destination_uidvalidity_changed = 1013;
inline constexpr int size_mismatch = 1014;   // server sizes differ from the local copies
inline constexpr int nothing_fetched = 1015; // no message of a body fetch came back complete
inline constexpr int flags_unverified = 1016;
inline constexpr int select_refused = 1017;
inline constexpr int unexpected_tag = 1018;  // a completion with someone else's tag
inline constexpr int mailbox_not_empty = 1021;
inline constexpr int delete_refused = 1023;
inline constexpr int store_refused = 1024;
inline constexpr int over_quota = 1025;
inline constexpr int too_big = 1026;
inline constexpr int retry_fetch = 1027;     // a body fetch failed: run the action again
// Messages to delete were marked \Deleted but not expunged, because an
// EXPUNGE could have removed other messages too.
inline constexpr int left_marked = 1028;
// UIDNEXT went back below the UIDs known here under the same UIDVALIDITY (a
// server restored from a backup): the mailbox is taken as newly numbered.
inline constexpr int uids_given_again = 1029;
inline constexpr int outside_namespaces = 1019; // NO, and the target lies outside the personal namespaces
inline constexpr int refused = 1020;            // NO to an upload or copy the namespaces do not explain
} // namespace imap_code

// What one server may make the client hold. Each is far beyond what a real
// server sends and far below what would exhaust a desktop machine.
namespace imap_limit {
// Messages in one mailbox (EXISTS, the sequence-number table): 2^24 UIDs are
// a 64 MiB table; the largest real mailboxes hold a few million messages.
inline constexpr std::uint32_t max_messages = 1u << 24;
// UIDs the sets of one action's responses may expand to (COPYUID, APPENDUID).
inline constexpr std::size_t max_uid_set = 1u << 24;
// Bytes of all literals of one response: servers refuse messages far smaller.
inline constexpr std::size_t max_literal_bytes = std::size_t(256) << 20;
// Literals of one response. Each holds a buffer of its own, some 50 bytes
// beside its text, so a response of tiny literals held ten times what its
// bytes count; at this many the buffers stay within the bytes above. A real
// response has a handful.
inline constexpr std::size_t max_literals_per_response = std::size_t(1) << 22;
// Bytes of all literals of one command's responses (the bodies it holds
// until the action's result is applied): a message larger than this is
// beyond what servers accept, and the budget keeps what one command holds
// to this order of size whatever the server sends (a body fetch holds a few
// megabytes). The excess ends the command with an error before it is read.
inline constexpr std::size_t max_command_literal_bytes = std::size_t(128) << 20;
// Bytes of the text of one response, its lines joined (a SEARCH of every
// message of the largest mailbox fits many times over).
inline constexpr std::size_t max_response_text = std::size_t(64) << 20;
// Responses to one command: a FETCH and an EXPUNGE for every message of the
// largest mailbox, and more.
inline constexpr std::size_t max_responses_per_command = std::size_t(4) * max_messages;
// Mailboxes one list may report: real accounts have thousands; the
// account applies this many in a few seconds. More fails the list.
inline constexpr std::size_t max_mailboxes = 100'000;
// A listed mailbox the account takes: every level of a name is a mailbox of
// its own, made for it when the server lists only the child, so a name
// longer or deeper than this is ignored (one of 200,000 levels made parents
// of every length, 24 GB), and a list whose names, with the parents the
// account lacks, make more than max_mailboxes fails.
inline constexpr std::size_t max_mailbox_name_length = 4096;
inline constexpr std::size_t max_mailbox_levels = 256;
// Attributes of one listed mailbox: the standard and special-use ones are
// a dozen or two; the account keeps them in its state file.
inline constexpr std::size_t max_mailbox_attributes = 64;
// Flags (keywords, Gmail labels, mailbox attributes) one parenthesised list
// gives, and the bytes of their names: a real message has a handful, and
// the account stores them with the message, so a server's list of a million
// held some 250 MB, and as much again for every other message so listed.
inline constexpr std::size_t max_flags_per_list = 5000;
inline constexpr std::size_t max_flag_bytes_per_list = std::size_t(1) << 20;
// Quota entries (root and resource) of one result: a server reports a few
// roots of a few resources each; the account keeps them in its state file.
inline constexpr std::size_t max_quota_entries = 1000;
// Rounds of asking for the UIDs of new messages while the server keeps
// announcing more: real mailboxes settle in one or two.
inline constexpr int max_new_uid_rounds = 64;
// Rounds of the Gmail new-UID scan: one answers every UID the server knows;
// the others only catch what arrived meanwhile.
inline constexpr int max_label_scan_rounds = 4;
// Longest UID set text of the flag, deletion, copy and move commands.
inline constexpr std::size_t max_uid_set_text = 900;
} // namespace imap_limit

// How `select_mailbox` may bring the sequence-number table up to date.
namespace select_option {
inline constexpr unsigned by_modseq = 1;     // fast or full decided by CONDSTORE's modification sequence
inline constexpr unsigned fast = 2;          // try the fast path (only new UIDs)
inline constexpr unsigned synchronizing = 4; // the caller synchronises; changes nothing here
inline constexpr unsigned create = 8;        // create and subscribe a mailbox that does not exist
} // namespace select_option

using namespace_list_t = std::vector<std::pair<std::string, char>>;

class imap_t : public connection_t {
public:
  // Keeps construction to `create`, so that every client is shared.
  struct Private {
    explicit Private() = default;
  };
  explicit imap_t(Private);
  static std::shared_ptr<imap_t> create();
  ~imap_t() override;

  // --- the connection's operations -----------------------------------------
  std::string get_key() const override;
  int attempt_connect() override;
  int authorize() override;
  void disconnect() override;
  void set_action(std::shared_ptr<action_t> action) override;
  bool continue_after_ending_idle(std::size_t seconds) override;
  std::shared_ptr<connection_result_t> retrieve_and_reset_data() override;
  keychain::protocol_t get_protocol_type() const override;
  std::string selected_mailbox_key() const override;
  // Carries out the installed action; what it learnt is in `result()`, the
  // text for the user in the error string. An action kind that is not an
  // IMAP action is refused with 2.
  int run_action() override;
  // The quiet that ends a burst of changes heard in IDLE before DONE goes out
  // (see imap_idle.cc); a test lengthens it past a loaded machine's pauses.
  std::chrono::milliseconds idle_burst_quiet{ 150 };

  // --- mailbox selection (imap_select.cc) -------------------------------------
  using select_options_t = unsigned;
  // Selects the action's mailbox and brings the sequence-number table, the
  // flags and the UIDVALIDITY check up to date (see select_option).
  int select_mailbox(select_options_t options);
  // The action's mailbox has a complete sequence-number table here.
  bool is_mailbox_selected() const;
  // The action's mailbox is the one the server has selected.
  bool is_mailbox_semi_selected() const;
  // Re-reads the flags from the recent UID up to `last` (CONDSTORE only).
  int check_recent_messages(std::uint32_t last);
  void take_covering_modseq();
  // After IDLE reported changes: the mailbox's modification sequence for the
  // result, when the changes it covers are all in the result (see the source).
  int cover_idle_changes();
  // The server's name for a key with "/" between levels: encoded, joined with
  // the server's delimiter and quoted, ready for a command.
  // With `new_name` (a mailbox to be made or renamed to): a part that holds
  // the server's delimiter is refused (NO, the reason as the error) before
  // anything that changes the server is sent; the one LIST that finds the
  // delimiter serves both.
  int resolve_mailbox_name(std::string const& key, std::string& server_name, bool new_name = false);
  // Creates and subscribes the mailbox; lists it for the result.
  int create_mailbox_name(std::string const& key, std::string const& server_name);
  // The namespaces from NAMESPACE or the account's own text.
  int read_namespaces();

  // --- UID sets (imap_uid_sets.cc) ----------------------------------------------
  // UIDs that stand next to each other in the mailbox become one range, so
  // "5:9" when no message of the mailbox lies between 5 and 9; a range never
  // covers a message that was not asked for.
  std::string uids_string_for_uids(std::vector<std::uint32_t> const& uids) const;
  // The action's UIDs that still exist, cut to a command of bounded length,
  // with the optional check of their sizes.
  int prepare_uids_for_current_action(std::vector<std::uint32_t>& uids, std::string& text);
  // Asks for the UIDs (and dates) of messages announced by EXISTS.
  int fetch_new_uids();
  // The UID of a message with this Message-ID (and INTERNALDATE when given) in
  // the selected or the destination mailbox; `uid` stays 0 when none is found.
  // The Message-IDs read carry the UIDs of their responses, whichever
  // mailbox they came from, so `destination` no longer changes the look-up.
  int search_for_message(bool destination, std::string const& internal_date, std::string const& message_id,
    std::uint32_t uid_floor, std::set<std::uint32_t>& taken, std::uint32_t& uid);
  // The flags the mailbox keeps, in the server's spelling.
  std::vector<std::string> permitted_subset_of_flags(std::vector<std::string> const& flags) const;
  // The index in the sequence-number table (sequence number - 1) of a UID.
  std::optional<std::size_t> index_of_uid(std::uint32_t uid) const;

  // --- body fetch (imap_body_fetch.cc) ----------------------------------------------
  int fetch_bodies();
  std::uint64_t get_single_fetch_count() const { return _single_fetch_count; }

  // --- state -----------------------------------------------------------------
  // Forgets the selected mailbox and the continuation and IDLE state, and
  // installs a fresh result.
  void reset();
  // Forgets everything about the selected mailbox.
  void reset_mailbox_data();

  // The UID of sequence number n (1-based), 0 while not known. n must be in
  // range (verify_sequence_number); anything else is a programming error.
  std::uint32_t sequence_number_to_uid(std::size_t n);
  // 0, or 2 with an error text when n is outside [1, number of messages].
  int verify_sequence_number(std::size_t n);
  // Removes sequence number n; the later ones move down by one.
  int expunge_sequence_number(std::size_t n);
  // False when `update` carries a size or a body and `updates` already does.
  bool verify_unique_message_update(std::uint32_t uid, message_update_t const& update,
    std::vector<std::shared_ptr<message_update_t>> const& updates) const;

  // --- commands ----------------------------------------------------------------
  // Each formats a command, puts a new tag in front of it ("C0 SELECT ...")
  // and writes it; most then read the responses up to its completion.
  using connection_t::write_command;
  int write_command(std::string& tag, char const* format, ...) __attribute__((format(printf, 3, 4)));
  int write_command_with_argp(std::string& tag, char const* format, va_list args);
  int write_command_and_read_responses(char const* format, ...) __attribute__((format(printf, 2, 3)));
  // The same with a protocol log that keeps only the start and the end of a
  // long stream of responses.
  int truncated_write_command_and_read_responses(char const* format, ...) __attribute__((format(printf, 2, 3)));
  // Reads until the command's tagged OK and handles nothing (LOGOUT).
  int write_command_and_ignore_responses(char const* format, ...) __attribute__((format(printf, 2, 3)));
  // The last `private_length` characters are a secret: the log and the latest
  // command show ten bullets instead. With a non-empty `tag`, the text goes
  // out as a continuation line of that command and its responses are read.
  int write_private_command_and_read_responses(std::string& tag, std::size_t private_length, char const* format, ...)
    __attribute__((format(printf, 4, 5)));
  int write_private_command_and_read_responses(std::size_t private_length, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
  // The next command's tag: a letter from the action's kind and the counter.
  std::string next_tag();

  // Sends CAPABILITY unless the capabilities are known.
  int update_capabilities();
  // Sends DONE for a running IDLE; the connection is cancelled when the
  // completion does not arrive within `seconds` (framer transport).
  int end_idle(std::size_t seconds);

  // --- reading responses ---------------------------------------------------------
  // One response: its lines and the literals they announce. After a
  // failure, `_response_partial` says whether part of a response was read
  // (and lost with it).
  int read_response();
  // Reads and handles responses until the command's tagged completion or a
  // continuation request; `tag` is "*" for the greeting.
  int read_and_parse_responses(std::string const& tag, bool ignore);
  // Handles the response that read_response has read.
  int parse_tagged_response(std::string const& tag);
  // A bracketed response code at the cursor.
  int parse_response_code();
  // Appends the text up to the next space or NUL and moves past it; false,
  // with the cursor unmoved, when the text ends first.
  bool parse_until(std::string& out);
  // Puts a response in place as read_response would, with the cursor at its
  // start: `text` with a line feed where each literal was announced.
  void set_response(std::string text, std::vector<std::vector<char>> literals = {});
  std::string const& response_text() const { return _response; }
  // What the cursor has not read yet.
  std::string remaining_text() const { return std::string(_cursor, _end); }

  // --- grammar pieces (each leaves the cursor behind what it read, or where it
  // was when it fails; none skips leading spaces) ----------------------------------
  void skip_spaces();
  bool parse_nocase_literal(char const* upper_case_text);
  bool parse_unsigned(std::uint32_t& out);
  bool parse_uint64_t(std::uint64_t& out);
  bool parse_uidvalidity(std::uint32_t& out);
  void parse_sequence_set(std::vector<std::uint32_t>& out);
  bool parse_quoted_char(char& out);
  bool parse_quoted_string(std::vector<char>& out);
  bool parse_string(std::vector<char>& out);
  bool parse_string(std::string& out);
  bool parse_nstring(std::vector<char>& out);
  bool parse_atom(std::string& out, bool bracket);
  bool parse_astring(std::string& out);
  // A mailbox name: an astring, or a quoted string holding 8-bit bytes,
  // which only a literal may carry but which a server that ignores the
  // encoding of names sends (taken as it is, with a warning).
  bool parse_mailbox_name(std::string& out);
  bool parse_delimiter(char& out);
  bool parse_flags(name_set_t& out, bool gmail_labels);
  // The rest of a keyword past its atom that is no atom ("]", 8-bit text),
  // with a warning in the log; nothing when the keyword ends there.
  void parse_odd_keyword_tail(std::string& element);
  bool parse_namespace_response();
  bool parse_namespaces(namespace_list_t& out);
  void parse_capabilities();
  bool parse_quota_response();

  // --- FETCH ----------------------------------------------------------------------
  int parse_fetch_response(std::uint32_t sequence_number);

  // --- what the reader learnt -------------------------------------------------------
  std::set<std::string> const& get_capabilities() const { return _capabilities; }
  bool has_capability(std::string const& atom) const { return _capabilities.count(atom) != 0; }
  std::uint64_t get_append_limit() const { return _append_limit; }
  bool is_gmail() const { return is_gimap; }
  // The greeting's capabilities decide it; tests set it themselves.
  void set_gmail(bool flag) { is_gimap = flag; }
  std::vector<std::uint32_t> const& get_sequence_numbers() const { return _sequence_number_to_uid.values(); }
  std::map<std::uint32_t, std::uint32_t> const& get_early_sequence_map() const { return _early_sequence_map; }
  name_set_t const& get_flags() const { return _flags; }
  name_set_t const& get_permanent_flags() const { return _permanent_flags; }
  namespace_list_t const& get_personal_namespaces() const { return _personal_namespaces; }
  namespace_list_t const& get_other_users_namespaces() const { return _other_users_namespaces; }
  namespace_list_t const& get_shared_namespaces() const { return _shared_namespaces; }
  std::vector<std::uint32_t> const& get_search_results() const { return _search_results; }
  // (UID, Message-ID) in the order read; UID 0 where the response named none.
  std::vector<std::pair<std::uint32_t, std::string>> const& get_message_ids() const { return _message_ids; }
  std::map<std::uint32_t, std::string> const& get_internal_dates() const { return _internal_dates; }
  std::string const& get_continuation_text() const { return _continuation_text; }
  std::string const& get_last_response_code() const { return _last_response_code; }
  bool is_read_only() const { return _read_only; }
  bool did_uidnext_change() const { return _uidnext_changed; }
  bool saw_bye() const { return _bye_seen; }
  bool saw_untagged_ok() const { return _untagged_ok_seen; }
  bool saw_tagged_ok() const { return _tagged_ok_seen; }
  bool saw_continuation() const { return _continuation_seen; }
  bool is_idle_running() const { return _idle_running; }
  std::uint64_t get_tag_counter() const { return _tag_counter; }
  std::set<std::string> const& get_failed_mechanisms() const { return _failed_mechanisms; }
  imap_result_t& result();

  // The mailbox the server has selected (written by mailbox selection).
  void set_selected_mailbox(std::string name, std::string semi_selected, std::string server_name);
  std::string const& get_selected_mailbox() const { return _selected_mailbox; }
  std::string const& get_semi_selected_mailbox() const { return _semi_selected_mailbox; }
  std::string const& get_selected_mailbox_server_name() const { return _selected_mailbox_server_name; }
  // Responses concern a mailbox examined besides the selected one.
  void set_destination_mailbox(bool flag) { _destination_mailbox = flag; }
  // Set while a command waits for a continuation request.
  void set_continuation_expected(bool flag) { _continuation_expected = flag; }
  void set_idle_running(bool flag);

private:
  imap_action_t* imap_action() const;
  std::int32_t action_kind() const;
  // Gmail labels are asked for with flags in this action.
  bool labels_active() const;
  // "FLAGS", or "FLAGS X-GM-LABELS" when labels are active.
  char const* flags_item() const;
  bool condstore_usable() const;
  // CONDSTORE is usable and the mailbox's modification sequence this action
  // knows is one the server's has not gone below: CHANGEDSINCE from it
  // answers every change.
  bool changes_since_usable();
  int finish_action();
  int complete_gmail_labels();
  int scan_new_uids_for_labels(std::set<std::uint32_t>& new_uids);
  int drop_foreign_messages(std::set<std::uint32_t>& new_uids);
  int select_command(std::string const& server_name, select_options_t options);
  int fast_synchronization(std::uint32_t last, bool& done);
  int restore_lifted_marks();
  int complete_table_by_search(bool& completed);
  // The answer to complete_table_by_search: every UID, ascending.
  void adopt_searched_table(std::vector<std::uint32_t> uids);
  int full_synchronization(std::uint32_t last);
  // After a full listing: fails with uids_given_again when the server
  // has gone back below UIDs known here (see the source).
  int refuse_uids_given_again(std::uint32_t last, std::uint32_t planned_uidnext);
  int refresh_flags(std::uint32_t last);
  // The flags of the UIDs from `low` to `high`, only those changed since the
  // action's modification sequence with `changed_since`, which is cleared
  // when the server refused it and all came.
  int fetch_flags(std::uint32_t low, std::uint32_t high, bool& changed_since);
  int find_delimiter(std::string const& first, std::string const& key, char& delimiter);
  // A part of a new name (modified UTF-7) that holds the server's delimiter
  // would make a tree of mailboxes of one name.
  int refuse_part_holding_delimiter(std::string const& key, std::vector<std::string> const& parts, char delimiter);
  // A level of a new name that ends in the mark of a level kept as the
  // server sent it, but that the server never sent so, would go to it
  // without the mark and come back as another name.
  int refuse_level_kept_as_sent(std::string const& key, std::vector<std::string> const& levels);
  int store_flags();
  int verify_stored_flags(std::vector<std::uint32_t> const& uids, std::string const& set,
    std::vector<std::string> const& set_flags, std::vector<std::string> const& cleared_flags);
  int store_gmail_labels(std::vector<std::uint32_t> const& uids, std::string const& set);
  int delete_messages();
  // IDLE (imap_idle.cc)
  int idle();
  int poll_without_idle();
  int idle_cycles(bool keywords);
  int read_idle_start(std::string const& tag);
  int wait_while_idling(std::string const& tag, bool keywords, bool& timed_out, bool& action_ends);
  int stop_idle_on_request(std::string const& tag);
  int end_idle_cycle(std::string const& tag, bool keywords, bool timed_out);
  int read_rest_of_burst(std::string const& tag, bool& action_ends);
  int read_idle_completion(std::string const& tag);
  int nudge_done(std::string& noop_tag);
  int request_flag_changes();
  bool idle_changes_available();
  std::size_t unknown_uids_at_end() const;
  void shorten_idle_interval();
  void lengthen_idle_interval();
  // Mailbox list and management (imap_mailboxes.cc)
  int list_mailboxes();
  int change_subscriptions(bool subscribe);
  int list_namespaces(char const* command, namespace_list_t const& namespaces);
  int read_inbox_quota();
  // Before a list of every mailbox's status on a connection with no mailbox
  // selected: INBOX examined when it is as the action says the account left
  // it (see imap_mailboxes.cc).
  int examine_unchanged_inbox(bool& examined);
  int create_mailbox();
  int delete_mailbox();
  int rename_mailbox();
  int unsubscribe_quietly(std::string const& server_name);
  // Uploads and copies (imap_upload.cc, imap_copy.cc)
  int add_messages();
  int upload_messages(std::string const& key, std::string const& name);
  // The upload or copy whose record could not be written: nothing goes out.
  int unrecorded_upload();
  int upload_message(std::size_t index, std::string const& key, std::string const& name, bool& last);
  // A literal of this many bytes goes without waiting for the go-ahead.
  bool sends_non_synchronizing(std::uint64_t size) const;
  int send_append(std::string const& name, std::string const& flags, std::string const& date, std::string const& text,
    std::string& tag);
  // After an APPEND sent without waiting for the go-ahead: true when its
  // answer (BAD, or a connection lost before it) says the server did not
  // take such a literal, and the same message goes again at once.
  bool non_synchronizing_refused(int code, std::string const& tag);
  // After an APPEND that waited for the go-ahead because of such a refusal:
  // whether its answer settles that the server needs them.
  void settle_synchronizing_literals(int code);
  int read_append_responses(std::string const& tag);
  int note_refused_text(int code, std::string const& text, std::size_t text_key);
  int flags_for_upload(body_part_t const& message, std::string& flags);
  int find_earlier_upload(std::string const& message_id, std::uint64_t size, std::uint32_t& uid);
  // The new copy's UID from APPENDUID or, without it, the message above
  // `floor` with its Message-ID and `size` (the newest with the Message-ID
  // when none has that size; 0 when none has the Message-ID).
  int account_for_upload(std::size_t index, body_part_t const& message, std::uint32_t floor, std::uint64_t size);
  // The RFC822.SIZE of each candidate, left out of the result's updates.
  int server_sizes(std::vector<std::uint32_t> const& candidates, std::map<std::uint32_t, std::uint64_t>& sizes);
  int finish_upload();
  int copy_messages(std::string const& key, std::string const& name);
  int find_copies(std::vector<std::uint32_t> const& uids, std::string const& set, std::string const& name);
  // The size the action knows for a source UID, 0 when none.
  std::uint64_t source_size(std::uint32_t uid) const;
  // search_for_message in the destination, taking only a message of `size`
  // (any when 0).
  int search_for_copy(std::string const& internal_date, std::string const& message_id, std::uint64_t size,
    std::uint32_t floor, std::set<std::uint32_t>& taken, std::uint32_t& uid);
  // The action's UIDs missing from `kept` when the action is a retry.
  std::vector<std::uint32_t> vanished_in_retry(std::vector<std::uint32_t> const& kept) const;
  // Looks for the copies of those UIDs in the destination by Message-ID and
  // adds the ones found to the result's pairs.
  int find_moved_copies(std::vector<std::uint32_t> const& vanished, std::string const& name);
  // What a refusal of an upload or copy means; TRYCREATE and the MOVE
  // fallback are the callers'.
  int explain_refusal(int code, std::string const& key, std::string const& name);
  // After TRYCREATE: CREATE and SUBSCRIBE.
  int create_missing_target(std::string const& name);
  // Lists the target for the account when it does not know it yet.
  int check_target_known(std::string const& key, std::string const& name);
  unsigned take_workarounds(std::size_t text_key);
  bool hold_back_keywords(int code, std::string& flags, std::vector<std::string>& held);
  int store_held_keywords(std::size_t index, std::vector<std::string> const& held);
  int delete_without_uidplus(std::vector<std::uint32_t> const& uids, std::string const& set);
  int search_other_deleted(std::vector<std::uint32_t> const& uids, std::vector<std::uint32_t>& others);
  int leave_marked(std::vector<std::uint32_t> const& uids, std::string const& set, char const* reason);
  // STORE +FLAGS.SILENT (\Deleted) of the set, noted in the result, once
  // the action's record of it is on the disk.
  int mark_deleted(std::string const& set);
  std::vector<std::string> refused_flags(std::vector<std::string> const& wanted,
    std::vector<std::string> const& permitted) const;
  void note_unpermitted_keywords(std::vector<std::string> const& wanted, std::vector<std::string> const& permitted,
    std::size_t messages) const;
  int store_flag_change(std::string const& set, char sign, std::vector<std::string>& flags);
  bool refuses_keyword(int code) const;
  void note_refused_keyword(std::string const& keyword);
  std::vector<std::string> without_refused_keywords(std::vector<std::string> const& flags);
  // NO, with the count in the error text, when messages of a deletion that
  // the server answered OK are still in the mailbox.
  int check_removed(std::vector<std::uint32_t> const& uids);
  int fetch_batch(std::vector<std::uint32_t> const& batch, std::vector<std::uint32_t>& placeholders);
  void make_placeholder(std::uint32_t uid, int code, std::uint64_t timeout);
  // Closes the connection without LOGOUT after a failure that left the
  // responses of a command unread.
  void drop_out_of_step_connection(int code);
  // False, with the mailbox forgotten, when the known UIDs of the table do not
  // ascend.
  bool verify_table_order();
  int read_private_responses(std::string& tag, std::size_t private_length, char const* format, va_list args);
  int write_tagged_and_read(bool truncated, bool ignore, char const* format, va_list args);
  int read_greeting(bool starttls_mode);
  int negotiate_starttls(bool starttls_mode);
  int send_id();
  int authenticate_xoauth2(std::string const& token);
  int authenticate_cram_md5(std::string const& password, std::set<std::string>& failed_mechanisms);
  int authenticate_plain(std::string const& password, std::set<std::string>& failed_mechanisms);
  int authenticate_login(std::string const& password, std::set<std::string> const& failed_mechanisms);
  // The server refused the mechanism of `atom` ("AUTH=CRAM-MD5", or "LOGIN")
  // itself, not the secret: it is taken off this connection's capabilities
  // and added to `failed_mechanisms`; a code only `authorize` sees.
  int refuse_mechanism(std::string const& atom, std::set<std::string>& failed_mechanisms);
  // After such a refusal: whether a mechanism is left that keeps the secret
  // as safe as this link does (for an OAuth2 account, none); false with the
  // error text set when none is.
  bool safe_mechanism_left(bool login_refused, bool forced_login, bool oauth2);
  int parse_numbered_response(std::uint32_t number);
  int parse_untagged_word(std::string const& word, std::string const& first_word, bool& unknown);
  void forget_selection_outside_its_actions();
  // The action goes on without the mailbox the server has selected: that
  // mailbox's table and news are no longer kept (see _other_mailbox_selected).
  void leave_selection_to_its_mailbox();
  int handle_exists(std::uint32_t number);
  int handle_expunge(std::uint32_t number);
  int handle_list(bool lsub);
  int handle_esearch();
  int handle_status();
  int handle_uidplus(bool copy);
  int handle_no();
  int handle_bad();
  static bool throttle_detection_disabled();
  // Before TLS: whether the response at the cursor is one of those that
  // decide on TLS (capabilities and status responses).
  bool read_before_tls() const;
  void check_literal_use();
  int read_literal(std::size_t length, std::size_t& literal_total);
  std::string next_characters(std::size_t count) const;
  bool parse_literal_marker();
  int fetch_target(std::uint32_t n, std::vector<std::shared_ptr<message_update_t>>*& target,
    std::vector<std::shared_ptr<message_update_t>>& pending, std::uint32_t& uid, bool& duplicate);
  // True when a record was dropped as a second size or body of the UID.
  bool move_pending(std::uint32_t uid, std::vector<std::shared_ptr<message_update_t>>& pending);
  int fetch_uid_item(std::uint32_t n, std::vector<std::shared_ptr<message_update_t>>& pending, bool& duplicate);
  int fetch_flags_item(std::vector<std::shared_ptr<message_update_t>>& target, bool labels, char const* start);
  int fetch_body_item(std::uint32_t uid, std::vector<std::shared_ptr<message_update_t>>& target, bool& duplicate);
  int fetch_message_id_item(std::uint32_t n);
  // The items of one FETCH response; `named` is the UID its UID item gave.
  int parse_fetch_items(std::uint32_t n, std::uint32_t& named);
  void forget_message_ids();
  int fetch_internaldate_item(std::uint32_t uid);
  int ignore_unannounced_fetch(std::uint32_t n, std::size_t size);
  [[noreturn]] void programming_error(char const* condition) const;

  // Response buffers of the reader.
  std::string _response;
  std::vector<std::vector<char>> _literals;
  std::size_t _next_literal = 0;
  // Since the last command was written: literal bytes read, FETCH responses
  // ignored for messages the server never announced, listed names ignored
  // for their length, and whether an upload took one such response for the
  // message it added.
  std::size_t _command_literal_bytes = 0;
  std::size_t _unannounced_fetches = 0;
  std::size_t _long_names_ignored = 0;
  bool _emulated_exists = false;
  bool _truncate_log = false;

  // The selected mailbox: the key whose sequence-number table is complete, the
  // key the server has selected, and the name sent with SELECT.
  std::string _selected_mailbox;
  std::string _semi_selected_mailbox;
  std::string _selected_mailbox_server_name;
  // The server may still have a mailbox selected that the current action
  // does not work on (the last action's, left as it was): its numbered
  // answers (EXISTS, EXPUNGE, FETCH) are news of that mailbox, numbered by
  // its table, and none of the action's. Until the next SELECT.
  bool _other_mailbox_selected = false;

  bool is_gimap = false;

  bool _destination_mailbox = false;
  bool _read_only = false;
  bool _uidnext_changed = true;
  // The UIDNEXT the current selection reported; 0 when it reported none.
  std::uint32_t _selection_uidnext = 0;
  // Read by other threads (is_idle_running); written under `_idle_mutex`.
  std::atomic<bool> _idle_running{ false };
  std::mutex _idle_mutex;

  bool _continuation_expected = false;
  std::string _continuation_text;

  std::set<std::string> _capabilities;
  std::uint64_t _append_limit = 0;
  std::set<std::string> _failed_mechanisms;

  name_set_t _flags;
  name_set_t _permanent_flags;
  bool _permanent_flags_seen = false;

  std::uint64_t _tag_counter = 0;

  char const* _cursor = nullptr;
  char const* _end = nullptr;

  namespace_list_t _personal_namespaces;
  namespace_list_t _other_users_namespaces;
  namespace_list_t _shared_namespaces;

  bool _tagged_completion_seen = false;
  // Set from the greeting of a connection that is to start TLS until the
  // handshake is done: what comes before may have been written by anyone on
  // the path, so only what decides on TLS is read (see imap_reader.cc).
  bool _before_tls = false;
  bool _response_partial = false;
  bool _continuation_seen = false;
  bool _untagged_ok_seen = false;
  bool _tagged_ok_seen = false;
  bool _bye_seen = false;
  std::string _last_response_code;
  // The first word of the response being handled (its tag).
  std::string _response_tag;

  // The Message-IDs a look-up read, each with the UID of its response (a
  // message's number may change before it is looked for), and the bytes they
  // hold: what the
  // server may make the connection keep of them is bounded like one
  // response's text (forget_message_ids empties both).
  std::vector<std::pair<std::uint32_t, std::string>> _message_ids;
  std::size_t _message_id_bytes = 0;
  std::vector<std::uint32_t> _search_results;
  std::map<std::uint32_t, std::string> _internal_dates;
  // Set while a mailbox's listing fetches the dates of all its messages,
  // and while the dates of newly announced ones are fetched: those go to
  // the result only. Keeping them on the connection would hold
  // about a hundred bytes per message for as long as the mailbox stays
  // selected, and the look-ups that compare dates fetch their own.
  bool _dates_to_result_only = false;
  sequence_table_t _sequence_number_to_uid;
  // A UID went into the table next to unknown ones: its order is checked
  // when the command's answers end.
  bool _table_unverified = false;
  // The server's names of listed mailboxes with their keys, for STATUS.
  std::map<std::string, std::string> _listed_names;
  // The keys of the list that only a name ending in the delimiter gave so
  // far ("Foo" for "Foo/"), with that name: the level's own listing replaces
  // what the hint said.
  std::map<std::string, std::string> _level_hints;
  // complete_table_by_search waits for its answer / the answer fitted.
  bool _table_search_pending = false;
  bool _table_search_adopted = false;
  std::map<std::uint32_t, std::uint32_t> _early_sequence_map;
  // The sizes the destination mailbox's FETCH answers named (they reach no
  // result), read with its Message-IDs so that a copy's size costs no
  // command of its own; forget_message_ids empties it.
  std::map<std::uint32_t, std::uint64_t> _destination_sizes;

  bool const _gmail_labels_enabled;
  // Cleared for good when the server answers UID SEARCH with BAD.
  bool _uid_search_works = true;
  // Set for good when the server's quota answer could not be used.
  bool _quota_off = false;
  // Quota entries beyond the limit were ignored (said once).
  bool _quota_entries_dropped = false;
  // Waits made with the keywords check of IDLE.
  std::uint64_t _keywords_counter = 0;
  std::uint64_t _alert_count = 0;

  // Rewritings of a message that the server refused as it was, for the next
  // upload of the same text (key: the hash of its stored text), whatever
  // action that belongs to.
  std::vector<std::pair<std::size_t, unsigned>> _workarounds;
  // UID MOVE failed once in this action: copies go on with UID COPY.
  bool _move_failed = false;
  // Set when the server refused a literal sent without its go-ahead, though
  // it offers LITERAL+ or LITERAL-: every later APPEND waits for it, over
  // reconnections too (the capability list says the same each time).
  // Unconfirmed until an APPEND that waited is answered.
  bool _synchronizing_literals = false;
  bool _synchronizing_unconfirmed = false;

  // Body fetch: the UIDs still to fetch, next one at the back, and how many
  // more batches hold one message only after a failure.
  std::vector<std::uint32_t> _pending_uids;
  std::uint64_t _single_fetch_count = 0;
};

// "INBOX." for the prefix "INBOX" and the delimiter ".", quoted when it must
// be; "\"\"" for the empty prefix.
std::string prefix_for_namespace(std::pair<std::string, char> const& name_space);

} // namespace ks

#pragma once
// Actions: one unit of protocol work that an account hands to one of its
// connections (synchronise a mailbox, store flags, append messages, send one
// message, disconnect, wait in IDLE). Actions are always held through shared
// pointers: the account's queue, the connection that runs the action and the
// code that made it may hold one at once.
//
// The kind numbers are fixed: IMAP command tags are taken from them and the
// account manager, the arbiter and the interface compare them. They are not
// result codes, though the two number spaces overlap.
//
// The connection layer (Frameworks/network) reads and updates actions while it
// runs them; these types therefore depend on nothing above the foundation.
#include <foundation/flat_set.h>
#include <foundation/no_header_value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class body_part_t;

namespace ks {

namespace action_kind {
inline constexpr std::int32_t send_message = 0;
inline constexpr std::int32_t connect_only = 1;
inline constexpr std::int32_t authenticate_only = 2;
inline constexpr std::int32_t disconnect = 3;
inline constexpr std::int32_t idle = 4;
inline constexpr std::int32_t list_mailboxes = 1000;
inline constexpr std::int32_t list_subscriptions = 1001;
inline constexpr std::int32_t synchronize_mailbox = 1002;
inline constexpr std::int32_t quick_synchronize_mailbox = 1003;
inline constexpr std::int32_t fetch_bodies = 1004;
inline constexpr std::int32_t store_flags = 1005;
inline constexpr std::int32_t append_messages = 1006;
inline constexpr std::int32_t copy_messages = 1007;
inline constexpr std::int32_t delete_messages = 1008;
inline constexpr std::int32_t expunge_uids = 1009;
inline constexpr std::int32_t create_mailbox = 1010;
inline constexpr std::int32_t delete_mailbox = 1011;
inline constexpr std::int32_t rename_mailbox = 1012;
} // namespace action_kind

// The kind's name as the code calls it ("store_flags"); "unknown" for any
// other number.
char const* action_kind_name(std::int32_t kind);

class action_t {
public:
  explicit action_t(std::int32_t kind) : kind(kind) {}
  virtual ~action_t();
  action_t(action_t const&) = delete;
  action_t& operator=(action_t const&) = delete;

  virtual std::string get_key() const = 0;
  virtual std::string get_secondary_key() const;
  // The store id of the message the action sends; -1 for actions that send none.
  virtual std::int32_t get_current_msg_id() const = 0;

  std::int32_t const kind;
  // How often this action failed and was run again; the connection waits that
  // many seconds before it runs the action again.
  std::uint64_t retry_count = 0;
  // Set while the account must not ask the user for a password.
  bool suppress_password_requester = false;
};

class imap_action_t : public action_t {
public:
  imap_action_t(std::int32_t kind, std::string mailbox_name);
  // The UIDs go into `uid_sizes` in ascending order, each with size 0.
  imap_action_t(std::int32_t kind, std::string mailbox_name, std::set<std::uint32_t> const& uids);
  imap_action_t(std::int32_t kind, std::string mailbox_name, ks::flat_set<std::uint32_t> const& uids);
  // A rename (kind 1012) from the old name to the new one.
  imap_action_t(std::string old_mailbox_name, std::string new_mailbox_name);

  std::string get_key() const override;
  std::string get_secondary_key() const override;
  std::int32_t get_current_msg_id() const override;

  std::set<std::string> mailboxes_to_subscribe;
  std::set<std::string> mailboxes_to_unsubscribe;
  std::string mailbox_name;
  std::string new_mailbox_name;
  std::vector<std::int32_t> message_ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_sizes; // (UID, size in bytes or 0)
  std::vector<std::string> message_id_headers;
  bool current_location = false;
  std::string mailbox_type;
  bool is_all_mail = false;
  bool fetch_gmail_labels = false;
  std::set<std::string> gmail_labels;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0xFFFFFFFF; // all bits set: not known
  std::uint32_t last_seen_uid = 0;
  std::uint32_t first_known_uid = 0;
  // The greatest UID stored here for a mailbox whose state names no last
  // seen UID (a store rebuilt after the account's state was lost): the
  // synchronisation reads the flags up to it, which it otherwise reads only
  // up to the last seen UID. 0 when nothing is stored.
  std::uint32_t last_known_uid = 0;
  std::uint32_t destination_uidvalidity = 0;
  std::uint32_t destination_last_seen_uid = 0;
  std::uint64_t mailbox_size = 0;
  std::uint64_t highest_modseq = 0;
  std::vector<std::string> flags_to_add;
  std::vector<std::string> flags_to_remove;
  std::vector<std::string> labels_to_add;
  std::vector<std::string> labels_to_remove;
  std::string destination_mailbox;
  bool destination_known = false;
  std::vector<std::shared_ptr<body_part_t>> messages_to_append;
  // Run on the connection's thread before the first message goes out (an
  // APPEND, or the UID MOVE or COPY of a copy): it returns once what must be
  // on the disk before (the account's record of it) is there, false when
  // that could not be written; nothing goes out then. Empty: nothing to wait
  // for.
  std::function<bool()> before_upload;
  // Run on the connection's thread before a deletion's UID STORE +FLAGS
  // (\Deleted) goes out: it returns once the account's record of the copies
  // it marks is on the disk, false when that could not be written; nothing
  // is marked then. Empty: nothing to wait for.
  std::function<bool()> before_marking;
  // Run on the connection's thread before a deletion on a server without
  // UIDPLUS takes the \Deleted marks off other clients' messages, with the
  // mailbox's UIDVALIDITY and their UIDs: it returns once the account's
  // record of them is on the disk, false when that could not be written;
  // the marks stay on then. `after_remarking` is told once they are back,
  // `left_unmarked` when the deletion ended without putting them back (its
  // connection lost): the mailbox's next synchronisation is to.
  std::function<bool(std::uint32_t, std::vector<std::uint32_t> const&)> before_unmarking;
  std::function<void(std::uint32_t, std::vector<std::uint32_t> const&)> after_remarking;
  std::function<void(std::uint32_t, std::vector<std::uint32_t> const&)> left_unmarked;
  // A synchronisation: other clients' messages whose marks a deletion of an
  // earlier run took off and never put back (the process was killed between),
  // under the UIDVALIDITY they belong to. Marked again once the mailbox is
  // selected under it, before the flags are read; then `after_remarking`.
  std::uint32_t marks_uidvalidity = 0;
  std::vector<std::uint32_t> marks_to_restore;
  // Some message of the upload or copy went out before without its UID
  // coming back: each is looked for in the destination before it is sent,
  // and a copy's messages gone from the source are looked for there (as in
  // a retry).
  bool look_for_earlier_uploads = false;
  // Ascending: the destination's UIDs that stored messages held when the
  // upload was made. A copy found there under one of them is that other
  // message (one of the same Message-ID and size, or the same text stored
  // twice), never an earlier upload of this one.
  std::vector<std::uint32_t> uids_held_at_destination;
  std::map<std::uint32_t, std::string> message_id_by_old_uid;
  bool ignore_server_subscriptions = false;
  std::string namespace_response = no_header_value;
  bool fetch_failed_repeatedly = false;
  bool ignore_permanent_flags = false;
  // Keywords the mailbox refused before (too long, too many): they stay on
  // the messages here and go out in no STORE or APPEND again.
  std::set<std::string> refused_keywords;
  std::string gmail_archive_mailbox;
  std::string gmail_trash_mailbox;
};

class smtp_action_t : public action_t {
public:
  // A send (kind 0) of the stored message: the key is
  // "smtp-send-msg-id-" followed by the id.
  smtp_action_t(std::int32_t message_id, std::shared_ptr<body_part_t> message);
  // A disconnect (kind 3) of the connection with the key given.
  struct disconnect_tag_t {};
  smtp_action_t(disconnect_tag_t, std::string key);

  std::string get_key() const override;
  std::int32_t get_current_msg_id() const override;

  std::string key;
  std::int32_t message_id = -1;
  std::shared_ptr<body_part_t> message;
  std::string sent_marker_path;
  // Written before the final dot of the message data, removed once the
  // server has answered it (accounts/sent_archive.h); empty for none.
  std::string unconfirmed_marker_path;
  std::string request_dsn = no_header_value;
  std::string report_dsn = no_header_value;
  // The message left the queue (deleted, say) while the send waited for a
  // connection: the job sends nothing. Set on the main thread before the job
  // starts.
  bool withdrawn = false;
};

} // namespace ks

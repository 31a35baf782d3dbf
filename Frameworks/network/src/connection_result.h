#pragma once
// What one server job hands back to its account: the common base, the IMAP
// result with its per-message records, and the SMTP result. The connection
// fills a result while its action runs and hands it over once, on the main
// thread; the account applies it to the store. These types hold data and
// answer questions; they do no protocol work.
#include <foundation/text.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class body_part_t;

namespace ks {

class action_t;

using name_set_t = std::set<std::string, less_than_strcasecmp>;

class connection_result_t {
public:
  virtual ~connection_result_t();
  // How many per-message records it holds: what letting it go costs.
  virtual std::size_t records() const;
  std::shared_ptr<action_t> action;
};

// An SMTP action reports its outcome through the result code alone; the
// result only tells which action ended.
class smtp_result_t : public connection_result_t {};

// One record about the message whose UID it stands under. Asking for data a
// kind does not carry is a broken invariant: consumers ask the has_ questions
// first.
class message_update_t {
public:
  virtual ~message_update_t();
  virtual bool is_expunged() const;
  virtual bool has_flags() const;
  virtual bool has_gm_labels() const;
  virtual void set_has_flags();
  virtual void set_has_gm_labels();
  virtual bool has_size() const;
  virtual bool has_body_part() const;
  virtual name_set_t const& get_flags() const;
  virtual name_set_t const& get_gm_labels() const;
  virtual std::uint32_t const& get_size() const;
  virtual std::shared_ptr<body_part_t> get_body_part() const;
  // The body handed over to the one who stores it: the record keeps nothing
  // of it afterwards (the text and whatever decoded copies storing made),
  // so that a result does not hold every body it brought until it goes.
  // Null once taken.
  virtual std::shared_ptr<body_part_t> take_body_part();
  virtual bool did_fail() const;
  // Writes the record to standard error, for debugging.
  virtual void dump() const = 0;
};

class message_expunge_t : public message_update_t {
public:
  bool is_expunged() const override;
  void dump() const override;
};

// Flags, Gmail labels or both: an empty set with has_flags() true means the
// message has no flags, not that they are unknown.
class message_flags_update_t : public message_update_t {
public:
  bool has_flags() const override;
  bool has_gm_labels() const override;
  void set_has_flags() override;
  void set_has_gm_labels() override;
  name_set_t const& get_flags() const override;
  name_set_t const& get_gm_labels() const override;
  void dump() const override;

  name_set_t flags;
  name_set_t gm_labels;
  bool gm_labels_valid = false;
  bool flags_valid = false;
};

class message_body_update_t : public message_update_t {
public:
  explicit message_body_update_t(std::shared_ptr<body_part_t> body_part) : body_part(std::move(body_part)) {}
  bool has_body_part() const override;
  std::shared_ptr<body_part_t> get_body_part() const override;
  std::shared_ptr<body_part_t> take_body_part() override;
  void dump() const override;

  std::shared_ptr<body_part_t> body_part;
};

class message_size_t : public message_update_t {
public:
  explicit message_size_t(std::uint32_t size) : size(size) {}
  bool has_size() const override;
  std::uint32_t const& get_size() const override;
  void dump() const override;

  std::uint32_t size = 0;
};

// The server could not deliver the message. The body record before it under
// the same UID is a placeholder that explains this (its header block starts
// with "X-Kestrion-Dummy-Message: full"): it is stored marked as a
// placeholder and must never be uploaded to any server.
class message_failure_t : public message_update_t {
public:
  bool did_fail() const override;
  void dump() const override;
};

// What STATUS said of a mailbox (with the list, where the server can).
struct mailbox_status_t {
  std::uint32_t messages = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t uidvalidity = 0;
  std::uint64_t highest_modseq = 0;
};

struct mailbox_info_t {
  name_set_t attributes;
  char delimiter = 0; // 0: the server has no hierarchy delimiter
  bool subscribed = false;
  // Every item of mailbox_status_t was reported.
  std::optional<mailbox_status_t> status;
};

class imap_result_t : public connection_result_t {
public:
  std::size_t records() const override;
  // Appends the record at the end of the UID's list.
  void add_message_update(std::uint32_t uid, std::shared_ptr<message_update_t> update);
  // The UID's records, an empty list made for a new UID.
  std::vector<std::shared_ptr<message_update_t>>& updates_for(std::uint32_t uid);

  // The key of the listed inbox, in the letter case the server spelled it
  // (INBOX is matched in any); null when the inbox is not listed.
  std::string const* listed_inbox() const;

  bool complete_set_of_mailboxes = false;
  std::map<std::string, mailbox_info_t> mailboxes;
  std::vector<std::string> private_namespaces;
  bool has_quotas = false;
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> quotas;
  // A copy: pairs of a source UID and the UID of its copy (0: not found).
  // An upload: element i is the UID of message i of the action, 0 for one
  // that was uploaded but whose UID could not be found.
  std::vector<std::uint32_t> source_uids;
  std::vector<std::uint32_t> destination_uids;
  // Of those, the UIDs an upload found by looking for the copy an earlier
  // run may have made (by Message-ID and size) instead of sending the
  // message: a copy of another message with the same text may be met so.
  std::vector<std::uint32_t> earlier_uploads_found;
  // An upload that stopped early: the messages from index
  // `destination_uids.size()` on (this many) were not uploaded, and the error
  // text says why. The result is to be applied whatever the code, so that
  // the uploaded ones are never sent again; the rest go into a retry of the
  // action (its retry count raised), which first looks for the message whose
  // upload was cut off before it sends it again.
  std::size_t messages_not_uploaded = 0;
  // The mailbox's modification sequence as the server reported it for the
  // whole mailbox (HIGHESTMODSEQ on selecting), or the one the action began
  // with. A MODSEQ in a FETCH names one message only: another session's
  // change with a lower value may not have been reported yet, so taking it
  // for the mailbox's would let the next CHANGEDSINCE skip that change.
  // Those go to highest_fetched_modseq, which nothing records.
  std::uint64_t highest_modseq = 0;
  std::uint64_t highest_fetched_modseq = 0;
  bool complete = false;
  // The UIDNEXT of the selection a complete listing was taken in (0 when
  // the server reported none). UIDs from it on were given after the
  // selection, possibly after the listing (a move into the mailbox on
  // another connection): the listing says nothing about them.
  std::uint32_t listing_uidnext = 0;
  std::map<std::uint32_t, std::vector<std::shared_ptr<message_update_t>>> message_updates;
  std::map<std::uint32_t, std::string> internal_dates;
  name_set_t permanent_flags;
  // Keywords the mailbox of the action refused on their own (NO [CANNOT],
  // NO [LIMIT], BAD) while the rest of the change or upload went through.
  name_set_t refused_keywords;
  // Keywords an upload went without and could not store on its new message
  // afterwards (by the new UID): the mailbox was not selected, having been
  // made for the upload. Not refused, only not on the server yet.
  std::map<std::uint32_t, name_set_t> unstored_keywords;
  // A deletion's STORE +FLAGS (\Deleted) may have reached the server (sent,
  // and not refused): should the deletion fail after it, its messages may
  // carry the mark on the copies they keep.
  bool deletion_marked = false;
  bool is_gimap = false;
  bool throttled = false;
};

} // namespace ks

#pragma once
// What happens to a message once an SMTP server has accepted it, and the
// record that keeps it from going out twice.
//
// The sent marker: an empty file "Database.noindex/SMTP/<server>/<id>" in the
// support folder (the server name encoded as the store encodes header file
// names, so no account URL can lead the path elsewhere). The SMTP connection
// writes it, synced to the disk, before the account hears of the success; the
// archival deletes it in the same crash-safe save that takes the message out
// of the send queue. So after any crash, a marker that is still there names a
// message that went out and whose archival did not reach the disk: the scan
// at start-up completes it instead of sending the message again.
//
// The unconfirmed marker: an empty file "<id>.unconfirmed" beside the sent
// marker. The SMTP connection writes it, synced, after the message data and
// before the final dot that ends it (before the dot the server holds no
// message: a crash there leaves no marker, and the queue sends the message
// again), and removes it once the server has answered the data (refused:
// nothing went out; accepted: after the sent marker is on the disk). One
// that stays names a message the server may have without our having seen
// it say so: a lost reply, whose error the account records in the save that
// deletes the marker, or a crash while waiting for it. For the crash, the
// scan at start-up records that error instead of letting the queue send the
// message a second time on its own; the user decides.
//
// `send_controller_t` is what the SMTP account manager tells of a sent
// message: the core controller implements it. `sent_archiver_t` is the first,
// narrow implementation (and the one tools and tests use): it archives by
// dropping "#relay", keeping its value in "#relayed", and moving the message
// to the mailbox its `sent_mailbox` function names.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class database_t;

namespace ks {

// "Database.noindex/SMTP", relative to the support folder.
extern char const* const sent_markers_folder;

// The marker of a message (relative to the support folder), and inside a
// support folder that ends in "/".
std::string sent_marker_relative_path(std::string const& server_name, std::int32_t message_id);
std::string sent_marker_path(std::string const& support_folder, std::string const& server_name, std::int32_t message_id);

// The unconfirmed marker of a message, as above.
std::string unconfirmed_marker_relative_path(std::string const& server_name, std::int32_t message_id);
std::string unconfirmed_marker_path(std::string const& support_folder, std::string const& server_name,
  std::int32_t message_id);

// The "#smtp-protocol-error" of a message whose send was cut off by a crash
// after its data had gone out.
extern char const* const unconfirmed_send_error;

// A marker left on the disk: the message it names, its path relative to the
// support folder and the (encoded) name of the server folder it lies in.
struct sent_marker_t {
  std::int32_t message_id = 0;
  std::string relative_path;
  std::string server_folder;
};

// The markers inside a support folder that ends in "/". Only files named by
// a decimal message id count ("0", leading zeros and other names do not).
std::vector<sent_marker_t> find_sent_markers(std::string const& support_folder);
// The unconfirmed markers, likewise ("<id>.unconfirmed" only).
std::vector<sent_marker_t> find_unconfirmed_markers(std::string const& support_folder);

// At start-up, before any message is offered for sending: a message with an
// unconfirmed marker, no sent marker and still queued gets
// `unconfirmed_send_error` (which takes it out of the queue), and the marker
// is deleted by the save that records it; any other unconfirmed marker is
// deleted at once. Returns the ids of the messages given the error.
std::vector<std::int32_t> settle_unconfirmed_sends(database_t& store);

class send_controller_t {
public:
  virtual ~send_controller_t();
  // The message has been accepted by the server of the SMTP account named;
  // its sent marker is on the disk.
  virtual void did_send_message(std::int32_t message_id, std::string const& server_name) = 0;
  // The SMTP account refused to send the message (it lacks the signing or
  // encryption it asked for) and recorded `reason` in its
  // "#smtp-protocol-error", which keeps it out of the queue. By default
  // nothing more happens.
  virtual void did_refuse_message(std::int32_t message_id, std::string const& reason);
};

class sent_archiver_t : public send_controller_t {
public:
  // The mailbox URL a sent message moves to; no_header_value (or an empty
  // function) leaves it where it is.
  using sent_mailbox_t = std::function<std::string(std::int32_t message_id)>;

  sent_archiver_t(std::shared_ptr<database_t> database, sent_mailbox_t sent_mailbox);
  ~sent_archiver_t() override;

  void did_send_message(std::int32_t message_id, std::string const& server_name) override;

  // At start-up, before any message is offered for sending: completes the
  // archival of every message that has a marker. Returns their ids.
  std::vector<std::int32_t> complete_pending_archives();

private:
  // Archives through the store's pending save, which deletes the marker.
  void archive(std::int32_t message_id, std::string const& marker);

  std::shared_ptr<database_t> _database;
  sent_mailbox_t _sent_mailbox;
};

} // namespace ks

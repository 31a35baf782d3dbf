#pragma once
// The per-message work of the message-update stage of an IMAP result: what
// one flag, size, body or failure record does to the stored message of its
// UID. imap_account_t::handle_message_updates frames it (download window,
// one coalescing scope around all records, UID reconciliation afterwards);
// these functions run inside that scope, with the mailbox's URL primary in
// the UID map, so that the UID questions concern this mailbox.
//
// Flags merge three-way: what the server reports now, the local "#flags",
// and the server's flags from the last time both agreed ("#server-flags", or
// "#old-server-flags" for the old copy of a moved message). A local change
// since that agreement survives the server's report, and the header that
// remembers the server's side stays while the two differ, so that the
// planner sends the difference.
//
// Main thread only.
#include <network/connection_result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class database_t;
class database_header_oracle_t;

namespace uid {
class uid_values_t;
}

namespace ks {

class imap_account_t;
class imap_action_t;
class imap_mailbox_t;

namespace message_updates {

// What the records of one result share, and what they count.
struct stage_t {
  stage_t(imap_account_t& account, database_t& database, uid::uid_values_t& uid_values, imap_action_t const& action,
    imap_result_t const& result, std::string const& mailbox_url, imap_mailbox_t& mailbox)
    : account(account), database(database), uid_values(uid_values), action(action), result(result),
      mailbox_url(mailbox_url), mailbox(mailbox)
  {
  }

  imap_account_t& account;
  database_t& database;
  uid::uid_values_t& uid_values;
  imap_action_t const& action;
  imap_result_t const& result;
  std::string const& mailbox_url;
  imap_mailbox_t& mailbox;
  // "KsDebugFlags", read once per result.
  bool debug_flags = false;
  // The server keeps labels and the account has a tags manager for them,
  // read once per result.
  bool gmail = false;
  // The message ids of a store-flags action, ascending (for bisection).
  std::vector<std::int32_t> stored_ids;
  // Messages stored from fetched bodies.
  std::size_t added = 0;
  // Messages whose local flags changed because of the server (store-flags
  // results excepted: those changes are our own coming back).
  std::size_t changed = 0;

  // A stored column by name (a literal), looked up in the store once per
  // result: the records of a large result ask for the same few columns.
  database_header_oracle_t& column(char const* name);

private:
  std::vector<std::pair<char const*, database_header_oracle_t*>> _columns;
};

// Brings one flag record into the message of `uid`. False when the record
// was skipped: the UID is not stored, or it is the old location of a
// message that already lives at its new UID. `recent` tells whether the
// record carried "\Recent".
bool apply_flags(stage_t& stage, std::uint32_t uid, message_update_t const& update, bool& recent);

// A server size: "#imap-size", cleared for 0.
void apply_size(stage_t& stage, std::uint32_t uid, message_update_t const& update);
// A fetched body: a new message, or the server copy of a stored message
// waiting for verification. The record hands the body over: once stored,
// its text is held only by the store's pending write, and the parsed tree
// (with the copies decoding and indexing made) goes at once instead of
// with the whole result.
void apply_body(stage_t& stage, std::uint32_t uid, message_update_t& update);
// The server could not deliver the message: the placeholder stored for it by
// the body record before is shown as text.
void apply_failure(stage_t& stage, std::uint32_t uid);

// Every UID in decimal followed by one blank, then the count in parentheses:
// "3 17 (2)"; "(0)" for none.
std::string join_uids(std::vector<std::uint32_t> const& uids);

} // namespace message_updates
} // namespace ks

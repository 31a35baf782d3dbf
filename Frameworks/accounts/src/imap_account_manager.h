#pragma once
// The manager of all IMAP accounts ("Sources.plist", root key "sources").
//
// Beyond its base it keeps the live query "IMAPCandidates" of the messages
// that still need work on a server and hands them to the client-to-server
// planner (synchronize with a set of ids) whenever messages enter it and
// whenever an account finishes a mailbox, a set of messages or a
// server-to-client pass; it passes the accounts' mailbox-tree reports on to
// its listeners (source_callback_base_t, kinds of source_change); it keeps
// the aliases that name the standard mailboxes across accounts ("Inbox",
// "Sent", "Trash", ...), "TrashBodyParts", "JunkBodyParts" and "Gmail"; and
// it answers every question and command that names a mailbox by its URL
// (imap_account_lookups.cc): the URL's "#source.server" is the account key,
// its "#source.path" the mailbox path, empty for the account itself.
//
// Must be owned by a shared pointer before init (the arbiter and deferred
// planning hold weak references to it). Main thread only.
#include <accounts/account_manager.h>

#include <foundation/flat_set.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace uid {
class uid_values_t;
}
namespace query {
class query_t;
}

namespace ks {

class imap_account_t;

class imap_account_manager_t : public account_manager_t {
public:
  explicit imap_account_manager_t(tags::manager_t* tags_manager = nullptr);
  ~imap_account_manager_t() override;

  // The arbiter, the UID map, the account file, the candidates query and its
  // callback. Throws std::bad_weak_ptr when the manager is not owned by a
  // shared pointer (a programming error).
  void init(std::shared_ptr<database_t> database) override;

  // --- what accounts report ---------------------------------------------------------
  void did_finish(account_t* account, std::string const& key) override;
  void did_finish(account_t* account, std::set<std::int32_t> const& message_ids) override;
  void did_update_mailbox(account_t* account, plist::dictionary_t const& mailbox) override;
  void did_synchronize_server_to_client(account_t* account) override;
  void did_list_mailboxes(account_t* account) override;
  void did_add_mailbox(account_t* account, plist::dictionary_t const& mailbox) override;
  void did_delete_mailbox(account_t* account, plist::dictionary_t const& mailbox) override;
  void did_rename_mailbox(account_t* account, plist::dictionary_t const& mailbox) override;
  void did_change_standard_mailbox(account_t* account, std::string const& type) override;
  // Passed on to the listeners as source_change::stopped: the account's
  // description with "reason".
  void did_stop(account_t* account, std::string const& reason) override;

  // --- standard aliases and synchronisation ------------------------------------------
  // (Re)defines the alias of one standard type ("inbox" → "Inbox").
  void update_standard_query(std::string const& type);
  void update_standard_queries() override;
  // One mailbox URL, one account URL, a standard type without ":" ("inbox")
  // across accounts, or every account for the empty URL.
  void synchronize(std::string const& url, bool quick, bool persistent);
  void synchronize_all() override;
  void resync_gmail_accounts();
  std::size_t number_of_offline_accounts();

  // One client-to-server planning pass over the ids (imap_candidates_planner.cc):
  // each candidate that is not in flight gets the one operation it needs
  // next, grouped per account and mailbox into batches that the accounts
  // queue; the ids queued join `pending_ids`. Some cases are settled here
  // without the server (a move back cancelled, a never-uploaded message
  // deleted, work for an unknown account given up where nothing is lost).
  // A pass of a few hundred ids ends before the call returns; a longer one
  // (every waiting upload of a mailbox, tens of thousands) goes on in later
  // turns of the main queue, a few milliseconds each, and before its groups
  // run it drops what was planned or settled meanwhile and leaves the group
  // of a place that became busy to that place's continuation.
  virtual void synchronize(id_set_t message_ids, std::string const& label);
  // The passes that go on in later turns, oldest first.
  struct planning_pass_t;
  std::deque<std::shared_ptr<planning_pass_t>> deferred_passes;

  // --- lookups by mailbox URL (imap_account_lookups.cc) -------------------------------
  // The account of the URL, with `path` set to its mailbox path ("" for the
  // account itself); null, after a warning, when no account serves it.
  imap_account_t* account_for_url(std::string const& url, std::string& path);
  bool exists_mailbox(std::string const& url, bool in_state);
  // The URL of the mailbox made for the URL (see imap_account_t::create_mailbox);
  // the missing-value marker without an account or a mailbox path.
  std::string create_mailbox(std::string const& url, bool unique);
  // The account's deletion or rename (within one account only); false when
  // refused or no account serves the URL.
  bool delete_mailbox(std::string const& url);
  bool rename_mailbox(std::string const& url, std::string const& new_url);
  // True, after telling the user why (an alert), when a mailbox of the URL
  // cannot be made on its server (see imap_account_t::mailbox_name_problem).
  bool refuses_mailbox_name(std::string const& url);
  // The same for a mailbox named `name` (one level, as the user typed it)
  // inside the mailbox or account of `parent_url`; a name holding "/" is
  // refused too: it would be a mailbox inside another.
  bool refuses_mailbox_name(std::string const& parent_url, std::string const& name);
  std::string normalize_mailbox(std::string const& url);
  std::string get_state(std::string const& url) override;
  void set_state(std::string const& url, std::string const& state) override;
  plist::dictionary_t const* get_quotas(std::string const& url);
  std::string get_mailbox_flags(std::string const& url);
  bool is_deleted(std::string const& url);
  bool is_created(std::string const& url);
  bool is_new_mailbox(std::string const& url);
  std::string get_mailbox_type(std::string const& url);
  void set_mailbox_type(std::string const& url, std::string const& type);
  std::string get_delete_behavior(std::string const& url);
  std::string get_mailbox_schedule(std::string const& url);
  void set_mailbox_schedule(std::string const& url, std::string const& schedule);
  bool allow_connected_mailbox_schedule(std::string const& url);
  double get_fast_synchronization_time(std::string const& url);
  void set_mailbox_in_use(std::string const& url, bool in_use);
  plist::dictionary_t hierarchy_for_url(std::string const& url);
  // The URLs of the mailboxes (and tree levels) one level inside the
  // mailbox of the URL, in name order; none for an account's URL.
  std::vector<std::string> submailboxes(std::string const& url);
  // The name the mailbox of the URL is to get by a rename its server has
  // not carried out yet ("/" between levels), or empty.
  std::string pending_new_name(std::string const& url);
  void delete_uid_in_mailbox(std::string const& url, std::uint32_t uid);
  // The move of message `id` to `url`, its answer perhaps lost, is taken
  // elsewhere: a copy it made there is the message's own (see
  // imap_account_t::withdraw_open_move).
  void withdraw_open_move(std::int32_t id, std::string const& url);
  void set_name(std::string const& url, std::string const& name);
  // The mailbox URL of a standard type: of the account of a server URL, of
  // the account whose key sorts first, or of the account of a message.
  std::string get_standard_mailbox(std::string const& server_url, std::string const& type);
  std::string get_standard_mailbox(std::string const& type);
  // (Virtual so that tests can see how often batches ask.)
  virtual std::string get_standard_mailbox(std::int32_t message_id, std::string const& type);
  // The name and host of the account serving a source URL; "Unknown" when none.
  std::string name_for_source(std::string const& url);
  std::string hostname_for_source(std::string const& url);
  std::set<std::string> get_smtp_server_urls();
  std::vector<imap_account_t*> accounts_with_smtp_server_url(std::string const& url);
  imap_account_t* account_with_smtp_server_url(std::string const& url);
  bool gmail_accounts_exist();

  // The text of "IMAPCandidates" for the two user defaults.
  static std::string candidates_query_string(bool autosave_on_server, bool upload_signed_or_encrypted_drafts);

  query::query_t* candidates_query = nullptr;
  std::set<std::int32_t> pending_ids;
  // What a pass planned for a mailbox beyond what its batch took, per
  // (account key, mailbox path). Whenever a mailbox of the account finishes
  // its work and that mailbox is free, the next slice (one batch) is planned;
  // the passes over a whole finished mailbox leave those messages out (with
  // tens of thousands of them, classifying them again after every batch was
  // most of the planning time). Used up, or when nothing of a slice can go,
  // they are planned with everything else again. The passes for entered,
  // finished and whole-account candidates see every candidate, so nothing
  // waits on a rest whose action never ends.
  std::map<std::pair<std::string, std::string>, id_set_t> continuations;
  // Set during a whole-mailbox pass: the planner leaves out what continues.
  bool skip_continued = false;
  bool in_continuation(std::int32_t id) const;
  // The planner's record of one group: `planned` its members, `taken` what
  // the account's action covers.
  void remember_rest(std::string const& account_key, std::string const& path, id_set_t const& planned,
    id_set_t const& taken);
  std::shared_ptr<uid::uid_values_t> uid_values;
  // Per (account key, mailbox path; "" for the whole account): the count of
  // the account's server results when that place's whole candidate set was
  // last planned while its server did not answer.
  std::map<std::pair<std::string, std::string>, std::uint64_t> passes_unanswered;

protected:
  std::shared_ptr<account_t> make_account(std::string const& scheme, plist::dictionary_t& settings,
    bool interactive) override;
  void did_insert_account(std::shared_ptr<account_t> const& account, bool interactive) override;
  // A new IMAP account over the manager's arbiter, store and tags manager.
  virtual std::shared_ptr<imap_account_t> create_imap_account(plist::dictionary_t const& settings);

private:
  // One turn's share of a pass; true when the pass ended (its groups ran).
  bool plan_slice(planning_pass_t& pass);
  void schedule_deferred_pass();
  void did_change_candidates(id_set_t const& entered);
  // Whether the whole-place pass of `path` ("" for the account) would only
  // repeat one made since the account's server last answered: nothing it
  // plans can reach the server meanwhile, and what entered the candidates
  // since was planned as it entered. The first result of the server ends it.
  bool repeats_unanswered_pass(account_t* account, std::string const& path);
  // Every candidate of the account, planned again; `why` labels the pass.
  void plan_account(account_t& account, std::string const& why);
  // Plans the next slice of the mailbox's continuation; false when there is
  // none or nothing of it could go.
  bool continue_planning(imap_account_t& account, std::string const& path);
  // Serves the continuations of the account's free mailboxes; true when that
  // left the finished mailbox `key` busy (with its own, or as a copy's
  // destination).
  bool serve_continuations(account_t* account, std::string const& key);
  void notify_listeners(plist::dictionary_t const& mailbox, int kind);
  // The account whose key "#source.server" of the URL names; no warning.
  imap_account_t* account_for_server_url(std::string const& url) const;
  std::vector<imap_account_t*> imap_accounts() const;
};

} // namespace ks

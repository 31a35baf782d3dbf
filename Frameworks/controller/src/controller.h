#pragma once
// The core of the application: one object per process that starts the core
// in a fixed order, owns the store and every manager, defines the built-in
// named message sets and collects the managers' unsaved changes into one
// crash-safe save.
//
// Start-up, in this order (the shell calls the phases):
//   init(folder)       a pending rebuild is handed over (rebuild_handover.h),
//                      else an interrupted save is finished; the store opens;
//                      "Messages.noindex" and its link "Messages" exist; the
//                      address mappings of the security layer load; the
//                      computed columns, the tags manager, the account
//                      managers and the identities exist; "NonExpunge" and
//                      "NonExpungeBodyParts" are defined; saving is set up and
//                      the network is watched.
//   init_managers_1()  the account managers and the identities load;
//                      "AllMessages" and "AllBodyParts" are defined.
//   init_managers()    the SMTP side starts.
//   init_scripts_manager()
//   cleanup()          at exit: every connection job stopped (at most 10 s),
//                      callbacks detached, everything saved and on disk;
//                      changes the saves could not write make it ask
//                      (platform/alert.h) "Try Again" or "Quit Anyway", and
//                      save_pending() then tells that they were lost.
//
// Saving. Every manager reports unsaved changes through its changes_t
// callback; the first report after a save starts a 5 s timer, and when it
// fires every object that reported writes its files into one multi-file save
// (foundation/atomic_saving.h), committed on the save queue. save_now()
// saves at once and waits until everything queued is on disk.
//
// What a crash loses: changes reported since the last save, that is at most
// the 5 s before the save starts, plus a save that had not passed its point
// of no return when the process died (the next start rolls it back). A save
// past that point is completed at the next start. Message files that the
// store writes when a message is added are part of the same save, so a
// message is in the store after a crash exactly when its save completed.
//
// The account managers: the controller holds them as `ks::account_manager_t`
// and makes both in init (IMAP with the tags manager, then SMTP), unless a
// maker is installed (set_account_manager_makers, for tests). The identities
// are repaired against the IMAP accounts only once that manager holds at
// least one account, so a missing, unreadable or empty "Sources.plist" drops
// nothing from "Identities.plist".
//
// Sent messages: the SMTP account manager tells the controller of every
// message a server accepted (did_send_message); the controller archives it
// (see below) in the same save that deletes the message's sent marker, and at
// start-up completes every archival a crash cut short before anything is
// offered for sending again.
//
// This class is the application's `controller_t`; the query layer's
// `::controller_t` (query/controller.h) is the narrow part of it that the
// computed columns see, held here as `columns`.
//
// Main thread only.
#include <controller/identities_manager.h>
#include <controller/loop_guard.h>
#include <controller/neighbour_services.h>
#include <controller/spam_filter_client.h>

#include <accounts/sent_archive.h>
#include <composition/construct_reply.h>

#include <VezMIME/field_path.h>
#include <foundation/changes.h>
#include <foundation/flat_set.h>
#include <store/save_options.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class body_part_t;
class database_t;
class controller_t;
class field_parser_t;

namespace atomic_saving {
class atomic_saving_t;
}
namespace query {
class query_t;
}
namespace tags {
class manager_t;
}
namespace signatures {
class manager_t;
}
namespace addresses {
class manager_t;
}
namespace vez::dispatch {
class timer_t;
}

namespace controller {
class network_monitor_t;
}
namespace import {
class import_t;
class rebuild_import_t;
}

namespace ks {

class account_manager_t;
class identity_accounts_t;
class imap_account_t;
class imap_account_manager_t;
class mailbox_folder_index_t;
class source_callback_base_t;

// What a flag change of one message did.
enum class flag_result_t {
  changed,
  unchanged,       // the flag already was in that state
  not_a_message,   // the id names no stored message
  illegal_keyword, // refused: not an IMAP atom
};

class controller_t : public send_controller_t, public std::enable_shared_from_this<controller_t> {
public:
  // The process-wide instance, made on first use; its shared pointer is
  // released at exit.
  static controller_t* create();

  controller_t();
  // Releases in reverse order; never saves (cleanup does).
  ~controller_t() override;
  controller_t(controller_t const&) = delete;
  controller_t& operator=(controller_t const&) = delete;

  // --- life cycle -------------------------------------------------------
  // init with the application's support folder.
  void init();
  void init(std::string const& support);
  void init_managers_1();
  void init_managers();
  void init_scripts_manager();
  // False when a connection job still ran after the 10 s it was given: the
  // process must then end without the exit-time teardown (std::_Exit, after
  // flushing its output), which would pull OpenSSL away under the job.
  bool cleanup();

  // --- saving ----------------------------------------------------------
  // A manager reported unsaved changes.
  void did_change(changes_t* object);
  void save();
  void save_now();
  void init_atomic_saving();
  // The callback information every saved manager gets.
  changes_callback_info_t changes_callback_info();
  bool save_pending() const { return static_cast<bool>(save_timer); }

  // --- managers --------------------------------------------------------
  tags::manager_t* get_tags_manager();
  // Made on first use, saved with the other managers.
  signatures::manager_t* get_signatures_manager();
  // The address list "blacklist", made on first use.
  addresses::manager_t* get_blacklist_manager();
  identities_manager_t* get_identities_manager() const { return identities_manager.get(); }
  ldap_service_t* get_ldap_manager();
  ::controller_t* get_columns() const { return columns.get(); }

  // --- rebuild (controller_rebuild.cc) ----------------------------------
  // A rebuild of the store reads the old store's files (rebuild_import.h).
  bool is_rebuilding() const;
  // Stops a running rebuild after its current slice; ".rebuilding.tmp" stays.
  void stop_rebuild();
  // Keeps every IMAP account away from its server while the store is
  // rebuilt, or lets them go back (imap_account_t::hold_for_rebuild); the
  // rebuild holds them from its start on every launch and lets them go when
  // it has finished.
  void hold_accounts_for_rebuild(bool held);
  // Adds to `names` the URL of every mailbox below the account folder (of the
  // old store) that the account knows and that holds messages; called with
  // an empty relative path and name for the account folder itself. An
  // account that knows no mailbox at all (its state was lost with the store)
  // takes the mailboxes as the folders name them: left out, their messages
  // would be downloaded again beside the ones the folders keep.
  // `names` holds the URLs as the folders spell them; a folder that does
  // not spell its mailbox's name (a long name's is shortened) is mapped to
  // the URL of the name `known` gives it in `sources`.
  void rebuild_mailbox(imap_account_t& account, std::string const& account_folder, std::string const& relative,
    std::string const& name, mailbox_folder_index_t const& known, std::set<std::string>& names,
    std::map<std::string, std::string>& sources);

  // --- import (controller_import.cc) -----------------------------------
  // Starts importing the message files and folders of `paths` into the
  // mailbox `destination` (its URL) in the background (import.h); with
  // KsMessagesImportMailboxCreation "submailboxes", each file goes to the
  // sub-mailbox its folder names. The caller polls the job and may stop it.
  // A destination that cannot take messages (not an IMAP mailbox URL, no
  // account serves it, a mailbox that holds none) is refused before
  // anything is read: "Error: " with the reason, and null.
  std::shared_ptr<import::import_t> import_messages(std::vector<std::string> const& paths, std::string const& destination);
  // Why `destination` cannot take imported messages; empty when it can.
  std::string import_refusal(std::string const& destination) const;
  // The support folder's file system keeps no extended attributes: the
  // start says so (message UIDs live only in the store then, and a rebuild
  // could not read them from the files).
  void warn_without_attributes();
  // The test that decides it (path::supports_attributes unless replaced);
  // returns the previous one.
  using attribute_probe_t = bool (*)(std::string const& folder);
  static attribute_probe_t set_attribute_probe(attribute_probe_t probe);

  // --- export (controller_export.cc) -----------------------------------
  // Messages, their renderings or chosen parts written to files in a folder,
  // each file named and placed by the format strings of option sets
  // (options_manager.h; names made safe by export_naming.h). The
  // completion hears (id, written path or no_header_value) for every part
  // handed to the store, once, when the last has reported (on the thread of
  // that report: the store's write queue with save_background); it is
  // called also when nothing was handed over, with an empty list, so a
  // caller never waits in vain. Main thread.
  using export_results_t = std::vector<std::pair<int32_t, std::string>>;
  using export_completion_t = std::function<void(export_results_t const& results)>;
  // The content UUID: empty for the messages as files, the PDF or PNG UUID
  // for renderings (the store's print hook), any other a
  // "messagePartConditions" set whose "filter" picks the parts below the
  // ids. An empty file-name UUID is the shipped default set.
  void export_with_options(id_set_t const& ids, database::save_options_t options, std::string const& folder,
    std::string const& content_uuid, std::string const& relative_path_uuid, std::string const& filename_uuid,
    export_completion_t completion = nullptr);
  // The parts themselves, named by the two format strings (either may be
  // empty); `folder` no_header_value lets the store choose (then no
  // sub-folder is used); an empty folder writes nothing.
  void export_parts(id_set_t const& ids, database::save_options_t options, std::string const& folder,
    std::string const& relative_path_format, std::string const& filename_format, export_completion_t completion = nullptr);

  // --- messages folder and maintenance (controller_maintenance.cc) -----
  // The message files live in the real folder that the entry "Messages" of
  // the support folder reaches: a link to "Messages.noindex" by default
  // (indexing off), the folder "Messages" itself with indexing on, or a
  // folder "com.zorvath.Kestrion/Messages[.noindex]" in a place the user
  // chose. The arrangement on disk is the whole state. There are no hidden
  // file flags on this platform: "hidden" is accepted and reads as false.
  std::string messages_folder() const;
  // The "com.zorvath.Kestrion" folder holding the real folder, else the real folder.
  std::string first_level_messages_folder() const;
  // The folder holding that "com.zorvath.Kestrion" folder, or no_header_value.
  std::string messages_folder_location() const;
  bool messages_folder_enabled() const;
  bool indexing_enabled() const;
  bool hidden_messages() const;
  // Saves the store, then renames or moves the real folder (never across
  // devices, never onto an existing folder) and points the link at it. The
  // folder is in its new place before the link says so, and the link is
  // replaced in one step, so a crash leaves the messages reachable. Failures
  // are printed and the arrangement is left as far as it got.
  void update_messages_folder(bool indexing, bool custom_location, std::string location, bool hidden);
  // Packs the error logs of all accounts into "kestrion_logs.tar.gz" (one
  // top folder "kestrion_logs") in the private log folder; its path, or
  // no_header_value when no account had logs or a step failed.
  std::string archive_of_error_logs();
  // Prints the estimate of the memory in use (connections, store, and the
  // process's resident and virtual size) to standard error; returns the
  // connections' and the store's bytes.
  size_t dump_space_usage(std::string const& identifier);

  // --- sending (controller_sent.cc) ------------------------------------
  // Sending never talks to a server: send_message marks the stored draft
  // with "#relay" (the SMTP server URL) and, for send-later, "#relay-date";
  // the SMTP account manager's "SMTPCandidates" picks it up. In the first
  // coalescing scope the draft stops being one ("\Draft" cleared), the
  // messages it forwards get "$Forwarded", the message it redirects
  // "$Redirected" and those it answers "\Answered" (and "\Seen" with
  // KsAlwaysMarkRepliedEmailsAsRead); unless `as_is`, its date is renewed
  // (not for send-later) and it is re-registered (update_message). That is
  // saved to disk before the second scope chooses the server: "#smtp-account",
  // the identity's "smtp", the account's alternative ("smtp2", only with
  // KsSMTPAlternativeEnabled), the account's "smtp". "#draft-edition" goes,
  // and all of it is on the disk when send_message returns.
  //
  // A draft whose "#security" asks for signing or encryption is signed and
  // encrypted here, before anything is marked: its text is written with the
  // security pass (from its stored text, after the date renewal unless
  // `as_is`), checked to hold the complete structure
  // (accounts/outgoing_protection.h), and stored in place of the draft's
  // text by the re-registration. A text that already holds the structure
  // goes as it is stored (its date as written). When that cannot be done (no
  // certificate or key for a recipient or the sender, an unknown protocol, a
  // redirection, which passes its original on as it came) the message is
  // refused: still a draft, untouched, never sent in clear.
  //
  // The result says what happened. Whatever is not `queued` is also said on
  // standard error and posted as "KsMessageNotQueued" (user info "msgID",
  // "result" as send_result_name gives it, "description"), so the interface
  // can show it; the rule actions that send hand the result on.
  enum class send_result_t {
    queued,            // "#relay" set
    refused_warnings,  // unresolved security or generation problems: still a draft, untouched
    refused_security,  // the signing or encryption it asks for cannot be made: still a draft, untouched
    no_account,        // no IMAP account for "#source": not queued, no longer a draft
    no_smtp_server,    // no configured SMTP server found: not queued, no longer a draft
    already_queued,    // "#relay" was present: nothing changed
    not_a_message,     // the id names no stored message: nothing changed
    not_scheduled,     // send_now: no send-later date to skip, nothing changed
  };
  send_result_t send_message(int32_t message_id, bool as_is);
  // A message waiting for its send-later date goes at once: its send-later
  // headers go, it is a draft again and is sent with `as_is` false (a new
  // date, no "#relay-date"). A message without "#relay-date" and
  // "#send-later-string" is left alone (not_scheduled).
  send_result_t send_now(int32_t message_id);
  // A server accepted the message: "#relay" becomes "#relayed" and the
  // message moves to the Sent mailbox of its account (with
  // KsMoveSentRepliesToMailboxOfRepliedMessage a reply joins the message it
  // answers), all in the save that deletes its sent marker. The account
  // remembers the SMTP server chosen for the draft when it is not its own.
  void did_send_message(int32_t message_id, std::string const& server_name) override;
  // The SMTP account refused to send a queued message that lacks the
  // signing or encryption it asks for (one queued by an older version, or
  // by a path that skipped send_message): it becomes a draft again
  // ("#relay", "#relay-date" and "#smtp-protocol-error" go, "\Draft" comes
  // back) and the interface hears it as for send_message (refused_security).
  void did_refuse_message(int32_t message_id, std::string const& reason) override;
  // At start-up: archives every message whose sent marker survived a crash.
  // Returns their ids.
  std::vector<int32_t> complete_sent_messages();

  // --- updating edited messages (controller_updating.cc) -----------------
  // Re-registers a stored message whose tree changed (a saved draft, a rule's
  // header change, a draft being sent) under its ids: the text is written
  // again (a tree edited in memory is written out first), "#draft-edition"
  // counts up, a server copy is replaced by a fresh upload, and a draft
  // whose sender changed moves to the Drafts mailbox of the new identity.
  // In edit mode the composer's tags ("##tags") become the tag keywords of
  // "#flags" and its "#send-later-string" the store's. False, with a
  // diagnostic, when nothing was written (a message waiting to be expunged,
  // one that is not stored, a text still being generated). `written`, when
  // given, is the message's new text, already written out and read back
  // (a draft signed or encrypted for sending); it is stored in place of the
  // edited tree.
  bool update_message(int32_t message_id, std::shared_ptr<body_part_t> const& written = nullptr);

  // --- account settings (controller_settings.cc) ------------------------
  // The IMAP account of the URL ("account"), its SMTP account ("smtp", when
  // the account names one) and its identity ("identity"), as the account
  // settings sheet edits them.
  plist::dictionary_t get_settings_for_server_url(std::string const& url) const;
  // Applies such a dictionary; each part carries its own server URL.
  void set_settings_for_server_url(std::string const& url, plist::dictionary_t const& settings);

  // --- sources (controller_fields.cc) -----------------------------------
  // The account name of an IMAP mailbox URL ("Unknown" without such an
  // account), "Local" for any other source.
  std::string name_for_source(std::string const& source) const;
  // The host of the IMAP account of a mailbox URL; "unknown" for any other.
  std::string hostname_for_source(std::string const& source) const;
  // One dictionary per IMAP account.
  std::vector<plist::dictionary_t> get_all_sources() const;
  // Sets a mailbox or account "online" and offers the waiting messages to
  // the SMTP servers again.
  void take_online(std::string const& url);
  // The IMAP account manager, when the slot holds one.
  imap_account_manager_t* imap_manager() const;
  // What happens to messages new to the store (controller_new_arrivals.cc),
  // unless a rebuild adds them again: new messages of muted threads are
  // muted, those of synchronising IMAP mailboxes wait for the event
  // "account.synchronized", and, with SpamSieveEnabled, those of the spam
  // filter's query are scored (none of a mailbox still new).
  void did_register_new_messages(id_set_t const& added);
  // Defines "Block", the messages whose remote content is not loaded, from
  // the blocking preferences; again whenever one of them changes
  // (controller_new_arrivals.cc).
  void update_blocking_query();
  // An IMAP account finished a server-to-client pass: its new messages get
  // the event "account.synchronized".
  void did_synchronize_account(std::string const& server_url);

  // --- new messages (controller_new_messages.cc) -------------------------
  // Every new message is built as a draft and stored before a window shows
  // it; the completion gets its id (later, on the main thread, once the
  // composition finished). Parameters reach here only as reply::parameters_t:
  // those of a URL went through the mailto reader with its trust argument,
  // those of any other outside caller through from_untrusted, so no key that
  // attaches or deletes a local file or sets a pseudo-header arrives from
  // outside. `mailto` is true for parameters of a mailto URL (a body
  // without an explicit signature then gets none); `source_hint` is the
  // mailbox the request came from, `hint_id` a stored message it relates to
  // (-1 for none). Without any identity nothing is built and the completion
  // gets -1.
  using new_message_completion_t = std::function<void(int32_t message_id)>;
  void construct_new_mailto_message(uint32_t add_options, reply::parameters_t parameters,
    new_message_completion_t completion);
  void construct_new_mailto_message(uint32_t add_options, reply::parameters_t parameters, bool mailto,
    std::string const& source_hint, int32_t hint_id, new_message_completion_t completion);
  // Edit as new message: a draft copying the stored message `template_id`
  // (its root part), from the identity it was sent with (an alias address
  // of that identity is kept). Stored in the set of new messages.
  void construct_new_message_based_on_message(body_part_t& template_message, int32_t template_id,
    new_message_completion_t completion);
  // The Drafts mailbox URL of the identity's account (of the first account
  // without an identity), made when the account does not know it yet; empty
  // or the missing-value marker when there is none.
  std::string drafts_mailbox_of_identity(identities_manager_t::identity_t const* identity);
  // The sender of replies, forwards and redirections of `parents`:
  // `own_addresses` becomes every identity address (and the retired ones
  // among the recipients), `recipients` gets the parents' To, Cc and Bcc
  // addresses appended; name and address are set. Null without an identity.
  identities_manager_t::identity_t const* derive_identity(std::vector<body_part_t*> const& parents,
    ks::flat_set<std::string>& own_addresses, std::vector<std::string>& recipients, std::string& name,
    std::string& address);
  // The "css" of the signature's theme (its own, else the default theme)
  // when that is an installed bundle theme; empty otherwise. The UUID may be
  // the missing-value marker.
  std::string stylesheet_for_signature_uuid(std::string const& signature_uuid);
  // Not while the store is rebuilt, without an IMAP account or without an
  // identity address.
  bool can_create_new_messages();

  // --- spam filter (spam_filter_client.h) ------------------------------
  // The client of the outside spam filter, made on first use
  // (make_spam_filter_client); tests put a double into `spam_filter`.
  spam_filter_client_t* get_spam_filter();
  std::shared_ptr<spam_filter_client_t> spam_filter;
  // True only while the spam filter's own verdicts are applied, so that the
  // flag changes they make are not taught back to the filter.
  bool applying_spam_verdicts = false;

  // --- new arrivals and the spam filter bridge (controller_new_arrivals.cc, controller_spam_bridge.cc) ---
  // New messages of a muted thread, by the mailbox (the muted parent's
  // "#source") they move to; one move per mailbox.
  using mute_moves_t = std::map<std::string, id_set_t>;
  // The messages of `added` that join a muted thread: the first parent in
  // the store's reference threading is a stored message flagged "$Muted",
  // the message is no "\Draft", has the parent's subject byte for byte and,
  // unless KsStrongMutingEnabled, is addressed (To, Cc) to none of the
  // user's identity addresses. Changes nothing.
  mute_moves_t muted_thread_moves(id_set_t const& added);
  // In one coalescing scope "mute_messages", per mailbox: "$Muted" and
  // "\Seen" set, then one move_messages to the mailbox.
  void mute_messages(mute_moves_t const& moves);
  // The spam filter's query (`spam_filter_query`) from the user defaults:
  // the messages of the mailbox named by "SpamSieveMailbox" (else "$Inbox")
  // that were not imported and, unless SpamSieveCheckNotJunkMessages, are
  // not flagged "$NotJunk". Kept live by a callback "SpamSieve".
  void update_spamsieve_query();
  // Scores the messages in ascending order through get_spam_filter(), each
  // by the raw text of its stored message, and stores "#spamsieve-score".
  // With `apply`: a score of 50 or more moves the message to "junk", one
  // below SpamSieveNotJunkScoreLimit flags it "$NotJunk"; neither is taught
  // back to the filter. The first score the filter does not give ends the
  // walk; the verdicts gathered before it are applied. A message whose text
  // is not here (a placeholder stands in for it) is skipped.
  void evaluate_with_spamsieve(id_set_t const& ids, bool apply);
  // Owned by the query manager; null until first built.
  query::query_t* spam_filter_query = nullptr;

  // --- flags (controller_flags.cc) ---------------------------------------
  // Sets or clears a flag or keyword of a message as a local change (the
  // server's last state is recorded for the synchronisation) and keeps the
  // junk keywords consistent: "$Junk" drops the not-junk keywords,
  // "$NotJunk" drops "$Junk" and "Junk", "$Phishing" also sets "$Junk", and
  // clearing "$Junk" clears "$Phishing". Only setting is checked: a keyword
  // that is not an IMAP atom is refused with a warning; clearing is always
  // tried. Opens its own coalescing scope (nested in the caller's).
  flag_result_t set_flag_state(int32_t id, std::string const& flag, bool state);
  // Announces every flag ("KsWillChangeFlags", flag_announcements.h), then
  // in one coalescing scope "change_flags" sets `set` and clears `clear` on
  // every id in ascending order. Keywords of `set` that are not IMAP atoms
  // are neither announced nor set; they are returned, each reported once.
  std::vector<std::string> change_flags(id_set_t const& ids, std::vector<std::string> const& set,
    std::vector<std::string> const& clear);
  // False for an id that is not a stored message.
  bool get_flag_state(int32_t id, std::string const& flag);

  // --- junk and phishing details (controller_junk_details.cc) -----------
  // The banner a viewer shows above a message that is junk, or that sits in
  // a junk mailbox without being marked junk: at most one detail entry of
  // kind details::junk_and_phishing on the message's loaded tree, with the
  // buttons that resolve the contradiction. A change of the entries is
  // posted as "KsDidChangeDetails" with the message id as "bodyPartID" (the
  // key the message model's own poster uses); recomputing the same entries
  // posts nothing. Ids that are not stored messages are ignored.
  void update_junk_and_phishing_details(int32_t id);
  // A viewer starts and ends a watch; watches are counted per message. While
  // any message is watched, one observer of "#source" and one of "#flags"
  // serve every watched message: a change of either recomputes the entries
  // of each watched message it touched (the first watch of a message also
  // computes them at once). The entries stay on the tree after the last
  // watch ends; nothing recomputes them then.
  void enable_junk_and_phishing_monitor(int32_t id);
  void disable_junk_and_phishing_monitor(int32_t id);
  // The watch counts and the observers' handles (junk_watcher.h); made at
  // the first watch.
  class junk_watcher_t;
  std::shared_ptr<junk_watcher_t> junk_watcher;

  // --- edit mode and autosaved drafts (controller_edit_mode.cc) ---------
  // Gives the composer an editable copy of the message with the stylesheet
  // of its signature. False, with a warning, for an id that is not a
  // stored message or a message already being edited.
  bool enter_edit_mode(int32_t id);
  // Offers the drafts autosaved before the last exit (database_drafts.cc
  // asks about each) in one coalescing scope; the ids of those restored.
  id_set_t load_autosaved_messages();

  // --- replies, forwards and redirections (controller_replies.cc) -------
  // Each is built from stored messages (the parents) by the composition
  // framework, from the identity the parents suggest, into the Drafts
  // mailbox of that identity. Parameters reach here only as
  // reply::parameters_t (see new messages). A reply or forward to signed or
  // encrypted mail proposes the same protection: any encrypted parent makes
  // it sign and encrypt (KsSignAndEncryptIfRepliedMessageEncrypted, on by
  // default), a signed one sign with KsSignIfRepliedMessageSigned (replies
  // only), in the protocol of that parent as far as it is enabled.
  //
  // The reply, not stored. "##subpart" ("2.1") answers a part of each
  // parent; with reply::kHeadersOnly the completion has run when the call
  // returns. A reply to a message the user sent (no "to" given) gets
  // reply::kFollowUp and goes to that message's recipients. Ids that name no
  // stored message are left out; with none left the completion gets null.
  void reply_to_messages(std::vector<int32_t> const& ids, reply::options options,
    std::optional<reply::parameters_t> const& parameters, reply::message_completion_t completion);
  // The reply stored in the set of new messages, remembering its parents;
  // the completion gets its id, 0 when nothing was stored.
  void construct_reply_to_messages(std::vector<int32_t> const& ids, reply::options options,
    std::optional<reply::parameters_t> const& parameters, new_message_completion_t completion);
  // One reply to each message (rules, notification answers), all stored in
  // one coalescing scope with the parameters' "#send-later-string"; one
  // completion with the new ids.
  void reply_messages(id_set_t const& ids, reply::options options, reply::parameters_t const& parameters,
    std::function<void(id_set_t const&)> completion);
  // A forward of the messages, to `recipient` when it is not the missing-
  // value marker (then stored as an ordinary message, ready to send; else in
  // the set of new messages). The completion gets the new id, or 0 when a
  // mail loop was refused: the seventh addressed forward of one
  // conversation within half an hour of the last counted one
  // ("Warning: Forwarding loop detected (%s)").
  void construct_forwarding_of_messages(std::vector<int32_t> const& ids, reply::options options,
    std::string const& recipient, new_message_completion_t completion);
  // The message as it is, resent (Resent-From, Resent-To); guarded like
  // forwards, per Message-ID. The completion has run when the call returns.
  void construct_redirection_of_message(int32_t message_id, std::string const& recipient,
    new_message_completion_t completion);
  // The printed HTML of each part (the message HTML generator, header
  // values from the store), one document after another.
  void generate_html(std::vector<body_part_t*> const& parts, std::back_insert_iterator<std::string> output);
  // Forwards counted per conversation, redirections per message.
  loop_guard_t forwarding_guard;
  loop_guard_t redirection_guard;

  // --- moving (controller_moving.cc) -------------------------------------
  // Moving never talks to a server: the message's "#source" becomes the new
  // mailbox, its UID goes, and a server copy it had becomes its old location
  // ("#old-source", "#old-uid", "#old-server-flags"), which the
  // client-to-server work deletes once the copy in the new place exists. A
  // further move before that keeps the first old location and has the
  // intermediate copy deleted.
  //
  // Targets: a mailbox URL (any text with ":"), "previous" (the old
  // location), "previousOrInbox" (the old location unless it is a junk
  // mailbox, else the inbox), or a standard mailbox type of the message's
  // account ("inbox", "sent", "trash", "junk", "drafts"). An IMAP mailbox
  // that does not exist is created; any other URL is taken as it stands.
  //
  // Every id in ascending order, in one coalescing scope "move_messages";
  // standard mailboxes and mailbox types are looked up once per batch.
  void move_messages(id_set_t const& ids, std::string const& target);
  // `reupload` moves even onto the current mailbox and, for an IMAP one,
  // uploads the message afresh in place of its server copy (its text changed).
  void move_message(int32_t message_id, std::string const& target, bool reupload);
  // The mailbox URL of a target for the message, or the missing-value marker.
  std::string resolve_source(int32_t message_id, std::string const& target);
  // The type of an IMAP mailbox ("junk", "trash", ...), or the marker.
  std::string get_mailbox_type(std::string const& url);
  void disable_source_cache();
  // Undoes a pending move whose new copy is not on the server yet.
  void cancel_move_message(int32_t message_id);
  // The answer "Cancel Move" to a failing move or upload: a move goes back,
  // a message never on a server goes to a local mailbox.
  void cancel_move_or_add_message(int32_t message_id);
  // (message's "#source", target keyword) -> mailbox URL, and URL -> type.
  std::map<std::pair<std::string, std::string>, std::string> standard_mailbox_cache;
  std::map<std::string, std::string> mailbox_type_cache;
  // Mailbox URL target -> its checked (or created) mailbox URL: the checks
  // parse the URL and look up the store's folder, the same for every message.
  std::map<std::string, std::string> resolved_target_cache;
  bool source_cache_enabled = false;

  // --- external addresses and pre-send checks (controller_addresses.cc, controller_verifications.cc)
  // Which recipients lie outside the sender's organisation. The sender's
  // internal-address pattern is its identity's "internalAddressPattern"
  // (while "internalAddressPatternEnabled"), else KsInternalRecipients; it is
  // searched anywhere in the address, ignoring case. Without a pattern no
  // recipient is external; a pattern that does not compile finds nothing,
  // so every recipient is external.
  //
  // The external elements of an address-list header text, in order, as
  // written (for marking recipients while composing).
  std::vector<std::string> external_addresses(std::string const& from, std::string const& recipients);
  // The values of `field_path` of a stored message (e.g. "#recipient.split")
  // that are external (`external` true) or internal, each address counted
  // once whatever its letter case, in the first form met. The sender is the
  // message's Resent-From when it was resent, else its From.
  std::vector<std::string> filter_external_addresses(int32_t message_id, field_path_t const& field_path, bool external);
  // The problems a user is asked about before the message is sent (an
  // unreadable send-later text, attachment words without attachments, an
  // account without SMTP server, the checks of the "messageVerifications.plist"
  // files, external recipients, a reply's changed subject), stored as the
  // message's send-verification details; true when those changed.
  bool perform_message_verifications(int32_t message_id);
  // "$VerificationMsgs", the one-message set the verification files'
  // conditions are evaluated on; made on first use.
  query::query_t* verification_msgs = nullptr;

  // --- deleting, resetting and duplicates (controller_deleting.cc) -------
  // Deleting never talks to a server either: a message moves to the Trash
  // mailbox of its account or, with `expunge` or when it is in the Trash
  // already, waits to be expunged from its server ("#imap-expunge"; a
  // pending move is taken back first, so the server's copy is the one that
  // goes, and "#relay" goes so it is never sent). A message in no server
  // mailbox leaves the store when expunged. The set in one coalescing scope
  // "delete_messages", the Trash of each mailbox looked up once; returns the
  // ids not deleted (each has had a warning saying why).
  id_set_t delete_messages(id_set_t const& ids, bool expunge);
  // False, after a warning, when the message was not deleted.
  bool delete_message(int32_t message_id, bool expunge);
  // Removes the message from the store only; no server work is planned.
  void force_delete_message(int32_t message_id);
  // Takes back a pending expunge ("#imap-expunge") and the flag "\Deleted";
  // the set in one coalescing scope.
  void cancel_deletion_of_messages(id_set_t const& ids);
  void cancel_deletion_of_message(int32_t message_id);
  // Drops the messages that have a server copy (a real "#uid") from the
  // store and synchronises each of their mailboxes once, so that the
  // server's copies come back as new messages. Others are left alone.
  void reset_messages(id_set_t const& ids);
  // The ids that have a smaller id with the same Message-ID and, unless
  // KsSelectDuplicatesBasedOnMessageIDOnly, the same "#size"; the first
  // message of each group is never one.
  id_set_t duplicates_in_messages(id_set_t const& ids);

  // --- copying (controller_copying.cc) -----------------------------------
  // A copy is a new message parsed from the stored text, with the flags,
  // "#send-later-string" and the place (any move target) but no UID: the
  // client-to-server work uploads it. Copies are refused for a message whose
  // text is not here (a placeholder stands in for it).
  // One coalescing scope "copy_messages", ids in ascending order.
  void copy_messages(id_set_t const& ids, std::string const& target);
  // The new message's id; 0 when nothing was copied.
  int32_t copy_message(int32_t message_id, std::string const& target);
  // The parsed copy with the store's "#flags", "#source" and
  // "#send-later-string"; empty when the message's text cannot be loaded.
  std::shared_ptr<body_part_t> duplicate_message(int32_t message_id);
  // Copies with the variables filled into their header fields (the rule
  // action that fills in a template), into `target` or, when it is empty,
  // each beside its message. `completion` runs exactly once, possibly after
  // the call returned, with the ids of the copies stored (in the order their
  // expansions completed, in one scope); a copy whose message cannot be
  // loaded, whose expansion failed or whose target cannot be resolved is
  // left out with a warning.
  void copy_and_expand_messages(id_set_t const& ids, std::string const& target,
    std::map<std::string, std::string> const& variables, std::function<void(id_set_t const&)> completion);
  // Renames the mailbox on its server when it stays there, else makes `to`
  // and moves (or copies) every stored message of `from` into it, and the
  // same for each mailbox inside `from`, made inside `to` under its own
  // name; a moved mailbox keeps its type (but "inbox") and is deleted after
  // those inside it, on its server only once every message moved out has
  // its copy in the new place. False when `to` exists, lies inside a moved
  // `from`, or it or a mailbox inside it cannot be made.
  bool move_mailbox(std::string const& from, std::string const& to, bool copy);

  // --- network (controller_network.cc) ----------------------------------
  // Passes a change of the network to every account.
  void network_change_detected(std::string const& status);
  // Every IMAP and SMTP connection is closed.
  bool is_disconnected() const;
  // Closes every connection; the callback hears (all closed, a description
  // of what is still open) as connections close.
  void disconnect(std::function<void(bool all_closed, std::string const& description)> callback);

  std::shared_ptr<database_t> database;
  std::string support_folder;
  std::shared_ptr<atomic_saving::atomic_saving_t> atomic_saving;
  std::shared_ptr<vez::dispatch::timer_t> save_timer;
  bool save_soon = false;
  std::set<changes_t*> changed_objects;
  query::query_t* new_messages_query = nullptr;
  std::weak_ptr<import::rebuild_import_t> rebuild_import;
  std::shared_ptr<account_manager_t> imap_account_manager;
  // The controller's receiver of mailbox-tree changes, in the IMAP account
  // manager's listener set.
  std::shared_ptr<source_callback_base_t> source_callback;
  // New messages of IMAP accounts by "#source.server", until the account's
  // synchronisation ends.
  std::map<std::string, id_set_t> synchronized_new_messages;
  std::shared_ptr<account_manager_t> smtp_account_manager;
  std::shared_ptr<signatures::manager_t> signatures_manager;
  std::shared_ptr<addresses::manager_t> blacklist_manager;
  std::shared_ptr<ldap_service_t> ldap_manager;
  std::shared_ptr<scripts_service_t> scripts_manager;
  std::shared_ptr<identities_manager_t> identities_manager;
  // The computed columns, the tags manager and the accounts by server.
  std::unique_ptr<::controller_t> columns;

private:
  // set_flag_state inside the caller's scope, for a settable flag.
  flag_result_t apply_flag_state(int32_t id, std::string const& flag, bool state);
  // Reports the user's verdict to the outside spam filter (not while its own
  // verdicts are applied, nor with "SpamSieveEnabled" off).
  void teach_spam_filter(int32_t id, spam_verdict_t verdict);
  void define_non_expunge_sets();
  // When the store is being rebuilt: the accounts' old states come back (on
  // the rebuild's first start) and the rebuild job starts.
  void start_pending_rebuild();
  void restore_account_states(std::string const& old_imap);
  void define_all_messages_sets();
  void make_messages_folder();
  void install_changes_callback(changes_t* object);
  // The value functions of the controller's field-path steps.
  void install_source_name_functions();
  void install_field_functions();
  void install_tags_functions();
  void teach(field_parser_t* parser, std::function<std::string(std::string const&)> function);
  void forget_taught_parsers();
  std::unique_ptr<::controller_t> make_columns();
  // The archival of a sent message whose marker is `marker` (relative to
  // the support folder).
  void archive_sent_message(int32_t message_id, std::string const& marker);
  // The steps of send_message (controller_sent.cc) and of update_message
  // (controller_updating.cc).
  void mark_forwarded_messages(int32_t message_id, body_part_t const& part);
  void renew_before_sending(int32_t message_id, std::shared_ptr<body_part_t> const& part);
  // The header changes of renew_before_sending on `part`; false when the
  // text is to stay as it is (a blocked message).
  bool renew_headers(int32_t message_id, body_part_t& part);
  // Signs and encrypts the draft as its "#security" asks: the reason it
  // cannot be done, or nullopt with `written` the new text to store (null:
  // the stored text already holds the structure).
  std::optional<std::string> protect_before_sending(int32_t message_id, std::shared_ptr<body_part_t> const& part, bool as_is,
    std::shared_ptr<body_part_t>& written);
  void mark_answered_messages(int32_t message_id, body_part_t& part);
  send_result_t queue_for_sending(int32_t message_id);
  void update_tags_of_draft(int32_t message_id, body_part_t const& part);
  void move_draft_to_drafts_of_sender(int32_t message_id);
  // The stored message a reply answers, for filing it there; 0 when none
  // or when the holders of its Message-ID lie in different mailboxes and
  // the reply was not made from one of them.
  int32_t replied_message(int32_t message_id);
  std::string sent_target(int32_t message_id);
  void remember_smtp_server(int32_t message_id, imap_account_t* account);
  std::shared_ptr<source_callback_base_t> make_source_callback();
  // What a new draft's construction decided, for storing it once built.
  struct new_draft_t {
    uint32_t add_options = 0;
    std::string drafts;
    std::string name;
    std::string address;
    bool trace = false;
    bool derive_identity = true;
    bool derive_bcc = true;
  };
  void store_new_message(std::shared_ptr<body_part_t> const& message, new_draft_t const& draft,
    new_message_completion_t const& completion);
  std::vector<field_parser_t*> _taught_parsers;
  // Marks a message for expunging from its server (a message of no server
  // leaves the store).
  bool expunge_message(int32_t message_id);
  // The Trash mailbox of the message's account through the batch's cache,
  // under the key a move to "trash" uses.
  std::string trash_mailbox(int32_t message_id, std::string const& source);

  std::unique_ptr<identity_accounts_t> _identity_accounts;
  std::unique_ptr<::controller::network_monitor_t> _network_monitor;
};

// The name of a send result ("queued", "refused-warnings", "refused-security", "no-account",
// "no-smtp-server", "already-queued", "not-a-message", "not-scheduled").
char const* send_result_name(controller_t::send_result_t result);
// Posted for every send that did not queue its message.
inline constexpr char const message_not_queued_notification[] = "KsMessageNotQueued";

// A placeholder an Exchange server shows in place of a message it keeps
// elsewhere (From "Microsoft Exchange Server" without an address): moving or
// deleting it would lose the real message. KsDisableExchangeSafetyCatch
// switches the check off.
bool is_microsoft_dummy_message(std::shared_ptr<database_t> const& database, int32_t message_id);

// The account managers are made by the accounts framework; each maker gets
// the tags manager (IMAP) or null (SMTP). Returns the previous makers.
using account_manager_maker_t = std::function<std::shared_ptr<account_manager_t>(tags::manager_t* tags)>;
struct account_manager_makers_t {
  account_manager_maker_t imap;
  account_manager_maker_t smtp;
};
account_manager_makers_t set_account_manager_makers(account_manager_makers_t makers);

// The "from" parameter of a new message: `name <address>` (the name quoted
// when it needs it), the bare address without a name, "(no known
// identities)" without either.
composition::headers_t parameters_for_from(std::string const& name, std::string const& address);

// The target of the link at the path (a relative one taken from the link's
// folder), or the path itself when it is no link.
std::string resolve_messages_folder(std::string const& path);

} // namespace ks

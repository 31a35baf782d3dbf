#pragma once
// A private Dovecot IMAP server for the tests of one test binary.
//
// It is started the first time a test asks for it and stopped when the binary
// ends (a global test environment), also when tests failed; should the binary
// die, the server gets SIGTERM from the kernel (parent-death signal). It has
// its own configuration, base folder and state folder, listens on 127.0.0.1
// only, on two free ports: one plain with STARTTLS, one with TLS from the
// first byte. Logins take PLAIN, LOGIN and CRAM-MD5; every user has the
// special-use mailboxes Drafts, Sent (both subscribed), Trash and Junk, with
// "." as the hierarchy separator; IDLE, CONDSTORE, QRESYNC, UIDPLUS and MOVE
// are offered. A CA and a server certificate for "localhost" and 127.0.0.1 are
// made for the run with openssl. It runs as root (mail processes then run as
// "nobody") and as an ordinary user (everything runs as that user), and never
// meets a system-wide Dovecot: nothing is shared with it.
//
// Tests add the users and the mail they need; user names must be unique per
// binary (use the test's name) and made of letters, digits and "-" (the
// server takes any other name a person may type, but "/" and the double
// quote cannot name a user's file).
#include <test_support/shared_peer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ks::test {

class dovecot_t {
public:
  // The server of this binary, started on first use; null (with the reason in
  // `start_failure()`) when it could not be started.
  static dovecot_t* shared();
  static std::string const& start_failure();
  // Before the first shared(): the server of this binary also runs the quota
  // plugin (limits per user through add_user's fields, "QUOTA" and
  // "APPENDLIMIT" offered) and the ACL plugin (rights per mailbox through a
  // "dovecot-acl" file in its folder, see set_rights).
  static void enable_quota_and_acl();
  // The same for a running server: restarts it (as `restart`) with the
  // quota and ACL plugins on or off.
  bool use_quota_and_acl(bool on, std::string& failure);
  // Before the first shared(): the server stores mail without syncing it to
  // disk. For tests of what it does with a command it had in whole when the
  // connection was cut: its syncs would wait behind those of every other test
  // on the same disk, seconds on a loaded machine, and a message stored that
  // late looks, to a client that looks for it, like one never stored.
  static void store_mail_unsynced();

  std::uint16_t imap_port() const { return _imap_port; }   // plain, offers STARTTLS
  std::uint16_t imaps_port() const { return _imaps_port; } // TLS from the first byte
  // The CA that signed the server certificate (PEM) and the SHA-256
  // fingerprint of the server certificate, as "AB:CD:...".
  std::string const& ca_file() const { return _ca_file; }
  std::string const& certificate_fingerprint() const { return _fingerprint; }

  // Adds a user that logs in with the password (PLAIN, LOGIN, CRAM-MD5).
  void add_user(std::string const& name, std::string const& password);
  // The same with user fields, blank-separated (for example
  // "userdb_quota_rule=*:storage=100K userdb_quota_max_mail_size=20K").
  void add_user(std::string const& name, std::string const& password, std::string const& fields);
  // The owner's rights on a mailbox with the ACL plugin ("lr": read-only,
  // "l": listed but not selectable); an empty text gives all rights back.
  bool set_rights(std::string const& user, std::string const& mailbox, std::string const& rights);
  // Puts a message into the user's mailbox ("INBOX" or a name such as
  // "Archive"); flags as in Maildir file names ("S" seen, "F" flagged ...).
  void add_message(std::string const& user, std::string const& mailbox, std::string const& raw,
    std::string const& flags = "");
  // Runs doveadm with this server's configuration (for example
  // {"fetch", "-u", user, "uid flags", "mailbox", "INBOX", "all"}): what it
  // wrote to its standard output, or nullopt when it failed.
  std::optional<std::string> doveadm(std::vector<std::string> const& arguments) const;
  // Makes the user's mailbox, subscribed, as another client would; true
  // when it is there afterwards. Under parallel load doveadm at times
  // answers "Mailbox already exists" for a mailbox its own list had not
  // shown just before, and the mailbox is there after it: that counts as
  // made, and the subscription is made again.
  bool create_mailbox(std::string const& user, std::string const& name) const;
  // The Maildir folder of a user's mailbox ("INBOX", or "Archive" ...).
  std::string mailbox_path(std::string const& user, std::string const& mailbox) const;
  // The configuration file, for running doveadm with other options (its
  // standard input, for example).
  std::string configuration_path() const { return _root + "/dovecot.conf"; }
  // What the server has logged so far.
  std::string log() const;

  void stop();
  // Stops the server and starts it again on the same ports with the same
  // users and mail: every session ends, as in a server restart.
  bool restart(std::string& failure);
  // Restarts the server (as `restart`) offering only these capabilities,
  // blank-separated, before the login and after it (the login mechanisms and
  // STARTTLS are added to the first list, as the server does); without
  // "SPECIAL-USE" among them the special mailboxes carry no attributes
  // either. nullopt goes back to the server's own capabilities.
  bool offer_capabilities(std::optional<std::string> capabilities, std::string& failure);
  // How the users' mailboxes are named and stored, as servers are set up:
  // `plain` (the default: "." between levels, no prefix, Maildir++ folders),
  // `inbox_prefix` (every mailbox inside the inbox, "INBOX.Sent", on the same
  // folders) and `fs` ("/" between levels, one folder per level);
  // `virtual_all` is `plain` with a virtual mailbox "Virtual.All" (virtual
  // plugin) that shows every message of the user's other mailboxes but
  // Trash, under UIDs of its own; `shared` is `plain` with the ACL plugin and
  // the mailboxes other users share (doveadm's "acl set") under
  // "shared.<owner>.". A user keeps the layout the server had when the
  // user's mail was first put there.
  enum class layout_t { plain, inbox_prefix, fs, virtual_all, shared };
  // Restarts the server (as `restart`) with this layout.
  bool use_layout(layout_t layout, std::string& failure);
  layout_t layout() const { return _layout; }
  // The name the server gives a mailbox named here with "/" between its
  // levels and without the prefix ("Archive/2025", "Sent", "INBOX").
  std::string server_name(std::string const& mailbox) const;
  // What the server offers, as a client sees it: the capabilities of its
  // greeting and those it answers CAPABILITY with after the user's login,
  // upper-cased; both empty when it could not be asked within 10 seconds.
  struct offered_t {
    std::vector<std::string> before_login;
    std::vector<std::string> after_login;
  };
  offered_t offered(std::string const& user, std::string const& password) const;
  ~dovecot_t();

private:
  friend class shared_peer_t<dovecot_t>;
  dovecot_t() = default;
  bool start(std::string& failure);
  bool write_configuration(std::string& failure);
  // The namespace of the virtual "All" mailbox, its rule file written.
  std::string virtual_namespace() const;
  // Starts the master with the written configuration and waits until both
  // ports accept; `exited` tells that it stopped at once (a port was taken).
  bool launch(std::string& failure, bool& exited);

  std::string _root;
  std::string _ca_file;
  std::string _fingerprint;
  std::string _certificate;
  std::string _key;
  std::uint16_t _imap_port = 0;
  std::uint16_t _imaps_port = 0;
  pid_t _master = -1;
  uid_t _mail_uid = 0;
  gid_t _mail_gid = 0;
  unsigned _message_counter = 0;
  std::optional<std::string> _capabilities;
  layout_t _layout = layout_t::plain;
};

// For one test: the server offers what it offers the user less `missing`
// until the scope ends, and its own capabilities again afterwards (also
// when the test failed on the way).
class fewer_capabilities_t {
public:
  fewer_capabilities_t(dovecot_t& server, std::string const& user, std::string const& password,
    std::vector<std::string> const& missing);
  ~fewer_capabilities_t();
  fewer_capabilities_t(fewer_capabilities_t const&) = delete;
  fewer_capabilities_t& operator=(fewer_capabilities_t const&) = delete;
  // Empty once the server offers the reduced set as asked; otherwise why not.
  std::string const& failure() const { return _failure; }

private:
  dovecot_t& _server;
  bool _changed = false;
  std::string _failure;
};

// For one test: the server keeps its mailboxes in another layout until the
// scope ends, and in its own again afterwards (also when the test failed).
class other_layout_t {
public:
  other_layout_t(dovecot_t& server, dovecot_t::layout_t layout);
  ~other_layout_t();
  other_layout_t(other_layout_t const&) = delete;
  other_layout_t& operator=(other_layout_t const&) = delete;
  // Empty once the server runs with the layout; otherwise why not.
  std::string const& failure() const { return _failure; }

private:
  dovecot_t& _server;
  std::string _failure;
};

// One message of a server's mailbox.
struct server_message_t {
  std::uint32_t uid = 0;
  std::string message_id;
};

// The messages of a user's mailbox, by UID, as doveadm reports them; nothing
// when doveadm failed.
std::optional<std::vector<server_message_t>> server_messages(dovecot_t const& server, std::string const& user,
  std::string const& mailbox);

// Skips (or, under CI=true, fails) the calling test without Dovecot.
#define KS_REQUIRE_DOVECOT(variable) KS_REQUIRE_SHARED_PEER(ks::test::dovecot_t, variable, "Dovecot")


} // namespace ks::test

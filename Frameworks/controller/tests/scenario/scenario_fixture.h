#pragma once
// Scenarios of the headless core (tools/ks-core) as a user would live them:
// one process per step, each step against this binary's Dovecot and the
// submission server, the state between steps only what the support folder
// holds. A step reads the tool's whole standard output and error (blank
// lines included) and is killed when it outlives its time limit.
#include <test_support/smtp_peer.h>

#include <test_support/dovecot.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::test {

struct step_t {
  int status = -1; // the exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs tools/ks-core with the arguments; SIGKILL after `limit`, or as soon
// as `kill_when` (asked about every 50 ms while it runs) says so.
step_t run_core(std::vector<std::string> arguments, std::chrono::milliseconds limit,
  std::function<bool()> const& kill_when = {});

// A date for the tool's "send later" option: "YYYY-MM-DD HH:MM:SS +0000",
// `seconds` from now.
inline std::string send_later_date(long seconds)
{
  std::time_t const when = std::time(nullptr) + seconds;
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

// What the tool and the servers say, made comparable.
namespace scenario {
// The lines of a text, without the empty last one.
std::vector<std::string> lines(std::string const& text);
// The header lines of `show` output up to the empty line, by name (the
// first of each); the text after it in `body`.
std::map<std::string, std::string> shown_fields(std::string const& shown, std::string* body = nullptr);
// The tab-separated rows of doveadm's "-f tab" output, header row dropped.
std::vector<std::vector<std::string>> tab_rows(std::string const& output);
// doveadm's "uid flags hdr.message-id" rows (-f tab) of one mailbox:
// Message-ID → "UID flags" of each copy (flags sorted, without the session
// flag \Recent; just the UID when it has none).
std::map<std::string, std::vector<std::string>> copies_by_message_id(std::string const& output);
// doveadm's "mailbox uid flags hdr.message-id" rows (-f tab) as `locations`
// prints the store: Message-ID, mailbox URL, UID, sorted flags without the
// session flag \Recent; sorted.
std::vector<std::string> server_locations(std::string const& output, std::string const& account_url);
// The lines of `list` or `locations` output without the session flag
// \Recent in their last column: the store keeps it as the server reported
// it to the session that saw the message arrive, doveadm's session differs.
std::vector<std::string> without_recent(std::string const& output);
} // namespace scenario

class scenario_t : public testing::Test {
protected:
  scenario_t();
  ~scenario_t() override;

  // One IMAP account for `user` of the server (its password `password`,
  // also the one every account is given), with the identity `address`;
  // with a submission server, the account sends through it as
  // "smtp://LOGIN@localhost", LOGIN one of the peer's users with the same
  // password.
  void set_up_account(dovecot_t* imap, smtp_peer_t* submission, std::string const& user, std::string const& password,
    std::string const& address, std::string const& smtp_login = std::string());

  // One run of the tool on this support folder (seconds: its limit).
  step_t run(std::vector<std::string> words, int seconds = 90);
  // A run that must end with exit status 0; its output.
  std::string must(std::vector<std::string> words, int seconds = 90);
  // The id of the one stored message whose subject is `subject`; 0 (after a
  // test failure) when there is not exactly one.
  int32_t id_of(std::string const& subject);
  // `show` of the message, split into its fields and text.
  std::map<std::string, std::string> show(int32_t id, std::string* body = nullptr);

  std::string mailbox_url(std::string const& name) const { return account_url + "/" + name; }
  // doveadm with the server's configuration; when it failed, a failure of
  // the test and the text "(failed)".
  std::string doveadm(std::vector<std::string> const& arguments) const;
  // The user's mailboxes on the server as doveadm names them ("." between
  // levels); without INBOX, Drafts, Junk, Sent and Trash unless `standard`.
  std::set<std::string> server_mailboxes(bool standard = false) const;

  std::string support;
  std::string ca_file;
  std::string account_url; // "imap://USER@127.0.0.1"
  std::string user;
  dovecot_t* server = nullptr;
  smtp_peer_t* smtp = nullptr;
};

} // namespace ks::test

// The account base: its URL questions, its settings with their defaults and
// setters, and its state file.
#include "account_test_support.h"

#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

using account_settings = account_fixture_t;

// Each row becomes an account on the fixture's store. The name, the folder and the state file must
// follow serverURL even when a shadow URL is set, while host and user switch to the shadow, so a
// row with a shadow proves both halves at once.
TEST_F(account_settings, url_questions)
{
  // A null shadow means the setting is left out altogether. The folder is relative to the store's
  // root and has no trailing slash.
  struct case_t {
    char const* url;
    char const* shadow;
    char const* server_name;
    char const* host;
    char const* user;
    char const* folder;
  };
  case_t const cases[] = {
    { "imap://ada@mail.example.org", nullptr, "ada@mail.example.org", "mail.example.org", "ada",
      "Messages/IMAP/ada@mail.example.org" },
    // The escaped "@" of the user: the host follows the real one; the folder
    // keeps the name as the store writes the account's mailbox folders.
    { "imap://ada%40example.org@mail.example.org", nullptr, "ada%40example.org@mail.example.org", "mail.example.org",
      "ada@example.org", "Messages/IMAP/ada%2540example.org@mail.example.org" },
    { "smtp://mail.example.org", nullptr, "mail.example.org", "mail.example.org", "", "Messages/SMTP/mail.example.org" },
    // Host and user come from the shadow URL; name and folder do not.
    { "imap://ada@mail.example.org", "imap://bob@shadow.example.org", "ada@mail.example.org", "shadow.example.org",
      "bob", "Messages/IMAP/ada@mail.example.org" },
    // Nothing from the settings can lead the folder elsewhere.
    { "imap://../../x@host/..", nullptr, "../../x@host/..", "host/..", "../../x",
      "Messages/IMAP/%2E.%2F..%2Fx@host%2F.." },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.url);
    plist::dictionary_t extra;
    if(c.shadow)
      extra["shadowServerURL"] = c.shadow;
    // Built directly and not through make_account, so the manager holds no reference and the
    // account ends with its pass of the loop.
    scripted_account_t account(counting, database, settings_for(c.url, extra));
    EXPECT_EQ(account.get_server_url(), c.url);
    EXPECT_EQ(account.get_server_name(), c.server_name);
    EXPECT_EQ(account.get_server_hostname(), c.host);
    EXPECT_EQ(account.get_server_username(), c.user);
    EXPECT_EQ(account.get_account_folder(), c.folder);
    // The root path already ends in a slash (make_store_folder adds it), so the folder is appended
    // as it is and only the file name brings its own separator.
    EXPECT_EQ(account.state_filepath(), database->root_path + c.folder + "/State.plist");
  }
  EXPECT_EQ(get_server_hostname_of_url("imap://a@b@c"), "b@c");
  EXPECT_EQ(get_username_of_url("imap://host"), "");
}

// The first account stores nothing but its URL and a uuid, so the values read from it are the
// fallbacks. The second stores a differing value for most of them, which shows that the getters
// read the settings and do not just return constants.
TEST_F(account_settings, defaults_and_stored_values)
{
  scripted_account_t plain(counting, database, settings_for("imap://ada@mail.example.org", { { "uuid", "U-1" } }));
  // With no "name" stored, the server name taken from the URL stands in for it.
  EXPECT_EQ(plain.get_name(), "ada@mail.example.org");
  EXPECT_EQ(plain.get_port(), "");
  EXPECT_EQ(plain.get_port_selection(), "automatic");
  EXPECT_EQ(plain.get_mru_port(), "");
  EXPECT_TRUE(plain.get_require_ssl());
  EXPECT_TRUE(plain.get_oauth2_enabled());
  EXPECT_EQ(plain.max_number_of_connections(), 3u);
  EXPECT_EQ(plain.max_number_of_retries(), 3u);
  EXPECT_EQ(plain.keep_alive_seconds(), 30u);
  EXPECT_EQ(plain.uuid, "U-1");
  EXPECT_EQ(plain.retry_delay, 10.0);
  EXPECT_EQ(plain.network_status, "satisfied");

  // Counts and seconds are stored as signed 32-bit numbers and come back unsigned. The last entry
  // has the wrong type on purpose: its getter has to fall back to true, so a damaged setting
  // cannot turn encryption off.
  scripted_account_t stored(counting, database,
    settings_for("imap://ada@mail.example.org",
      { { "name", "Work" }, { "port", "993" }, { "portSelection", "manual" }, { "MRUPort", "143" },
        { "oauth2", false }, { "maxNumberOfConnections", std::int32_t(7) }, { "maxNumberOfRetries", std::int32_t(1) },
        { "keepAliveSeconds", std::int32_t(90) }, { "requireSSL", "not a boolean" } }));
  EXPECT_EQ(stored.get_name(), "Work");
  EXPECT_EQ(stored.get_port(), "993");
  EXPECT_EQ(stored.get_port_selection(), "manual");
  EXPECT_EQ(stored.get_mru_port(), "143");
  EXPECT_FALSE(stored.get_oauth2_enabled());
  EXPECT_EQ(stored.max_number_of_connections(), 7u);
  EXPECT_EQ(stored.max_number_of_retries(), 1u);
  EXPECT_EQ(stored.keep_alive_seconds(), 90u);
  EXPECT_TRUE(stored.get_require_ssl()) << "a value of another type counts as absent";
}

TEST_F(account_settings, a_stored_require_ssl_off_is_honoured_with_a_warning)
{
  // Declared outside the block so that the text outlives the first capture, which has to end
  // before the second one below begins.
  std::string warnings;
  {
    stderr_capture_t capture;
    // The warning is written while the account is being made, so the capture must already be in
    // place here.
    auto account = make_account("imap://ada@mail.example.org", { { "requireSSL", false } });
    warnings = capture.text();
    EXPECT_FALSE(account->get_require_ssl());
    account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
    ASSERT_EQ(account->started.size(), 1u);
    // The setting has to reach the connection too: it is copied there when the action starts, not
    // merely reported by the getter.
    EXPECT_FALSE(account->started[0]->tls_required);
    // Ends the job, so the connection is released before the fixture takes the account down.
    account->complete(account->started[0]);
  }
  EXPECT_THAT(warnings, HasSubstr("Warning: Account ada@mail.example.org does not require an encrypted connection"));

  stderr_capture_t capture;
  scripted_account_t secure(counting, database, settings_for("imap://ada@mail.example.org"));
  EXPECT_THAT(capture.text(), Not(HasSubstr("Warning:")));
}

// The count of reports is followed through the whole test, so each later total includes the
// earlier ones. Adding a setter call that changes something shifts every total after it.
TEST_F(account_settings, setters_report_only_changes)
{
  auto account = make_account("imap://ada@mail.example.org", { { "MRUPort", "993" } });
  // A reference, so each check sees the current count. It rises only because make_account has set
  // the manager as the account's callbacks.
  int& changes = manager->config_changes;

  // These six calls pass the value the getter already gives, although none of these keys is
  // stored. The comparison is therefore with the effective value, not with what the dictionary
  // holds.
  account->set_name("ada@mail.example.org");
  account->set_require_ssl(true);
  account->set_oauth2_enabled(true);
  account->set_port_selection("automatic");
  account->set_port("");
  account->set_shadow_server_url("");
  EXPECT_EQ(changes, 0) << "each equals what is in place";
  EXPECT_TRUE(account->synchronizations.empty());

  account->set_name("Work");
  EXPECT_EQ(account->settings.at("name"), plist::any_t("Work"));
  account->set_require_ssl(false);
  EXPECT_EQ(account->settings.at("requireSSL"), plist::any_t(false));
  account->set_require_ssl(true);
  EXPECT_FALSE(account->settings.count("requireSSL")) << "true is the key's absence";
  account->set_oauth2_enabled(false);
  EXPECT_EQ(account->settings.at("oauth2"), plist::any_t(false));
  // Name, encryption off, encryption on again and OAuth off: four reports. Going back to a default
  // counts as a change like any other.
  EXPECT_EQ(changes, 4);

  // A new port drops the port that worked, even with automatic selection.
  account->set_port("587");
  EXPECT_FALSE(account->settings.count("MRUPort"));
  EXPECT_EQ(account->get_port_selection(), "automatic");
  // Written straight into the dictionary, which reports nothing. It puts back the key that
  // set_port removed, so that the next setter has something to drop.
  account->settings["MRUPort"] = "465s";
  account->set_port_selection("manual");
  EXPECT_FALSE(account->settings.count("MRUPort"));
  account->set_port_selection("automatic");
  EXPECT_EQ(account->settings.at("portSelection"), plist::any_t("automatic")) << "stored, also when it is the default";
  // Four from before, then the port and the two changes of the selection: seven.
  EXPECT_EQ(changes, 7);

  account->set_shadow_server_url("imap://bob@shadow.example.org");
  EXPECT_EQ(account->get_server_hostname(), "shadow.example.org");
  EXPECT_EQ(account->synchronizations, std::vector<std::string> { "shadow_url" });
  account->set_shadow_server_url("");
  EXPECT_FALSE(account->settings.count("shadowServerURL"));
  // Setting the shadow URL and clearing it add one report each to the seven.
  EXPECT_EQ(changes, 9);
}

TEST_F(account_settings, the_state_file_goes_through_crash_safe_saving)
{
  scripted_account_t account(counting, database, settings_for("imap://ada@mail.example.org"));
  // A missing file is the normal case for a new account and must leave the state empty.
  account.load();
  EXPECT_TRUE(account.state.empty()) << "no file yet";

  account.state["mailboxes"] = plist::dictionary_t { { "INBOX", plist::dictionary_t { { "uidvalidity", std::int32_t(7) } } } };
  account.state["version"] = std::int32_t(3);
  auto saving = std::make_shared<atomic_saving::atomic_saving_t>(database->root_path);
  // Saving only enters the file in the batch, which the next check looks at. The batch is run
  // afterwards, and the wait has to come before the second account loads.
  account.save(*saving);
  ASSERT_EQ(saving->files_to_write().count(account.state_filepath()), 1u);
  atomic_saving::run_in_background(saving);
  atomic_saving::wait_for_pending_saves();

  // A second object with the same URL has the same state file but shares no memory with the first,
  // so what it finds must have come from the disk.
  scripted_account_t again(counting, database, settings_for("imap://ada@mail.example.org"));
  again.load();
  // The text form keeps numbers as text: readers take them as numbers.
  std::int32_t version = 0;
  std::int32_t uidvalidity = 0;
  EXPECT_TRUE(plist::get_key_path(again.state, "version", version));
  EXPECT_TRUE(plist::get_key_path(again.state, "mailboxes.INBOX.uidvalidity", uidvalidity));
  EXPECT_EQ(version, 3);
  EXPECT_EQ(uidvalidity, 7);

  // A broken file reads as an empty state.
  again.state["version"] = std::int32_t(4);
  // The version 4 set just before exists in memory only. If a failed load left the old state in
  // place, the check for an empty state would catch it.
  path::set_content(again.state_filepath(), "{ not a property list");
  again.load();
  EXPECT_TRUE(again.state.empty());
}

// The state holds what only this computer knows (mailboxes made here and
// not yet on the server, pending renames and deletions, the schedules) and
// the one key the user writes by hand ("windowInDays"). A file that does not
// read is named in a warning and kept as it is, beside the state the next
// save writes; the account goes on with an empty state.
TEST_F(account_settings, a_state_file_that_cannot_be_read_is_named_and_kept)
{
  // A complete and valid state, from which the damaged cases are made. The first 30 characters end
  // just after the "c" of "create", with three braces still open.
  std::string const pending = "{ mailboxes = { Projects = { create = :true; }; }; windowInDays = 30; }";
  struct case_t {
    char const* name;
    std::string content;
  };
  std::vector<case_t> const cases = {
    { "cut short", pending.substr(0, 30) },
    { "edited into no property list", "{ mailboxes = { Projects = { create = :true; }; }; windowInDays = 30 }; }" },
    { "an array at the root", "( mailboxes )" },
    { "binary garbage", std::string("bplist00\xd1\x01\x02\xff\xff", 13) },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    scripted_account_t account(counting, database, settings_for("imap://ada@mail.example.org"));
    std::string const file = account.state_filepath();
    // All cases share one URL and so one file. The copy left by the previous case goes first, so
    // the one found later was made by this load.
    path::remove(file + ".invalid");
    ASSERT_TRUE(path::set_content(file, c.content));
    stderr_capture_t errors;
    account.load();
    EXPECT_TRUE(account.state.empty());
    EXPECT_THAT(errors.text(), HasSubstr("Warning: “" + file + "”"));
    EXPECT_THAT(errors.text(), HasSubstr(file + ".invalid"));
    // The copy is compared byte for byte: work that was pending can only be recovered by hand if
    // nothing was rewritten.
    EXPECT_EQ(path::content(file + ".invalid"), c.content);

    // The next save writes the new state and leaves the copy alone.
    account.state["version"] = std::int32_t(3);
    auto saving = std::make_shared<atomic_saving::atomic_saving_t>(database->root_path);
    account.save(*saving);
    atomic_saving::run_in_background(saving);
    atomic_saving::wait_for_pending_saves();
    EXPECT_EQ(path::content(file + ".invalid"), c.content);
    EXPECT_THAT(path::content(file), HasSubstr("version"));
  }
}

} // namespace
} // namespace ks::test

// The account manager base: the account file read into accounts, what it may
// hold that we cannot use (kept beside it before a save drops it), plain-text
// passwords taken out of it at once, passwords of new accounts into the
// keyring, updates, removals after the connections closed, and the save.
#include "account_test_support.h"
#include "memory_keyring.h"

#include <accounts/process_activity.h>

#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <foundation/keychain.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <platform/alert.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// An account whose removal can be refused and that notes what it saw then.
class removable_account_t : public scripted_account_t {
public:
  using scripted_account_t::scripted_account_t;

  bool delete_account(std::vector<std::string>& paths, bool) override
  {
    open_connections_at_deletion = int(active_connections.size());
    for(auto const& connection : inactive_connections)
      open_connections_at_deletion += connection->is_connected() ? 1 : 0;
    ++deletions;
    paths.push_back(state_filepath());
    return accept_deletion;
  }
  void clear_connections() override
  {
    ++connection_clearings;
    scripted_account_t::clear_connections();
  }
  void hack_synchronize() override { ++wake_checks; }

  bool accept_deletion = true;
  int deletions = 0;
  int open_connections_at_deletion = -1;
  int connection_clearings = 0;
  int wake_checks = 0;
};

// A manager of one protocol whose accounts are scripted; IMAP by default.
class file_manager_t : public account_manager_t {
public:
  explicit file_manager_t(std::string protocol_name = "imap") : wanted_protocol(std::move(protocol_name)) {}

  void init(std::shared_ptr<database_t> store) override
  {
    account_manager_t::init(std::move(store));
    protocol = wanted_protocol;
    real_arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(shared_from_this()));
    arbiter = real_arbiter;
    load(protocol == "imap" ? "Sources.plist" : "Submission.plist", protocol == "imap" ? "sources" : "smtpServers");
  }
  void update_standard_queries() override { ++standard_query_updates; }

  removable_account_t& account(std::string const& key) { return static_cast<removable_account_t&>(*accounts.at(key)); }
  std::vector<std::string> keys() const
  {
    std::vector<std::string> result;
    for(auto const& [key, account] : accounts)
      result.push_back(key);
    return result;
  }

  std::string wanted_protocol;
  std::shared_ptr<limited_arbiter_t> real_arbiter;
  int standard_query_updates = 0;
  std::vector<std::string> inserted;

protected:
  std::shared_ptr<account_t> make_account(std::string const& scheme, plist::dictionary_t& settings, bool) override
  {
    if(scheme != protocol)
      return nullptr;
    return std::make_shared<removable_account_t>(arbiter, database, settings);
  }
  void did_insert_account(std::shared_ptr<account_t> const& account, bool interactive) override
  {
    inserted.push_back(account->get_server_name() + (interactive ? " interactive" : ""));
  }
};

class account_manager_file : public testing::Test {
protected:
  void SetUp() override
  {
    field_parsers_singleton.init();
    alerts.clear();
    folder = make_temp_dir("ks-account-file") + "/";
    database = std::make_shared<database_t>();
    database->root_path = folder;
    previous_alerts = vez::alert::set_service([this](vez::alert::request_t const& request) {
      alerts.push_back(request.header + "\n" + request.message);
      return vez::alert::first_button;
    });
  }
  void TearDown() override
  {
    vez::alert::set_service(previous_alerts);
    settle();
    if(manager)
      manager->accounts.clear();
    settle();
    remove_tree(folder);
  }

  static void settle()
  {
    for(int i = 0; i < 100 && vez::dispatch::main_loop::run_ready() != 0; ++i)
    {
    }
  }
  std::string file_path(std::string const& name = "Sources.plist") const { return folder + name; }
  void write_file(std::string const& content, std::string const& name = "Sources.plist") const
  {
    ASSERT_TRUE(path::set_content(file_path(name), content));
  }
  std::string read_file(std::string const& name = "Sources.plist") const { return path::content(file_path(name)); }

  // Makes and initialises a manager over the folder; what it printed is in `output`.
  void start(std::string const& protocol = "imap")
  {
    manager = std::make_shared<file_manager_t>(protocol);
    stderr_capture_t capture;
    manager->init(database);
    output = capture.text();
  }
  // The manager's save as the controller runs it: collected, then committed.
  void save()
  {
    stderr_capture_t capture;
    auto saving = std::make_shared<atomic_saving::atomic_saving_t>(folder);
    manager->save(*saving);
    atomic_saving::run_in_background(saving);
    atomic_saving::wait_for_pending_saves();
    output = capture.text();
  }
  // The server URLs of the account file, in the file's order.
  std::vector<std::string> urls_in_file(std::string const& name = "Sources.plist", std::string const& root = "sources") const
  {
    std::vector<std::string> urls;
    plist::dictionary_t const file = plist::load(file_path(name));
    if(plist::array_t const* entries = plist::get_array(file, root))
    {
      for(plist::any_t const& entry : *entries)
      {
        std::string url;
        plist::get_key_path(entry, "serverURL", url);
        urls.push_back(url);
      }
    }
    return urls;
  }
  // Every file below the folder whose bytes contain the text.
  std::vector<std::string> files_containing(std::string const& needle) const
  {
    std::vector<std::string> found;
    std::vector<std::string> pending = { folder };
    while(!pending.empty())
    {
      std::string const dir = pending.back();
      pending.pop_back();
      for(dirent const* entry : path::entries(dir))
      {
        std::string const item = path::join(dir, entry->d_name);
        if(entry->d_type == DT_DIR)
          pending.push_back(item);
        else if(path::content(item).find(needle) != std::string::npos)
          found.push_back(item);
      }
    }
    return found;
  }

  std::string folder;
  std::shared_ptr<database_t> database;
  std::shared_ptr<file_manager_t> manager;
  std::string output;
  std::vector<std::string> alerts;
  vez::alert::service_t previous_alerts;
};

constexpr char const* two_accounts = R"({
  sources = (
    { serverURL = "imap://bob@mail.example.org"; name = "Bob"; },
    { serverURL = "imap://alice@mail.example.org"; name = "Alice"; }
  );
})";

TEST_F(account_manager_file, a_clean_file_gives_its_accounts_and_saves_them_in_key_order)
{
  write_file(two_accounts);
  start();
  EXPECT_EQ(manager->keys(), (std::vector<std::string>{ "alice@mail.example.org", "bob@mail.example.org" }));
  EXPECT_EQ(manager->inserted, (std::vector<std::string>{ "bob@mail.example.org", "alice@mail.example.org" }));
  EXPECT_EQ(manager->standard_query_updates, 1);
  EXPECT_FALSE(manager->changed) << "loading alone changes nothing";
  EXPECT_EQ(manager->account("bob@mail.example.org").callbacks, manager.get());

  manager->settings_for_server_url("imap://bob@mail.example.org")["name"] = "Robert";
  save();
  EXPECT_EQ(urls_in_file(), (std::vector<std::string>{ "imap://alice@mail.example.org", "imap://bob@mail.example.org" }));
  EXPECT_THAT(read_file(), HasSubstr("Robert"));
  EXPECT_TRUE(alerts.empty());
  EXPECT_FALSE(path::exists(file_path("Sources.plist.kept"))) << "nothing was dropped";
}

// Whatever the file holds that does not become an account is still in the
// file as it was, beside the saved one, and the user hears of it once.
TEST_F(account_manager_file, a_save_that_drops_entries_first_keeps_the_file_as_it_was)
{
  struct case_t {
    char const* name;
    char const* content;
    std::vector<std::string> accounts;
    char const* warning;   // printed while loading, when not empty
    char const* mentioned; // what the alert names
  };
  std::vector<case_t> const cases = {
    { "repeated key across schemes",
      R"({ sources = ( { serverURL = "imap://ann@example.org"; }, { serverURL = "smtp://ann@example.org"; } ); })",
      { "ann@example.org" }, "Warning: Ignoring/removing duplicate server: smtp://ann@example.org",
      "smtp://ann@example.org (repeated account)" },
    { "entry without a server URL",
      R"({ sources = ( { name = "orphan"; }, { serverURL = "imap://ann@example.org"; } ); })", { "ann@example.org" }, "",
      "an entry without \"serverURL\"" },
    { "element that is not a dictionary", R"({ sources = ( "imap://x@example.org", { serverURL = "imap://ann@example.org"; } ); })",
      { "ann@example.org" }, "", "an entry without \"serverURL\"" },
    { "URL too short for a key", R"({ sources = ( { serverURL = "imap:/"; } ); })", {},
      "Warning: Ignoring account with a malformed server URL: imap:/", "imap:/ (malformed server URL)" },
    { "scheme of five letters", R"({ sources = ( { serverURL = "imaps://ann@example.org"; } ); })", {},
      "Warning: Ignoring account with a malformed server URL: imaps://ann@example.org",
      "imaps://ann@example.org (malformed server URL)" },
    { "unsupported scheme", R"({ sources = ( { serverURL = "pop3://ann@example.org"; } ); })", {},
      "Warning: Unsupported account type (pop3),", "pop3://ann@example.org (not usable here)" },
    { "root key missing", R"({ accounts = ( { serverURL = "imap://ann@example.org"; } ); })", {}, "",
      "the whole file (no \"sources\" array)" },
    { "root value is a dictionary", R"({ sources = { serverURL = "imap://ann@example.org"; }; })", {}, "",
      "the whole file (no \"sources\" array)" },
    { "not a property list", "{ sources = ( { serverURL = \"imap://ann@example.org\"", {}, "is not a property-list dictionary",
      "the whole file (not readable)" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_file(c.content);
    start();
    EXPECT_EQ(manager->keys(), c.accounts);
    if(*c.warning)
      EXPECT_THAT(output, HasSubstr(c.warning));
    EXPECT_EQ(manager->standard_query_updates, 1) << "rebuilt whatever the file held";
    EXPECT_EQ(read_file(), c.content) << "loading writes nothing";

    save();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_THAT(alerts[0], HasSubstr(c.mentioned));
    EXPECT_THAT(alerts[0], HasSubstr(file_path("Sources.plist.kept")));
    EXPECT_EQ(read_file("Sources.plist.kept"), c.content);
    EXPECT_EQ(manager->kept_file, file_path("Sources.plist.kept"));
    EXPECT_THAT(output, HasSubstr("Sources.plist.kept"));
    std::vector<std::string> expected_urls;
    for(std::string const& key : c.accounts)
      expected_urls.push_back("imap://" + key);
    EXPECT_EQ(urls_in_file(), expected_urls);

    // Told once: the next save has nothing more to keep.
    manager->settings_for_server_url("imap://ann@example.org")["name"] = "Ann";
    save();
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(path::exists(file_path("Sources.plist.kept-2")));
  }
}

// A server URL edited by hand into the common "user:password@host" form:
// the warnings at start, the alert and the line of the kept copy name the
// entry without its password.
TEST_F(account_manager_file, a_password_written_into_a_server_url_is_shown_nowhere)
{
  write_file(R"({ sources = (
    { serverURL = "imap://ann@example.org"; },
    { serverURL = "imap://ann:s3cr3t@example.org"; },
    { serverURL = "imap://ann:s3cr3t@example.org"; },
    { serverURL = "imaps://bob:t0k3n@example.org:993/INBOX"; },
    { serverURL = "pop3://carol:pa55@example.org"; }
  ); })");
  start();
  std::string const loaded = output;
  save();
  std::string said = loaded + output;
  for(std::string const& alert : alerts)
    said += alert;
  for(char const* secret : { "s3cr3t", "t0k3n", "pa55" })
    EXPECT_THAT(said, Not(HasSubstr(secret)));
  EXPECT_THAT(loaded, HasSubstr("Warning: Ignoring/removing duplicate server: imap://ann:…@example.org\n"));
  EXPECT_THAT(loaded, HasSubstr("Warning: Ignoring account with a malformed server URL: imaps://bob:…@example.org:993/INBOX\n"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("pop3://carol:…@example.org (not usable here)"));
}

// A server host edited into the file with a control character in it (a NUL
// escaped as "\000" or "\U0000", a tab): the resolver would take the name up
// to a NUL, so "localhost\0.mail.example.org" reached localhost. The account
// stays, with its settings and mail, but its connections are refused (the
// network layer looks no such name up), and a warning at the start names
// the account and the host with the character shown.
TEST_F(account_manager_file, a_server_host_with_a_control_character_is_refused_with_a_warning)
{
  struct case_t {
    char const* name;
    char const* entry;
    std::string key;
    char const* warning; // empty: none
  };
  std::vector<case_t> const cases = {
    { "a NUL in the server URL", R"({ serverURL = "imap://ann@localhost\000.mail.example.org"; })",
      std::string("ann@localhost\0.mail.example.org", 31),
      "Warning: Account ann@localhost\\x00.mail.example.org has the server host name \"localhost\\x00.mail.example.org\"" },
    { "a NUL in the shadow server URL",
      R"({ serverURL = "imap://ann@mail.example.org"; shadowServerURL = "imap://ann@localhost\U0000.mail.example.org"; })",
      "ann@mail.example.org",
      "Warning: Account ann@mail.example.org has the server host name \"localhost\\x00.mail.example.org\"" },
    { "a tab", R"({ serverURL = "imap://ann@mail.example.org\t"; })", "ann@mail.example.org\t",
      "Warning: Account ann@mail.example.org\\x09 has the server host name \"mail.example.org\\x09\"" },
    { "a plain host", R"({ serverURL = "imap://ann@mail.example.org"; })", "ann@mail.example.org", "" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_file(std::string("{ sources = ( ") + c.entry + " ); }");
    start();
    EXPECT_EQ(manager->keys(), std::vector<std::string>{ c.key });
    if(*c.warning)
    {
      EXPECT_THAT(output, HasSubstr(std::string(c.warning) + ", which holds a control character")) << output;
    }
    else
      EXPECT_THAT(output, Not(HasSubstr("control character"))) << output;
    save();
    EXPECT_EQ(urls_in_file(), std::vector<std::string>{ "imap://" + c.key }) << "the account is kept";
  }
}

// A user name written by hand into a server URL with a percent sign that
// starts no escape ("50%off", "a%zz"), or with escapes that are no UTF-8,
// cannot be read: the account would sign in with no user name at all (a
// submission server is then not signed in to). It stays, and a warning at
// the start names the account and says so; escapes that read, and plain
// names with "+" or "@" escaped, give none.
TEST_F(account_manager_file, a_user_name_whose_escapes_cannot_be_read_is_warned_of)
{
  struct case_t {
    char const* name;
    char const* url;
    bool warned;
  };
  std::vector<case_t> const cases = {
    { "a lone percent sign", "imap://50%off@mail.example.org", true },
    { "a percent sign before letters", "imap://a%zz@mail.example.org", true },
    { "escapes that are no UTF-8", "imap://j%FCrgen@mail.example.org", true },
    { "in the shadow server URL", "imap://ann@mail.example.org", true },
    { "escapes that read", "imap://j%C3%BCrgen%40example.org@mail.example.org", false },
    { "a plus", "imap://ann+tag@mail.example.org", false },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string shadow;
    if(std::string(c.name) == "in the shadow server URL")
      shadow = R"( shadowServerURL = "imap://100%@mail.example.org";)";
    write_file(std::string(R"({ sources = ( { serverURL = ")") + c.url + "\";" + shadow + " } ); }");
    start();
    EXPECT_EQ(manager->keys().size(), 1u) << "the account is kept";
    if(c.warned)
      EXPECT_THAT(output, HasSubstr("whose percent escapes cannot be read")) << output;
    else
      EXPECT_THAT(output, Not(HasSubstr("percent escapes"))) << output;
  }
}

// A key written twice in one dictionary of the file (an edit by hand that
// added a line instead of changing one) is read as its last value, by every
// reader: the user hears which key of which file that is, and the account
// goes on with the last value. The same key in two dictionaries is no
// repeat.
TEST_F(account_manager_file, a_key_written_twice_is_named_with_its_file)
{
  struct case_t {
    char const* name;
    char const* content;
    std::vector<std::string> repeated;
  };
  std::vector<case_t> const cases = {
    { "an account's setting",
      R"({ sources = ( { serverURL = "imap://bob@example.org"; }, { serverURL = "imap://ann@example.org"; port = 993;
         requireSSL = YES; port = 143; requireSSL = NO; } ); })",
      { "sources[2].port", "sources[2].requireSSL" } },
    { "the root key", R"({ sources = ( { serverURL = "imap://bob@example.org"; } ); sources = ( ); })", { "sources" } },
    { "the same key in two entries",
      R"({ sources = ( { serverURL = "imap://bob@example.org"; port = 993; }, { serverURL = "imap://ann@example.org"; port = 993; } ); })",
      {} },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_file(c.content);
    start();
    for(std::string const& key : c.repeated)
      EXPECT_THAT(output, HasSubstr("Warning: “" + file_path() + "” holds the key “" + key + "” more than once; the last one "
        "is used.\n")) << output;
    if(c.repeated.empty())
      EXPECT_THAT(output, Not(HasSubstr("more than once"))) << output;
  }
}

TEST_F(account_manager_file, an_earlier_kept_copy_is_never_overwritten)
{
  write_file("kept before, too", "Sources.plist.kept");
  std::string const content =
    R"({ sources = ( { serverURL = "imap://ann@example.org"; }, { serverURL = "imap://ann@example.org"; name = "2nd"; } ); })";
  write_file(content);
  start();
  save();
  EXPECT_EQ(read_file("Sources.plist.kept"), "kept before, too");
  EXPECT_EQ(read_file("Sources.plist.kept-2"), content);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("Sources.plist.kept-2"));
}

TEST_F(account_manager_file, a_missing_file_gives_no_accounts_and_keeps_nothing)
{
  start();
  EXPECT_TRUE(manager->accounts.empty());
  EXPECT_EQ(manager->standard_query_updates, 1);
  save();
  EXPECT_TRUE(alerts.empty());
  plist::dictionary_t const file = plist::load(file_path());
  ASSERT_NE(plist::get_array(file, "sources"), nullptr);
  EXPECT_TRUE(plist::get_array(file, "sources")->empty());
}

// A plain-text password leaves the file while it loads, not at a later save,
// and no copy of it stays anywhere in the folder: not in the rewritten file,
// not in a temporary or backup file, not in the kept copy of a later save.
TEST_F(account_manager_file, a_plain_text_password_is_removed_from_the_file_at_once)
{
  std::string const secret = "s3cr3t-Pa55";
  write_file(std::string(R"({
    sources = (
      { serverURL = "imap://ann@example.org"; password = ")") + secret + R"("; name = "Ann"; },
      { serverURL = "imap://ann@example.org"; password = ")" + secret + R"(2"; },
      { serverURL = "imap://bob@example.org"; password = ""; }
    );
    other = "kept until the next save";
  })");
  start();
  EXPECT_THAT(output, HasSubstr("Warning: Removed plain text password found in “Sources.plist” file."));
  EXPECT_EQ(manager->keys(), (std::vector<std::string>{ "ann@example.org", "bob@example.org" }));
  EXPECT_TRUE(manager->changed) << "the next save writes the file as the manager has it";
  EXPECT_FALSE(manager->account("ann@example.org").settings.count("password"));

  // Nothing but the passwords changed, yet.
  EXPECT_EQ(files_containing(secret), std::vector<std::string>{});
  EXPECT_EQ(urls_in_file(),
    (std::vector<std::string>{ "imap://ann@example.org", "imap://ann@example.org", "imap://bob@example.org" }));
  EXPECT_THAT(read_file(), HasSubstr("kept until the next save"));
  EXPECT_THAT(read_file(), HasSubstr("Ann"));
  EXPECT_THAT(read_file(), Not(HasSubstr("password")));

  save();
  EXPECT_EQ(files_containing(secret), std::vector<std::string>{});
  EXPECT_EQ(urls_in_file("Sources.plist.kept"),
    (std::vector<std::string>{ "imap://ann@example.org", "imap://ann@example.org", "imap://bob@example.org" }));
  EXPECT_EQ(urls_in_file(), (std::vector<std::string>{ "imap://ann@example.org", "imap://bob@example.org" }));
}

TEST_F(account_manager_file, an_empty_password_is_dropped_without_a_word)
{
  std::string const content = R"({ sources = ( { serverURL = "imap://bob@example.org"; password = ""; } ); })";
  write_file(content);
  start();
  EXPECT_THAT(output, Not(HasSubstr("password")));
  EXPECT_FALSE(manager->changed);
  EXPECT_EQ(read_file(), content) << "no rewrite";
  EXPECT_FALSE(manager->account("bob@example.org").settings.count("password"));
  save();
  EXPECT_THAT(read_file(), Not(HasSubstr("password")));
}

// The password typed for a new account goes to the keyring, for the host and
// user of the shadow URL when there is one, and never into the file.
TEST_F(account_manager_file, an_added_account_keeps_its_password_in_the_keyring_only)
{
  memory_keyring_t keyring;
  start();
  int callbacks = 0;
  manager->set_changes_callback_info({ [&](changes_t*, void*) { ++callbacks; }, nullptr });

  plist::dictionary_t settings = {
    { "serverURL", "imap://carol@imap.example.net" },
    { "shadowServerURL", "imap://carol.real@imap2.example.net" },
    { "password", "typed-by-carol" },
    { "port", "993" },
  };
  ASSERT_TRUE(manager->add_account(settings, true));
  EXPECT_EQ(keyring.internet_password(keychain::protocol_imap, "imap2.example.net", "carol.real", 993),
    std::optional<std::string>("typed-by-carol"));
  EXPECT_FALSE(settings.count("password"));
  EXPECT_FALSE(settings.count("shadowServerURL")) << "a new account starts without it";
  EXPECT_EQ(manager->keys(), std::vector<std::string>{ "carol@imap.example.net" });
  EXPECT_EQ(manager->inserted, std::vector<std::string>{ "carol@imap.example.net interactive" });
  EXPECT_EQ(manager->standard_query_updates, 2);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(alerts.empty());

  // An SMTP password of the same user, without a port of its own: the port
  // the account used last.
  plist::dictionary_t smtp = { { "serverURL", "smtp://dave@smtp.example.net" }, { "password", "dave-pw" } };
  manager->wanted_protocol = "smtp";
  manager->protocol = "smtp";
  ASSERT_TRUE(manager->add_account(smtp, true));
  EXPECT_EQ(keyring.internet_password(keychain::protocol_smtp, "smtp.example.net", "dave", 0),
    std::optional<std::string>("dave-pw"));
  manager->protocol = "imap";

  save();
  EXPECT_EQ(files_containing("typed-by-carol"), std::vector<std::string>{});
  EXPECT_EQ(files_containing("dave-pw"), std::vector<std::string>{});
}

// A keyring that refuses: the user is told why, the password works until
// the program ends, and no file ever holds it.
TEST_F(account_manager_file, a_keyring_failure_reaches_the_user_and_never_the_file)
{
  memory_keyring_t keyring;
  keyring.failure = keychain::status_t{ keychain::status_auth_failed, "" };
  start();
  plist::dictionary_t settings = {
    { "serverURL", "imap://erin@locked.example.net" },
    { "password", "erins-secret" },
    { "port", "143" },
  };
  stderr_capture_t capture;
  ASSERT_TRUE(manager->add_account(settings, true));
  std::string const printed = capture.text();

  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("erin on locked.example.net"));
  EXPECT_THAT(alerts[0], HasSubstr("error code -25293"));
  EXPECT_THAT(alerts[0], Not(HasSubstr("erins-secret")));
  EXPECT_THAT(printed, Not(HasSubstr("erins-secret")));
  EXPECT_EQ(keyring.size(), 0u);

  std::string password, error;
  EXPECT_TRUE(retrieve_keychain_password(keychain::protocol_imap, "locked.example.net", "143", "erin", password, error));
  EXPECT_EQ(password, "erins-secret") << "kept for this run";

  save();
  EXPECT_EQ(files_containing("erins-secret"), std::vector<std::string>{});
  EXPECT_EQ(urls_in_file(), std::vector<std::string>{ "imap://erin@locked.example.net" });
}

TEST_F(account_manager_file, adding_an_existing_key_updates_that_account)
{
  write_file(R"({ sources = ( { serverURL = "imap://ann@example.org"; name = "Ann"; requireSSL = 1; } ); })");
  start();
  removable_account_t& account = manager->account("ann@example.org");
  plist::dictionary_t settings = {
    { "serverURL", "imap://ann@example.org" },
    { "shadowServerURL", "imap://ann@shadow.example.org" },
    { "name", "Ann (work)" },
    { "requireSSL", false },
    { "oauth2", true },
    { "portSelection", "manual" },
    { "port", "1993" },
  };
  ASSERT_TRUE(manager->add_account(settings, true));
  EXPECT_EQ(manager->keys(), std::vector<std::string>{ "ann@example.org" });
  EXPECT_EQ(&manager->account("ann@example.org"), &account) << "updated in place";
  EXPECT_EQ(account.get_name(), "Ann (work)");
  EXPECT_FALSE(account.get_require_ssl());
  EXPECT_TRUE(account.get_oauth2_enabled());
  EXPECT_EQ(account.get_port_selection(), "manual");
  EXPECT_EQ(account.get_port(), "1993");
  EXPECT_EQ(account.get_server_hostname(), "shadow.example.org");
  EXPECT_EQ(manager->inserted.size(), 1u) << "nothing new was made";
}

TEST_F(account_manager_file, accounts_that_cannot_be_added_are_refused_with_a_reason)
{
  start("smtp");
  struct case_t {
    plist::dictionary_t settings;
    char const* warning;
    bool alert;
  };
  std::vector<case_t> const cases = {
    { { { "name", "no URL" } }, "Warning: Skipping account with no serverURL", false },
    { { { "serverURL", "imap://ann@example.org" } }, "Warning: Ignoring wrongly configured SMTP account.", false },
    { { { "serverURL", "smtp://ann@example.org/INBOX" } }, "does not name its server", true },
    { { { "serverURL", "ldap://ann@example.org" } }, "Warning: Unsupported account type (ldap),", false },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.warning);
    alerts.clear();
    plist::dictionary_t settings = c.settings;
    stderr_capture_t capture;
    EXPECT_FALSE(manager->add_account(settings, true));
    EXPECT_THAT(capture.text(), HasSubstr(c.warning));
    EXPECT_EQ(alerts.size(), c.alert ? 1u : 0u);
    EXPECT_TRUE(manager->accounts.empty());
  }
  EXPECT_FALSE(manager->changed);
}

// The account goes only once its connections are closed; its state file is
// blanked by the next save; refused, it stays but loses its connections.
TEST_F(account_manager_file, removal_waits_for_the_connections_to_close)
{
  write_file(two_accounts);
  start();
  removable_account_t& bob = manager->account("bob@mail.example.org");
  bob.set_action("INBOX", std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
  ASSERT_EQ(bob.started.size(), 1u);

  manager->remove_account("imap://bob@mail.example.org");
  settle();
  EXPECT_EQ(bob.deletions, 0) << "a connection is still open";
  EXPECT_TRUE(bob.started[0]->is_terminating());
  bob.complete_key("INBOX", result_code::terminated, true);
  settle();
  EXPECT_EQ(bob.deletions, 0) << "its disconnect action runs";
  bob.complete(bob.started.back(), 0, false);
  settle();

  ASSERT_EQ(bob.deletions, 1);
  EXPECT_EQ(bob.open_connections_at_deletion, 0);
  EXPECT_EQ(bob.connection_clearings, 1);
  EXPECT_EQ(manager->keys(), std::vector<std::string>{ "alice@mail.example.org" });
  EXPECT_EQ(manager->removed_accounts.size(), 1u) << "kept alive for work in flight";
  EXPECT_TRUE(manager->changed);
  EXPECT_FALSE(manager->real_arbiter->is_disconnecting("imap://bob@mail.example.org")) << "identifier removed";

  std::string const state_file = bob.state_filepath();
  ASSERT_TRUE(path::set_content(state_file, "{ mailboxes = { INBOX = { }; }; }"));
  save();
  EXPECT_EQ(urls_in_file(), std::vector<std::string>{ "imap://alice@mail.example.org" });
  EXPECT_FALSE(path::exists(state_file)) << "blanked";
  EXPECT_TRUE(manager->files_to_blank.empty());

  // Refused: still there, connections cleared, the arbiter forgets it.
  removable_account_t& alice = manager->account("alice@mail.example.org");
  alice.accept_deletion = false;
  manager->changed = false;
  manager->remove_account("imap://alice@mail.example.org");
  settle();
  EXPECT_EQ(alice.deletions, 1);
  EXPECT_EQ(alice.connection_clearings, 1);
  EXPECT_EQ(manager->keys(), std::vector<std::string>{ "alice@mail.example.org" });
  EXPECT_FALSE(manager->changed);
  EXPECT_FALSE(manager->real_arbiter->is_disconnecting("imap://alice@mail.example.org"));

  stderr_capture_t capture;
  manager->remove_account("imap://nobody@mail.example.org");
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Failed to remove unknown account for 'imap://nobody@mail.example.org'"));
}

// The steps of a commit, counted, and the one at which the process dies.
int steps_taken = 0;
int fatal_step = -1;
void count_or_die(char const*, std::string const&)
{
  if(steps_taken++ == fatal_step)
    ::raise(SIGKILL);
}

// A save of either account file killed before any step it takes on disk:
// after the recovery of the next start the file holds every account of
// before or every account of after, and an entry the save dropped is in the
// kept copy whenever it is no longer in the file.
TEST_F(account_manager_file, every_account_survives_a_save_killed_at_any_step)
{
  struct file_t {
    char const* protocol;
    char const* name;
    char const* root;
  };
  for(file_t const& file : { file_t{ "imap", "Sources.plist", "sources" }, file_t{ "smtp", "Submission.plist", "smtpServers" } })
  {
    SCOPED_TRACE(file.name);
    std::string const scheme = file.protocol;
    std::string const before = "{ " + std::string(file.root) + " = ( { serverURL = \"" + scheme
      + "://ann@example.org\"; name = \"Ann\"; }, { serverURL = \"" + scheme + "://bob@example.org\"; }, "
      + "{ serverURL = \"" + scheme + "://bob@example.org\"; name = \"repeated\"; } ); }";
    std::vector<std::string> const old_urls = { scheme + "://ann@example.org", scheme + "://bob@example.org",
      scheme + "://bob@example.org" };
    std::vector<std::string> const new_urls = { scheme + "://ann@example.org", scheme + "://bob@example.org",
      scheme + "://cat@example.org" };

    // The child: loads, adds an account, renames one, saves; dies at `step`.
    auto run = [&](int step) -> int {
      pid_t const pid = ::fork();
      if(pid == 0)
      {
        int const quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        steps_taken = 0;
        fatal_step = step;
        atomic_saving::detail::set_step_hook(&count_or_die);
        auto child = std::make_shared<file_manager_t>(file.protocol);
        child->init(database);
        plist::dictionary_t added = { { "serverURL", scheme + "://cat@example.org" } };
        child->add_account(added, true);
        child->settings_for_server_url(scheme + "://ann@example.org")["name"] = "Ann Renamed";
        atomic_saving::atomic_saving_t saving(folder);
        child->save(saving);
        saving.commit();
        std::fflush(nullptr);
        ::_exit(steps_taken > 99 ? 99 : steps_taken);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    };

    write_file(before, file.name);
    int const clean = run(-1);
    ASSERT_TRUE(WIFEXITED(clean)) << "a save without a crash ends normally";
    int const steps = WEXITSTATUS(clean);
    ASSERT_GT(steps, 2);
    EXPECT_EQ(urls_in_file(file.name, file.root), new_urls);

    int saw_old = 0;
    int saw_new = 0;
    for(int step = 0; step < steps; ++step)
    {
      SCOPED_TRACE("killed before step " + std::to_string(step));
      for(dirent const* entry : path::entries(folder))
        path::remove(path::join(folder, entry->d_name));
      write_file(before, file.name);
      int const status = run(step);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

      atomic_saving::handle_markers(folder);
      std::vector<std::string> const urls = urls_in_file(file.name, file.root);
      if(urls == old_urls)
      {
        ++saw_old;
        EXPECT_EQ(read_file(file.name), before);
      }
      else
      {
        ++saw_new;
        EXPECT_EQ(urls, new_urls);
        EXPECT_THAT(read_file(file.name), HasSubstr("Ann Renamed"));
        EXPECT_EQ(read_file(std::string(file.name) + ".kept"), before) << "the repeated entry is kept";
      }
    }
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
  }
  atomic_saving::detail::set_step_hook(nullptr);
}

TEST_F(account_manager_file, questions_and_calls_passed_to_every_account)
{
  start();
  EXPECT_FALSE(manager->dump_error_logs(folder + "logs"));
  EXPECT_EQ(manager->dump_space_usage(), 0u);
  plist::dictionary_t& none = manager->settings_for_server_url("imap://nobody@example.org");
  none["written"] = true;
  EXPECT_EQ(&manager->settings_for_server_url("imap://other@example.org"), &none);
  EXPECT_TRUE(manager->settings_for_server_url("imap://other@example.org").empty());

  write_file(two_accounts);
  start();
  EXPECT_TRUE(manager->exists_server_url("imap://alice@mail.example.org/INBOX"));
  EXPECT_TRUE(manager->exists_server_url("smtp://alice@mail.example.org"));
  EXPECT_FALSE(manager->exists_server_url("imap://carol@mail.example.org"));
  EXPECT_EQ(plist::get<std::string>(manager->settings_for_server_url("imap://alice@mail.example.org")["name"]), "Alice");

  manager->set_logging(true);
  EXPECT_TRUE(manager->account("alice@mail.example.org").logging);
  EXPECT_TRUE(manager->account("bob@mail.example.org").logging);

  // After sleep, plain sockets need every account to look at its connections.
  for(bool const framer : { true, false })
  {
    set_use_nw_connection_for_testing(framer);
    manager->leave_sleep_mode();
  }
  set_use_nw_connection_for_testing(std::nullopt);
  EXPECT_EQ(manager->account("alice@mail.example.org").wake_checks, 1);
  EXPECT_EQ(manager->account("bob@mail.example.org").wake_checks, 1);

  std::vector<plist::dictionary_t> trees;
  manager->get_accounts(trees);
  EXPECT_EQ(trees.size(), 2u);
  EXPECT_TRUE(manager->is_disconnected());

  // Each account's connection activity is one process activity.
  account_t* alice = manager->accounts.at("alice@mail.example.org").get();
  manager->begin_account_activity(alice);
  EXPECT_TRUE(process_activity::is_active(alice));
  manager->end_account_activity(alice);
  EXPECT_FALSE(process_activity::is_active(alice));
  stderr_capture_t capture;
  manager->end_account_activity(alice);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Unexpectedly did not find activity in process activity cache"));
}

} // namespace
} // namespace ks::test

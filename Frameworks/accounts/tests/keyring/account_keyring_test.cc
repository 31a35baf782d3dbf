// Passwords of new accounts against the real Secret Service (a throw-away
// GNOME Keyring in a private session bus, see run-with-keyring): the typed
// password is in the keyring item of the account's protocol, host, user and
// port, and nowhere in the account file.
#include "../account_test_support.h"

#include <foundation/atomic_saving.h>
#include <foundation/keychain.h>
#include <foundation/path_file_ops.h>
#include <platform/alert.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

class keyring_manager_t : public account_manager_t {
public:
  void init(std::shared_ptr<database_t> store) override
  {
    account_manager_t::init(std::move(store));
    protocol = "imap";
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(shared_from_this()));
    load("Sources.plist", "sources");
  }

protected:
  std::shared_ptr<account_t> make_account(std::string const&, plist::dictionary_t& settings, bool) override
  {
    return std::make_shared<scripted_account_t>(arbiter, database, settings);
  }
};

TEST(account_keyring, a_new_accounts_password_is_in_the_keyring_and_not_in_the_file)
{
  field_parsers_singleton.init();
  std::vector<std::string> alerts;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request.header);
    return vez::alert::first_button;
  });
  std::string const folder = make_temp_dir("ks-account-keyring") + "/";
  auto database = std::make_shared<database_t>();
  database->root_path = folder;
  auto manager = std::make_shared<keyring_manager_t>();
  manager->init(database);

  plist::dictionary_t settings = {
    { "serverURL", "imap://fay%40example.org@imap.example.org" },
    { "password", "fays keyring password" },
    { "port", "993" },
  };
  ASSERT_TRUE(manager->add_account(settings, true));
  EXPECT_TRUE(alerts.empty()) << (alerts.empty() ? "" : alerts[0]);

  std::string stored, error;
  keychain::identity_t const identity =
    keychain::attributes_for_account(keychain::protocol_imap, "imap.example.org", "fay@example.org", 993);
  ASSERT_TRUE(keychain::retrieve_from_keychain(identity, stored, error)) << error;
  EXPECT_EQ(stored, "fays keyring password");

  auto saving = std::make_shared<atomic_saving::atomic_saving_t>(folder);
  manager->save(*saving);
  atomic_saving::run_in_background(saving);
  atomic_saving::wait_for_pending_saves();
  std::string const file = path::content(folder + "Sources.plist");
  EXPECT_THAT(file, testing::HasSubstr("imap.example.org"));
  EXPECT_THAT(file, testing::Not(testing::HasSubstr("fays keyring password")));

  vez::dispatch::main_loop::run_ready();
  manager->accounts.clear();
  manager.reset();
  vez::alert::set_service(previous);
  remove_tree(folder);
}

// Whatever a person types as a password (quotes, a backslash, blanks at its
// ends, literal-looking and format text, 8-bit UTF-8, great length) comes
// back from the keyring exactly, for the user the escaped URL names, and is
// nowhere in the account file.
TEST(account_keyring, typed_passwords_come_back_from_the_keyring_exactly)
{
  struct case_t {
    char const* name;
    char const* url_user; // as the URL writes it
    char const* user;     // as the server is told
    std::string password;
  };
  std::vector<case_t> const cases = {
    { "quotes and a backslash", "quote", "quote", "say \"hello\" \\ now" },
    { "blanks at the ends", "blank%20user", "blank user", " padded " },
    { "literal-looking and format text", "plus+tag", "plus+tag", "{5} 100%s%n%d" },
    { "UTF-8", "j%C3%BCrgen", "jürgen", "pässwörd 日本語 🔑" },
    { "1,000 characters", "long", "long", std::string(1000, 'p') },
    { "10,000 characters", "longer", "longer", std::string(10000, 'q') },
  };
  field_parsers_singleton.init();
  vez::alert::service_t const previous = vez::alert::set_service([](vez::alert::request_t const&) {
    return vez::alert::first_button;
  });
  std::string const folder = make_temp_dir("ks-account-keyring") + "/";
  auto database = std::make_shared<database_t>();
  database->root_path = folder;
  auto manager = std::make_shared<keyring_manager_t>();
  manager->init(database);

  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    plist::dictionary_t settings = {
      { "serverURL", std::string("imap://") + c.url_user + "@typed.example.org" },
      { "password", c.password },
      { "port", "993" },
    };
    ASSERT_TRUE(manager->add_account(settings, true));
    std::string stored, error;
    EXPECT_TRUE(retrieve_keychain_password(keychain::protocol_imap, "typed.example.org", "993", c.user, stored, error))
      << error;
    EXPECT_EQ(stored, c.password);
  }

  auto saving = std::make_shared<atomic_saving::atomic_saving_t>(folder);
  manager->save(*saving);
  atomic_saving::run_in_background(saving);
  atomic_saving::wait_for_pending_saves();
  std::string const file = path::content(folder + "Sources.plist");
  EXPECT_THAT(file, testing::HasSubstr("typed.example.org"));
  for(case_t const& c : cases)
    EXPECT_THAT(file, testing::Not(testing::HasSubstr(c.password))) << c.name;

  vez::dispatch::main_loop::run_ready();
  manager->accounts.clear();
  manager.reset();
  vez::alert::set_service(previous);
  remove_tree(folder);
}

} // namespace
} // namespace ks::test

/*
 * Checks how a connection gets its password or OAuth2 token and how each kind of refusal becomes a
 * result code and an error text. The sources are process-wide hooks: a test installs its own,
 * calls retrieve_password and then puts the old hook back, as later tests would otherwise get its
 * answers. The second argument receives the secret and is expected to stay empty on failure.
 */
#include "connection_test_support.h"

#include <network/credentials.h>

#include <foundation/keychain.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

namespace ks {
namespace {

using test::make_probe;

// Swaps in a password requester for as long as the object lives and then restores the previous
// one, even when an ASSERT leaves the test early. It needs a name: an unnamed temporary would be
// undone at the end of its own statement.
class requester_scope_t {
public:
  explicit requester_scope_t(password_requester_t requester) : _old(set_password_requester(std::move(requester))) {}
  ~requester_scope_t() { set_password_requester(std::move(_old)); }

private:
  password_requester_t _old;
};

// Replies at once, within the call. The lambda holds copies, since it outlives the arguments of
// this function.
password_requester_t answering(std::string password, std::string error)
{
  return [password, error](password_request_t const&, password_reply_t reply) { reply(password, error); };
}

TEST(Credentials, PasswordRequestOutcomes)
{
  // The error decides first: "cancelled" and "timeout" have codes and texts of their own, and
  // other text is passed on with code 8. Without an error, an empty password fails with 8 if none
  // was tried before, but gives 0 after "tried". A password with a line break is refused although
  // the requester reported success.
  struct {
    char const* password;
    char const* error;
    char const* previous;
    int result;
    char const* error_text;
  } const cases[] = {
    { "secret", no_header_value, "", 0, "" },
    { "", "cancelled", "", 7, "User cancelled password requester." },
    { "", "timeout", "", 10, "Timeout while waiting for password for account." },
    { "", "The keyring is locked.", "", 8, "The keyring is locked." },
    { "", no_header_value, "", 8, "" },
    { "", no_header_value, "tried", 0, "" },
    { "sec\r\nret", no_header_value, "", 8,
      "The user name or password holds a line break or NUL character and cannot be sent to the server." },
  };
  for(auto const& c : cases)
  {
    requester_scope_t scope(answering(c.password, c.error));
    auto connection = make_probe();
    std::string secret;
    EXPECT_EQ(connection->retrieve_password(c.previous, secret), c.result) << c.password << " / " << c.error;
    EXPECT_EQ(connection->get_error_string(), c.error_text) << c.password << " / " << c.error;
    if(c.result != 0)
    {
      // This matters most for the row with the line break, where the requester did supply a
      // password.
      EXPECT_TRUE(secret.empty());
    }
  }
}

TEST(Credentials, TheKeyringsPasswordIsNotOfferedAgainOnceTheServerRefusedIt)
{
  requester_scope_t scope(nullptr); // the keyring alone
  std::string error;
  // Kept for this process only: no keyring is needed to find it.
  ASSERT_TRUE(store_keychain_password(false, keychain::protocol_imap, "mail.example.org", "143", "tester", "secret", error));
  // 143 comes first so that the port asked for matches the one the password was stored under.
  auto connection = make_probe({ "143", "993" });
  connection->set_hostname("mail.example.org");
  std::string secret;
  EXPECT_EQ(connection->retrieve_password("", secret), 0);
  EXPECT_EQ(secret, "secret");
  // Emptied so that the check after the next call shows whether that call wrote anything.
  secret.clear();
  // The stored password equals the one that just failed, so offering it again would only repeat
  // the refusal.
  EXPECT_EQ(connection->retrieve_password("secret", secret), 8);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(connection->get_error_string(), "The server refused the password of tester on mail.example.org that is stored in the keyring.");
  // The entry lasts as long as the process, so it is overwritten with the marker for no value
  // before other tests run.
  store_keychain_password(false, keychain::protocol_imap, "mail.example.org", "143", "tester", no_header_value, error);
}

TEST(Credentials, UserNameWithLineBreakIsRefused)
{
  requester_scope_t scope(answering("secret", no_header_value));
  auto connection = make_probe();
  // The length is needed because the constructor for plain C strings would stop at the NUL and
  // give "me". The password is valid, so the refusal can only be due to the user name.
  connection->username = std::string("me\0you", 6);
  std::string secret;
  EXPECT_EQ(connection->retrieve_password("", secret), 8);
  EXPECT_TRUE(secret.empty());
}

TEST(Credentials, RequestCarriesTheConnectionsSettings)
{
  password_request_t seen;
  requester_scope_t scope([&](password_request_t const& request, password_reply_t reply) {
    // Copied because the request is only a parameter here and is examined after the call.
    seen = request;
    request.log("asked the keyring");
    reply("secret", no_header_value);
  });
  auto connection = make_probe({ "143", "993" });
  connection->set_hostname("mail.example.org");
  std::string secret;
  ASSERT_EQ(connection->retrieve_password("old", secret), 0);
  EXPECT_EQ(secret, "secret");
  EXPECT_EQ(seen.previous_password, "old");
  EXPECT_EQ(seen.protocol, keychain::protocol_imap);
  EXPECT_EQ(seen.hostname, "mail.example.org");
  EXPECT_EQ(seen.port, "143");
  EXPECT_EQ(seen.username, "tester");
  std::string const log = connection->log_text();
  EXPECT_NE(log.find("Retrieving password (keychain or user request)"), std::string::npos);
  EXPECT_NE(log.find("asked the keyring"), std::string::npos);
  // Neither step may leave the password in the log, which users can save to a file.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(Credentials, OAuth2Outcomes)
{
  // A denial by the user gives 7, trouble at the service gives 4, and other codes give 15. Only
  // invalid_grant also discards the stored token, because the grant itself is no longer accepted.
  struct { char const* code; int result; bool cleared; } const cases[] = {
    { "access_denied", 7, false }, { "server_error", 4, false }, { "temporarily_unavailable", 4, false },
    { "invalid_grant", 15, true }, { "unsupported", 15, false },
  };
  for(auto const& c : cases)
  {
    auto old_source = set_access_token_source([&](access_token_request_t const&, access_token_reply_t reply) {
      reply("", std::string("refused: ") + c.code, c.code);
    });
    bool cleared = false;
    auto old_clearer = set_token_clearer([&](std::string const& user, auto const&) { cleared = user == "tester"; });
    auto connection = make_probe();
    // Settings without content are enough to make retrieve_password ask for a token instead of a
    // password.
    connection->oauth2_settings = std::make_shared<oauth2_settings_t const>();
    std::string token;
    EXPECT_EQ(connection->retrieve_password("", token), c.result) << c.code;
    EXPECT_EQ(cleared, c.cleared) << c.code;
    // The token service's reason is what the account can show.
    EXPECT_EQ(connection->get_error_string(), std::string("refused: ") + c.code);
    // Restored by hand, so the loop uses EXPECT throughout: an ASSERT would return early and leave
    // hooks behind that refer to locals of this iteration.
    set_access_token_source(std::move(old_source));
    set_token_clearer(std::move(old_clearer));
  }
}

} // namespace
} // namespace ks

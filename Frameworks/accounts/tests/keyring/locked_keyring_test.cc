// A connection's password from a keyring that is locked: the real Secret
// Service of run-with-keyring, its default collection locked through the
// service and unlocked again with its password through GNOME Keyring's own
// interface (no prompt can be shown in the tests).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <foundation/keychain.h>
#include <foundation/no_header_value.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/oauth2_settings.h>
#include <network/oauth2_tokens.h>
#include <platform/dispatch_semaphore.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <libsecret/secret.h>

namespace ks::test {
namespace {

// The password run-with-keyring unlocked the throw-away keyring with.
constexpr char const keyring_password[] = "throw-away-test-keyring";

struct collection_t {
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;

  collection_t()
  {
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if(service)
      collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  }
  ~collection_t()
  {
    if(collection)
      g_object_unref(collection);
    if(service)
      g_object_unref(service);
  }

  bool lock()
  {
    GList objects{ collection, nullptr, nullptr };
    return secret_service_lock_sync(service, &objects, nullptr, nullptr, nullptr) == 1;
  }

  bool unlock()
  {
    SecretValue* value = secret_value_new(keyring_password, -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service, value);
    secret_value_unref(value);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
      "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if(reply)
      g_variant_unref(reply);
    if(error)
    {
      ADD_FAILURE() << "The keyring could not be unlocked again: " << error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }
};

// The keyring alone answers (the application's default requester).
class keyring_requester_t {
public:
  keyring_requester_t() : _old(set_password_requester(nullptr)) {}
  ~keyring_requester_t() { set_password_requester(std::move(_old)); }

private:
  password_requester_t _old;
};

TEST(locked_keyring, a_locked_keyring_is_named_as_the_reason_not_a_missing_password)
{
  std::string error;
  ASSERT_TRUE(store_keychain_password(true, keychain::protocol_imap, "vault.example.org", "993", "nina", "ninas password", error))
    << error;
  keyring_requester_t requester;
  auto connection = imap_t::create();
  connection->set_hostname("vault.example.org");
  connection->username = "nina";
  connection->set_port("993");

  collection_t keyring;
  ASSERT_TRUE(keyring.collection) << "no default keyring; run the test through run-with-keyring";
  ASSERT_TRUE(keyring.lock());
  std::string secret;
  int const locked = connection->retrieve_password("", secret);
  std::string const reason = connection->get_error_string();
  ASSERT_TRUE(keyring.unlock());

  EXPECT_EQ(locked, result_code::no_password);
  EXPECT_TRUE(secret.empty());
  EXPECT_THAT(reason, testing::HasSubstr("keyring is locked"));
  EXPECT_THAT(reason, testing::HasSubstr("nina on vault.example.org"));
  EXPECT_THAT(reason, testing::Not(testing::HasSubstr("is stored")));
  EXPECT_THAT(reason, testing::Not(testing::HasSubstr("ninas password")));

  // Unlocked, the same request gets the password.
  EXPECT_EQ(connection->retrieve_password("", secret), result_code::success) << connection->get_error_string();
  EXPECT_EQ(secret, "ninas password");
  store_keychain_password(true, keychain::protocol_imap, "vault.example.org", "993", "nina", no_header_value, error);
}

// With the keyring locked the stored refresh token cannot be read, nor a new
// one kept: a sign-in in the browser would be asked again by every
// connection of the account. The locked keyring is the answer instead.
TEST(locked_keyring, an_oauth2_account_of_a_locked_keyring_opens_no_sign_in_and_names_the_keyring)
{
  auto settings = std::make_shared<oauth2_settings_t>(oauth2_settings_t{ { "serviceName", "Locked Test" },
    { "issuer", "https://127.0.0.1:9/issuer" }, { "authorizationEndpoint", "https://127.0.0.1:9/authorize" },
    { "tokenURL", "https://127.0.0.1:9/token" }, { "client_id", "test-client" }, { "scope", "mail" } });
  update_token_names(*settings);
  std::string error;
  ASSERT_TRUE(store_keychain_token("nina@vault.example.org", settings->at("refreshTokenName"), "refresh-secret", error))
    << error;
  auto browsers_opened = std::make_shared<std::atomic<int>>(0);
  browser_opener_t const old_opener = set_browser_opener([browsers_opened](std::string const&) {
    ++*browsers_opened;
    return false;
  });

  collection_t keyring;
  ASSERT_TRUE(keyring.collection) << "no default keyring; run the test through run-with-keyring";
  ASSERT_TRUE(keyring.lock());
  // Shared with the reply, which may come after a timed-out wait.
  auto answer = std::make_shared<std::pair<std::string, std::string>>();
  vez::dispatch::semaphore_t done;
  access_token_request_t const request{ "", "nina@vault.example.org", "vault.example.org", settings, {} };
  oauth2::retrieve_access_token(request, [answer, done](std::string const& t, std::string const& e, std::string const&) {
    *answer = { t, e };
    done.signal();
  });
  bool const answered = done.wait(std::chrono::seconds(30));
  auto const [token, reason] = *answer;
  ASSERT_TRUE(keyring.unlock());
  set_browser_opener(old_opener);
  clear_keychain_token("nina@vault.example.org", settings->at("refreshTokenName"));

  ASSERT_TRUE(answered);
  EXPECT_EQ(*browsers_opened, 0);
  EXPECT_TRUE(is_no_header_value(token)) << token;
  EXPECT_THAT(reason, testing::HasSubstr("keyring is locked"));
  EXPECT_THAT(reason, testing::HasSubstr("nina@vault.example.org on vault.example.org"));
  EXPECT_THAT(reason, testing::Not(testing::HasSubstr("refresh-secret")));
}

} // namespace
} // namespace ks::test

// OAuth2 provider settings and token acquisition against a token endpoint on
// the loopback written here: keyring reuse, refresh, and the browser sign-in
// with its listener or URL scheme, driven by a scripted browser.
#include <test_support/fake_server.h>

#include <network/connection.h>
#include <network/credentials.h>
#include <network/oauth2_client.h>
#include <network/oauth2_http.h>
#include <network/oauth2_settings.h>
#include <network/oauth2_tokens.h>

#include <foundation/keychain.h>
#include <foundation/no_header_value.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>
#include <platform/dispatch_semaphore.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ks {
namespace {

// Seconds from the Unix epoch to the start of 2001 in UTC. The keyring keeps expiry dates counted
// from 2001 while the clock here counts from 1970, so the tests subtract this before storing a
// date and add it after reading one.
constexpr double epoch_2001 = 978307200.0;

// Generic-password items in memory, counting the writes per service.
class memory_keyring_t : public keychain::backend_t {
public:
  // Installs this object as the keychain's backend on construction and keeps what set_backend
  // returned, so that the destructor can put it back. Two of these must therefore be destroyed in
  // the reverse order of their construction.
  memory_keyring_t() : _previous(keychain::set_backend(this)) {}
  ~memory_keyring_t() override { keychain::set_backend(_previous); }

  // The match limit and the flag are ignored: the map holds one value per account and service, so
  // at most one item is appended. What the caller already had in `items` stays.
  keychain::status_t copy_matching(keychain::identity_t const& identity, keychain::match_limit_t, bool, std::vector<keychain::item_t>& items) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto const found = _items.find(key(identity));
    if(found == _items.end())
      return { keychain::status_item_not_found, "" };
    keychain::item_t item;
    item.data = found->second;
    items.push_back(item);
    return {};
  }
  // Overwrites an item that exists instead of reporting a duplicate, which is what lets update()
  // share it. Both count as a write of the service.
  keychain::status_t add(keychain::identity_t const& identity, std::string_view data) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ++writes[identity.service.value_or("")];
    _items[key(identity)] = std::string(data);
    return {};
  }
  // An update of an item that is not there creates it and reports success.
  keychain::status_t update(keychain::identity_t const& identity, std::string_view data) override { return add(identity, data); }
  // Removing an item that is not there succeeds as well, and removals are not counted in `writes`.
  keychain::status_t remove(keychain::identity_t const& identity) override
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _items.erase(key(identity));
    return {};
  }

  // Seeds an item on behalf of a test. It bypasses add(), so that `writes` counts only what came
  // through the backend interface.
  void put(std::string const& account, std::string const& service, std::string const& value)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _items[{ account, service }] = value;
  }
  std::optional<std::string> get(std::string const& account, std::string const& service)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto const found = _items.find({ account, service });
    return found == _items.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  // Changed under the lock but read by the tests without it, so look at it only when no request is
  // running.
  std::map<std::string, int> writes;

private:
  // An absent account or service becomes an empty string and so shares its item with one that is
  // explicitly empty.
  static std::pair<std::string, std::string> key(keychain::identity_t const& identity)
  {
    return { identity.account.value_or(""), identity.service.value_or("") };
  }
  std::mutex _mutex;
  std::map<std::pair<std::string, std::string>, std::string> _items;
  keychain::backend_t* _previous;
};

std::map<std::string, std::string> form_fields(std::string const& body)
{
  // A form body has the syntax of a URL query, so a leading "?" is enough to have the URL parser
  // split and unescape it.
  return url::url_to_query_map("?" + body);
}

// A provider on the loopback: discovery document, token endpoint. The codes
// it accepts are the ones the scripted browser got from `issue_code`.
class provider_t {
public:
  // The server calls serve() with this object, which uses the other members. `_server` is declared
  // last so that they are all constructed before it starts and outlive it on destruction.
  provider_t()
    : _server([this](test::fake_peer_t& peer) { serve(peer); }, 1000)
  {
  }

  std::string base() const { return "http://127.0.0.1:" + _server.port_text(); }

  // The browser's visit to the authorization endpoint: remembers the PKCE
  // challenge and gives a code for it.
  std::string issue_code(std::map<std::string, std::string> const& query)
  {
    // The opener calls this while the server may be answering on another thread, hence the lock. A
    // query without a challenge or a redirect throws from at(), so an incomplete authorization URL
    // cannot get a code.
    std::lock_guard<std::mutex> lock(mutex);
    std::string const code = "code-" + std::to_string(++_codes);
    _challenges[code] = { query.at("code_challenge"), query.at("redirect_uri") };
    return code;
  }

  // Held by answer() for the whole of a request and by issue_code(). The tests read the members
  // below without it, between requests.
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> token_requests;
  int discovery_requests = 0;
  // When empty, the answer to a refresh carries no refresh token at all.
  std::string refresh_reply_token = "refresh-2"; // the refresh token a refresh answers with
  std::string refresh_error;                      // "invalid_grant" ...
  std::string refresh_status = "400 Bad Request"; // with refresh_error
  // Goes before refresh_error when both are set, because answer() looks at it first.
  std::string refresh_raw;                        // a whole answer body of status 200 instead
  // Held as JSON rather than as a number so that a test can send strings such as "inf" or numbers
  // out of any sensible range.
  nlohmann::json expires_in = 3600;
  // Numbers the access tokens: the first is "access-1". A number is used up by every request that
  // names the right client, even one refused afterwards, so tests expecting a certain token must
  // count the failed requests too.
  std::atomic<int> issued{ 0 };

private:
  // Handles one request and answers with "Connection: close", so each discovery or token request
  // arrives on a connection of its own.
  void serve(test::fake_peer_t& peer)
  {
    std::string const request_line = peer.read_line();
    std::size_t length = 0;
    // The header ends at an empty line. The bound keeps a peer that sends no such line from
    // holding the loop for good.
    for(int i = 0; i < 100; ++i)
    {
      std::string const header = peer.read_line();
      if(header.empty())
        break;
      // The name is compared with its case, and 15 is the length of "Content-Length:"; stoul skips
      // the space after it. Without this header the body counts as empty.
      if(header.rfind("Content-Length:", 0) == 0)
        length = std::stoul(header.substr(15));
    }
    std::string const body = length ? peer.read_bytes(length) : std::string();
    auto [status, reply] = answer(request_line, body);
    peer.send("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
      "\r\nConnection: close\r\n\r\n" + reply);
  }

  std::pair<std::string, std::string> answer(std::string const& request_line, std::string const& body)
  {
    // base() takes no lock, so it may be called below while this one is held; the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex);
    // The space at the end of the prefix belongs to the request line and makes the path match as a
    // whole, not just its beginning.
    if(request_line.rfind("GET /issuer/.well-known/openid-configuration ", 0) == 0)
    {
      ++discovery_requests;
      return { "200 OK", nlohmann::json{ { "authorization_endpoint", base() + "/authorize" }, { "token_endpoint", base() + "/token" } }.dump() };
    }
    if(request_line.rfind("POST /token ", 0) != 0)
      return { "404 Not Found", "{}" };
    std::map<std::string, std::string> const fields = form_fields(body);
    // Recorded before any check, so a test sees refused requests as well as granted ones.
    token_requests.push_back(fields);
    auto const refuse = [](char const* error) { return std::pair<std::string, std::string>{ "400 Bad Request", nlohmann::json{ { "error", error } }.dump() }; };
    if(fields.count("client_id") == 0 || fields.at("client_id") != "test-client")
      return refuse("invalid_client");
    // Built before the grant is looked at, so the counter moves on even when the answer turns out
    // to be an error.
    nlohmann::json tokens{ { "access_token", "access-" + std::to_string(++issued) }, { "token_type", "Bearer" }, { "expires_in", expires_in } };
    if(fields.at("grant_type") == "refresh_token")
    {
      // A refresh does not check which refresh token was sent; tests that care look it up in
      // token_requests.
      if(!refresh_raw.empty())
        return { "200 OK", refresh_raw };
      if(!refresh_error.empty())
        return { refresh_status, nlohmann::json{ { "error", refresh_error }, { "error_description", "said the provider" } }.dump() };
      if(!refresh_reply_token.empty())
        tokens["refresh_token"] = refresh_reply_token;
      return { "200 OK", tokens.dump() };
    }
    // authorization_code: the code once, its redirect and the verifier of its challenge.
    auto const found = _challenges.find(fields.count("code") ? fields.at("code") : "");
    // The verifier must hash to the challenge the browser brought for this code, and the redirect
    // must be the same one. A missing code is looked up as an empty string, which issue_code()
    // never gives out.
    if(found == _challenges.end() || fields.count("code_verifier") == 0 ||
      oauth2::code_challenge(fields.at("code_verifier")) != found->second.first || fields.at("redirect_uri") != found->second.second)
      return refuse("invalid_grant");
    // Removed only after a successful exchange: the same code is refused the second time, while a
    // failed attempt leaves it valid.
    _challenges.erase(found);
    tokens["refresh_token"] = "refresh-1";
    return { "200 OK", tokens.dump() };
  }

  std::map<std::string, std::pair<std::string, std::string>> _challenges;
  int _codes = 0;
  test::fake_server_t _server;
};

// A plain HTTP GET as a browser makes it: the status line and the Location.
std::pair<std::string, std::string> browser_get(std::string const& target_url)
{
  std::string const rest = target_url.substr(std::string("http://127.0.0.1:").size());
  std::uint16_t const port = static_cast<std::uint16_t>(std::stoul(rest));
  std::string const target = rest.substr(rest.find('/'));
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
  {
    ::close(fd);
    // Nobody listening gives an empty status line, which a test uses to show that the listener has
    // closed.
    return {};
  }
  // Reading ends after five seconds of silence, so a listener that never answers fails a check
  // instead of hanging the test.
  timeval limit{ 5, 0 };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string const request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a peer that has already closed from ending the process with SIGPIPE. A
  // failed send is not reported here; it shows as an empty reply.
  [[maybe_unused]] ssize_t const sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  // Reads until the peer closes or the time limit makes recv fail; no length in the reply is
  // looked at.
  for(ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::string const status = reply.substr(0, reply.find("\r\n"));
  std::string location;
  // 12 is the length of the line break and "Location: " together. The value runs up to the next
  // line break, and a reply without the header leaves the location empty.
  if(std::size_t const at = reply.find("\r\nLocation: "); at != std::string::npos)
    location = reply.substr(at + 12, reply.find("\r\n", at + 12) - at - 12);
  return { status, location };
}

// What the callback of retrieve_access_token received. A part that is absent is recognised with
// is_no_header_value, not by being empty.
struct token_answer_t {
  std::string token, error, code;
};

// Joins the in-memory keyring, the loopback provider and a scripted browser around one set of
// settings. A test seeds the keyring or sets the provider's replies, calls request(), then looks
// at the tokens returned, the items stored and the requests the provider saw.
class oauth2_test : public testing::Test {
protected:
  void SetUp() override
  {
    plist::dictionary_t defaults;
    defaults["KsDebugXOAUTH2"] = true; // the debug lines must hold no secret either
    vez::defaults::register_defaults(defaults);
    // Discovered endpoints are remembered between requests. Each test has a provider with its own
    // port and its own count of discovery requests, so what an earlier test discovered must go.
    oauth2::reset_configuration_cache_for_testing();
    settings = std::make_shared<oauth2_settings_t>(oauth2_settings_t{
      { "serviceName", "Test" }, { "issuer", provider.base() + "/issuer" }, { "client_id", "test-client" },
      { "client_secret", "client-secret-value" }, { "scope", "mail offline" }, { "default_domain", "mail.example" } });
    // Adds the names under which tokens and expiry are kept in the keyring. The initializer above
    // has none of them, and the tests read them from `settings` with at().
    update_token_names(*settings);
  }
  void TearDown() override
  {
    // The opener goes first so that no further browser thread can start, then the running ones are
    // joined: they use members of this fixture, and destroying a std::thread that is still
    // joinable terminates the process.
    set_browser_opener({});
    join_browsers();
    vez::defaults::reset();
  }

  // The scripted browser's visits end on its own thread, after the token
  // answer may already have come: what they saw is read once they are done.
  void join_browsers()
  {
    // `browsers` has no lock, so call this only after the request that opened the browser has been
    // answered.
    for(std::thread& browser : browsers)
      browser.join();
    browsers.clear();
  }

  // One request through the installed token source; waits for its answer.
  token_answer_t request(std::string const& user, std::string const& previous = "", std::string const& host = "imap.test")
  {
    token_answer_t answer;
    vez::dispatch::semaphore_t done;
    // `previous` is the token the server has just refused. When it is the stored one, the source
    // must get another instead of handing it out again.
    access_token_request_t r{ previous, user, host, settings, [this](std::string const& line) { log_line(line); } };
    retrieve_access_token(r, [&](std::string const& token, std::string const& error, std::string const& code) {
      answer = { token, error, code };
      done.signal();
    });
    // The callback writes to locals of this function, so returning before it has run would leave
    // it with dangling references.
    done.wait();
    return answer;
  }

  void log_line(std::string const& line)
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    log += line + "\n";
  }
  std::string log_text()
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  }

  // A browser that signs in at once: to the listener or through the scheme.
  void install_browser(std::string const& error = "")
  {
    // A visit starts with issue_code() even when the user is to refuse; the code is then simply
    // not sent. The visits run on their own thread, so the opener returns true without waiting for
    // them.
    set_browser_opener([this, error](std::string const& url) {
      std::map<std::string, std::string> const query = url::url_to_query_map(url);
      {
        // `opened` shares the lock of the log, since the opener may run on a thread other than the
        // test's.
        std::lock_guard<std::mutex> lock(log_mutex);
        opened.push_back(query);
      }
      std::string const code = provider.issue_code(query);
      std::string const answer = error.empty() ? "code=" + code : "error=" + error;
      std::string const redirect = query.at("redirect_uri");
      std::string const state = query.at("state");
      browsers.emplace_back([this, redirect, answer, state] {
        if(redirect.rfind("http://", 0) == 0)
        {
          // Someone else's request first: it must not end the sign-in.
          stray = browser_get(redirect + "?code=forged&state=not-the-state");
          // Only this second visit carries the state of the sign-in. The state is escaped because
          // the receiver decodes it as part of a query.
          landed = browser_get(redirect + "?" + answer + "&state=" + oauth2::form_escape(state));
        }
        else
        {
          // A forged state still returns true: the result says that the URL was one of ours, not
          // that it completed the sign-in. The sign-in must stay pending for the next call to
          // succeed.
          EXPECT_TRUE(oauth2::resume_oauth_with_url_string(redirect + "?code=forged&state=wrong"));
          EXPECT_TRUE(oauth2::resume_oauth_with_url_string(redirect + "?" + answer + "&state=" + oauth2::form_escape(state)));
        }
      });
      return true;
    });
  }

  // Declared first, so the in-memory keyring is in place before the other members exist and the
  // previous backend returns only after they are gone.
  memory_keyring_t keyring;
  provider_t provider;
  std::shared_ptr<oauth2_settings_t> settings;
  std::mutex log_mutex;
  std::string log;
  std::vector<std::map<std::string, std::string>> opened;
  std::vector<std::thread> browsers;
  std::pair<std::string, std::string> stray, landed;
};

void expect_no_secrets(std::string const& text, std::vector<std::string> const& secrets)
{
  // A plain substring search: "access-1" would also be found in "access-12", and an empty secret
  // would be found in any text, so pass only real values.
  for(std::string const& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in:\n" << text;
}

TEST(oauth2_settings, providers_come_from_the_shipped_table)
{
  auto const google_imap = get_oauth2_settings("imap.gmail.com");
  ASSERT_TRUE(google_imap);
  EXPECT_EQ(google_imap, get_oauth2_settings("smtp.gmail.com"));
  EXPECT_EQ(google_imap, get_oauth2_settings("smtp.googlemail.com"));
  // Host names are looked up with their case, so the capital letters here find no provider.
  EXPECT_FALSE(get_oauth2_settings("IMAP.gmail.com"));
  EXPECT_FALSE(get_oauth2_settings("mail.example.org"));
  EXPECT_EQ(google_imap->at("accessTokenName"), "com.zorvath.Kestrion.Google.oauth-token");
  EXPECT_EQ(google_imap->at("refreshTokenName"), "com.zorvath.Kestrion.Google.oauth-refresh-token");
  EXPECT_EQ(google_imap->at("accessTokenExpirationDate"), "com.zorvath.Kestrion.Google.oauth-expiry-date");
  // Seven values from the table plus the three keyring names checked above. A key added to the
  // table changes this count.
  EXPECT_EQ(google_imap->size(), 7u + 3u);
  EXPECT_EQ(google_imap->count("authorizationEndpoint"), 0u);
  EXPECT_EQ(google_imap->count("redirect_uri"), 0u);

  struct {
    char const* host;
    char const* service;
    std::size_t keys;
    bool redirect;
  } const providers[] = {
    { "outlook.office365.com", "Office365", 5, false },
    { "smtp.office365.com", "Office365", 5, false },
    { "imap.mail.yahoo.com", "Yahoo", 7, true },
    { "smtp.fastmail.com", "Fastmail", 7, true },
  };
  for(auto const& p : providers)
  {
    auto const found = get_oauth2_settings(p.host);
    ASSERT_TRUE(found) << p.host;
    EXPECT_EQ(found->at("serviceName"), p.service);
    // `keys` counts the values from the table alone; the three keyring names come on top, so
    // Office365 has 8 entries and Yahoo 10.
    EXPECT_EQ(found->size(), p.keys + 3) << p.host;
    EXPECT_EQ(found->count("redirect_uri") == 1, p.redirect) << p.host;
    for(auto const& [key, value] : *found)
      EXPECT_FALSE(value.empty()) << p.host << " " << key;
  }
}

TEST(oauth2_settings, user_defaults_replace_the_client_values)
{
  plist::dictionary_t defaults;
  defaults["KsGmailOAuth2ClientID"] = "my-own-id";
  vez::defaults::register_defaults(defaults);
  set_oauth2_providers_file_for_testing(""); // read again with the default in place
  EXPECT_EQ(get_oauth2_settings("imap.gmail.com")->at("client_id"), "my-own-id");
  vez::defaults::reset();
  // The table must be read again after the reset too, or the replaced client would stay in place
  // for the tests that follow.
  set_oauth2_providers_file_for_testing("");
  EXPECT_NE(get_oauth2_settings("imap.gmail.com")->at("client_id"), "my-own-id");
}

TEST(oauth2_http, secrets_go_only_to_https_or_the_loopback)
{
  // The host must match as a whole: "127.0.0.1.evil.example" only begins like the loopback and is
  // refused. The exception for the loopback covers http and not other schemes, as the ftp row
  // shows.
  struct {
    char const* url;
    bool safe;
  } const cases[] = {
    { "https://accounts.example/token", true },
    { "http://127.0.0.1:8080/token", true },
    { "http://localhost/token", true },
    { "http://[::1]:9/token", true },
    { "http://accounts.example/token", false },
    { "http://127.0.0.1.evil.example/token", false },
    { "ftp://127.0.0.1/token", false },
    { "not a url", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(oauth2::is_safe_endpoint(c.url), c.safe) << c.url;
  // The same rule holds in the function that sends: the form is turned down with an error instead
  // of going out in the clear.
  EXPECT_NE(oauth2::http_post_form("http://accounts.example/token", { { "client_secret", "x" } }).error.find("Refused"),
    std::string::npos);
}

TEST(oauth2_client, authorization_requests_carry_state_and_an_s256_challenge)
{
  oauth2::configuration_t const configuration{ "https://login.example/authorize", "https://login.example/token" };
  // Two authorizations from identical input, to show that state and verifier are made anew for
  // each one.
  oauth2::authorization_t const a = oauth2::make_authorization(configuration, "id", { "a", "b" }, "http://127.0.0.1:1/", "me@example.org");
  oauth2::authorization_t const b = oauth2::make_authorization(configuration, "id", { "a", "b" }, "http://127.0.0.1:1/", "me@example.org");
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.code_verifier, b.code_verifier);
  // 43 characters is the shortest verifier that RFC 7636 allows.
  EXPECT_GE(a.code_verifier.size(), 43u);
  std::map<std::string, std::string> const query = url::url_to_query_map(a.url);
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("code_challenge"), oauth2::code_challenge(a.code_verifier));
  EXPECT_EQ(query.at("state"), a.state);
  EXPECT_EQ(query.at("scope"), "a b");
  EXPECT_EQ(query.at("login_hint"), "me@example.org");
  // Only the challenge may travel through the browser. The verifier is kept back for the token
  // request, where it proves that the same client is asking.
  EXPECT_EQ(query.count("code_verifier"), 0u);
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth2::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  std::string code;
  oauth2::error_t error;
  // A state from another sign-in is refused although a code came with it, and so is an empty one
  // below. With the right state, an error from the provider is passed on under its own code.
  EXPECT_FALSE(oauth2::accept_redirect(a, b.state, "c", "", "", code, error));
  EXPECT_EQ(error.code, "invalid_state");
  EXPECT_FALSE(oauth2::accept_redirect(a, "", "c", "", "", code, error));
  EXPECT_FALSE(oauth2::accept_redirect(a, a.state, "", "access_denied", "", code, error));
  EXPECT_EQ(error.code, "access_denied");
  EXPECT_TRUE(oauth2::accept_redirect(a, a.state, "c", "", "", code, error));
  EXPECT_EQ(code, "c");
}

TEST_F(oauth2_test, a_stored_token_is_used_while_a_minute_is_left)
{
  double const now = vez::clock::now_since_1970();
  // The limit lies between the first two rows. `now` is read once before the loop, so the 61
  // second row leaves about one second for its request to run.
  struct {
    double left;
    bool reused;
  } const cases[] = { { 61, true }, { 59, false }, { -10, false } };
  for(auto const& c : cases)
  {
    // Seeded anew in each round, because a refresh in the round before replaced the token, its
    // expiry and the refresh token.
    keyring.put("ann", settings->at("accessTokenName"), "stored-token");
    keyring.put("ann", settings->at("accessTokenExpirationDate"), text::format("%f", now + c.left - epoch_2001));
    keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
    std::size_t const before = provider.token_requests.size();
    token_answer_t const answer = request("ann");
    EXPECT_TRUE(is_no_header_value(answer.error)) << answer.error;
    EXPECT_EQ(answer.token == "stored-token", c.reused) << c.left;
    // Reuse must show on both sides: the stored token comes back and the provider is not asked at
    // all.
    EXPECT_EQ(provider.token_requests.size() == before, c.reused) << c.left;
  }
  // An expiry that is no number, or none of any calendar, counts as passed.
  for(char const* stored : { "nan", "inf", "-inf", "1e300", "-1e300" })
  {
    keyring.put("ann", settings->at("accessTokenName"), "stored-token");
    // strtod reads each of these without complaint, and NaN compares false with any time, so a
    // bare comparison with the clock could take such a token for a current one.
    keyring.put("ann", settings->at("accessTokenExpirationDate"), stored);
    keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
    token_answer_t const answer = request("ann");
    EXPECT_TRUE(is_no_header_value(answer.error)) << answer.error;
    EXPECT_NE(answer.token, "stored-token") << stored;
  }
}

// A lifetime no provider gives is none: the token is used and kept without an
// expiry, and a sane one is stored as before.
TEST_F(oauth2_test, an_impossible_lifetime_from_the_provider_is_no_expiry)
{
  for(nlohmann::json const& lifetime : { nlohmann::json(1e300), nlohmann::json("inf"), nlohmann::json("nan"), nlohmann::json(-5) })
  {
    keyring.put("ann", settings->at("accessTokenName"), "failed-token");
    keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
    provider.expires_in = lifetime;
    // Passing the stored token as the refused one forces a refresh, so every round gets a new
    // token with the lifetime under test.
    token_answer_t const answer = request("ann", "failed-token");
    EXPECT_TRUE(is_no_header_value(answer.error)) << answer.error;
    EXPECT_EQ(answer.token, keyring.get("ann", settings->at("accessTokenName")).value_or("")) << lifetime.dump();
    EXPECT_FALSE(keyring.get("ann", settings->at("accessTokenExpirationDate"))) << lifetime.dump();
  }
  provider.expires_in = 3600;
  keyring.put("ann", settings->at("accessTokenName"), "failed-token");
  // The four rounds above took access-1 to access-4, so this refresh gets the fifth.
  EXPECT_EQ(request("ann", "failed-token").token, "access-5");
  double const expiry = std::strtod(keyring.get("ann", settings->at("accessTokenExpirationDate")).value_or("0").c_str(), nullptr);
  // 30 seconds of tolerance cover the time between the provider's answer and this reading of the
  // clock.
  EXPECT_NEAR(expiry + epoch_2001, vez::clock::now_since_1970() + 3600, 30);
}

TEST_F(oauth2_test, without_expiry_a_token_lasts_until_the_server_refuses_it)
{
  keyring.put("ann", settings->at("accessTokenName"), "stored-token");
  keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
  EXPECT_EQ(request("ann").token, "stored-token");
  EXPECT_TRUE(provider.token_requests.empty());

  // The same refresh token comes back: the stored one is not written.
  provider.refresh_reply_token = "refresh-1";
  // The token that was just handed out now comes back as refused. Having no expiry does not
  // protect it: the source refreshes.
  token_answer_t const answer = request("ann", "stored-token");
  EXPECT_EQ(answer.token, "access-1");
  ASSERT_EQ(provider.token_requests.size(), 1u);
  EXPECT_EQ(provider.token_requests[0].at("grant_type"), "refresh_token");
  EXPECT_EQ(provider.token_requests[0].at("refresh_token"), "refresh-1");
  EXPECT_EQ(provider.token_requests[0].at("client_secret"), "client-secret-value");
  EXPECT_EQ(provider.discovery_requests, 1);
  // put() is not counted, so zero means that the refresh left the stored refresh token alone.
  EXPECT_EQ(keyring.writes[settings->at("refreshTokenName")], 0);
  EXPECT_EQ(keyring.get("ann", settings->at("accessTokenName")), "access-1");
  double const expiry = std::strtod(keyring.get("ann", settings->at("accessTokenExpirationDate")).value_or("0").c_str(), nullptr);
  EXPECT_NEAR(expiry + epoch_2001, vez::clock::now_since_1970() + 3600, 30);

  // A new one replaces it; the discovered endpoints are reused.
  provider.refresh_reply_token = "refresh-2";
  EXPECT_EQ(request("ann", "access-1").token, "access-2");
  EXPECT_EQ(keyring.get("ann", settings->at("refreshTokenName")), "refresh-2");
  // Still one: the second refresh found the endpoints without asking for the discovery document
  // again.
  EXPECT_EQ(provider.discovery_requests, 1);
  expect_no_secrets(log_text(), { "stored-token", "access-1", "access-2", "refresh-1", "refresh-2", "client-secret-value" });
}

TEST_F(oauth2_test, an_invalid_grant_clears_the_tokens_and_fails_the_connection)
{
  keyring.put("ann", settings->at("accessTokenName"), "stored-token");
  keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
  provider.refresh_error = "invalid_grant";
  // No server is contacted for mail here: user name, host and settings are all that
  // retrieve_password needs to reach the token source.
  class probe_t : public connection_t {} connection;
  connection.username = "ann";
  connection.set_hostname("imap.test");
  connection.oauth2_settings = settings;
  std::string secret;
  EXPECT_EQ(connection.retrieve_password("stored-token", secret), result_code::oauth2_failed);
  EXPECT_FALSE(keyring.get("ann", settings->at("refreshTokenName")));
  EXPECT_FALSE(keyring.get("ann", settings->at("accessTokenName")));

  // The HTTP status is 400 in both halves, so it is the error's name that decides between giving
  // the tokens up and keeping them for a later try.
  provider.refresh_error = "temporarily_unavailable";
  keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
  // The first half removed the access token, so even without a refused token to name, this call
  // has to refresh.
  EXPECT_EQ(connection.retrieve_password("", secret), result_code::oauth2_temporary);
  EXPECT_EQ(keyring.get("ann", settings->at("refreshTokenName")), "refresh-1");
}

// Whatever the token endpoint answers instead of tokens, the connection fails
// with the code its reason calls for and says why; no secret is in the text.
TEST_F(oauth2_test, a_refused_or_unreadable_refresh_gives_the_connection_a_reason)
{
  // Rows with `raw` are answered with status 200, so their empty `status` and `error` are not
  // used. A readable answer without a token fails just like an unreadable one.
  struct {
    char const* what;
    char const* status;
    char const* error;
    char const* raw;
    int result;
    char const* reason;
  } const cases[] = {
    { "invalid grant", "400 Bad Request", "invalid_grant", "", result_code::oauth2_failed, "invalid_grant: said the provider" },
    { "passing failure", "503 Service Unavailable", "temporarily_unavailable", "", result_code::oauth2_temporary, "HTTP 503" },
    { "garbage", "", "", "<html>no json</html>", result_code::oauth2_failed, "could not be read" },
    { "no token", "", "", "{\"token_type\": \"Bearer\"}", result_code::oauth2_failed, "no access token" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Both items are put back in each round, because the invalid grant of the first row clears
    // them.
    keyring.put("ann", settings->at("accessTokenName"), "stored-token");
    keyring.put("ann", settings->at("refreshTokenName"), "refresh-1");
    provider.refresh_status = c.status;
    provider.refresh_error = c.error;
    provider.refresh_raw = c.raw;
    class probe_t : public connection_t {} connection;
    connection.username = "ann";
    connection.set_hostname("imap.test");
    connection.oauth2_settings = settings;
    std::string secret;
    EXPECT_EQ(connection.retrieve_password("stored-token", secret), c.result);
    EXPECT_TRUE(secret.empty());
    EXPECT_THAT(connection.get_error_string(), testing::HasSubstr(c.reason));
    // The error text and the whole log of the connection are searched together, since a secret
    // could leak through either.
    std::string text = connection.get_error_string();
    for(std::string const& line : connection.get_log())
      text += "\n" + line;
    expect_no_secrets(text, { "stored-token", "refresh-1", "client-secret-value" });
  }
}

TEST_F(oauth2_test, one_browser_sign_in_answers_every_request_of_the_account)
{
  test::stderr_capture_t stderr_capture;
  install_browser();
  token_answer_t first, second;
  // The two requests may overlap or run one after the other. Either the second waits for the same
  // sign-in or it finds the token just stored; both ways give access-1 and a single opened
  // browser.
  std::thread other([&] { second = request("ann"); });
  first = request("ann");
  other.join();
  // Must come before `stray` and `landed` are read: the token can arrive while the browser thread
  // is still receiving its last reply.
  join_browsers();
  EXPECT_TRUE(is_no_header_value(first.error)) << first.error << log_text();
  EXPECT_EQ(first.token, "access-1");
  EXPECT_EQ(second.token, "access-1");
  ASSERT_EQ(opened.size(), 1u);
  // A user name without a domain gets the default_domain of the settings; one that has a domain
  // already is sent unchanged, as the next test shows.
  EXPECT_EQ(opened[0].at("login_hint"), "ann@mail.example");
  EXPECT_EQ(opened[0].at("scope"), "mail offline");
  EXPECT_EQ(opened[0].count("client_secret"), 0u);
  EXPECT_EQ(opened[0].at("redirect_uri").rfind("http://127.0.0.1:", 0), 0u);
  // The forged visit is turned away with an error while the listener keeps waiting, and the real
  // one after it is redirected to the success page.
  EXPECT_EQ(stray.first, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(landed.first, "HTTP/1.1 302 Found");
  EXPECT_EQ(landed.second, oauth2_success_page());
  // The listener is gone once it had its answer: nobody reaches the port.
  EXPECT_EQ(browser_get(opened[0].at("redirect_uri") + "?code=late&state=x").first, "");
  EXPECT_EQ(keyring.get("ann", settings->at("refreshTokenName")), "refresh-1");
  // With no refresh token stored at the start, the first token request is the exchange of the
  // code, so the verifier is in entry 0.
  std::string const verifier = provider.token_requests.at(0).at("code_verifier");
  expect_no_secrets(log_text() + stderr_capture.text(), { "access-1", "refresh-1", "client-secret-value", verifier, "code-1" });
}

TEST_F(oauth2_test, the_application_scheme_brings_the_redirect_back)
{
  (*settings)["authorizationEndpoint"] = provider.base() + "/authorize";
  (*settings)["tokenURL"] = provider.base() + "/token";
  (*settings)["redirect_uri"] = "com.zorvath.Kestrion:oauth";
  // A URL with a foreign scheme is not claimed, so the caller can tell that it was meant for
  // something else.
  EXPECT_FALSE(oauth2::resume_oauth_with_url_string("https://example.org/?code=x"));
  EXPECT_TRUE(oauth2::resume_oauth_with_url_string("com.zorvath.Kestrion:oauth?code=x&state=y")); // none pending: dropped
  install_browser();
  token_answer_t const answer = request("ann@example.org");
  EXPECT_EQ(answer.token, "access-1") << answer.error << log_text();
  // Both endpoints are in the settings, so the discovery document is not needed.
  EXPECT_EQ(provider.discovery_requests, 0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at("login_hint"), "ann@example.org");
}

TEST_F(oauth2_test, a_cancelled_or_unfinished_sign_in_is_access_denied)
{
  install_browser("access_denied");
  token_answer_t const cancelled = request("ann");
  EXPECT_EQ(cancelled.code, "access_denied");
  EXPECT_FALSE(is_no_header_value(cancelled.error));
  // A refused sign-in brings no code, so there is nothing to exchange and the token endpoint is
  // left alone.
  EXPECT_TRUE(provider.token_requests.empty());

  plist::dictionary_t defaults;
  // Shortens the wait for a redirect that never comes. The check below allows ten seconds, enough
  // for a slow machine and still proof that the limit was applied.
  defaults["KsOAuth2SignInTimeLimit"] = 1;
  vez::defaults::register_defaults(defaults);
  set_browser_opener([](std::string const&) { return true; }); // the user never signs in
  auto const start = std::chrono::steady_clock::now();
  token_answer_t const unfinished = request("bob");
  EXPECT_EQ(unfinished.code, "access_denied");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // False from the opener means that no browser could be started. The request then ends with an
  // error and no token; which code it gives is left open here.
  set_browser_opener([](std::string const&) { return false; });
  token_answer_t const no_browser = request("carl");
  EXPECT_FALSE(is_no_header_value(no_browser.error));
  EXPECT_TRUE(is_no_header_value(no_browser.token));
}

} // namespace
} // namespace ks

/*
 * Serves an access token from the keyring on the caller's thread when the stored one still passes,
 * and otherwise parks the reply in one of two waiting lists and moves the work to a queue. There
 * get_new_token fills an answer_t by a refresh or through sign_in, and answer_waiting stores it
 * and calls the parked replies on the mutex queue. sign_in blocks its job until a redirect
 * arrives, from its own listener or from resume_oauth_with_url_string, which finds it through
 * current_flow. The opener, the configuration cache and the current flow have a mutex each; the
 * waiting lists have none and may be touched only on mutex_queue().
 */
#include "oauth2_tokens.h"

#include "oauth2_client.h"
#include "oauth2_redirect_listener.h"
#include "oauth2_settings.h"

#include <foundation/keychain.h>
#include <foundation/no_header_value.h>
#include <foundation/process_spawn.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>
#include <foundation/date.h>
#include <platform/clock.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace ks {
namespace {

// Held only while installed_opener is copied or swapped, not while an opener runs.
std::mutex opener_mutex;
browser_opener_t installed_opener;

// True means that the child was started; its exit status is collected but not looked at.
bool open_with_xdg_open(std::string const& url)
{
  // xdg-open finds the desktop session and its browser through variables such as DISPLAY, so the
  // child gets a copy of this process's environment.
  process::environment_t environment;
  for(char** entry = environ; entry && *entry; ++entry)
  {
    std::string const text = *entry;
    // Splits at the first equals sign: "A=b=c" becomes A with the value "b=c". Entries without a
    // sign or without a name are left out.
    std::size_t const equals = text.find('=');
    if(equals != std::string::npos && equals != 0)
      environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  process::child_t const child = process::spawn({ "/usr/bin/xdg-open", url }, environment);
  if(!child.started())
    return false;
  // Nothing is exchanged with the child, and each call would otherwise leave three descriptors
  // open here.
  for(int fd : { child.in, child.out, child.err })
    ::close(fd);
  // Reaps the child, which would otherwise stay a zombie. It has a thread of its own because the
  // child may run for long while the caller must go on to wait for the redirect.
  std::thread([pid = child.pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool open_browser(std::string const& url)
{
  // The opener is copied and called without the lock: it may take its time, or call
  // set_browser_opener itself, which would block on a mutex already held.
  browser_opener_t opener;
  {
    std::lock_guard<std::mutex> lock(opener_mutex);
    opener = installed_opener;
  }
  return opener ? opener(url) : open_with_xdg_open(url);
}

} // namespace

browser_opener_t set_browser_opener(browser_opener_t opener)
{
  std::lock_guard<std::mutex> lock(opener_mutex);
  // After the swap the parameter holds the previous opener, which goes back to the caller.
  std::swap(installed_opener, opener);
  return opener;
}

vez::dispatch::queue_t gui_display_background_queue()
{
  // Created once, on the first call. Sharing this one queue is what keeps two sign-ins from
  // running at the same time.
  static vez::dispatch::queue_t const queue =
    vez::dispatch::queue_t::serial("com.zorvath.gui-display-background-queue", vez::dispatch::qos_background);
  return queue;
}

vez::dispatch::queue_t mutex_queue()
{
  // Replies to parked requests run on this queue too, so a slow one holds up the bookkeeping of
  // every other account.
  static vez::dispatch::queue_t const queue = vez::dispatch::queue_t::serial("com.zorvath.mutex-queue", vez::dispatch::qos_background);
  return queue;
}

namespace oauth2 {
namespace {

using settings_t = std::shared_ptr<oauth2_settings_t const>;
using log_t = std::function<void(std::string const&)>;

// What one token request brought back.
struct answer_t {
  // Set only when there is something to store: whatever token a sign-in brought, but after a
  // refresh only one that differs from the token sent.
  std::optional<std::string> new_refresh_token;
  // Exactly one of response and error is set when sign_in or get_new_token returns.
  std::optional<token_response_t> response;
  std::optional<error_t> error;
};

bool debug()
{
  // Read once per process, so a change of the default takes effect at the next start.
  static bool const enabled = vez::defaults::get_bool("KsDebugXOAUTH2");
  return enabled;
}

// A missing key and an empty value look the same here; callers for whom the difference matters ask
// settings.count() first.
std::string value_of(oauth2_settings_t const& settings, char const* key)
{
  auto const found = settings.find(key);
  return found == settings.end() ? std::string() : found->second;
}

// Keyring errors end with a line feed of their own.
std::string without_line_end(std::string text)
{
  // Takes off all trailing line ends, so "locked\r\n" becomes "locked".
  while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string length_of(std::string const& secret)
{
  return text::format("(%zu characters)", secret.size());
}

// The range test is a negated less-than so that NaN, for which the comparison is false, also ends
// as "(no date)".
std::string date_text(double since_1970)
{
  // Beyond any calendar: the conversion to whole seconds would be undefined.
  if(!(std::fabs(since_1970) < 1e12))
    return "(no date)";
  return date_in_local_zone(static_cast<int64_t>(since_1970), "%F %T");
}

std::chrono::seconds sign_in_time_limit()
{
  std::int32_t seconds = 300;
  // A missing value, one that does not convert, and zero or less all give 300. The assignment is
  // repeated because the conversion may already have put a number such as -5 into the variable.
  if(auto const stored = vez::defaults::get("KsOAuth2SignInTimeLimit"); !stored || !plist::convert_to(*stored, seconds) || seconds <= 0)
    seconds = 300;
  return std::chrono::seconds(seconds);
}

// --- endpoint configurations ---------------------------------------------------------

std::mutex configuration_mutex;
// Keyed by issuer and filled by discovery alone. Entries do not expire; they last until the
// process ends or the cache is reset.
std::map<std::string, configuration_t> configuration_cache;

// Looks in the cache first, then for endpoints written in the settings, and goes to the network
// last. The error is filled only when discovery fails.
bool configuration_for(oauth2_settings_t const& settings, log_t const& log, configuration_t& configuration, error_t& error)
{
  std::string const issuer = value_of(settings, "issuer");
  {
    std::lock_guard<std::mutex> lock(configuration_mutex);
    if(auto const cached = configuration_cache.find(issuer); cached != configuration_cache.end())
    {
      configuration = cached->second;
      return true;
    }
  }
  if(settings.count("authorizationEndpoint"))
  {
    configuration = { value_of(settings, "authorizationEndpoint"), value_of(settings, "tokenURL") };
    return true;
  }
  log("Fetching configuration for issuer: " + issuer);
  // The mutex is not held during the fetch, so a slow issuer does not block the others. Two
  // threads may then fetch the same issuer; the later result replaces the earlier one.
  if(!discover(issuer, configuration, error))
    return false;
  std::lock_guard<std::mutex> lock(configuration_mutex);
  configuration_cache[issuer] = configuration;
  return true;
}

// --- the browser sign-in ------------------------------------------------------------

// The sign-in that waits for a redirect to our URL scheme.
struct pending_flow_t {
  // Set before the flow is published and not changed afterwards, which is why
  // resume_oauth_with_url_string reads it without the mutex.
  authorization_t authorization;
  // Guards the redirect below, nothing else.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::string> redirect;
};

// Guards the pointer current_flow, not the contents of the flow.
std::mutex flow_mutex;
// Shared, because resume_oauth_with_url_string may still hold the flow when sign_in gives up; a
// late redirect then lands in an object on which nobody waits.
std::shared_ptr<pending_flow_t> current_flow;

char const* const scheme_prefixes[] = { "com.zorvath.Kestrion:oauth", "msauth.com.zorvath.Kestrion:" };

bool wait_for_scheme_redirect(std::shared_ptr<pending_flow_t> const& flow, redirect_t& out)
{
  std::unique_lock<std::mutex> lock(flow->mutex);
  // The predicate ignores spurious wakeups and also ends the wait at once when the redirect came
  // before the wait began.
  bool const arrived = flow->arrived.wait_for(lock, sign_in_time_limit(), [&] { return flow->redirect.has_value(); });
  if(!arrived)
    return false;
  std::map<std::string, std::string> const query = url::url_to_query_map(*flow->redirect);
  auto const value = [&](char const* key) {
    auto const found = query.find(key);
    return found == query.end() ? std::string() : found->second;
  };
  // Absent parameters become empty strings: a query of "state=abc&code=xyz" gives "abc", "xyz" and
  // two empty fields.
  out = { value("state"), value("code"), value("error"), value("error_description") };
  return true;
}

// Blocks the calling thread until the redirect arrives or the time limit passes. The order
// matters: the redirect address must be known before the authorization is made, and the pending
// flow must be in place before the browser opens.
answer_t sign_in(configuration_t const& configuration, oauth2_settings_t const& settings, std::string const& user, log_t const& log)
{
  answer_t answer;
  std::vector<std::string> scopes;
  for(std::string const& scope : text::split(value_of(settings, "scope"), " "))
  {
    // A doubled space in the setting gives an empty piece, which is no scope.
    if(!scope.empty())
      scopes.push_back(scope);
  }
  std::string hint = user;
  if(settings.count("default_domain") && hint.find('@') == std::string::npos)
    hint += "@" + value_of(settings, "default_domain");
  log("Attempt to get new refresh token for " + hint);

  std::string const client_id = value_of(settings, "client_id");
  // A secret that is present but empty stays distinct from having none.
  std::optional<std::string> const client_secret =
    settings.count("client_secret") ? std::optional<std::string>(value_of(settings, "client_secret")) : std::nullopt;

  redirect_listener_t listener;
  std::shared_ptr<pending_flow_t> flow;
  std::string redirect_uri = value_of(settings, "redirect_uri");
  // Without an address in the settings the listener has to run first, since its own address goes
  // into the authorization request.
  if(redirect_uri.empty())
  {
    std::string reason;
    if(!listener.start(reason))
    {
      answer.error = error_t{ "", "The sign-in could not be started: no local listener (" + reason + ")." };
      return answer;
    }
    redirect_uri = listener.redirect_url();
  }
  authorization_t const authorization = make_authorization(configuration, client_id, scopes, redirect_uri, hint);
  if(settings.count("redirect_uri"))
  {
    flow = std::make_shared<pending_flow_t>();
    flow->authorization = authorization;
    std::lock_guard<std::mutex> lock(flow_mutex);
    // Published before the browser is opened, so that even a very quick redirect finds its flow.
    current_flow = flow;
  }
  log("Listening on " + redirect_uri);

  redirect_t redirect;
  bool received = false;
  // A failed opener only notes its error here; the return waits until the flow has been withdrawn
  // below.
  if(!open_browser(authorization.url))
    answer.error = error_t{ "", "The web browser could not be opened for the sign-in." };
  else if(flow)
    received = wait_for_scheme_redirect(flow, redirect);
  else
    received = listener.wait(authorization.state, sign_in_time_limit(), oauth2_success_page(), redirect);
  if(flow)
  {
    // Runs after success, timeout and a failed opener alike, so that a later redirect finds no
    // pending sign-in.
    std::lock_guard<std::mutex> lock(flow_mutex);
    if(current_flow == flow)
      current_flow.reset();
  }
  if(answer.error)
    return answer;
  if(!received)
  {
    answer.error = error_t{ "access_denied", "The sign-in in the web browser was not completed in time." };
    return answer;
  }

  std::string code;
  error_t error;
  token_response_t response;
  // The code is exchanged only when accept_redirect has taken the redirect; whichever of the two
  // steps fails leaves its reason in error.
  if(!accept_redirect(authorization, redirect.state, redirect.code, redirect.error, redirect.error_description, code, error) ||
    !exchange_code(configuration, client_id, client_secret, authorization, code, response, error))
  {
    answer.error = error;
    return answer;
  }
  // When the provider sends no refresh token this stays empty, and the one in the keyring is left
  // alone.
  answer.new_refresh_token = response.refresh_token;
  answer.response = response;
  return answer;
}

// Refresh when there is a refresh token, sign in otherwise.
answer_t get_new_token(std::optional<std::string> const& refresh_token, std::string const& user, oauth2_settings_t const& settings,
  log_t const& log)
{
  answer_t answer;
  configuration_t configuration;
  error_t error;
  // Both ways to a token need the endpoints, so a failure ends here, before a browser opens.
  if(!configuration_for(settings, log, configuration, error))
  {
    answer.error = error;
    return answer;
  }
  if(debug())
    log("Configuration: authorization " + configuration.authorization_endpoint + ", token " + configuration.token_endpoint);
  if(!refresh_token)
    return sign_in(configuration, settings, user, log);

  std::optional<std::string> const client_secret =
    settings.count("client_secret") ? std::optional<std::string>(value_of(settings, "client_secret")) : std::nullopt;
  token_response_t response;
  // A failed refresh is reported as an error; it does not turn into a sign-in here, and the stored
  // refresh token stays where it is.
  if(!refresh(configuration, value_of(settings, "client_id"), client_secret, *refresh_token, response, error))
  {
    answer.error = error;
    return answer;
  }
  log("Successfully fetched new access token");
  // Providers may replace the refresh token with each use. If "A" was sent and "A" or nothing came
  // back, there is nothing to store; if "B" came back, it replaces "A".
  if(response.refresh_token && *response.refresh_token != *refresh_token)
    answer.new_refresh_token = response.refresh_token;
  answer.response = response;
  return answer;
}

// Lengths and errors are logged only with debugging on, the expiration time in either case.
void log_answer(answer_t const& answer, log_t const& log)
{
  if(debug())
  {
    if(answer.new_refresh_token)
      log("Fetched refresh token: " + length_of(*answer.new_refresh_token));
    if(answer.response && !answer.response->access_token.empty())
      log("Fetched access token: " + length_of(answer.response->access_token));
    if(answer.error)
      log("Error: " + answer.error->description);
  }
  if(answer.response && answer.response->expires_at)
    log("Access token expiration time: " + date_text(*answer.response->expires_at));
}

// Stores what came back and answers every waiting request. Runs on the mutex
// queue.
void report_result(answer_t const& answer, std::string const& user, oauth2_settings_t const& settings,
  std::vector<access_token_reply_t> const& waiting)
{
  // Keyring failures while storing are not passed on: the requests still get their token, and only
  // a later lookup will miss it.
  std::string ignored;
  // All storing comes before the replies, so a request made after a reply already finds the new
  // tokens.
  if(answer.new_refresh_token)
    store_keychain_token(user, value_of(settings, "refreshTokenName"), *answer.new_refresh_token, ignored);

  std::string token = no_header_value;
  if(answer.response && !answer.response->access_token.empty())
  {
    token = answer.response->access_token;
    store_keychain_token(user, value_of(settings, "accessTokenName"), token, ignored);
    // The response counts from 1970, the keyring from 2001, which is 978307200 seconds later:
    // 978307260 is stored as "60.000000". Without an expiry the old entry is removed, or the new
    // token would be judged by the date of the one before.
    if(answer.response->expires_at)
      store_keychain_token(user, value_of(settings, "accessTokenExpirationDate"),
        text::format("%f", vez::date_t::from_seconds_since_1970(*answer.response->expires_at).value()), ignored);
    else
      clear_keychain_token(user, value_of(settings, "accessTokenExpirationDate"));
  }

  std::string description = no_header_value;
  std::string code = no_header_value;
  if(answer.error)
  {
    description = answer.error->description;
    // An error without a code leaves no_header_value in place, so the receiver can tell that there
    // is none.
    if(!answer.error->code.empty())
      code = answer.error->code;
  }
  else if(is_no_header_value(token))
    description = "The provider sent no access token."; // never a success without a token
  // Every waiting request gets the same three values; after a success the description and the code
  // are both no_header_value.
  for(access_token_reply_t const& reply : waiting)
    reply(token, description, code);
}

using waiting_lists_t = std::map<std::string, std::vector<access_token_reply_t>>;

waiting_lists_t& refresh_waiting()
{
  static waiting_lists_t lists;
  return lists;
}

// Kept apart from the refresh list because a list with entries here means that a sign-in is queued
// or running. A waiting refresh among them would keep a needed sign-in from starting.
waiting_lists_t& sign_in_waiting()
{
  static waiting_lists_t lists;
  return lists;
}

// Answers and removes the key's list (or stores the tokens alone when an
// earlier answer took it).
void answer_waiting(waiting_lists_t& lists, std::string const& key, answer_t const& answer, std::string const& user,
  oauth2_settings_t const& settings)
{
  // Taking the list, storing and replying form one job on the serial queue, so no request can join
  // a list that is just being answered. The captures by reference hold because sync returns only
  // after the job.
  mutex_queue().sync([&] {
    std::vector<access_token_reply_t> waiting;
    if(auto const found = lists.find(key); found != lists.end())
    {
      waiting = std::move(found->second);
      // With the list gone, the next sign-in request for this key counts as the first again.
      lists.erase(found);
    }
    report_result(answer, user, settings, waiting);
  });
}

} // namespace

void retrieve_access_token(access_token_request_t const& request, access_token_reply_t reply)
{
  if(!request.settings)
  {
    reply(no_header_value, "The account has no OAuth2 settings.", no_header_value);
    return;
  }
  // Shares ownership, since the queued jobs outlive this call and the request.
  settings_t const settings = request.settings;
  std::string const user = request.username;
  log_t const log = [user, inner = request.log](std::string const& line) {
    if(debug())
      std::fprintf(stderr, "OAuth2 (%s): %s\n", user.c_str(), line.c_str());
    if(inner)
      inner(line);
  };
  std::string const& failed = request.previous_token;
  if(debug())
  {
    log("Asked to retrieve token (" + user + ")");
    if(!failed.empty())
      log("Failed token: " + length_of(failed));
  }
  log("Retrieving OAuth2 access token");

  std::string token, error;
  // The whole keyring check runs on the caller's thread, and so does the reply when the token
  // passes.
  if(retrieve_keychain_token(user, value_of(*settings, "accessTokenName"), token, error))
  {
    log("Access token found in keychain");
    if(debug())
      log("Access token: " + length_of(token));
    bool usable = true;
    // Only the very token that failed is refused. If the caller failed with "T1" and the keyring
    // now holds "T2", another request has renewed it and "T2" is used.
    if(!failed.empty() && failed == token)
    {
      log("Ignoring already failed access token found in keychain");
      usable = false;
    }
    std::string expiry, expiry_error;
    // A token stored without an expiry counts as usable; should the server refuse it, it comes
    // back as the previous token and is skipped above.
    if(usable && retrieve_keychain_token(user, value_of(*settings, "accessTokenExpirationDate"), expiry, expiry_error))
    {
      // Turns the stored count from 2001 into one from 1970: "60.000000" becomes 978307260. Text
      // that is no number reads as 0, the start of 2001, and so counts as expired.
      double const expires = vez::date_t(std::strtod(expiry.c_str(), nullptr)).seconds_since_1970();
      log("Access token expiration time: " + date_text(expires));
      // An expiry that is no number, or beyond any lifetime, is none the
      // token can be trusted with.
      double const left = expires - vez::clock::now_since_1970();
      // With 59 seconds left the token is renewed, with 60 it still passes; the margin leaves time
      // to use it.
      if(!std::isfinite(left) || left < 60 || left > max_token_lifetime)
      {
        log("Ignoring expired access token found in keychain");
        usable = false;
      }
    }
    if(usable)
    {
      reply(token, no_header_value, no_header_value);
      return;
    }
  }
  else
  {
    log("No access token found in keychain");
    if(has_header_value(error) && !error.empty())
      log(without_line_end(error));
  }

  std::string refresh_token;
  // Still holds the text of the access token lookup, and the test for a locked keyring below must
  // judge the refresh token lookup alone.
  error.clear();
  bool const have_refresh = retrieve_keychain_token(user, value_of(*settings, "refreshTokenName"), refresh_token, error);
  if(have_refresh)
  {
    log("Refresh token found in keychain");
    if(debug())
      log("Refresh token: " + length_of(refresh_token));
  }
  else if(has_header_value(error) && !error.empty())
    log(without_line_end(error));

  // A locked keyring hides a refresh token that may well be there, and would
  // refuse the new one too: a sign-in now would only open the browser again
  // for every connection of the account.
  if(!have_refresh && is_keyring_locked(error))
  {
    reply(no_header_value,
      "The keyring is locked: the sign-in of " + user + " on " + request.hostname +
        " cannot be read until the keyring is unlocked.",
      no_header_value);
    return;
  }

  // The same user on two hosts gives two keys, so these requests wait separately.
  std::string const key = user + "@" + request.hostname;
  if(have_refresh)
  {
    // The reply is listed before the job is queued; otherwise a quick answer could find the list
    // without it.
    mutex_queue().sync([&] { refresh_waiting()[key].push_back(reply); });
    // Captures copies, because the job runs on after this function has returned.
    vez::dispatch::global_queue(vez::dispatch::qos_utility).async([=] {
      answer_t const answer = get_new_token(refresh_token, user, *settings, log);
      log_answer(answer, log);
      answer_waiting(refresh_waiting(), key, answer, user, *settings);
    });
    return;
  }

  bool first = false;
  // The test for an empty list and the insertion are one job on the serial queue, so two threads
  // cannot both be first and open the browser twice.
  mutex_queue().sync([&] {
    auto& waiting = sign_in_waiting()[key];
    first = waiting.empty();
    waiting.push_back(reply);
  });
  if(!first)
    return;
  // One sign-in at a time: the queue is serial and its job waits for the user.
  gui_display_background_queue().async([=] {
    // Passing no refresh token is what selects the sign-in.
    answer_t const answer = get_new_token(std::nullopt, user, *settings, log);
    log_answer(answer, log);
    answer_waiting(sign_in_waiting(), key, answer, user, *settings);
  });
}

bool resume_oauth_with_url_string(std::string const& url)
{
  bool ours = false;
  for(char const* prefix : scheme_prefixes)
    ours = ours || url.rfind(prefix, 0) == 0;
  if(!ours)
    return false;
  std::shared_ptr<pending_flow_t> flow;
  {
    std::lock_guard<std::mutex> lock(flow_mutex);
    // The copy keeps the flow alive even if sign_in withdraws it meanwhile.
    flow = current_flow;
  }
  if(!flow)
    return true;
  // Only a redirect with the sign-in's own state is taken, and only once:
  // anyone can hand the desktop a URL of our scheme.
  std::map<std::string, std::string> const query = url::url_to_query_map(url);
  auto const state = query.find("state");
  if(state == query.end() || !is_own_state(flow->authorization, state->second))
    return true;
  {
    // Written under the mutex that the waiting thread holds while it tests its predicate, so the
    // wakeup cannot be lost between test and wait.
    std::lock_guard<std::mutex> lock(flow->mutex);
    if(!flow->redirect)
      flow->redirect = url;
  }
  flow->arrived.notify_all();
  return true;
}

void reset_configuration_cache_for_testing()
{
  std::lock_guard<std::mutex> lock(configuration_mutex);
  configuration_cache.clear();
}

} // namespace oauth2
} // namespace ks

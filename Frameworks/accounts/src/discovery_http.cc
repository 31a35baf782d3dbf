/*
 * Fetches an https URL with libcurl and follows redirects by hand, so that each new target is
 * checked before it is requested. start_get runs the blocking get() on the global queue with a
 * task whose cancel flag the progress callback reads during the transfer. Test overrides, when
 * set, steer the connections to mapped addresses. Turning a status code into words is independent
 * of all this.
 */
#include "discovery_http.h"

#include "discovery_network.h"

#include <platform/dispatch_queue.h>

#include <network/curl_support.h>

#include <curl/curl.h>

#include <map>

namespace ks::wizard::http {
namespace {

constexpr long connect_seconds = 15;
// Both limits count per curl_easy_perform, so each hop starts them afresh.
constexpr long total_seconds = 30;
constexpr int max_redirects = 10;

// curl calls this during the transfer and aborts on a non-zero return, which get() then reports as
// "Cancelled.".
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  return static_cast<task_t const*>(user)->is_cancelled() ? 1 : 0;
}

using url_ptr_t = std::unique_ptr<CURLU, void (*)(CURLU*)>;

// A missing part and a failed lookup both give an empty string. The text is copied because curl's
// own must go back through curl_free.
std::string url_part(CURLU* url, CURLUPart part)
{
  char* text = nullptr;
  if(curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
    return std::string();
  std::string result = text;
  curl_free(text);
  return result;
}

bool is_https(std::string const& url)
{
  url_ptr_t parsed(curl_url(), curl_url_cleanup);
  // No default scheme is asked for, so "example.com/x" fails here rather than being completed.
  if(!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  return url_part(parsed.get(), CURLUPART_SCHEME) == "https" && !url_part(parsed.get(), CURLUPART_HOST).empty();
}

// Tests: every mapped host to its address (and mapped port), every other
// host to a closed loopback port, so that no name is looked up outside.
curl_slist* connect_to_list(network_overrides_t const& overrides)
{
  // Entries read host:port:new host:new port. Host "h" at address "a" with port 443 mapped to 8443
  // gives "h:443:a:8443".
  curl_slist* list = nullptr;
  for(auto const& [host, address] : overrides.hosts)
  {
    for(auto const& [from, to] : overrides.ports)
      list = curl_slist_append(list, (host + ":" + std::to_string(from) + ":" + address + ":" + std::to_string(to)).c_str());
    // An empty port matches any port and keeps it. curl takes the first entry that matches, so
    // this one follows the mapped ports, and the catch-all comes last.
    list = curl_slist_append(list, (host + "::" + address + ":").c_str());
  }
  return curl_slist_append(list, "::127.0.0.1:1");
}

} // namespace

bool is_valid_url(std::string const& url)
{
  return is_https(url);
}

response_t get(std::string const& url, task_t const& task)
{
  response_t response;
  if(!is_https(url))
  {
    response.error = "Refused a URL that is not https (" + url + ").";
    return response;
  }
  ks::http::global_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if(!curl)
  {
    response.error = "Could not start an HTTP request.";
    return response;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L); // followed below, https only
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, total_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ks::http::collect_reply);
  // curl keeps this address for all hops. The string is cleared or assigned in place below, so the
  // address stays valid.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &task);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Kestrion");

  // curl does not copy the list, so it has to outlive the last curl_easy_perform and is declared
  // outside the block that fills it.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_to(nullptr, curl_slist_free_all);
  if(std::optional<network_overrides_t> const overrides = network_overrides())
  {
    connect_to.reset(connect_to_list(*overrides));
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to.get());
    // A proxy named by the environment would take the requests elsewhere.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    if(!overrides->ca_file.empty())
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO, overrides->ca_file.c_str());
  }

  std::string current = url;
  // Up to 11 requests: the first one and 10 redirects.
  for(int hop = 0; hop <= max_redirects; ++hop)
  {
    // Without this the body of a redirect reply would run into the next one.
    response.body.clear();
    error[0] = 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    CURLcode const code = curl_easy_perform(curl.get());
    if(code != CURLE_OK)
    {
      // The flag is asked first because an abort by the progress callback also comes back as a
      // curl error. An empty buffer means curl gave no detail, and its general text for the code
      // is used.
      response.error = task.is_cancelled() ? "Cancelled." : error[0] ? error : curl_easy_strerror(code);
      response.body.clear();
      return response;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* location = nullptr;
    // With following switched off, curl gives here the absolute URL it would have gone to,
    // relative locations already resolved. The text belongs to the handle and is copied before the
    // next request.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if(response.status >= 300 && response.status < 400 && location)
    {
      std::string const next = location;
      if(!is_https(next))
      {
        response = response_t();
        response.error = "Refused to follow a redirect to a URL that is not https (" + next + ").";
        return response;
      }
      current = next;
      continue;
    }
    // Error statuses end here too: a 404 returns with an empty error, so callers have to look at
    // the status as well. So does a 304, which names no location.
    response.final_url = current;
    return response;
  }
  response = response_t();
  response.error = "Too many redirects.";
  return response;
}

std::shared_ptr<task_t> start_get(std::string const& url, std::function<void(response_t)> done)
{
  auto task = std::make_shared<task_t>();
  // The block holds the task, so the reference get() uses stays valid even when the caller drops
  // its handle.
  vez::dispatch::global_queue().async([task, url, done = std::move(done)] { done(get(url, *task)); });
  return task;
}

std::string status_text(long status)
{
  static std::map<long, char const*> const texts = {
    { 100, "continue" }, { 101, "switching protocols" },
    { 200, "no error" }, { 201, "created" }, { 202, "accepted" }, { 203, "non-authoritative information" },
    { 204, "no content" }, { 205, "reset content" }, { 206, "partial content" },
    { 300, "multiple choices" }, { 301, "moved permanently" }, { 302, "found" }, { 303, "see other" },
    { 304, "not modified" }, { 305, "needs proxy" }, { 307, "redirected" }, { 308, "permanent redirect" },
    { 400, "bad request" }, { 401, "unauthorized" }, { 402, "payment required" }, { 403, "forbidden" },
    { 404, "not found" }, { 405, "method not allowed" }, { 406, "unacceptable" },
    { 407, "proxy authentication required" }, { 408, "request timed out" }, { 409, "conflict" },
    { 410, "no longer exists" }, { 411, "length required" }, { 412, "precondition failed" },
    { 413, "request too large" }, { 414, "requested URL too long" }, { 415, "unsupported media type" },
    { 416, "requested range not satisfiable" }, { 417, "expectation failed" }, { 421, "misdirected request" },
    { 422, "unprocessable content" }, { 429, "too many requests" },
    { 500, "internal server error" }, { 501, "unimplemented" }, { 502, "bad gateway" },
    { 503, "service unavailable" }, { 504, "gateway timed out" }, { 505, "unsupported version" },
  };
  // A code outside the table falls back to its class: 418 gives "client error". Anything below 100
  // or from 500 up ends as "server error".
  if(auto const found = texts.find(status); found != texts.end())
    return found->second;
  if(status >= 100 && status < 200)
    return "informational";
  if(status >= 200 && status < 300)
    return "success";
  if(status >= 300 && status < 400)
    return "redirected";
  if(status >= 400 && status < 500)
    return "client error";
  return "server error";
}

} // namespace ks::wizard::http

#include "oauth2_http.h"

#include <network/curl_support.h>

#include <curl/curl.h>

#include <memory>

namespace ks::oauth2 {
namespace {

constexpr long connect_seconds = 15;
constexpr long total_seconds = 60;

http_reply_t perform(std::string const& url, std::string const* form)
{
  http_reply_t reply;
  if(!is_safe_endpoint(url))
  {
    reply.error = "Refused to send an OAuth2 request to a server without HTTPS (" + url + ").";
    return reply;
  }
  http::global_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if(!curl)
  {
    reply.error = "Could not start an HTTP request.";
    return reply;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, total_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, http::collect_reply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Kestrion");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Accept: application/json"),
    curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if(form)
  {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  CURLcode const code = curl_easy_perform(curl.get());
  if(code != CURLE_OK)
  {
    reply.error = error[0] ? error : curl_easy_strerror(code);
    reply.body.clear();
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

} // namespace

bool is_safe_endpoint(std::string const& url)
{
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if(!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::string const s = scheme ? scheme : "";
  std::string const h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if(s == "https")
    return !h.empty();
  return s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost");
}

http_reply_t http_get(std::string const& url)
{
  return perform(url, nullptr);
}

http_reply_t http_post_form(std::string const& url, std::map<std::string, std::string> const& fields)
{
  std::string form;
  for(auto const& [key, value] : fields)
    form += (form.empty() ? "" : "&") + form_escape(key) + "=" + form_escape(value);
  return perform(url, &form);
}

std::string form_escape(std::string const& text)
{
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  for(unsigned char const c : text)
  {
    if((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
    {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

} // namespace ks::oauth2

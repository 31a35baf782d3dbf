#pragma once
// The HTTP requests of OAuth2: fetching an issuer's discovery document and
// posting token requests (libcurl). Secrets travel only over HTTPS, or over
// plain HTTP to this machine's loopback; redirects are not followed, and a
// reply is read to 1 MiB at most, within a time limit.
#include <map>
#include <string>

namespace ks::oauth2 {

struct http_reply_t {
  long status = 0;   // 0 when no reply came
  std::string body;
  std::string error; // why no reply came
};

// Whether a URL may carry secrets: HTTPS, or HTTP to 127.0.0.1, [::1] or
// localhost.
bool is_safe_endpoint(std::string const& url);

http_reply_t http_get(std::string const& url);
// The fields go as application/x-www-form-urlencoded.
http_reply_t http_post_form(std::string const& url, std::map<std::string, std::string> const& fields);

// Percent-encodes every byte but the unreserved characters (RFC 3986).
std::string form_escape(std::string const& text);

} // namespace ks::oauth2

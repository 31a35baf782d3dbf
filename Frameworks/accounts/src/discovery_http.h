#pragma once
// The HTTP requests of the account setup discovery (libcurl): one GET per
// task, run on a worker of the global queue, that follows redirects and
// reports the final URL, the status code and the body.
//
// What comes back is read as hostile: only https is spoken, and a redirect
// to anything but an https URL is refused rather than followed, so nothing
// the request carries (the address in its query) goes out in the clear; at
// most 10 redirects; a body is read to 1 MiB at most; connecting and the
// whole request are limited in time. Certificates are always verified.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace ks::wizard::http {

struct response_t {
  std::string error;     // why no response came; empty when one came
  long status = 0;
  std::string final_url; // after redirects
  std::string body;
};

// A running request. Cancelling stops the transfer; its completion still
// runs (with an error), and whoever started it decides whether it matters.
class task_t {
public:
  void cancel() { _cancelled = true; }
  bool is_cancelled() const { return _cancelled; }

private:
  std::atomic<bool> _cancelled = false;
};

// Whether the text is an absolute https URL with a host that curl accepts.
bool is_valid_url(std::string const& url);

// Blocking: the whole request on the calling thread.
response_t get(std::string const& url, task_t const& task);

// Starts the request on a worker; `done` runs there once, with the response.
std::shared_ptr<task_t> start_get(std::string const& url, std::function<void(response_t)> done);

// The text of an HTTP status code ("not found"), lower case; "server error"
// or "client error" and the like for codes our table does not know.
std::string status_text(long status);

} // namespace ks::wizard::http

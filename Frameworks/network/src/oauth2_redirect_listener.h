#pragma once
// The loopback end of a browser sign-in: a one-time HTTP listener on
// 127.0.0.1 (never another interface) at a port the system picks. It waits,
// within a time limit, for the provider's redirect that carries the sign-in's
// own `state`; requests without it are answered with an error page and do not
// end the wait. The redirect that does is answered by sending the browser on
// to the success page, and the listener closes.
#include <chrono>
#include <functional>
#include <string>

namespace ks::oauth2 {

struct redirect_t {
  std::string state;
  std::string code;
  std::string error;
  std::string error_description;
};

class redirect_listener_t {
public:
  redirect_listener_t() = default;
  ~redirect_listener_t();
  redirect_listener_t(redirect_listener_t const&) = delete;
  redirect_listener_t& operator=(redirect_listener_t const&) = delete;

  // False, with the reason, when no listener could be made.
  bool start(std::string& error);
  // "http://127.0.0.1:<port>/"
  std::string redirect_url() const;

  // Waits for the redirect whose state is `state`. False when the limit
  // passed or `stopped` answered true first (asked every 200 ms).
  bool wait(std::string const& state, std::chrono::seconds limit, std::string const& success_page, redirect_t& out,
    std::function<bool()> const& stopped = {});

private:
  int _fd = -1;
  unsigned _port = 0;
};

} // namespace ks::oauth2

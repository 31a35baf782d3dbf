#pragma once
// The test connections with which the account setup discovery guesses a
// server: a TCP connection to a host and port that counts as ready only once
// it is secured by TLS with a verified certificate for that host name. Ports
// with TLS from the first byte (993, 465) shake hands at once; on the plain
// ports (143, 587) the probe reads the greeting and asks for STARTTLS (IMAP or
// SMTP), so a server that does not offer it fails. Nothing is sent beyond
// that: no login, no password.
//
// Each probe runs on a worker with non-blocking sockets and time limits; its
// events arrive on the main queue: ready or failed, then, once cancelled,
// cancelled (the last event).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ks::wizard {

class probe_t {
public:
  enum class event_t { preparing, ready, waiting, failed, cancelled };
  using handler_t = std::function<void(std::shared_ptr<probe_t> const& probe, event_t event)>;

  // `protocol` is "imap" or "smtp"; it says what a plain port speaks.
  static std::shared_ptr<probe_t> start(std::string const& host, std::uint16_t port, std::string const& protocol,
    handler_t on_main);
  ~probe_t();
  probe_t(probe_t const&) = delete;
  probe_t& operator=(probe_t const&) = delete;

  // Any thread; the worker stops and "cancelled" follows.
  void cancel();

  std::string const& host() const { return _host; }
  std::uint16_t port() const { return _port; }

private:
  probe_t(std::string host, std::uint16_t port, std::string protocol);
  void run(std::shared_ptr<probe_t> const& self, handler_t const& on_main);
  bool connect_and_secure(std::string& failure);

  std::string _host;
  std::uint16_t _port;
  std::string _protocol;
  int _wake_fd = -1; // readable once cancelled
  std::atomic<bool> _cancelled = false;
};

} // namespace ks::wizard

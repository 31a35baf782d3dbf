#pragma once
// A scripted server on 127.0.0.1 for the byte-level cases that a real server
// cannot be made to produce on demand. Each accepted connection runs the
// script on a thread of its own; every wait is bounded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

// How a peer may lose the connection in the middle of an exchange.
enum class cut_t {
  close,   // TLS's close_notify (where TLS runs), then the socket closed
  drop,    // the socket closed with no word of TLS: a truncation to the client
  reset,   // a TCP reset
  garbage, // bytes that are no TLS record, then the socket closed
};

// Every way of cutting, named for a test's trace.
struct cut_kind_t {
  char const* name;
  cut_t how;
};
inline constexpr cut_kind_t every_cut[] = {
  { "closed", cut_t::close },
  { "dropped without close_notify", cut_t::drop },
  { "reset", cut_t::reset },
  { "broken inside TLS", cut_t::garbage },
};

class fake_peer_t {
public:
  explicit fake_peer_t(int fd) : _fd(fd) {}
  ~fake_peer_t();

  void send(std::string const& bytes);
  // One line without its CR LF; empty when the client closed or 5 s passed.
  std::string read_line();
  // Everything until the client closes or `limit` bytes came (5 s at most).
  std::string read_bytes(std::size_t limit);
  // Whether the client sent something not read yet; never waits.
  bool input_waiting();
  // TLS from here on, with the given PEM certificate and key; a newest
  // version (TLS1_1_VERSION ...) other than 0 holds the server below it.
  bool start_tls(std::string const& certificate, std::string const& key, int newest_version = 0);
  void close();
  // Ends the connection the way given, with nothing read after it.
  void cut(cut_t how);

private:
  bool fill();
  int _fd;
  void* _ssl = nullptr;
  std::string _pending;
};

class fake_server_t {
public:
  using script_t = std::function<void(fake_peer_t&)>;

  explicit fake_server_t(script_t script, int connections = 1);
  ~fake_server_t();
  std::uint16_t port() const { return _port; }
  std::string port_text() const { return std::to_string(_port); }
  // How many connections were accepted.
  int accepted() const { return _accepted.load(); }

private:
  int _listener = -1;
  std::uint16_t _port = 0;
  std::atomic<int> _accepted{ 0 };
  std::atomic<bool> _stop{ false };
  std::thread _thread;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t closed_port();

} // namespace ks::test

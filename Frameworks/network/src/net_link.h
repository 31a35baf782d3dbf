#pragma once
// The byte pipe under both transports: a non-blocking TCP socket that can be
// upgraded to TLS in place, host resolution with a time limit, and waits that
// end early when a wake-up descriptor becomes readable. OpenSSL stays inside
// net_link.cc and tls.cc.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace ks::net {

using milliseconds_t = std::chrono::milliseconds;

enum class wait_result_t { ready, timeout, woken, failed };

// Waits until `fd` has one of `events` (poll flags), or one of the wake-up
// descriptors is readable, or the timeout passes (none: no limit).
wait_result_t wait_for(int fd, short events, std::optional<milliseconds_t> timeout, std::vector<int> const& wake_fds);

struct address_t {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

struct resolution_t {
  enum class outcome_t { resolved, failed, timeout, woken } outcome = outcome_t::failed;
  std::vector<address_t> addresses;
  std::string error; // the resolver's text when it failed
};

// Whether the resolver would look up `host` as written. It takes a C
// string, so a NUL ends the name there ("localhost\0.mail.example.org" is
// looked up as "localhost"); no other control character belongs in a name
// either.
bool is_host_name_text(std::string_view host);

// getaddrinfo runs on a worker so the caller can give up after `timeout` or
// when a wake-up descriptor fires; a late answer is dropped. A host that is
// no host name text (`is_host_name_text`) fails at once, unresolved.
resolution_t resolve(std::string const& host, std::string const& port, milliseconds_t timeout,
  std::vector<int> const& wake_fds);

// What the peer showed during a TLS handshake, for the certificate handler and
// the protocol log.
struct trust_t {
  std::string hostname;
  std::vector<std::string> chain_pem; // leaf first
  std::string subject;
  std::string issuer;
  std::string sha256_fingerprint; // upper-case hex pairs joined by ":"
  // Empty when the chain and the host name verified; else why not.
  std::string failure;
  bool verified() const { return failure.empty(); }
};

class link_t {
public:
  enum class io_t { done, want_read, want_write, closed, failed };

  link_t();
  ~link_t();
  link_t(link_t const&) = delete;
  link_t& operator=(link_t const&) = delete;

  // Starts a non-blocking connect to one address; `in_progress` tells whether
  // the caller must wait for writability and then call finish_connect.
  bool start_connect(address_t const& address, bool& in_progress, std::string& error);
  bool finish_connect(std::string& error);

  int fd() const { return _fd; }
  bool is_open() const { return _fd != -1; }
  void close();
  // Ends the connection at once from any thread: pending and later waits see
  // the socket as closed. The descriptor stays ours until close().
  void shut_down();

  // Plain bytes until start_tls, TLS records after it.
  io_t read(char* buffer, std::size_t capacity, std::size_t& count, std::string& error);
  io_t write(char const* bytes, std::size_t length, std::size_t& count, std::string& error);
  // TLS bytes already decrypted and waiting.
  bool has_pending_input() const;

  // Wraps the socket in a TLS client for `hostname`; then call handshake until
  // it is done.
  bool start_tls(std::string const& hostname, std::string& error);
  io_t handshake(std::string& error);
  bool tls_started() const;

  // After a completed handshake.
  trust_t peer_trust() const;
  std::string protocol_name() const;     // "TLSv13"
  std::string cipher_suite_name() const; // "AES_128_GCM_SHA256"

private:
  struct tls_t;
  int _fd = -1;
  std::unique_ptr<tls_t> _tls;
};

// Tests only: trusts this PEM file of CA certificates besides the system
// store (nullopt: the system store alone). Connections made afterwards use it.
void set_extra_ca_file_for_testing(std::optional<std::string> path);

// Builds the shared TLS client context on a background queue, so that a
// process starting its first connection does not wait for it (a few
// milliseconds where the system keeps its trusted certificates in a hashed
// folder, read as verifications ask for them; tens of milliseconds where the
// whole bundle must be parsed). Connections that need the context before it
// is ready wait for it.
void prepare_tls_in_background();

} // namespace ks::net

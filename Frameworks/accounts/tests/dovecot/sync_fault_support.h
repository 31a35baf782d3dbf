#pragma once
// What the fault tests of the synchronisation use around the shared Dovecot:
//  - a socat proxy between the account and the server, killed to cut every
//    connection at once and started again on the same port, and a proxy
//    that slows the server's side down so that a cut lands in a download;
//  - the synchronisation driver (accounts_sync_driver), a program of its own
//    so that a test can kill -9 it and start it again on the same store;
//  - a second IMAP client (Python's imaplib) that changes the mailboxes
//    under the account;
//  - what the server holds and what the store holds, to compare them.
// Every wait is bounded in time; everything listens on 127.0.0.1 only.
#include <test_support/dovecot.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ks::test {

// A child process in a process group of its own (so that a kill reaches
// everything it started), killed when the test binary dies.
class child_process_t {
public:
  child_process_t() = default;
  ~child_process_t();
  child_process_t(child_process_t const&) = delete;
  child_process_t& operator=(child_process_t const&) = delete;

  // Starts argv[0] (a path) with these variables added to the environment;
  // its standard output is read through `next_line`, its standard error goes
  // to `error_file` (appended) when given, else to ours.
  bool start(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment = {},
    std::string const& error_file = std::string());
  bool running() const { return _pid != -1; }
  // Sends the signal to the whole group.
  void signal(int number);
  // kill -9 of the group, then reaps the child.
  void kill_now();
  // The exit status (as waitpid gives it) once the child ended within the
  // time; nullopt otherwise.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The next line of its standard output within the time (without the
  // newline); nullopt at its end or when the time passed.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  // Reads lines until one satisfies `match` (true) or the time passed or the
  // output ended (false). Every line read is kept in `lines`.
  bool wait_for(std::function<bool(std::string const&)> const& match, std::chrono::milliseconds limit);
  bool wait_for_line(std::string const& line, std::chrono::milliseconds limit);

  std::vector<std::string> lines;

private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _pending;
};

// socat listening on a free loopback port and forwarding every connection
// to the target port.
class proxy_t {
public:
  explicit proxy_t(std::uint16_t target) : _target(target) {}
  bool start();
  // Kills the listener and every forwarded connection (SIGKILL).
  void kill();
  std::uint16_t port() const { return _port; }

private:
  std::uint16_t _target;
  std::uint16_t _port = 0;
  child_process_t _socat;
};

// A proxy (throttle_proxy.py) that passes the server's side at a bounded
// rate, so that a download lasts long enough to be cut half-way.
class throttle_t {
public:
  throttle_t(std::uint16_t target, double bytes_per_second) : _target(target), _rate(bytes_per_second) {}
  bool start();
  std::uint16_t port() const { return _port; }

private:
  std::uint16_t _target;
  double _rate;
  std::uint16_t _port = 0;
  child_process_t _python;
};

// One stored message as the driver's dump lists it.
struct stored_message_t {
  std::int32_t id = 0;
  std::string source;
  std::uint32_t uid = 0;
  std::size_t body_bytes = 0;
  std::string message_id;
  std::string flags; // "#flags" as stored, "-" when missing
};

// A message of about `size` bytes with the Message-ID "<name@fault.test>".
std::string test_message(std::string const& name, std::size_t size);

// Runs the Python imaplib client (second_client.py) with the commands, one
// per argument: "select NAME", "store UID +FLAGS (\Flagged)", "expunge UID",
// "create NAME", "delete NAME", "rename OLD NEW", "noop", "sleep SECONDS".
// True when every command was answered OK; `output` gets its report.
bool second_client(std::uint16_t port, std::string const& user, std::string const& password,
  std::vector<std::string> const& commands, std::string* output = nullptr);
// The same, started in the background: one line per command as it is answered.
bool start_second_client(child_process_t& client, std::uint16_t port, std::string const& user,
  std::string const& password, std::vector<std::string> const& commands);

// Where the test binary finds the driver.
std::string sync_driver_path();

} // namespace ks::test

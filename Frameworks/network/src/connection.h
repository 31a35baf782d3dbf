#pragma once
// One connection to one mail server: the base of the IMAP and SMTP clients.
//
// It owns everything that does not depend on the protocol: host, port and the
// ports to try, the choice of transport, TLS state, the 64 KiB read buffer,
// read and write timeouts with their self-adjusting balancer, result codes and
// the error text, the protocol log, the latest command, the send progress of a
// message, and the flags through which another thread stops a running job.
//
// A connection is configured by its account on the main thread, handed one
// action at a time, and run on the server background queue (`run`). Only
// `set_terminating` and the log readers may be called from another thread
// while a job runs.
//
// Two transports, chosen once per process by `use_nw_connection()` (user
// default `KsNetworkFrameworkEnabled`) and fixed for each connection when it
// is made:
//  - the stream transport: POSIX sockets and poll with a break pipe that
//    another thread writes to stop a wait; tries every default port;
//  - the framer transport: the same sockets, but every wait can be cancelled
//    through the attempt's own state; it guesses direct TLS or STARTTLS from
//    what it has learnt about the host and port and tries one port only.
// Both upgrade a plain connection to TLS in place for STARTTLS (OpenSSL 3,
// TLS 1.2 at least). A certificate is accepted when OpenSSL verifies its chain
// against the system's CA store and the host name; only a failure of that
// check is handed to the certificate handler, which may accept that one
// certificate (see certificate_verification.h).
//
// Result codes: 0 success; 2 internal or setup failure; 3 connection failure;
// 4 passing OAuth2 failure; 7 password request cancelled or OAuth2 access
// denied; 8 no password; 9 certificate prompt cancelled; 10 password request
// timed out; 12 timeout; 13 stopped on request; 14 certificate not accepted;
// 15 OAuth2 token not obtained. The protocol clients add their own from 1000.
#include <network/action.h>
#include <network/connection_result.h>

#include <foundation/keychain_items.h>
#include <platform/dispatch_queue.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks {

namespace detail {
struct stream_state_t;
struct nw_data_t;
} // namespace detail

namespace result_code {
inline constexpr int success = 0;
inline constexpr int internal = 2;
inline constexpr int connection_failed = 3;
inline constexpr int oauth2_temporary = 4;
inline constexpr int password_cancelled = 7;
inline constexpr int no_password = 8;
inline constexpr int certificate_cancelled = 9;
inline constexpr int password_timeout = 10;
inline constexpr int timeout = 12;
inline constexpr int terminated = 13;
inline constexpr int certificate_rejected = 14;
inline constexpr int oauth2_failed = 15;
} // namespace result_code

using oauth2_settings_t = std::map<std::string, std::string>;

// Whether connections use the framer transport: the user default
// `KsNetworkFrameworkEnabled`, read once per process.
bool use_nw_connection();
// Tests only: answers `use_nw_connection` with this value (nullopt goes back
// to the user default). Connections made earlier keep their transport.
void set_use_nw_connection_for_testing(std::optional<bool> value);

// The port without a final "s" (direct TLS) or "p" (STARTTLS).
std::string port_number_without_suffix(std::string const& port);

// A protocol log: its time and line per entry, oldest first. Once full, every
// line added drops the oldest one, so the front must go at no cost (a server
// may send millions of lines).
using connection_log_t = std::deque<std::pair<std::time_t, std::string>>;

// Log entries made by one call get one time; a range longer than `limit`
// shows its first and last thirds around a line with its length.
void shorten_string_to_lines(char const* first, char const* last, connection_log_t& log, std::string const& prefix,
  std::size_t limit);

// "%H:%M:%S" of the time in UTC, as log lines show it.
std::string utc_time_of_day(std::time_t time);

// Turns text with line feeds into network lines (see write_data).
void encode_for_transmission(char const* first, char const* last, bool dot_stuffing, bool final,
  std::vector<char>& out);

class connection_t : public std::enable_shared_from_this<connection_t> {
public:
  using log_entry_t = std::pair<std::time_t, std::string>;
  static constexpr std::size_t buffer_size = 65536;

  connection_t();
  virtual ~connection_t();
  connection_t(connection_t const&) = delete;
  connection_t& operator=(connection_t const&) = delete;

  // --- what the protocol clients override ----------------------------------
  virtual std::string get_key() const;
  virtual int run_action();
  // Opens the transport on `port`; the clients then read the greeting,
  // negotiate STARTTLS (see `starttls_chosen`) and call set_connected(true).
  virtual int attempt_connect();
  virtual int authorize();
  // Closes the transport; the clients log out first.
  virtual void disconnect();
  virtual void set_action(std::shared_ptr<action_t> action);
  // Asked whether a wait that timed out may go on (the IMAP client ends IDLE).
  virtual bool continue_after_ending_idle(std::size_t seconds);
  virtual std::shared_ptr<connection_result_t> retrieve_and_reset_data();
  virtual keychain::protocol_t get_protocol_type() const;
  // Main thread, between jobs: the key of the mailbox the server has selected
  // on this open connection with its whole message table known here (the
  // next action for it needs no SELECT); empty when none.
  virtual std::string selected_mailbox_key() const;

  // --- settings (main thread, between jobs) --------------------------------
  void set_hostname(std::string const& host);
  void set_port(std::string const& port);
  // Moves the port to the front of the default ports (stream transport only).
  void set_mru_port(std::string const& port);
  std::string get_mru_port() const;

  std::string const& get_hostname() const { return hostname; }
  std::string const& get_port() const { return port; }
  std::vector<std::string> const& get_default_ports() const { return default_ports; }
  bool uses_nw_connection() const { return _use_nw; }

  std::string username;
  bool tls_required = true;
  std::shared_ptr<oauth2_settings_t const> oauth2_settings;
  std::string auth_mechanism;
  // Read by the owner's thread when it logs (a termination, say) while the
  // job's thread turns them on and off around what it reads.
  std::atomic<bool> logging_enabled{ false };
  std::atomic<bool> log_this_action{ false };
  bool dump_log_to_desktop = false;
  // The disconnect mark: the job disconnects before its next run and after
  // the current one. The account sets it while a job may be reading it.
  std::atomic<bool> disconnect_before_run{ false };
  std::uint64_t idle_check_minutes = 5;
  // How often a server without IDLE is asked with NOOP whether anything changed.
  std::uint64_t poll_seconds = 300;

  // --- the job, as the background runner runs it -------------------------------
  // Main thread: marks the job as submitted.
  void start_run();
  // Background thread: connect, authenticate or run the current action.
  int run();
  // The account clears this when it has handled the job's reply.
  void finish_run() { in_action = false; }
  int connect();
  std::shared_ptr<action_t> const& get_action() const { return current_action; }

  // Any thread: asks the running job to stop, or withdraws the request.
  void set_terminating(bool flag);
  bool is_terminating() const;

  // --- state ---------------------------------------------------------------
  int set_connected(bool flag);
  bool internal_is_connected() const;
  bool is_connected() const { return connected; }
  bool is_authenticated() const { return authenticated; }
  bool is_tls_active() const { return tls_active; }
  // Whether the current connection started plain and must be upgraded with
  // STARTTLS by the protocol client.
  bool starttls_chosen() const { return _starttls; }
  std::string const& get_tls_port() const { return tls_port; }
  std::string const& get_starttls_port() const { return starttls_port; }

  // --- errors --------------------------------------------------------------
  void set_error_string(std::string const& text);
  std::string const& get_error_string() const { return error_string; }
  std::uint64_t get_error_count() const { return error_count; }

  // --- timeouts ------------------------------------------------------------
  static std::uint64_t get_default_observed_timeout();
  std::uint64_t read_timeout;
  std::uint64_t write_timeout;
  std::uint64_t observed_read_timeout;
  std::uint64_t observed_write_timeout;
  // How long the job's last read waited, for IDLE's next wait. Writes keep
  // theirs to themselves: the owner's thread writes DONE while the job's
  // thread reads.
  std::uint64_t last_read_wait = 0;
  // Runs after every action with its result code and kind.
  void balance_timeouts(int result, std::int32_t kind);

  // --- log -----------------------------------------------------------------
  void log_line(std::string const& text);
  static bool log_details();
  std::string get_log(std::size_t count) const;
  std::vector<std::string> get_log() const;
  // Roughly the memory the log holds: 32 bytes and the text of each line.
  std::uint64_t log_space_usage() const;
  void dump_log(std::FILE* file) const;
  // Creates the file 0600 (never following a link); false when the log is empty.
  bool dump_log_to_file(std::string const& path, bool append) const;
  void clear_log();
  std::string get_latest_command() const;
  // Where a failed connection's log goes: the private log folder, named from
  // the user, host and key. The marker when the folder cannot be made.
  std::string failure_log_path() const;
  std::string desktop_dump_path() const;

  // --- progress ------------------------------------------------------------
  std::string progress_for_message(std::int32_t message_id) const;
  // The last activity and the seconds since (never negative: a clock set
  // back past the activity moves it to the new time). Main thread.
  void time_stamp();
  double get_time_since_time_stamp() const;

  // --- credentials ---------------------------------------------------------
  // Obtains the password (or the OAuth2 access token) through the installed
  // requesters; see credentials.h. A secret or user name holding CR, LF or
  // NUL is refused (8) before anything reaches the server.
  int retrieve_password(std::string const& previous, std::string& secret);

  // --- SASL client messages (Base64, ready to send) -------------------------
  static std::string construct_plain_login_string(std::string const& user, std::string const& password);
  static std::string construct_xoauth2_string(std::string const& user, std::string const& token);
  static std::string construct_cram_md5_response_string(std::string const& user, std::string const& password,
    std::string const& challenge);

  // --- reading and writing (the protocol clients) ---------------------------
  // A line longer than `max_line_length` ends the read with 2: the rest of it
  // is never taken into memory, and the connection is out of step with the
  // server from then on.
  int read(std::string& out, bool line, std::size_t literal_length);
  int log_read(std::string& out, bool line, std::size_t literal_length);
  // A literal of `length` bytes (CR bytes count but are not kept), appended
  // to a byte buffer that the message parser can take over without a copy.
  int read(std::vector<char>& out, std::size_t length);
  int log_read(std::vector<char>& out, std::size_t length);
  std::size_t max_line_length = std::size_t(64) << 20;
  int read_line(std::string& out);
  // Whether a byte of the server's is read already or arrives within
  // `limit`; false only when the connection stays quiet that long (a stop
  // request or a broken connection says true: the next read reports it).
  // Without a look ahead (the framer transport, which waits inside its
  // reads, and a replay, which has no time) it always says true.
  bool can_look_ahead() const { return !_use_nw && !_replay; }
  // Waits until `settle` has passed since this connection was made (in
  // small steps, a stop request ends it): whatever an earlier connection of
  // ours had sent in whole before it was cut off, the server has had that
  // long to finish. A replay has no time and does not wait.
  void wait_for_earlier_connections(std::chrono::milliseconds settle);
  bool input_arrives_within(std::chrono::milliseconds limit);
  // Sends the bytes, which end with CR LF, in chunks; logged with the last
  // `private_length` characters masked.
  int write(char const* first, char const* last);
  int write_command(char const* format, ...) __attribute__((format(printf, 2, 3)));
  int write_command_with_argp(char const* format, va_list args);
  template <typename It>
  int write_data(It first, It last, bool dot_stuffing, bool final)
  {
    std::vector<char> encoded;
    std::string const text(first, last);
    encode_for_transmission(text.data(), text.data() + text.size(), dot_stuffing, final, encoded);
    return write(encoded.data(), encoded.data() + encoded.size());
  }
  // 4096 bytes, or 1 % of data above 409,699 bytes.
  static std::size_t write_chunk_size(std::size_t length);
  // How many characters at the end of the next command are secret.
  void set_private_length(std::size_t length) { private_length = length; }
  // A server may quote a refused line back, password and all, in a response
  // or in the error the user is shown: every form of a secret this
  // connection sent (the password or token as obtained, the private end of
  // each command, a protocol's own quoting of it) is masked in what is
  // logged, printed or kept as the error text from then on. The few latest
  // are kept for the connection's life.
  void remember_private_text(std::string const& text);
  std::string without_private_texts(std::string text) const;

  // Upgrades the open connection to TLS and checks the certificate. Bytes the
  // server sent unencrypted after agreeing to STARTTLS are refused (2), so no
  // one on the path can slip responses in front of the encrypted session.
  int start_tls();
  bool are_streams_prepared_for_tls() const { return streams_prepared_for_tls; }
  // 0, or the stop or failure of the last wait.
  int check_for_termination();
  int cancel_connection_later(std::size_t seconds);

  // Progress of message data being sent (the SMTP client).
  void set_progress_enabled(bool flag) { progress_enabled = flag; }
  // Before a message: no bytes counted as its data yet.
  void reset_message_progress()
  {
    progress_enabled = false;
    progress_complete = false;
  }

  // Tests, fuzzing and benchmarks: from now on the connection reads these
  // bytes instead of a server's and takes every write as sent; when they are
  // used up, the server has closed the connection (3).
  void replay_for_testing(std::string bytes);

protected:
  // --- for the subclasses ---------------------------------------------------
  std::vector<std::string> default_ports;
  std::string starttls_port;
  std::shared_ptr<action_t> current_action;
  std::shared_ptr<connection_result_t> current_result;
  bool authenticated = false;
  void remember_starttls_port() { starttls_port = port; }
  void reset_error_count() { error_count = 0; }
  void log_lines(std::vector<std::string> const& lines);
  // The stop request broke a wait that the subclass ends by itself (IDLE):
  // the next wait must not break again.
  void clear_break_request();
  // While held, a stop request waits for the exchange under way instead of
  // breaking it: a command whose answer or an IDLE whose end the server never
  // saw would leave the connection out of step. On the streams transport only;
  // the framer's stop ends IDLE from the other thread or cancels the
  // connection.
  void hold_stop_requests(bool held) { _stop_held = held; }
  // A stop was asked for that the transport has not broken a wait for.
  bool stop_waits() const { return !_use_nw && is_terminating(); }

private:
  friend struct detail::stream_state_t;
  friend struct detail::nw_data_t;
  friend class connection_test_access;

  // Drops the oldest log entries beyond the limit before more are added, so
  // that whatever a server sends the log keeps its bound; the caller holds
  // `log_mutex`.
  void trim_log();

  // Transport halves.
  int attempt_stream_connect(bool starttls);
  int attempt_nw_connect(bool direct_tls, bool starttls);
  int wait_for_select(bool read, bool write);
  std::size_t read_into_buffer(int& error);
  int write_piece(char const* first, std::size_t length, std::size_t& sent);
  int stream_start_tls();
  int nw_start_tls();
  int check_certificate_verification();
  int prepare_streams_for_tls();
  void did_terminate(bool from_break);
  void break_idle_or_cancel();
  void flush_break_pipe();
  void close_transport();
  // Closes at once and forgets the session state, without a last word to the
  // server (which may be what the stop is about).
  void close_without_goodbye();
  bool decide_starttls_for_streams();
  void record_wait(std::chrono::steady_clock::time_point start, bool read, bool write);
  std::vector<int> break_fds() const;
  bool stop_deferred() const;
  std::size_t nw_read_into_buffer(int& error);
  int nw_write_piece(char const* first, std::size_t length, std::size_t& sent);
  std::size_t stream_read_into_buffer(int& error);
  int stream_write_piece(char const* first, std::size_t length, std::size_t& sent);
  int handshake_with_limit(std::uint64_t seconds, std::vector<int> const& wake_fds, std::string& error, bool& woken);
  void wait_before_retry(std::uint64_t seconds);
  std::shared_ptr<detail::nw_data_t> nw_state() const;
  template <typename Out>
  int read_into(Out& out, bool line, std::size_t literal_length);
  std::size_t replay_read_into_buffer(int& error);

  std::string hostname;
  std::string port;
  std::string attempted_port;
  std::string tls_port;

  bool running = false;
  bool in_action = false;
  // The owner's thread asks (is_connected) while the job's thread connects
  // and disconnects.
  std::atomic<bool> connected{ false };
  bool tls_active = false;
  bool streams_prepared_for_tls = false;
  bool tls_on_port = false;
  bool connection_lost = false;
  bool break_requested = false;
  // Read by the running job at every wait; written by any thread.
  std::atomic<bool> terminating{ false };
  bool _starttls = false;
  bool const _use_nw;

  std::unique_ptr<detail::stream_state_t> _stream;
  std::shared_ptr<detail::nw_data_t> _nw;
  int _break_pipe[2] = { -1, -1 };
  bool _break_source_active = false;
  bool _stop_held = false;

  std::unique_ptr<std::string> _replay;
  std::chrono::steady_clock::time_point _connected_at{};
  std::size_t _replay_position = 0;

  std::array<char, buffer_size> _buffer;
  std::size_t _buffer_valid = 0;
  std::size_t _buffer_position = 0;

  std::string error_string;
  std::uint64_t error_count = 0;

  connection_log_t log;
  mutable std::mutex log_mutex;
  std::string latest_command;
  std::size_t private_length = 0;
  // What was sent privately (under log_mutex), oldest first; see
  // remember_private_text.
  std::vector<std::string> private_texts;
  std::string without_private_texts_locked(std::string text) const;

  std::int32_t progress_total = 0;
  std::int32_t progress_sent = 0;
  bool progress_enabled = false;
  bool progress_complete = false;

  mutable std::mutex termination_mutex;
  // Main thread only; moved back by get_time_since_time_stamp when the clock
  // was set back past it.
  mutable std::optional<std::chrono::system_clock::time_point> last_time_stamp;
};

// The concurrent queue "com.zorvath.server-background" on which jobs run.
vez::dispatch::queue_t server_background_queue();

} // namespace ks

// The stream transport: a socket opened per attempt, waits on poll that end
// early when the break pipe is written (set_terminating), TLS from the first
// byte or after STARTTLS on the same socket.
#include "connection.h"

#include "certificate_verification.h"
#include "transport_state.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>

#include <poll.h>

namespace ks {
namespace {

std::uint64_t seconds_since(std::chrono::steady_clock::time_point start)
{
  // The subtraction is checked before the cast because the result is unsigned: a negative span
  // would come out as a huge count. The cast drops fractions, so a wait of 1.9 s counts as 1.
  auto const elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

net::milliseconds_t seconds(std::uint64_t count)
{
  // The cap of 2^30 seconds keeps later arithmetic in range: even as nanoseconds it is about
  // 1.07e18, which still fits a signed 64-bit value when added to a clock reading. Larger settings
  // behave like the cap.
  return net::milliseconds_t(static_cast<std::int64_t>(std::min<std::uint64_t>(count, 1u << 30)) * 1000);
}

bool debug_timeout_balancer()
{
  return vez::defaults::get_bool("KsDebugTimeoutBalancer");
}

// A stop request stays in the break pipe for the first wait that gives way to
// it; until then the wait goes on in short slices, so that going offline,
// which closes the connection anyway, still ends it at once.
template <typename Deferred>
net::wait_result_t wait_past_stop(int fd, short events, std::chrono::steady_clock::time_point end,
  Deferred const& deferred)
{
  constexpr net::milliseconds_t slice{ 200 };
  for(;;)
  {
    // Asked again before each slice, so once the stop no longer has to wait, it is noticed after
    // at most about 200 ms.
    if(!deferred())
      return net::wait_result_t::woken;
    auto const now = std::chrono::steady_clock::now();
    if(now >= end)
      return net::wait_result_t::timeout;
    // The cast truncates, so the extra millisecond keeps the last part of the wait from becoming a
    // zero timeout: with 0.4 ms left, poll gets 1 ms instead of returning at once over and over.
    auto const left = std::chrono::duration_cast<net::milliseconds_t>(end - now) + net::milliseconds_t(1);
    // No wake descriptors are passed: the unread byte is still in the break pipe and would end
    // every slice immediately.
    net::wait_result_t const waited = net::wait_for(fd, events, std::min(left, slice), {});
    if(waited != net::wait_result_t::timeout)
      return waited;
  }
}

} // namespace

// Gives the descriptors that may end a wait early. An empty list is a valid answer and means the
// wait ends only by its own descriptor or its timeout.
std::vector<int> connection_t::break_fds() const
{
  if(_use_nw)
  {
    if(auto nw = nw_state(); nw && nw->wake_fd != -1)
      return { nw->wake_fd };
    return {};
  }
  if(_break_source_active && _break_pipe[0] != -1)
    return { _break_pipe[0] };
  return {};
}

// Only records what happened; check_for_termination later turns it into a result code. A wait that
// was woken must come through here with true, because the pipe stays readable until it is flushed
// and would wake the next wait too.
void connection_t::did_terminate(bool from_break)
{
  if(from_break)
  {
    flush_break_pipe();
    std::lock_guard<std::mutex> lock(termination_mutex);
    break_requested = true;
  }
  else
    connection_lost = true;
}

// Reports a pending event and, for a stop or a stream error, clears it, so the same event is not
// returned twice. The order sets the priority: a requested stop wins over a lost connection, which
// wins over a read or write error.
int connection_t::check_for_termination()
{
  if(_use_nw)
  {
    // The exchange reads and clears in one step, so a request set by another thread at the same
    // moment is either returned now or kept for the next call.
    if(auto nw = nw_state(); nw && nw->terminate.exchange(false))
      return result_code::terminated;
    return result_code::success;
  }
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    if(break_requested)
    {
      // Flushed again because another byte may have been written since did_terminate emptied the
      // pipe; left there, it would wake a later wait for a stop that has already been reported.
      flush_break_pipe();
      break_requested = false;
      return result_code::terminated;
    }
  }
  if(connection_lost)
  {
    // Only the transport is closed: a client's own disconnect would try to
    // say goodbye over the connection that was just lost.
    connection_t::disconnect();
    set_error_string("Connection lost.");
    return result_code::connection_failed;
  }
  if(!_stream->link.is_open())
    return result_code::success;
  if(!_stream->stream_error.empty())
  {
    std::string const reason = std::move(_stream->stream_error);
    // A moved-from string has no guaranteed content, so it is cleared explicitly; otherwise the
    // same error might be reported again.
    _stream->stream_error.clear();
    set_error_string("Connection error (" + reason + ").");
    return result_code::connection_failed;
  }
  return result_code::success;
}

// Runs only for waits that ended without a timeout or an error. The observed values only grow
// here: with 12 s on record, a read wait of 15 s is logged and stored, and a second one of 15 s
// changes nothing.
void connection_t::record_wait(std::chrono::steady_clock::time_point start, bool read, bool write)
{
  std::uint64_t const waited = seconds_since(start);
  if(read)
    last_read_wait = waited;
  // Waits without an action, or during idle, still set last_read_wait but do not count towards the
  // longest waits.
  if(!current_action || current_action->kind == action_kind::idle)
    return;
  bool const debug = debug_timeout_balancer();
  if(debug)
    std::fprintf(stderr, "%s: Waited on %s (Timeout: %zu. Actual time: %zu)\n", hostname.c_str(), read ? "read" : "write",
      std::size_t(read ? read_timeout : write_timeout), std::size_t(waited));
  if(read && waited > observed_read_timeout)
  {
    if(debug)
      std::fprintf(stderr, " New longest wait for read: %zu\n", std::size_t(waited));
    log_line(text::format("Waited %zu seconds on read.", std::size_t(waited)));
    observed_read_timeout = waited;
  }
  if(write && waited > observed_write_timeout)
  {
    if(debug)
      std::fprintf(stderr, " New longest wait for write: %zu\n", std::size_t(waited));
    log_line(text::format("Waited %zu seconds on write.", std::size_t(waited)));
    observed_write_timeout = waited;
  }
}

// Waits until the socket is ready, then reports what ended the wait. If both read and write are
// asked for, read decides the events and the limit. With nothing to wait for, it goes straight to
// check_for_termination, so a known error is returned without delay.
int connection_t::wait_for_select(bool read, bool write)
{
  if(_use_nw)
    return result_code::success; // the framer transport waits inside its reads and writes

  auto const start = std::chrono::steady_clock::now();
  bool timed_out = false;
  net::link_t& link = _stream->link;
  bool const nothing_to_wait_for = connection_lost || !_stream->stream_error.empty() || !link.is_open();
  if(!nothing_to_wait_for && (read || write))
  {
    // Input the link already holds does not make the socket readable, so polling for it could use
    // up the whole read timeout.
    if(!(read && link.has_pending_input()))
    {
      short const events = read ? POLLIN : POLLOUT;
      net::milliseconds_t const limit = seconds(read ? read_timeout : write_timeout);
      net::wait_result_t waited = net::wait_for(link.fd(), events, limit, break_fds());
      // The byte stays in the pipe while the stop is deferred. The wait resumes towards the
      // original end, start plus limit, so being woken does not lengthen it.
      if(waited == net::wait_result_t::woken && stop_deferred())
        waited = wait_past_stop(link.fd(), events, start + limit, [this] { return stop_deferred(); });
      if(waited == net::wait_result_t::woken)
        did_terminate(true);
      timed_out = waited == net::wait_result_t::timeout;
    }
  }
  // Checked before the timeout, so a stop or a lost connection is returned as such even if the
  // time ran out as well.
  if(int const code = check_for_termination())
    return code;
  if(timed_out)
    return result_code::timeout;
  record_wait(start, read, write);
  return result_code::success;
}

bool connection_t::stop_deferred() const
{
  return _stop_held && !disconnect_before_run;
}

// False means only that the time passed with nothing to read. True may also mean that looking
// ahead is impossible or that an error or stop is pending; nothing is consumed here, so the next
// read still finds it.
bool connection_t::input_arrives_within(std::chrono::milliseconds limit)
{
  if(_buffer_position < _buffer_valid || !can_look_ahead())
    return true;
  net::link_t& link = _stream->link;
  if(connection_lost || !_stream->stream_error.empty() || !link.is_open())
    return true; // the next read reports it
  if(link.has_pending_input())
    return true;
  // A stop or a failed wait is for the next read to report.
  std::vector<int> const wake_fds = stop_deferred() ? std::vector<int>() : break_fds();
  return net::wait_for(link.fd(), POLLIN, limit, wake_fds) != net::wait_result_t::timeout;
}

// A replay takes precedence over both transports. From the stream transport, 0 with error 0 means
// that no bytes were delivered, not that the stream has ended.
std::size_t connection_t::read_into_buffer(int& error)
{
  if(_replay)
    return replay_read_into_buffer(error);
  return _use_nw ? nw_read_into_buffer(error) : stream_read_into_buffer(error);
}

int connection_t::write_piece(char const* first, std::size_t length, std::size_t& sent)
{
  if(_replay)
  {
    // In a replay nothing is sent; the whole piece is reported as written so that the caller moves
    // on.
    sent = length;
    return result_code::success;
  }
  return _use_nw ? nw_write_piece(first, length, sent) : stream_write_piece(first, length, sent);
}

// Makes a single attempt and writes from the start of _buffer, so bytes there that are still
// unread would be overwritten. A closed or failed link is only noted here, and error stays 0.
std::size_t connection_t::stream_read_into_buffer(int& error)
{
  error = 0;
  net::link_t& link = _stream->link;
  if(!link.is_open())
  {
    if(connection_lost || !_stream->stream_error.empty())
      return 0; // check_for_termination reports it
    set_error_string("Not connected.");
    error = result_code::connection_failed;
    return 0;
  }
  std::size_t count = 0;
  std::string failure;
  switch(link.read(_buffer.data(), _buffer.size(), count, failure))
  {
    case net::link_t::io_t::done: return count;
    case net::link_t::io_t::want_read:
    case net::link_t::io_t::want_write: return 0;
    case net::link_t::io_t::closed: did_terminate(false); return 0;
    case net::link_t::io_t::failed: _stream->stream_error = failure; return 0;
  }
  return 0;
}

// Returns as soon as some bytes are sent, which may be fewer than length: if the link takes 600 of
// 1000, sent is 600 and the caller has to pass the other 400 again.
int connection_t::stream_write_piece(char const* first, std::size_t length, std::size_t& sent)
{
  for(;;)
  {
    std::string failure;
    net::link_t::io_t const io = _stream->link.write(first, length, sent, failure);
    if(io == net::link_t::io_t::done && sent > 0)
      return result_code::success;
    if(io == net::link_t::io_t::closed)
      did_terminate(false);
    else if(io == net::link_t::io_t::failed)
      _stream->stream_error = failure;
    // Without this test the loop would spin on a link that was never opened, since wait_for_select
    // returns success at once when the link is closed and no error is noted.
    if(!_stream->link.is_open() && !connection_lost && _stream->stream_error.empty())
    {
      set_error_string("Not connected.");
      return result_code::connection_failed;
    }
    // Under TLS a write may first need input from the peer, so the direction follows what the link
    // asked for. Waiting for the wrong one could last until the timeout.
    if(int const code = wait_for_select(io == net::link_t::io_t::want_read, io != net::link_t::io_t::want_read))
      return code;
  }
}

// Sets a flag and logs, once per connection; attempt_stream_connect resets the flag. Later calls
// succeed without doing anything.
int connection_t::prepare_streams_for_tls()
{
  if(streams_prepared_for_tls)
    return result_code::success;
  if(_use_nw)
    return result_code::internal;
  log_line("Prepare secure connection...");
  streams_prepared_for_tls = true;
  return result_code::success;
}

// Drives the handshake of either transport. The limit covers all its round trips together, not
// each one. On a wake it only sets woken; the caller must record the stop and empty its own wake
// source.
int connection_t::handshake_with_limit(std::uint64_t limit, std::vector<int> const& wake_fds, std::string& error, bool& woken)
{
  woken = false;
  net::link_t& link = _use_nw ? nw_state()->link : _stream->link;
  auto const deadline = std::chrono::steady_clock::now() + seconds(limit);
  for(;;)
  {
    net::link_t::io_t const io = link.handshake(error);
    if(io == net::link_t::io_t::done)
      return result_code::success;
    if(io == net::link_t::io_t::closed || io == net::link_t::io_t::failed)
      return result_code::connection_failed;
    auto const left = std::chrono::duration_cast<net::milliseconds_t>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0)
      return result_code::timeout;
    net::wait_result_t const waited =
      net::wait_for(link.fd(), io == net::link_t::io_t::want_read ? POLLIN : POLLOUT, left, wake_fds);
    if(waited == net::wait_result_t::woken)
    {
      woken = true;
      return result_code::terminated;
    }
    if(waited == net::wait_result_t::timeout)
      return result_code::timeout;
    if(waited == net::wait_result_t::failed)
    {
      error = "poll failed";
      return result_code::connection_failed;
    }
  }
}

int connection_t::start_tls()
{
  if(_buffer_position < _buffer_valid)
  {
    // They came before the handshake, so anyone on the path may have written
    // them; read after it, they would pass for the server's own words.
    set_error_string("Refused to start TLS: the server sent unencrypted data after agreeing to it.");
    close_transport();
    return result_code::internal;
  }
  return _use_nw ? nw_start_tls() : stream_start_tls();
}

// tls_active is set last, after both the handshake and the certificate check have succeeded. Each
// failure after link.start_tls is called closes the transport, so the connection does not go on in
// plain text.
int connection_t::stream_start_tls()
{
  log_line("Initiating secure connection...");
  if(int const code = prepare_streams_for_tls())
    return code;
  if(tls_active)
  {
    set_error_string("Unexpectedly already in encrypted mode");
    return result_code::internal;
  }

  net::link_t& link = _stream->link;
  std::string error;
  if(!link.start_tls(hostname, error))
  {
    set_error_string("Unable to set up TLS (" + error + ").");
    close_transport();
    return result_code::internal;
  }
  bool woken = false;
  int code = handshake_with_limit(read_timeout, break_fds(), error, woken);
  if(woken)
    did_terminate(true);
  if(code == result_code::timeout)
    set_error_string("Timeout when setting up SSL/TLS.");
  else if(code == result_code::terminated)
    code = check_for_termination();
  else if(code != result_code::success)
    set_error_string("Connection error (TLS handshake failed: " + error + ").");
  if(code != result_code::success)
  {
    close_transport();
    return code;
  }

  log_line("Protocol version: " + link.protocol_name());
  log_line("Cipher suite: " + link.cipher_suite_name());
  auto const lines = std::make_shared<std::vector<std::string>>();
  // Starts as rejected, so the connection is refused unless verify_certificates sets success.
  int result = result_code::certificate_rejected;
  std::string verification_error = no_header_value;
  verify_certificates(hostname, std::make_shared<net::trust_t const>(link.peer_trust()), result, lines,
    verification_error);
  log_lines(*lines);
  if(result != result_code::success)
  {
    if(has_header_value(verification_error))
      set_error_string(verification_error);
    // Nothing more goes over a connection whose certificate was refused.
    close_transport();
    return result;
  }
  tls_active = true;
  return result_code::success;
}

// Resolves the name, tries the addresses in turn and then, without STARTTLS, runs the TLS
// handshake if it is required. With STARTTLS it returns while the connection is still plain;
// start_tls has to follow once the server has agreed.
int connection_t::attempt_stream_connect(bool starttls)
{
  // What an earlier attempt left behind must go first, or check_for_termination would blame the
  // new connection for it.
  connection_lost = false;
  _stream->stream_error.clear();
  if(_stream->link.is_open())
  {
    log_line("Warning: Closing a connection left open before connecting again.");
    _stream->link.close();
  }

  log_line(text::format("Trying to connect to %s on port %s (streams) %s STARTTLS (%s)", hostname.c_str(), port.c_str(),
    starttls ? "with" : "without", tls_required ? "required" : "not required"));

  std::string const number = port_number_without_suffix(port);
  set_error_string("");
  net::resolution_t const resolution = net::resolve(hostname, number, seconds(read_timeout), break_fds());
  switch(resolution.outcome)
  {
    case net::resolution_t::outcome_t::timeout:
      set_error_string("Timeout when resolving hostname.");
      return result_code::timeout;
    case net::resolution_t::outcome_t::failed:
      set_error_string(text::format("Could not resolve hostname “%s” (%s)", text::visible_controls(hostname).c_str(),
        resolution.error.c_str()));
      return result_code::connection_failed;
    case net::resolution_t::outcome_t::woken:
      did_terminate(true);
      return check_for_termination();
    case net::resolution_t::outcome_t::resolved: break;
  }
  if(resolution.addresses.empty())
  {
    set_error_string("Hostname unresolved");
    return result_code::connection_failed;
  }
  log_line(text::format("Resolved hostname (%s).", hostname.c_str()));

  streams_prepared_for_tls = false;
  if(tls_required && !starttls)
    prepare_streams_for_tls();

  // Opening: each address in turn, within one read timeout in all.
  int code = result_code::connection_failed;
  std::string reason;
  // Shared by all addresses: with a read timeout of 30 s, if the first address fails after 20 s,
  // the second has 10 s left.
  auto const deadline = std::chrono::steady_clock::now() + seconds(read_timeout);
  for(net::address_t const& address : resolution.addresses)
  {
    bool in_progress = false;
    if(!_stream->link.start_connect(address, in_progress, reason))
      continue;
    if(!in_progress)
    {
      code = result_code::success;
      break;
    }
    auto const left = std::chrono::duration_cast<net::milliseconds_t>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as a wait without end.
    net::wait_result_t const waited = net::wait_for(_stream->link.fd(), POLLOUT, std::max(left, net::milliseconds_t(0)), break_fds());
    if(waited == net::wait_result_t::woken)
    {
      did_terminate(true);
      _stream->link.close();
      code = result_code::terminated;
      break;
    }
    if(waited == net::wait_result_t::timeout)
    {
      _stream->link.close();
      code = result_code::timeout;
      set_error_string(text::format("Timeout when opening read stream to “%s” (%s,%s).", hostname.c_str(), port.c_str(),
        get_mru_port().c_str()));
      // The shared time is used up, so the remaining addresses are not tried.
      break;
    }
    // Writable only means that the attempt has ended, not that it worked. On failure the loop goes
    // on, and reason keeps the text of the latest failure for the message below.
    if(_stream->link.finish_connect(reason))
    {
      code = result_code::success;
      break;
    }
  }
  if(code == result_code::connection_failed)
    set_error_string("Connection error (" + (reason.empty() ? std::string("unknown reason") : reason) + ").");
  if(code == result_code::success)
    code = check_for_termination();

  if(code != result_code::success)
  {
    if(code == result_code::terminated || error_string.empty())
    {
      if(int const stop = check_for_termination())
        return stop;
    }
    if(code != result_code::timeout)
      return code;
    // On attempted_port the timeout code goes back unchanged; on another port it becomes
    // connection_failed with a message of its own.
    if(port == attempted_port)
      return code;
    set_error_string(
      text::format("Timeout during connect to “%s” (%s,%s).", hostname.c_str(), port.c_str(), get_mru_port().c_str()));
    return result_code::connection_failed;
  }
  log_line("Successful connection.");

  if(starttls)
  {
    if(port != "143" && port != "25")
    {
      // Ports that may answer with TLS first: wait briefly for a plain greeting.
      std::uint64_t const saved = read_timeout;
      // wait_for_select takes its limit from read_timeout, so the member is lowered to 10 s for
      // this one call and restored before the result is looked at.
      read_timeout = 10;
      int const waited = wait_for_select(true, false);
      read_timeout = saved;
      if(waited != 0)
        return result_code::connection_failed;
      log_line("Ready for reading.");
    }
    return result_code::success;
  }
  if(tls_required)
  {
    if(int const tls = start_tls())
      return tls;
    tls_port = port;
    tls_on_port = true;
  }
  return result_code::success;
}

} // namespace ks

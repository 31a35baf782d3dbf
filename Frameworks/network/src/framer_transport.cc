// The framer transport: each attempt has its own state (nw_data_t) that any
// thread can cancel, which ends every wait of the job at once. It chooses
// direct TLS or STARTTLS with the TLS method guesser, tries one port, and
// upgrades a plain connection in place after STARTTLS. Reads wait in periods;
// a period that passes in silence asks the client whether the wait may go on
// (the IMAP client ends IDLE there).
#include "connection.h"

#include "certificate_verification.h"
#include "tls_method_guess.h"
#include "transport_state.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <platform/dispatch_time.h>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ks {
namespace detail {

// If the eventfd cannot be opened, wake_fd is -1; attempt_nw_connect checks for that before it
// connects.
nw_data_t::nw_data_t()
{
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  verification_error = no_header_value;
}

nw_data_t::~nw_data_t()
{
  // cancel takes fd_mutex itself, so it must finish before the lock below is taken.
  cancel();
  std::lock_guard<std::mutex> lock(fd_mutex);
  link.close();
  if(wake_fd != -1)
    ::close(wake_fd);
}

void nw_data_t::cancel()
{
  // The flag is set before the lock is taken: a connect starting under fd_mutex either sees the
  // flag or has its link shut down right after.
  cancelled = true;
  std::lock_guard<std::mutex> lock(fd_mutex);
  link.shut_down();
  if(wake_fd != -1)
  {
    // The write makes the eventfd readable, which ends a poll in another thread. Its result can be
    // ignored, since a counter too full to take more is readable already.
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const n = ::write(wake_fd, &one, sizeof one);
  }
}

void nw_data_t::verify_handshake(std::string const& hostname)
{
  // What the framework's verify callback does: record the handshake, then
  // decide; check_certificate_verification reads the outcome.
  std::lock_guard<std::mutex> lock(mutex);
  // These lines also prove that a handshake took place: check_certificate_verification grants
  // success only when the log is not empty.
  tls_log->push_back("Protocol: " + link.protocol_name());
  tls_log->push_back("Cipher suite: " + link.cipher_suite_name());
  // The result starts as a failure, so that success can only come from verify_certificates.
  verification_result = result_code::internal;
  verify_certificates(hostname, std::make_shared<net::trust_t const>(link.peer_trust()), verification_result, tls_log,
    verification_error);
}

} // namespace detail

namespace {

// Converts to whole milliseconds, 2.5 giving 2500. The cap of 2^30 seconds keeps a huge timeout
// from overflowing the conversion.
net::milliseconds_t seconds(double count)
{
  return net::milliseconds_t(static_cast<std::int64_t>(std::min(count, double(1u << 30)) * 1000));
}

// Rounds down, so a wait of 1.9 seconds counts as 1 and one below a second as 0.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start)
{
  auto const elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

} // namespace

// Hands out a shared copy, so the state stays alive for its user even when another thread's view
// of _nw is replaced or dropped meanwhile.
std::shared_ptr<detail::nw_data_t> connection_t::nw_state() const
{
  std::lock_guard<std::mutex> lock(termination_mutex);
  return _nw;
}

// Takes the state out under termination_mutex and cancels it after the lock is released. The
// descriptor is closed by the state's destructor, once the last holder lets go of it.
void connection_t::close_transport()
{
  _stream->link.close();
  _stream->stream_error.clear();
  std::shared_ptr<detail::nw_data_t> old;
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    old = std::move(_nw);
  }
  if(old)
    old->cancel();
  // Bytes left over from the old connection must not be read as the start of the next one.
  _buffer_valid = 0;
  _buffer_position = 0;
}

// Makes one attempt on one port. With `direct_tls` it also does the handshake and the certificate
// check; with `starttls` the link stays plain until nw_start_tls. A failure leaves the error text
// set, and once a link was tried the transport is closed too.
int connection_t::attempt_nw_connect(bool direct_tls, bool starttls)
{
  auto nw = std::make_shared<detail::nw_data_t>();
  {
    // Declared before the lock so that it is destroyed after the unlock: the old state's
    // destructor then runs without termination_mutex held.
    std::shared_ptr<detail::nw_data_t> old;
    std::lock_guard<std::mutex> lock(termination_mutex);
    old = std::exchange(_nw, nw);
    if(old)
    {
      // A request to terminate may have reached the old state just before the exchange; without
      // the copy it would be lost with that state.
      nw->terminate = old->terminate.load();
      old->cancel();
    }
  }
  if(nw->wake_fd == -1)
  {
    set_error_string("Failed creating object during connection setup");
    return result_code::internal;
  }
  nw->framer_in_use = starttls;
  log_line(text::format("Attempting to connect to %s:%s (framer, %s)", hostname.c_str(), port.c_str(),
    starttls ? "STARTTLS" : direct_tls ? "TLS port" : "plain text"));

  // A first direct TLS attempt to a host and port gives up soon: the port may
  // well expect STARTTLS and never answer a handshake.
  std::string const number = port_number_without_suffix(port);
  double limit = static_cast<double>(read_timeout);
  // With a read_timeout of 60 the first attempt gets 5 seconds; once a failure is recorded for
  // this host and port, the next gets all 60. A read_timeout below 5 stays as it is.
  if(direct_tls && get_tls_method_guesser()->num_failures(hostname, port, true) == 0)
    limit = std::min(limit, 5.0);
  auto const deadline = std::chrono::steady_clock::now() + seconds(limit);
  // Resolution, all addresses and the handshake share one budget: with a limit of 5 seconds and 3
  // spent on resolving, 2 are left for the rest. Past the deadline it gives zero, not a negative
  // time.
  auto left = [&] {
    auto const rest = std::chrono::duration_cast<net::milliseconds_t>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, net::milliseconds_t(0));
  };
  std::vector<int> const wake{ nw->wake_fd };

  // These defaults stand when resolution ends in a way that has no branch below, such as a wake-up
  // by cancel.
  int result = result_code::connection_failed;
  std::string failure = "Connection failure";
  net::resolution_t const resolution = net::resolve(hostname, number, left(), wake);
  if(resolution.outcome == net::resolution_t::outcome_t::failed)
    failure = "Could not resolve hostname “" + text::visible_controls(hostname) + "” (" + resolution.error + ")";
  else if(resolution.outcome == net::resolution_t::outcome_t::resolved)
  {
    // The first address that connects wins. One that refuses gives way to the next, while a
    // timeout or a wake-up ends the loop, as it would hold for the remaining addresses too.
    for(net::address_t const& address : resolution.addresses)
    {
      bool in_progress = false;
      std::string reason;
      bool opened;
      {
        // The check and the start share the lock that cancel takes, so that a cancellation cannot
        // slip in between and miss the new descriptor.
        std::lock_guard<std::mutex> lock(nw->fd_mutex);
        opened = !nw->is_cancelled() && nw->link.start_connect(address, in_progress, reason);
      }
      if(!opened)
      {
        // Without a reason, as after a cancellation, the text from an earlier address is kept.
        failure = reason.empty() ? failure : "Connection failure (" + reason + ")";
        continue;
      }
      if(in_progress)
      {
        // A connect in progress reports its end, good or bad, by making the socket writable;
        // finish_connect then tells which it was.
        net::wait_result_t const waited = net::wait_for(nw->link.fd(), POLLOUT, left(), wake);
        if(waited != net::wait_result_t::ready || !nw->link.finish_connect(reason))
        {
          failure = waited == net::wait_result_t::timeout
            ? text::format("Connection failure (no answer within %.0f seconds)", limit)
            : "Connection failure" + (reason.empty() ? std::string() : " (" + reason + ")");
          if(waited != net::wait_result_t::ready)
            break;
          continue;
        }
      }
      result = result_code::success;
      break;
    }
  }
  else if(resolution.outcome == net::resolution_t::outcome_t::timeout)
    failure = text::format("Could not resolve hostname “%s” (no answer within %.0f seconds)", hostname.c_str(), limit);

  if(result == result_code::success && direct_tls)
  {
    std::string error;
    if(!nw->link.start_tls(hostname, error))
    {
      result = result_code::internal;
      failure = "Failed creating object during connection setup";
    }
    else
    {
      bool woken = false;
      // The remainder is cut to whole seconds, so 0.8 seconds would become 0. The minimum of 1
      // below still gives the handshake a chance, at the price of running slightly past the
      // deadline.
      std::uint64_t const rest = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left()).count());
      result = handshake_with_limit(std::max<std::uint64_t>(rest, 1), wake, error, woken);
      if(result != result_code::success)
      {
        failure = result == result_code::timeout
          ? text::format("Connection failure (no answer within %.0f seconds)", limit)
          : "Connection failure (TLS handshake failed: " + error + ")";
        // The framework reports every failed setup as a failed connection.
        result = result_code::connection_failed;
      }
      else
        nw->verify_handshake(hostname);
    }
  }
  if(result != result_code::success)
    nw->cancel();
  else
    log_line(starttls ? "Preparing connection (continuing to be able to use STARTTLS)" : "Connection ready");

  // The exchange consumes the request, so it is reported once. It comes before the result is
  // judged, because a termination cancels the waits and would otherwise look like a connection
  // failure.
  if(nw->terminate.exchange(false))
  {
    close_transport();
    return result_code::terminated;
  }
  if(direct_tls)
  {
    // The guesser learns of successes and failures alike, as its failure count decides the time
    // limit of later attempts. A terminated attempt has returned above and is not counted.
    get_tls_method_guesser()->did_succeed(hostname, port, true, result);
    if(result != result_code::connection_failed && result != result_code::timeout)
    {
      // A non-zero code comes with its error text set and the transport closed, so it is returned
      // as it is.
      if(int const code = check_certificate_verification())
        return code;
    }
  }
  if(result == result_code::success)
    return result;
  set_error_string(failure);
  close_transport();
  return result;
}

// Turns what verify_handshake recorded into the connection's encrypted state: tls_active is set
// here only after a logged handshake whose verification succeeded. Every other outcome sets a
// failure code and closes the transport.
int connection_t::check_certificate_verification()
{
  std::shared_ptr<detail::nw_data_t> const nw = nw_state();
  if(!nw)
  {
    set_error_string("Connection lost.");
    return result_code::connection_failed;
  }
  int result = result_code::success;
  {
    std::lock_guard<std::mutex> lock(nw->mutex);
    if(tls_active)
    {
      set_error_string("Unexpectedly already in encrypted mode");
      result = result_code::internal;
    }
    else if(nw->verification_result == 16)
    {
      // A connection whose certificate nobody checked is not encrypted as far
      // as anyone can tell.
      log_line("Note: No certificates were received for verification");
      set_error_string("No server certificate was verified for this connection.");
      result = result_code::certificate_rejected;
    }
    else if(!nw->tls_log->empty())
    {
      log_lines(*nw->tls_log);
      // Emptied once copied, so that one handshake cannot be accepted a second time.
      nw->tls_log->clear();
      if(nw->verification_result == result_code::success)
        tls_active = true;
      else
      {
        result = nw->verification_result;
        if(has_header_value(nw->verification_error))
          set_error_string(nw->verification_error);
      }
    }
    else
    {
      set_error_string(text::format("Unexpectedly did not find TLS handshake log (%d, %s)", nw->verification_result,
        header_value_or(nw->verification_error, "-").c_str()));
      result = result_code::certificate_rejected;
    }
  }
  // Done outside the block above, with nw->mutex released; the local `nw` keeps the state alive
  // through the close.
  if(result != result_code::success)
    close_transport();
  return result;
}

// Waits for input and reads it to the start of _buffer. Returns the number of bytes, or 0 with
// `error` and, except on termination, the error text set.
std::size_t connection_t::nw_read_into_buffer(int& error)
{
  error = result_code::success;
  std::shared_ptr<detail::nw_data_t> const nw = nw_state();
  if(!nw || nw->is_cancelled())
  {
    if(nw && nw->terminate.exchange(false))
    {
      error = result_code::terminated;
      return 0;
    }
    set_error_string("Connection broke while reading");
    error = result_code::connection_failed;
    return 0;
  }
  std::vector<int> const wake{ nw->wake_fd };
  auto period_start = std::chrono::steady_clock::now();
  std::size_t count = 0;
  std::string failure;
  for(;;)
  {
    // Input the link already holds, such as decrypted TLS data, does not make the descriptor
    // readable; waiting for it would stall with data at hand.
    if(!nw->link.has_pending_input())
    {
      double const period = static_cast<double>(read_timeout);
      if(log_details())
        log_line(text::format("Waiting on read (%.1f)%s", period, nw->framer_in_use ? " in framer mode" : ""));
      net::wait_result_t const waited = net::wait_for(nw->link.fd(), POLLIN, seconds(period), wake);
      if(waited == net::wait_result_t::timeout)
      {
        if(continue_after_ending_idle(10))
        {
          // The clock starts anew, so that the silence of an IDLE does not count in
          // last_read_wait.
          period_start = std::chrono::steady_clock::now();
          continue;
        }
        error = result_code::timeout;
        failure = text::format("Timeout (%.1f) while reading", period);
        break;
      }
      if(waited != net::wait_result_t::ready)
      {
        error = result_code::connection_failed;
        failure = "Connection broke while reading";
        break;
      }
    }
    // An outcome handled by none of the branches below, such as an incomplete TLS record, goes
    // round the loop and waits again with a full period.
    net::link_t::io_t const io = nw->link.read(_buffer.data(), _buffer.size(), count, failure);
    if(io == net::link_t::io_t::done)
    {
      if(log_details())
        log_line(text::format("Received %zu bytes", count));
      break;
    }
    if(io == net::link_t::io_t::closed)
    {
      error = result_code::connection_failed;
      failure = "Connection broke while reading";
      break;
    }
    if(io == net::link_t::io_t::failed)
    {
      error = result_code::connection_failed;
      break;
    }
  }

  last_read_wait = whole_seconds_since(period_start);
  // Silence during an idle action says nothing about how slow the server is. Otherwise the record
  // only rises: after a longest wait of 9 seconds, one of 12 makes it 12.
  if(current_action && current_action->kind != action_kind::idle && last_read_wait > observed_read_timeout)
  {
    if(log_details())
      log_line(text::format("New longest wait for read: %zu\n", std::size_t(last_read_wait)));
    observed_read_timeout = last_read_wait;
  }
  // Checked after the loop because a termination ends the wait like a broken connection. It also
  // wins over data that has just arrived.
  if(nw->terminate.exchange(false))
  {
    error = result_code::terminated;
    return 0;
  }
  if(error != result_code::success)
  {
    // A broken link is cancelled so that later reads and writes fail at once; after a timeout the
    // state is left uncancelled.
    if(error == result_code::connection_failed)
      nw->cancel();
    set_error_string(failure);
    return 0;
  }
  // The server has answered: dropping the token disarms a cancellation scheduled by
  // cancel_connection_later.
  nw->cancel_token.reset();
  return count;
}

// Succeeds as soon as some bytes are sent. `sent` may be below `length`; the rest is left to the
// caller.
int connection_t::nw_write_piece(char const* first, std::size_t length, std::size_t& sent)
{
  sent = 0;
  std::shared_ptr<detail::nw_data_t> const nw = nw_state();
  if(!nw)
  {
    set_error_string("Connection failure");
    return result_code::connection_failed;
  }
  std::vector<int> const wake{ nw->wake_fd };
  auto const start = std::chrono::steady_clock::now();
  int result = result_code::success;
  std::string failure;
  for(;;)
  {
    net::link_t::io_t const io = nw->is_cancelled() ? net::link_t::io_t::closed : nw->link.write(first, length, sent, failure);
    if(io == net::link_t::io_t::done && sent > 0)
      break;
    if(io == net::link_t::io_t::closed || io == net::link_t::io_t::failed)
    {
      result = result_code::connection_failed;
      if(failure.empty())
        failure = "Connection failure";
      break;
    }
    if(log_details())
      log_line(text::format("Waiting on write (%.1f)", double(write_timeout)));
    // Unlike the periods of a read, the limit runs from `start` over all rounds: with a
    // write_timeout of 30 and 10 seconds gone, the next wait lasts at most 20.
    auto const left = std::chrono::duration_cast<net::milliseconds_t>(
      start + seconds(double(write_timeout)) - std::chrono::steady_clock::now());
    // TLS may have to read from the peer before it can go on writing, so the link's answer picks
    // the direction to wait for.
    net::wait_result_t const waited = net::wait_for(nw->link.fd(), io == net::link_t::io_t::want_read ? POLLIN : POLLOUT,
      std::max(left, net::milliseconds_t(0)), wake);
    // A wake-up needs no branch here: the next round finds the state cancelled and treats the link
    // as closed.
    if(waited == net::wait_result_t::timeout)
    {
      result = result_code::timeout;
      failure = text::format("Timeout (%.1f) while writing", double(write_timeout));
      break;
    }
  }
  if(nw->terminate.exchange(false))
    return result_code::terminated;
  if(result != result_code::success)
  {
    if(result == result_code::connection_failed)
      nw->cancel();
    set_error_string(failure);
    return result;
  }
  std::uint64_t const waited = whole_seconds_since(start);
  if(current_action && current_action->kind != action_kind::idle && waited > observed_write_timeout)
  {
    if(log_details())
      log_line(text::format("New longest wait for write: %zu\n", std::size_t(waited)));
    observed_write_timeout = waited;
  }
  return result_code::success;
}

// Upgrades the plain link in place, on the same socket. The steps depend on their order: the
// handshake, then verify_handshake to record it, then check_certificate_verification to judge that
// record.
int connection_t::nw_start_tls()
{
  std::shared_ptr<detail::nw_data_t> const nw = nw_state();
  if(!nw || nw->is_cancelled())
  {
    set_error_string("Connection failure");
    return result_code::connection_failed;
  }
  std::string error;
  if(!nw->link.start_tls(hostname, error))
  {
    set_error_string("Unable to set up TLS (" + error + ").");
    close_transport();
    return result_code::certificate_rejected;
  }
  if(is_terminating())
  {
    if(log_details())
      log_line("Terminating after framer mode");
    close_transport();
    return result_code::terminated;
  }
  nw->framer_in_use = false;

  bool woken = false;
  int result = handshake_with_limit(read_timeout, { nw->wake_fd }, error, woken);
  // A termination wakes the handshake, so it is looked for before the result is reported as a
  // timeout or a failure.
  if(nw->terminate.exchange(false))
  {
    close_transport();
    return result_code::terminated;
  }
  if(result == result_code::timeout)
  {
    set_error_string(text::format("Timeout (%.1f) while setting up TLS handshake", double(read_timeout)));
    close_transport();
    return result;
  }
  if(result != result_code::success)
  {
    set_error_string("Connection failure (TLS handshake failed: " + error + ")");
    close_transport();
    return result_code::connection_failed;
  }
  log_line("Connection ready (after STARTTLS)");
  nw->verify_handshake(hostname);
  return check_certificate_verification();
}

// Arms a timer that cancels the connection after `delay` seconds unless a successful read comes
// first. With the other transport, or with no state, it does nothing and reports success.
int connection_t::cancel_connection_later(std::size_t delay)
{
  if(!_use_nw)
    return result_code::success;
  std::shared_ptr<detail::nw_data_t> const nw = nw_state();
  if(!nw)
    return result_code::success;
  if(log_details())
    log_line(text::format("Cancel connection in %zu seconds", delay));
  // One timer at a time: replacing the token would silently disarm the first.
  if(nw->cancel_token)
  {
    set_error_string("Trying to break connection twice.");
    return result_code::internal;
  }
  nw->cancel_token = std::make_shared<bool>(true);
  // The timer holds weak references only. It keeps no closed connection alive, and does nothing
  // once the state or the token is gone.
  std::weak_ptr<detail::nw_data_t> weak_nw = nw;
  std::weak_ptr<bool> weak_token = nw->cancel_token;
  server_background_queue().after(vez::dispatch::deadline_t::after(double(delay)), [weak_nw, weak_token] {
    auto const state = weak_nw.lock();
    if(state && weak_token.lock())
      state->cancel();
  });
  return result_code::success;
}

} // namespace ks

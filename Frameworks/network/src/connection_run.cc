// The life of one job on a connection: start_run on the main thread, run on
// the server background queue; connect with its port list, one attempt with
// the right security method, disconnect, and the secret for authentication.
#include "connection.h"

#include "credentials.h"
#include "tls_method_guess.h"
#include "transport_state.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_semaphore.h>

#include <thread>

namespace ks {
namespace {

bool debug_connect()
{
  // Read once per process: a later change of the default has no effect until the next start.
  static bool const enabled = vez::defaults::get_bool("KsDebugConnect");
  return enabled;
}

bool holds_line_break_or_nul(std::string const& text)
{
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that character.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

} // namespace

vez::dispatch::queue_t server_background_queue()
{
  // Made on the first call and shared by all callers. The queue is concurrent, so jobs of
  // different connections can run side by side.
  static vez::dispatch::queue_t const queue =
    vez::dispatch::queue_t::concurrent("com.zorvath.server-background", vez::dispatch::qos_background);
  return queue;
}

void connection_t::start_run()
{
  if(in_action)
  {
    std::fprintf(stderr, "Fatal: Running two actions simultaneously on 1 connection with key '%s'.\n", get_key().c_str());
    std::abort();
  }
  in_action = true;
  if(!_use_nw)
    flush_break_pipe();
}

void connection_t::wait_before_retry(std::uint64_t seconds)
{
  // In small steps, so that a stop request does not wait for the whole pause.
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A stop is noticed within about 50 ms. The steady clock keeps the pause right when the system
  // time is changed, and 0 seconds returns at once.
  while(std::chrono::steady_clock::now() < end && !is_terminating())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Runs the current action and returns its result code. The job passes three stages: pending
// disconnects and stops are consumed, one branch is chosen by the action's kind, and the logs,
// timeouts and running flag are settled. Calling it while another run is under way aborts the
// process.
int connection_t::run()
{
  int result = result_code::success;
  bool stopped_before = false;
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    if(running)
    {
      std::fputs("Fatal: Multiple uses of server connection.\n", stderr);
      std::abort();
    }
  }
  // exchange() reads and clears the request in one step, so each request is acted on once.
  if(disconnect_before_run.exchange(false))
    disconnect();
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    // A stop requested before the job began is consumed here: it ends this job, and both flags are
    // cleared so that it does not end the next one too. The flags and `running` change under one
    // lock, so no other holder of the mutex sees them half updated.
    if(break_requested || (_nw && _nw->terminate))
    {
      stopped_before = true;
      result = result_code::terminated;
    }
    else if(!_use_nw)
      _break_source_active = true;
    break_requested = false;
    if(_nw)
      _nw->terminate = false;
    running = true;
  }
  error_string.clear();
  error_count = 0;

  std::int32_t const kind = current_action ? current_action->kind : -1;
  if(kind == action_kind::disconnect && (stopped_before || is_terminating()))
  {
    // A stop asks for what a disconnect does: skipping the job would leave the
    // connection open and its disconnect never reported done.
    close_without_goodbye();
    result = result_code::success;
  }
  else if(stopped_before)
    log_line("Note: Terminated before running.");
  else
  {
    // Catches a stop that arrived after the flags were cleared above.
    if(is_terminating())
    {
      if(log_details())
        log_line("Terminating was enabled");
      result = result_code::terminated;
    }
    else if(kind == action_kind::authenticate_only)
    {
      read_timeout = write_timeout = 5;
      result = authorize();
    }
    else if(kind == action_kind::connect_only)
    {
      read_timeout = write_timeout = 5;
      result = connect();
    }
    else
    {
      // The retry count doubles as the pause in seconds: the first try starts at once, a count of
      // 3 waits up to 3 seconds.
      std::uint64_t const retries = current_action ? current_action->retry_count : 0;
      if(retries != 0)
        wait_before_retry(retries);
      log_line(text::format("Ready to run action (type: %d, retry count: %zu)", kind, std::size_t(retries)));
      // A stop arriving from here on only cuts a disconnect's goodbye short.
      result = is_terminating() && kind != action_kind::disconnect ? result_code::terminated : run_action();
    }
    // Asked again because a disconnect may have been requested while the action ran.
    if(disconnect_before_run.exchange(false))
      disconnect();
    if(result == result_code::connection_failed)
    {
      if(_use_nw)
        disconnect();
      else
        did_terminate(false);
    }
  }

  if(log_this_action)
  {
    log_this_action = false;
    if(dump_log_to_desktop)
    {
      std::string const path = desktop_dump_path();
      if(has_header_value(path))
        dump_log_to_file(path, true);
      dump_log_to_desktop = false;
    }
  }
  balance_timeouts(result, kind);

  // The lock is held until the return, and `running` is cleared last, so a new run cannot start
  // before the cleanup above is done.
  std::lock_guard<std::mutex> lock(termination_mutex);
  _break_source_active = false;
  running = false;
  return result;
}

void connection_t::wait_for_earlier_connections(std::chrono::milliseconds settle)
{
  if(_replay)
    return;
  // Measured from the start of the connection attempt, so time spent connecting counts: with a
  // settle of 300 ms and 200 ms already gone, it waits 100 ms more, and after 300 ms not at all.
  auto const end = _connected_at + settle;
  while(std::chrono::steady_clock::now() < end && !is_terminating())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Does nothing when already connected. A set port gets one attempt; an empty one means that the
// default ports are tried in order until one answers. Each failed attempt closes its transport
// before the next begins.
int connection_t::connect()
{
  if(internal_is_connected())
    return result_code::success;
  // When the attempt starts: every earlier connection had ended by then.
  _connected_at = std::chrono::steady_clock::now();
  attempted_port = port;
  if(!port.empty())
  {
    int const result = attempt_connect();
    if(result != result_code::success)
      close_transport();
    return result;
  }

  int result = result_code::connection_failed;
  std::vector<std::string> const candidates = default_ports;
  for(std::size_t i = 0; i < candidates.size(); ++i)
  {
    set_port(candidates[i]);
    result = attempt_connect();
    if(result == result_code::success)
    {
      // Only a port other than the first default is remembered, as the first is tried first
      // anyway.
      if(i != 0)
        set_mru_port(candidates[i]);
      break;
    }
    close_transport();
    // A cancelled certificate or a stop is a decision, not a fault of the port, so no further port
    // is tried.
    if(result == result_code::certificate_cancelled || result == result_code::terminated)
      return result;
    if(_use_nw)
      break;
  }
  set_port("");
  return result;
}

// Chooses STARTTLS from the port, the retry count and the remembered ports. A suffix 'p' forces
// it. Otherwise 143 and 25 start as candidates, 587 does for retries 0 and 1, and another port
// does on the first try or when it is the remembered starttls_port. So 2525 gives true at retry 0
// and, with nothing remembered, false at retry 1.
bool connection_t::decide_starttls_for_streams()
{
  std::uint64_t const retries = current_action ? current_action->retry_count : 0;
  if(!port.empty() && port.back() == 'p')
    return true;

  bool candidate;
  if(port == "143" || port == "25" || (port == "587" && retries <= 1))
    candidate = true;
  else
    candidate = retries == 0 || starttls_port == port;

  // Port 993, a suffix 's' or the remembered tls_port rules STARTTLS out, unless this very port is
  // remembered as starttls_port.
  if(starttls_port != port && (port == "993" || (!port.empty() && port.back() == 's') || port == tls_port))
    candidate = false;

  if(retries == 2)
  {
    // Forget what worked before: the third try decides afresh.
    tls_port.clear();
    starttls_port.clear();
  }
  return candidate;
}

int connection_t::attempt_connect()
{
  if(debug_connect())
    std::fprintf(stderr, "attempt_connect: %s, port: %s\n", hostname.c_str(), port.c_str());
  tls_active = false;
  // Emptied so that bytes left from an earlier connection are not read as replies from the new
  // one.
  _buffer_valid = 0;
  _buffer_position = 0;

  if(_use_nw)
  {
    // With TLS required exactly one of direct TLS and STARTTLS is passed as true; without it both
    // are false, whatever the guesser chose.
    bool const direct = get_tls_method_guesser()->choose_direct_tls(hostname, port);
    _starttls = tls_required && !direct;
    int const result = attempt_nw_connect(tls_required && direct, _starttls);
    if(result != result_code::success && debug_connect())
      std::fprintf(stderr, "Failed connecting: %s, port: %s, starttls: %d\n", hostname.c_str(), port.c_str(),
        _starttls ? 1 : 0);
    return result;
  }
  // The decision stands first in the condition so that it runs, with its effect on the remembered
  // ports, even when TLS is not required.
  _starttls = decide_starttls_for_streams() && tls_required;
  return attempt_stream_connect(_starttls);
}

void connection_t::close_without_goodbye()
{
  log_line("Note: Stopped while disconnecting; closing without saying goodbye.");
  if(_use_nw)
    close_transport();
  else
    did_terminate(false);
  // Comes last: it resets the connection's state and clears the stop request that led here.
  disconnect();
}

// Takes termination_mutex itself, which is not recursive, so a caller must not hold it; run()
// calls this outside its locked blocks.
void connection_t::disconnect()
{
  log_line("Clearing connection to " + hostname);
  if(_use_nw && log_details())
  {
    if(auto nw = nw_state())
      log_line(text::format("Resetting data (%p)", static_cast<void*>(nw.get())));
  }
  close_transport();
  connected = false;
  authenticated = false;
  tls_on_port = false;
  std::lock_guard<std::mutex> lock(termination_mutex);
  break_requested = false;
}

// Blocks the calling thread until the reply arrives, so it must not run on a thread that the reply
// needs. `previous` is the secret tried before, passed on so that the source can avoid offering it
// again.
int connection_t::retrieve_password(std::string const& previous, std::string& secret)
{
  // The callback may outlive the connection: `this` is used only once the weak pointer has been
  // locked.
  auto const log = [weak = weak_from_this(), this](std::string const& line) {
    if(auto self = weak.lock())
      log_line(line);
  };
  struct reply_t {
    std::string secret;
    std::string error;
    std::string oauth2_error;
  };
  // Shared with the callback, which keeps the reply alive by itself. The fields are written before
  // signal() and read after wait(), so they need no lock.
  auto reply = std::make_shared<reply_t>();
  vez::dispatch::semaphore_t done;
  int result = result_code::success;

  if(oauth2_settings)
  {
    log_line("Retrieving token (keychain or server)");
    access_token_request_t request{ previous, username, hostname, oauth2_settings, log };
    retrieve_access_token(request, [reply, done](std::string const& token, std::string const& error, std::string const& code) {
      reply->secret = token;
      reply->error = error;
      reply->oauth2_error = code;
      done.signal();
    });
    done.wait();
    // The token service's own explanation, unless the server's report of the
    // refused token already says why: without either a refused sign-in showed
    // as an unspecified error.
    if(!is_no_header_value(reply->error) && !reply->error.empty() && get_error_string().empty())
      set_error_string(reply->error);
    // Success is marked by no_header_value in the error, not by a non-empty secret.
    if(is_no_header_value(reply->error))
      secret = reply->secret;
    else if(reply->oauth2_error == "access_denied")
      result = result_code::password_cancelled;
    else if(reply->oauth2_error == "server_error" || reply->oauth2_error == "temporarily_unavailable")
      result = result_code::oauth2_temporary;
    else
    {
      // Stored tokens are dropped only for this code; other failures leave them for a later try.
      if(reply->oauth2_error == "invalid_grant")
        clear_keychain_tokens(username, oauth2_settings);
      result = result_code::oauth2_failed;
    }
  }
  else
  {
    log_line("Retrieving password (keychain or user request)");
    password_request_t request{ previous, get_protocol_type(), hostname, get_mru_port(), username, error_string, log };
    // The ks:: is needed: inside this class the plain name finds the member function, not the free
    // one.
    ks::retrieve_password(request, [reply, done](std::string const& password, std::string const& error) {
      reply->secret = password;
      reply->error = error;
      done.signal();
    });
    done.wait();
    if(is_no_header_value(reply->error))
      secret = reply->secret;
    else if(reply->error == "cancelled")
    {
      set_error_string("User cancelled password requester.");
      result = result_code::password_cancelled;
    }
    else if(reply->error == "timeout")
    {
      set_error_string("Timeout while waiting for password for account.");
      result = result_code::password_timeout;
    }
    else
    {
      // Other texts are shown as they came, such as the one for a locked keyring when no requester
      // is installed.
      set_error_string(reply->error);
      result = result_code::no_password;
    }
  }

  if(result == result_code::success && secret.empty() && previous.empty())
    return result_code::no_password;
  if(result == result_code::success && (holds_line_break_or_nul(secret) || holds_line_break_or_nul(username)))
  {
    // Sent as it is, such a text would end the login line early and let the
    // rest act as a command of its own.
    secret.clear();
    set_error_string("The user name or password holds a line break or NUL character and cannot be sent to the server.");
    return result_code::no_password;
  }
  if(result == result_code::success)
    remember_private_text(secret);
  return result;
}

} // namespace ks

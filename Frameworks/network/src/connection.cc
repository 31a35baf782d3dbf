/*
 * Carries what a connection needs whatever action it runs: port choice, connected state, error
 * text, adaptive timeouts, the log, stop requests and the sending of commands. Derived classes
 * supply the job through virtual methods whose defaults here fail or return nothing. A job runs on
 * a worker thread while others may ask it to stop or read its log, so termination_mutex covers the
 * run and stop flags and log_mutex covers the log and the latest command. Where both are needed,
 * termination_mutex is taken first, because set_terminating logs while holding it.
 */
#include "connection.h"

#include "transport_state.h"

#include <foundation/text.h>
#include <foundation/time_units.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>
#include <platform/vformat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {
namespace {

std::mutex nw_override_mutex;
std::optional<bool> nw_override;

std::int32_t defaults_integer(char const* key, std::int32_t fallback)
{
  std::int32_t value = fallback;
  // A missing setting and one that does not convert to an integer both give the fallback.
  if(auto const stored = vez::defaults::get(key); !stored || !plist::convert_to(*stored, value))
    return fallback;
  return value;
}

bool logs_on_stderr()
{
  static bool const enabled = vez::defaults::get("KsConnectionLogsOnStderrEnabled").has_value();
  return enabled;
}

std::size_t max_log_size()
{
  // Read once per process, so a changed setting counts from the next start. A negative value falls
  // back to 10000, while 0 is accepted as it is.
  static std::size_t const limit = [] {
    std::int32_t const value = defaults_integer("KsMaxConnectionLogSize", 10000);
    return value < 0 ? std::size_t(10000) : std::size_t(value);
  }();
  return limit;
}

bool debug_timeout_balancer()
{
  return vez::defaults::get_bool("KsDebugTimeoutBalancer");
}

std::time_t now_time()
{
  return static_cast<std::time_t>(vez::clock::now_since_1970());
}

// A name for a log file made of texts from the settings: no folder
// separators, no hidden or parent names.
std::string file_name_part(std::string text)
{
  for(char& c : text)
  {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be negative
    // there, count as below 0x20 and all turn into underscores.
    if(c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20)
      c = '_';
  }
  // Runs after the separators are replaced: "../x" becomes ".._x" in the loop and "_._x" here.
  if(!text.empty() && text.front() == '.')
    text.front() = '_';
  return text;
}

} // namespace

std::string utc_time_of_day(std::time_t time)
{
  std::tm parts{};
  char text[16] = "";
  // A time that gmtime_r cannot represent leaves the text empty; 3661 gives "01:01:01".
  if(gmtime_r(&time, &parts))
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

bool use_nw_connection()
{
  {
    std::lock_guard<std::mutex> lock(nw_override_mutex);
    // The override wins over the setting and is looked up on each call, while the setting below is
    // read once. Passing an empty optional to the setter brings the setting back.
    if(nw_override)
      return *nw_override;
  }
  static bool const enabled = vez::defaults::get_bool("KsNetworkFrameworkEnabled");
  return enabled;
}

void set_use_nw_connection_for_testing(std::optional<bool> value)
{
  std::lock_guard<std::mutex> lock(nw_override_mutex);
  nw_override = value;
}

std::string port_number_without_suffix(std::string const& port)
{
  // Drops one trailing letter at most: "993s" gives "993", and "143" stays as it is.
  if(!port.empty() && (port.back() == 's' || port.back() == 'p'))
    return port.substr(0, port.size() - 1);
  return port;
}

std::uint64_t connection_t::get_default_observed_timeout()
{
  static std::uint64_t const timeout = [] {
    // The setting names the full timeout and this is half of it, since the constructor doubles it
    // again: 30 gives 15 observed and a timeout of 30. Unset, negative or 1 gives a half of at
    // most 0, so 8 is used and the timeout starts at 16.
    std::int32_t const half = defaults_integer("KsMinimumConnectionTimeout", 0) / 2;
    return half > 0 ? std::uint64_t(half) : std::uint64_t(8);
  }();
  return timeout;
}

connection_t::connection_t()
  : read_timeout(2 * get_default_observed_timeout()), write_timeout(2 * get_default_observed_timeout()),
    observed_read_timeout(get_default_observed_timeout()), observed_write_timeout(get_default_observed_timeout()),
    _use_nw(use_nw_connection()), _stream(std::make_unique<detail::stream_state_t>())
{
  // Only the socket transport is stopped through this pipe. Both ends are non-blocking:
  // set_terminating writes while holding a lock, and flush_break_pipe reads until nothing is left.
  if(!_use_nw && ::pipe2(_break_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    int const error = errno;
    std::perror("Failed to create a pipe for breaking a socket connection");
    std::fprintf(stderr, "Fatal: Unexpected error while creating pipes (%d)\n", error);
    std::abort();
  }
}

connection_t::~connection_t()
{
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    // A running job still uses the members about to go, so the program stops here instead. The
    // lock ends with this block, before the transport is closed.
    if(running)
    {
      std::fputs("Fatal: Deallocating before stopping...\n", stderr);
      std::abort();
    }
  }
  close_transport();
  for(int& fd : _break_pipe)
  {
    if(fd != -1)
      ::close(fd);
    fd = -1;
  }
}

// --- virtual defaults ------------------------------------------------------------

std::string connection_t::get_key() const
{
  return {};
}

int connection_t::run_action()
{
  // A derived class that does not override this gets a failed action, not a silent success.
  return result_code::internal;
}

int connection_t::authorize()
{
  return result_code::internal;
}

void connection_t::set_action(std::shared_ptr<action_t> action)
{
  current_action = std::move(action);
}

bool connection_t::continue_after_ending_idle(std::size_t)
{
  return false;
}

std::shared_ptr<connection_result_t> connection_t::retrieve_and_reset_data()
{
  // The background runner passes this null on to the callbacks, so a receiver must expect a
  // missing result.
  return nullptr;
}

keychain::protocol_t connection_t::get_protocol_type() const
{
  return 0;
}

std::string connection_t::selected_mailbox_key() const
{
  return std::string();
}

// --- settings ----------------------------------------------------------------------

void connection_t::set_hostname(std::string const& host)
{
  hostname = host;
  if(_use_nw)
    return;
  // Gmail's IMAP servers answer on the TLS port only.
  bool const gmail = host == "imap.gmail.com" || host == "imap.googlemail.com";
  // The size test leaves an order chosen by set_mru_port alone: { "143", "993" } stays so for
  // another ordinary host. Only a move to or from Gmail replaces the list.
  if(gmail && default_ports.size() == 2)
    default_ports = { "993" };
  else if(!gmail && default_ports.size() == 1)
    default_ports = { "993", "143" };
}

void connection_t::set_port(std::string const& new_port)
{
  port = new_port;
}

void connection_t::set_mru_port(std::string const& mru_port)
{
  if(_use_nw)
    return;
  // Moves the given port to the front and keeps the others in order: "143" turns { "993", "143" }
  // into { "143", "993" }. A port not yet in the list is added.
  std::vector<std::string> ports{ mru_port };
  for(std::string const& candidate : default_ports)
  {
    if(candidate != mru_port)
      ports.push_back(candidate);
  }
  default_ports = std::move(ports);
}

std::string connection_t::get_mru_port() const
{
  // A port set explicitly wins; otherwise the front of the list is the most recent one. With
  // neither, the result is empty.
  if(!port.empty() || default_ports.empty())
    return port;
  return default_ports.front();
}

// --- state -------------------------------------------------------------------------

int connection_t::set_connected(bool flag)
{
  connected = flag;
  if(!flag)
  {
    // Authentication belongs to the session that just ended, so a later connect must not inherit
    // it.
    authenticated = false;
    return result_code::success;
  }
  if(tls_required && !tls_active)
  {
    set_error_string("Warning: Unexpectedly not in encrypted mode");
    // A connection that should be encrypted and is not must not serve the
    // next job: close it rather than leave it marked connected.
    close_transport();
    connected = false;
    authenticated = false;
    return result_code::internal;
  }
  return result_code::success;
}

bool connection_t::internal_is_connected() const
{
  // The flag alone is not enough, as the transport can go away without set_connected being called;
  // each transport has its own sign of that.
  if(_use_nw)
    return connected && _nw && !_nw->is_cancelled();
  return connected && !connection_lost;
}

bool connection_t::is_terminating() const
{
  return terminating;
}

// --- errors ------------------------------------------------------------------------

void connection_t::set_error_string(std::string const& given)
{
  std::string const text = without_private_texts(given);
  // An empty text clears the error without counting it. Later errors still replace the text when
  // the log no longer shows them: the first four are logged, the fifth logs the suppression
  // notice, and from the sixth on nothing is logged.
  error_string = text;
  if(text.empty())
    return;
  ++error_count;
  if(error_count <= 4)
    log_line("Error: " + text);
  else if(error_count == 5)
    log_line("Error: Additional errors suppressed.");
}

// --- timeouts ----------------------------------------------------------------------

void connection_t::balance_timeouts(int result, std::int32_t kind)
{
  std::uint64_t const default_observed = get_default_observed_timeout();
  if(result != 0)
    log_line(text::format("Error code: %u", unsigned(result)));

  // An IDLE that times out says nothing about the server's speed, so it never lengthens the
  // timeouts.
  if(result == result_code::timeout && kind != action_kind::idle)
  {
    // Grows by half per timeout until 600 is reached or passed: 16, 24, 36, 54, 81, 121, 181, 271,
    // 406, 609. The write timeout grows alongside under its own limit, and alone once the read
    // timeout has reached its own.
    if(read_timeout < 600)
    {
      read_timeout += read_timeout / 2;
      if(write_timeout < 600)
        write_timeout += write_timeout / 2;
      log_line(text::format("New timeout values (%zu/%zu): %zu/%zu", std::size_t(observed_read_timeout),
        std::size_t(observed_write_timeout), std::size_t(read_timeout), std::size_t(write_timeout)));
    }
    else if(write_timeout < 600)
    {
      write_timeout += write_timeout / 2;
      log_line(text::format("New timeout values (%zu/%zu): %zu/%zu", std::size_t(observed_read_timeout),
        std::size_t(observed_write_timeout), std::size_t(read_timeout), std::size_t(write_timeout)));
    }
    else
      log_line(text::format("Warning: Unusually large timeout value (%zu)", std::size_t(read_timeout)));
  }
  else if(result == 0 && kind != action_kind::idle)
  {
    // The next timeouts are twice what this action showed, and must be set before the observed
    // values decay below. An observed 20 gives a timeout of 40 and then decays to 15, so one slow
    // action loses its influence step by step, down to the default.
    read_timeout = 2 * observed_read_timeout;
    write_timeout = 2 * observed_write_timeout;
    if(debug_timeout_balancer())
      std::fprintf(stderr, "%s: Ran action with observed read/write timeouts: %zu/%zu\n", hostname.c_str(),
        std::size_t(observed_read_timeout), std::size_t(observed_write_timeout));
    log_line(text::format("Completed action (%u). Observed read/write timeouts: %zu/%zu\n", unsigned(kind),
      std::size_t(observed_read_timeout), std::size_t(observed_write_timeout)));
    observed_read_timeout = std::max(default_observed, observed_read_timeout * 3 / 4);
    observed_write_timeout = std::max(default_observed, observed_write_timeout * 3 / 4);
    return;
  }

  // Reached by failures and by IDLE. The observed values are capped at half the current timeouts,
  // so a later success cannot double them past those: observed 20 with a timeout of 24 becomes 12.
  observed_read_timeout = std::min(observed_read_timeout, read_timeout / 2);
  observed_write_timeout = std::min(observed_write_timeout, write_timeout / 2);
  if(debug_timeout_balancer())
    std::fprintf(stderr, "%s: Failed action with observed read/write timeouts: %zu/%zu\n", hostname.c_str(),
      std::size_t(observed_read_timeout), std::size_t(observed_write_timeout));
  log_line(text::format(result != 0 ? "Failed action (%u). Reset observed read/write timeouts: %zu/%zu\n"
                                   : "Completed IDLE (%u). Reset observed read/write timeouts: %zu/%zu\n",
    unsigned(kind), std::size_t(observed_read_timeout), std::size_t(observed_write_timeout)));
}

// --- log ---------------------------------------------------------------------------

bool connection_t::log_details()
{
  static bool const enabled = vez::defaults::get_bool("KsDetailedConnectionLogsEnabled");
  return enabled;
}

void connection_t::log_line(std::string const& given)
{
  // Private texts are removed before either output, so neither stderr nor the kept log gets them.
  std::string const text = without_private_texts(given);
  if(logs_on_stderr())
    std::fprintf(stderr, "%s:%s: %s\n", hostname.c_str(), username.c_str(), text.c_str());
  if(!logging_enabled && !log_this_action)
    return;
  // Must not be called with log_mutex already held: std::mutex is not recursive, and the thread
  // would block on itself.
  std::lock_guard<std::mutex> lock(log_mutex);
  trim_log();
  log.emplace_back(now_time(), text);
}

void connection_t::trim_log()
{
  // The caller holds log_mutex. The oldest entries go first, and since log_line trims before it
  // appends, the log can hold one entry above the limit.
  std::size_t const limit = max_log_size();
  if(log.size() > limit)
    log.erase(log.begin(), log.begin() + (log.size() - limit));
}

void connection_t::log_lines(std::vector<std::string> const& lines)
{
  for(std::string const& line : lines)
    log_line(line);
}

std::string connection_t::get_log(std::size_t count) const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  // The last count entries, or all when there are fewer: with 5 entries and a count of 2 it starts
  // at index 3.
  std::size_t const first = log.size() > count ? log.size() - count : 0;
  std::string text;
  for(std::size_t i = first; i < log.size(); ++i)
    text += utc_time_of_day(log[i].first) + " " + log[i].second + "\n";
  return text;
}

std::vector<std::string> connection_t::get_log() const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  std::vector<std::string> lines;
  lines.reserve(log.size());
  for(log_entry_t const& entry : log)
    lines.push_back(utc_time_of_day(entry.first) + " " + entry.second);
  return lines;
}

std::uint64_t connection_t::log_space_usage() const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  std::uint64_t bytes = 0;
  // An estimate, not a measurement: a flat 32 for each entry plus its text, so "abc" counts as 35.
  for(log_entry_t const& entry : log)
    bytes += 32 + entry.second.size();
  return bytes;
}

void connection_t::dump_log(std::FILE* file) const
{
  // Works on a copy, so the log lock is not held during file output and the job can go on logging.
  std::vector<std::string> const lines = get_log();
  if(lines.empty())
    return;
  std::fprintf(file, "Connection log (%s):\n", date_in_local_zone(now_time(), "%F %T").c_str());
  for(std::string const& line : lines)
    std::fprintf(file, "%s\n", line.c_str());
}

bool connection_t::dump_log_to_file(std::string const& path, bool append) const
{
  // Logs may name servers, accounts and mailboxes: only this user reads them,
  // and a link planted at the name is never followed.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  std::FILE* file = fd == -1 ? nullptr : ::fdopen(fd, append ? "a" : "w");
  if(!file)
  {
    // When fdopen fails the descriptor is still ours to close; once it succeeds, fclose closes
    // both.
    if(fd != -1)
      ::close(fd);
    std::fprintf(stderr, "Warning: Failed to create log file: %s\n", path.c_str());
    return false;
  }
  ::fchmod(fd, 0600);
  // Takes log_mutex through get_log, so the lock for counting the entries is acquired only after
  // this has returned.
  dump_log(file);
  if(append)
    std::fputc('\n', file);
  std::fclose(file);

  std::size_t entries;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    entries = log.size();
  }
  if(entries != 0)
    std::fprintf(stderr, "Connection log %s to '%s' (%zu)\n", append ? "appended" : "dumped", path.c_str(), entries);
  // False also means an empty log, though the file was then still created, or truncated when not
  // appending.
  return entries != 0;
}

void connection_t::clear_log()
{
  std::lock_guard<std::mutex> lock(log_mutex);
  log.clear();
}

std::string connection_t::get_latest_command() const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  return latest_command;
}

std::string connection_t::failure_log_path() const
{
  std::string const folder = path::logs();
  // Without a log folder the marker value is handed back, which callers test before writing. Only
  // the name is cleaned below; the folder keeps its separators.
  if(is_no_header_value(folder))
    return folder;
  return folder + file_name_part(username + "@" + hostname + "_" + get_key()) + ".log";
}

std::string connection_t::desktop_dump_path() const
{
  std::string const folder = path::logs();
  if(is_no_header_value(folder))
    return folder;
  return folder + file_name_part("Kestrion_" + hostname + "_" + get_key()) + ".txt";
}

// --- progress and time --------------------------------------------------------------

std::string connection_t::progress_for_message(std::int32_t message_id) const
{
  // Progress belongs to the message the current action is working on; for any other the answer is
  // the marker value, not "0/0".
  if(!current_action || current_action->get_current_msg_id() != message_id)
    return no_header_value;
  if(progress_complete)
    return "1/1";
  std::lock_guard<std::mutex> lock(log_mutex);
  if(progress_enabled && progress_total != 0)
    return text::format("%d/%d", progress_sent, progress_total);
  // Stands in while no total is known, so the message shows as begun but not complete.
  return "1/10";
}

void connection_t::time_stamp()
{
  if(internal_is_connected())
    last_time_stamp = vez::clock::now();
}

double connection_t::get_time_since_time_stamp() const
{
  // A connection that was never stamped counts as just used, not as idle forever.
  if(!last_time_stamp)
    return 0;
  auto const now = vez::clock::now();
  // A last activity ahead of now means the clock was set back: idleness then
  // counts from the set, or an idle connection would stay open until the
  // clock caught up.
  if(*last_time_stamp > now)
    last_time_stamp = now;
  return std::chrono::duration<double>(now - *last_time_stamp).count();
}

// --- stopping a running job -----------------------------------------------------------

void connection_t::set_terminating(bool flag)
{
  if(log_details())
    log_line(text::format("Set terminating (%d)", flag ? 1 : 0));
  bool break_idle = false;
  {
    std::lock_guard<std::mutex> lock(termination_mutex);
    // Repeated requests do nothing more, so the pipe gets one "BREAK" per stop and not one for
    // each call.
    if(flag && !terminating)
    {
      if(running)
      {
        terminating = true;
        // Outside an action there is no wait to interrupt here, and the flag set above is the
        // whole request.
        if(in_action)
        {
          log_line("Trying to terminate connection...");
          if(_use_nw)
            break_idle = true;
          else
          {
            // Wakes a job waiting on the socket. The write cannot block while the lock is held,
            // because the pipe is non-blocking.
            [[maybe_unused]] ssize_t const n = ::write(_break_pipe[1], "BREAK", 5);
          }
        }
      }
      else
      {
        log_line("Terminating non-running connection...");
        // Kept for the next run, which then stops at once; the framer's mark
        // alone would be lost when no attempt exists yet.
        if(_nw)
          _nw->terminate = true;
        break_requested = true;
      }
    }
    // Withdrawing a request also clears the marks kept for a next run, or that run would stop at
    // once.
    if(!flag)
    {
      if(_nw)
        _nw->terminate = false;
      break_requested = false;
    }
    terminating = flag;
  }
  // Ending IDLE asks for the transport's state, which takes the same lock:
  // it runs after the lock is given back.
  if(break_idle)
    break_idle_or_cancel();
}

void connection_t::break_idle_or_cancel()
{
  if(log_details())
    log_line("Outside attempt to break IDLE if possible");
  // Ending IDLE politely keeps the connection usable. Only when that is not possible, as with the
  // default implementation, is the connection cancelled.
  if(continue_after_ending_idle(10))
    return;
  // The local shared pointer keeps the state alive through the cancel, even if the job drops its
  // own meanwhile.
  if(std::shared_ptr<detail::nw_data_t> const nw = nw_state())
  {
    if(log_details())
      log_line("Cancelling existing connection");
    // Marked before the cancel, so whoever the cancel wakes can already tell a requested stop from
    // a lost connection.
    nw->terminate = true;
    nw->cancel();
  }
}

void connection_t::flush_break_pipe()
{
  if(_break_pipe[0] == -1)
    return;
  char bytes[5];
  // Empties the pipe, so an old "BREAK" cannot interrupt a later wait. The loop ends when the
  // non-blocking read finds nothing and returns -1.
  while(::read(_break_pipe[0], bytes, sizeof bytes) > 0)
    ;
}

// --- commands ---------------------------------------------------------------------------

int connection_t::write_command(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const result = write_command_with_argp(format, args);
  va_end(args);
  return result;
}

int connection_t::write_command_with_argp(char const* format, va_list args)
{
  char* text = nullptr;
  int const length = ::vasprintf(&text, format, args);
  if(length < 0)
  {
    set_error_string(std::string("Error when formatting command (") + format + ").");
    // The count of secret bytes describes this command only; left set, it would mask the end of
    // the next one.
    private_length = 0;
    return result_code::internal;
  }
  // Built with the length, so a NUL inside the text is kept and the check below can find it.
  std::string command(text, static_cast<std::size_t>(length));
  std::free(text);
  if(command.empty())
  {
    private_length = 0;
    return result_code::internal;
  }
  // One command is one line: a CR, LF or NUL from a mailbox name, a user
  // name or a secret would end it early and start a command of the text's
  // choosing.
  if(command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
  {
    private_length = 0;
    set_error_string("Refused to send a command that holds a line break or NUL character.");
    return result_code::internal;
  }

  // The secret is the tail of the command. Capped at the command's size, so the subtraction below
  // cannot wrap around.
  std::size_t const secret = std::min(private_length, command.size());
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    // With 6 secret bytes, "a1 LOGIN joe secret" is remembered as "a1 LOGIN joe " and a fixed run
    // of dots, which does not give away the length. The full command is still what gets sent.
    latest_command = secret ? command.substr(0, command.size() - secret) + "••••••••••" : command;
  }
  // Added after the line break check, which would otherwise refuse every command.
  command += "\r\n";
  return write(command.data(), command.data() + command.size());
}

void connection_t::clear_break_request()
{
  std::lock_guard<std::mutex> lock(termination_mutex);
  // Clears only the request kept for the next run; terminating and the transport's own mark stay
  // as they are.
  break_requested = false;
}

} // namespace ks

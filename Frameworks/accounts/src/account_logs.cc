// An account's action log, its connections' protocol logs, and what it
// answers about them.
#include "account.h"
#include <platform/main_thread.h>
#include "account_logs.h"

#include <network/connection.h>
#include <store/header_file_name.h>

#include <foundation/date.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>
#include <platform/write_all.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

constexpr std::int32_t default_max_log_size = 10000;

// Read once, at the first line an account logs, and kept for the process.
struct log_settings_t {
  bool debug = false;
  bool use_stderr = false;
  std::size_t max_log_size = default_max_log_size;
};

bool& warning_displayed()
{
  static bool displayed = false;
  return displayed;
}

std::optional<log_settings_t>& cached_log_settings()
{
  static std::optional<log_settings_t> settings;
  return settings;
}

log_settings_t const& log_settings()
{
  std::optional<log_settings_t>& settings = cached_log_settings();
  if(!settings)
  {
    settings.emplace();
    settings->debug = vez::defaults::get_bool("LoggingEnabled");
    settings->use_stderr = vez::defaults::get_bool("KsDebugOutputToStderr");
    if(auto const value = vez::defaults::get("KsMaxConnectionLogSize"))
    {
      std::int32_t size = default_max_log_size;
      if(plist::convert_to(*value, size))
      {
        if(!warning_displayed())
          std::fprintf(stderr, "Note: Maximum connection log size is %d lines\n", size);
        warning_displayed() = true;
        settings->max_log_size = size < 0 ? 0 : std::size_t(size);
      }
    }
  }
  return *settings;
}

// Log files name servers, accounts and mailboxes: only this user reads them,
// and a link planted at the name is never followed.
bool write_private_file(std::string const& path, std::string const& content)
{
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if(fd == -1)
    return false;
  ::fchmod(fd, 0600);
  bool const written = vez::file::write_all(fd, content.data(), content.size());
  return ::close(fd) == 0 && written;
}

} // namespace

void reset_account_log_settings_for_testing()
{
  cached_log_settings().reset();
  warning_displayed() = false;
}

std::string server_logs_folder()
{
  std::string const logs = path::logs();
  return is_no_header_value(logs) ? logs : logs + "Server Logs";
}

void account_t::log_line(std::string const& line)
{
  KS_MAIN_THREAD_ONLY();
  log_settings_t const& settings = log_settings();
  if(!settings.debug && !settings.use_stderr)
    return;
  if(settings.use_stderr)
    std::fprintf(stderr, "%s: %s\n", get_server_url().c_str(), line.c_str());
  action_log.append(std::chrono::system_clock::to_time_t(vez::clock::now()), line, settings.max_log_size);
}

void account_t::set_logging(bool flag)
{
  KS_MAIN_THREAD_ONLY();
  logging = flag;
  auto apply = [flag](connection_t& connection) {
    connection.logging_enabled = flag;
    if(!flag)
      connection.clear_log();
  };
  for(std::shared_ptr<connection_t> const& connection : active_connections)
    apply(*connection);
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
    apply(*connection);
}

bool account_t::dump_error_logs(std::string const& folder)
{
  KS_MAIN_THREAD_ONLY();
  if(active_connections.empty() && inactive_connections.empty() && action_log.empty())
    return false;
  std::string const logs = path::logs();
  if(is_no_header_value(logs) || !path::is_below_normalized(path::join(folder, "x"), logs))
  {
    std::fprintf(stderr, "Warning: Logs are written only inside the private log folder, not to %s\n", folder.c_str());
    return false;
  }
  std::string const target = path::join(folder, header_files::encode_field_name(get_server_name()));
  if(!path::make_private_dir(target))
    return false;

  bool written = false;
  auto dump = [&](char const* prefix, std::size_t number, connection_t const& connection) {
    std::string const key = connection.get_key();
    std::string name = text::format("%s_%zu", prefix, number);
    if(!key.empty())
      name += "_" + header_files::encode_field_name(key);
    if(connection.dump_log_to_file(path::join(target, name + ".log"), false))
      written = true;
  };
  std::size_t number = 0;
  for(std::shared_ptr<connection_t> const& connection : active_connections)
    dump("active", ++number, *connection);
  number = 0;
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
    dump("inactive", ++number, *connection);

  if(!action_log.empty())
  {
    std::string text = text::format("Actions for %s (%s):\n", get_server_name().c_str(),
      vez::to_s(vez::date_t::now()).c_str());
    text += text::format(" %zu/%zu active/inactive connections\n\n", active_connections.size(), inactive_connections.size());
    std::optional<std::time_t> last_time;
    std::string time_text;
    for(std::size_t i = 0; i != action_log.size(); ++i)
    {
      auto const& [time, line] = action_log[i];
      if(time != last_time)
      {
        time_text = utc_time_of_day(time);
        last_time = time;
      }
      text += time_text + " " + line + "\n";
    }
    char const* const protocol = get_protocol_type() == keychain::protocol_imap ? "imap" : "smtp";
    write_private_file(path::join(target, text::format("%s_actions.log", protocol)), text);
  }
  return written;
}

std::uint64_t account_t::dump_space_usage() const
{
  KS_MAIN_THREAD_ONLY();
  std::uint64_t bytes = 0;
  for(std::shared_ptr<connection_t> const& connection : active_connections)
    bytes += connection->log_space_usage();
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
    bytes += connection->log_space_usage();
  return bytes;
}

std::string account_t::progress_for_message(std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    std::string progress = connection->progress_for_message(message_id);
    if(has_header_value(progress))
      return progress;
  }
  return "-";
}

} // namespace ks

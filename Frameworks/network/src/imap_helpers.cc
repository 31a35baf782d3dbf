/*
 * Turns lists of numbers, labels and flags into forms an IMAP command can carry, and reads the
 * clock; these functions share no changing state. The guard swaps a connection's timeouts and
 * restores them at scope end.
 */
#include "imap_helpers.h"

#include "modified_utf7.h"

#include <network/connection.h>

#include <VezMIME/header_quoting.h>

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

namespace ks {

// The initializers save the old values before the body overwrites them; the connection must
// outlive the guard.
fixed_timeouts_t::fixed_timeouts_t(connection_t& connection, std::uint64_t seconds) :
    _connection(connection), _read(connection.read_timeout), _write(connection.write_timeout)
{
  _connection.read_timeout = _connection.write_timeout = seconds;
}

fixed_timeouts_t::~fixed_timeouts_t()
{
  _connection.read_timeout = _read;
  _connection.write_timeout = _write;
}

void encode_gm_labels(std::vector<std::string>& labels)
{
  // Works in place, so a second call would encode and quote the labels again.
  for(std::string& label : labels)
    label = header::quote_string(encode_modified_utf_7(label), "._-");
}

std::string comma_list(std::vector<std::uint32_t> const& numbers)
{
  std::string out;
  for(std::uint32_t const number : numbers)
    out += (out.empty() ? "" : ",") + std::to_string(number);
  return out;
}

bool is_storable_system_flag(std::string const& flag)
{
  static name_set_t const flags{ "\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft" };
  return flags.count(flag) != 0;
}

std::vector<std::string> legal_flags(std::vector<std::string> const& flags, name_set_t const& permanent)
{
  std::vector<std::string> legal;
  for(std::string const& flag : flags)
  {
    // A keyword without a backslash passes even when `permanent` lacks it; "\Recent" passes only
    // if listed there.
    if(!is_flag_atom(flag))
      std::fprintf(stderr, "Warning: The flag “%s” is no legal IMAP keyword and is not sent to the server.\n",
        flag.c_str());
    else if(flag.front() == '\\' && !is_storable_system_flag(flag) && permanent.count(flag) == 0)
      std::fprintf(stderr, "Warning: The flag “%s” is no system flag the server knows and is not sent to it.\n",
        flag.c_str());
    else
      legal.push_back(flag);
  }
  return legal;
}

std::uint64_t get_real_time()
{
  timeval now{};
  if(::gettimeofday(&now, nullptr) != 0)
  {
    std::fputs("Fatal: gettimeofday() failed.\n", stderr);
    std::abort();
  }
  // 12 s and 345678 µs give 1200 + 34 = 1234. Wall-clock time can step backwards, so an unsigned
  // difference may wrap.
  return static_cast<std::uint64_t>(now.tv_sec) * 100 + static_cast<std::uint64_t>(now.tv_usec) / 10000;
}

} // namespace ks

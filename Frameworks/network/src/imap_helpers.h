#pragma once
// Small texts and numbers the IMAP actions share: number lists for messages,
// Gmail labels ready for a command, and the clock of the body fetch's budget.
#include <network/connection_result.h>

#include <foundation/string_of_numbers.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

class connection_t;

// Both timeouts at `seconds` for the lifetime of the guard.
class fixed_timeouts_t {
public:
  fixed_timeouts_t(connection_t& connection, std::uint64_t seconds);
  ~fixed_timeouts_t();
  fixed_timeouts_t(fixed_timeouts_t const&) = delete;
  fixed_timeouts_t& operator=(fixed_timeouts_t const&) = delete;

private:
  connection_t& _connection;
  std::uint64_t const _read;
  std::uint64_t const _write;
};

// Seconds an upload or copy waits for the server's answer.
inline constexpr std::uint64_t add_messages_timeout = 120;

// Number lists of log lines come from the foundation.
using text::string_of_numbers;

// Decimal numbers joined by ",", without ranges.
std::string comma_list(std::vector<std::uint32_t> const& numbers);

// The flag can stand in a command as it is: an atom, or a backslash and an
// atom. Keywords come from the user's tags, which may hold anything.
bool is_flag_atom(std::string_view flag);

// Whether the client may store the system flag (\Answered, \Flagged,
// \Deleted, \Seen, \Draft, in any case); \Recent is the server's alone.
bool is_storable_system_flag(std::string const& flag);

// The flags that are atoms, system flags only where the protocol defines
// them or `permanent` (the mailbox's PERMANENTFLAGS) names them; each other
// one is left out with a warning on standard error. A flag that is no atom
// would change what the command says; a system flag the server does not
// know (a tag named "\Work" keeps its backslash) is answered with BAD,
// which refuses the whole STORE or APPEND and every other flag with it.
std::vector<std::string> legal_flags(std::vector<std::string> const& flags, name_set_t const& permanent);

// Each label becomes its modified UTF-7 form, quoted when it must be.
void encode_gm_labels(std::vector<std::string>& labels);

// The time of day in hundredths of a second; aborts when the clock cannot be
// read (nothing timed could go on without it).
std::uint64_t get_real_time();

} // namespace ks

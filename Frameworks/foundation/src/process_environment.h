#pragma once
// The environment every child process gets: the variables of our own
// environment that the whitelist names, plus HOME, PATH, TMPDIR, LOGNAME,
// USER, LANG, LC_CTYPE (English in UTF-8: "en_US.UTF-8", or "C.UTF-8" where the
// machine lacks that locale) and the KS_ variables that tell a script who started
// it (KS_APP_IDENTIFIER, KS_FULLNAME, KS_PID). An inherited, whitelisted
// variable keeps its value over the one we would add.
#include <foundation/process_spawn.h>

#include <optional>
#include <string>

namespace vez {

// The whitelist is a ":"-separated list of names; an entry with "*" is a glob
// (case-sensitive; a wildcard does not match a leading "."). The user default
// `environmentWhitelist`, when it is a string, replaces the built-in list
// after expansion as a format string in which $default is the built-in list,
// so "$default:PATH" extends it.
process::environment_t setup_basic_environment();

// The same with the user default's value given (nothing: no user default).
process::environment_t setup_basic_environment(std::optional<std::string> const& user_whitelist);

// The one environment of the process, built on the first call (safe against
// concurrent first calls) and the same map ever after. Copy it before adding
// variables for one child.
process::environment_t& rw_environment();

} // namespace vez

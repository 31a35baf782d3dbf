/*
 * Builds the map of variables for child processes in two passes: first the process's own variables
 * that the whitelist lets through, then the fixed ones. Both passes insert with emplace, which
 * leaves a key that is already there alone, so the order of the passes decides whose value wins.
 * The whitelist text comes from the user default or the built-in list and is parsed anew for each
 * build. rw_environment keeps one result, so later changes to the user default or to environ do
 * not reach it.
 */
#include "process_environment.h"

#include "format_string.h"
#include "glob.h"
#include "no_header_value.h"
#include "path.h"
#include "text.h"
#include "user_defaults.h"

#include <clocale>
#include <cstdio>
#include <memory>
#include <locale.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vez {

namespace {

char const* const builtin_whitelist = "Apple_*:COMMAND_MODE:DIALOG*:SHELL:SHLVL:SSH_AUTH_SOCK:__CF_USER_TEXT_ENCODING";
char const* const application_identifier = "com.zorvath.Kestrion";
char const* const unknown_full_name = "Kestrion User";
char const* const locale_name = "en_US.UTF-8";
char const* const fallback_locale_name = "C.UTF-8";

// English texts in UTF-8 for the children. A machine where en_US.UTF-8 was
// never generated (Debian makes only the locales its user chose) would leave
// them in ASCII under that name; C.UTF-8, which every such system has, gives
// the same English texts in UTF-8.
char const* child_locale_name()
{
  // The probe runs once, on the first call. newlocale makes a separate locale object, so the
  // application's own locale stays as it is.
  static char const* const name = [] {
    locale_t const probe = ::newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, locale_name, locale_t(0));
    if(!probe)
      return fallback_locale_name;
    ::freelocale(probe);
    return locale_name;
  }();
  return name;
}

std::optional<std::string> whitelist_user_default()
{
  std::optional<plist::any_t> const value = defaults::get("environmentWhitelist");
  if(!value)
    return std::nullopt;
  if(auto text = std::get_if<std::string>(&*value))
    return *text;
  std::fprintf(stderr, "Warning: environmentWhitelist is not a string value, using the built-in list.\n");
  return std::nullopt;
}

class whitelist_t {
public:
  explicit whitelist_t(std::string const& list)
  {
    for(auto const& entry : text::split(list, ":"))
    {
      if(entry.empty())
        continue;
      // "DIALOG*" becomes a glob, while "SHELL" goes into the set and matches just that name.
      if(entry.find('*') != std::string::npos)
        _globs.emplace_back(entry, false, true);
      else
        _names.insert(entry);
    }
  }

  bool allows(std::string const& name) const
  {
    // Exact names come first, so a name with "/" can still pass when the list spells it out.
    if(_names.count(name))
      return true;
    // Globs match the end of a path; a name with "/" is no file name to them.
    if(name.find('/') != std::string::npos)
      return false;
    for(auto const& glob : _globs)
    {
      if(glob.does_match(name))
        return true;
    }
    return false;
  }

private:
  std::set<std::string> _names;
  std::vector<path::glob_t> _globs;
};

struct account_t
{
  std::string home, name;
  std::optional<std::string> full_name;
};

// The user database entry of the real user id; nothing for an id without one
// (possible in containers).
std::optional<account_t> real_user_account()
{
  // sysconf gives -1 when it has no suggestion. From 4096 the buffer grows fourfold on ERANGE, up
  // to 1048576 bytes, and then the lookup gives up.
  long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? size_t(suggested) : 4096;
  for(; size <= (1u << 20); size *= 4)
  {
    std::unique_ptr<char[]> buffer(new char[size]);
    passwd entry;
    passwd* found = nullptr;
    int const rc = ::getpwuid_r(::getuid(), &entry, buffer.get(), size, &found);
    if(rc == ERANGE)
      continue;
    // A result code of 0 with a null `found` means that the id has no entry.
    if(rc != 0 || !found)
      return std::nullopt;

    // The fields of `found` point into `buffer`, so they are copied into strings before it is
    // freed.
    account_t account{ found->pw_dir ? found->pw_dir : "", found->pw_name ? found->pw_name : "", std::nullopt };
    if(found->pw_gecos)
    {
      // The full name is the first of the comma-separated fields.
      std::string full_name = text::split(found->pw_gecos, ",", 2).front();
      // An empty first field, as in ",,,", leaves full_name unset, so that KS_FULLNAME gets its
      // fallback.
      if(!full_name.empty())
        account.full_name = std::move(full_name);
    }
    return account;
  }
  return std::nullopt;
}

std::string default_search_path()
{
  // The size counts the terminating null: "/bin:/usr/bin" gives 14, and the resize below cuts the
  // string back to 13 characters. A size of 1 is thus an empty path.
  size_t const size = ::confstr(_CS_PATH, nullptr, 0);
  if(size <= 1)
    return { };
  std::string result(size, '\0');
  ::confstr(_CS_PATH, result.data(), size);
  result.resize(size - 1);
  return result;
}

void add_fixed_variables(process::environment_t& environment)
{
  std::optional<account_t> const account = real_user_account();
  if(account)
  {
    environment.emplace("HOME", account->home);
    environment.emplace("LOGNAME", account->name);
    environment.emplace("USER", account->name);
  }
  else
  {
    // Without an account, LOGNAME and USER are present only if they were inherited.
    environment.emplace("HOME", path::home());
  }

  environment.emplace("PATH", default_search_path());
  std::string const temporary = path::temp();
  // Keeps the missing-value marker from reaching a child as a directory name.
  if(has_header_value(temporary))
    environment.emplace("TMPDIR", temporary);

  environment.emplace("KS_APP_IDENTIFIER", application_identifier);
  environment.emplace("KS_FULLNAME", account && account->full_name ? *account->full_name : unknown_full_name);
  environment.emplace("KS_PID", std::to_string(::getpid()));
  environment.emplace("LANG", child_locale_name());
  environment.emplace("LC_CTYPE", child_locale_name());
}

} // namespace

process::environment_t setup_basic_environment()
{
  return setup_basic_environment(whitelist_user_default());
}

process::environment_t setup_basic_environment(std::optional<std::string> const& user_whitelist)
{
  std::string list = builtin_whitelist;
  if(user_whitelist)
    list = format_string::expand(*user_whitelist, format_string::variable_map_t{ { "default", builtin_whitelist } });
  whitelist_t const whitelist(list);

  process::environment_t environment;
  for(char** entry = environ; entry && *entry; ++entry)
  {
    std::string_view const variable(*entry);
    // The first "=" ends the name, so "A=b=c" gives the name "A" and the value "b=c".
    size_t const equals = variable.find('=');
    if(equals == std::string_view::npos)
      continue;
    std::string name(variable.substr(0, equals));
    if(whitelist.allows(name))
      environment.emplace(std::move(name), variable.substr(equals + 1));
  }

  // Has to follow the loop above: run earlier, the fixed values would take the keys and shut out
  // the inherited ones.
  add_fixed_variables(environment);
  return environment;
}

process::environment_t& rw_environment()
{
  static process::environment_t environment = setup_basic_environment();
  return environment;
}

} // namespace vez

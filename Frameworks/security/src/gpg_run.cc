#include "gpg_run.h"

#include "command_runner.h"
#include "gpg_status.h"
#include "security_state.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/process_environment.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>

namespace security {

namespace {

std::string const default_gpg = "/usr/bin/gpg";
std::string const default_tnef = "/usr/bin/tnef";

// The input or output of a run for a trace line: CR and LF visible, at most
// 200 bytes.
std::string traced(std::string const& text)
{
  std::string escaped = text::replace_all(text::replace_all(text, "\r", "\\r"), "\n", "\\n");
  std::size_t const length = escaped.size();
  bool const cut = length > 200;
  escaped.resize(std::min<std::size_t>(length, 200));
  return "(" + std::to_string(length) + "): \"" + escaped + (cut ? "..." : "") + "\"";
}

// An armoured message: a BEGIN line and after it an END line, each alone on
// its line apart from blanks.
bool has_armoured_message(std::string const& output)
{
  auto line_holding = [&](std::string const& marker, std::size_t from) -> std::size_t {
    for(std::size_t at = output.find(marker, from); at != std::string::npos; at = output.find(marker, at + 1))
    {
      std::size_t const begin = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
      std::size_t const end = std::min(output.find('\n', at), output.size());
      if(text::trim(output.substr(begin, end - begin), " \t\r") == marker)
        return end;
    }
    return std::string::npos;
  };
  std::size_t const begin = line_holding("-----BEGIN PGP MESSAGE-----", 0);
  return begin != std::string::npos && line_holding("-----END PGP MESSAGE-----", begin) != std::string::npos;
}

} // namespace

process::environment_t environment_variables()
{
  process::environment_t environment = vez::rw_environment();
  std::optional<plist::any_t> const setting = vez::defaults::get("environmentVariables");
  if(setting && !std::holds_alternative<plist::array_t>(*setting))
    std::fputs("Warning: environmentVariables is not an array\n", stderr);
  else if(setting)
  {
    for(plist::any_t const& element : std::get<plist::array_t>(*setting))
    {
      if(!std::holds_alternative<plist::dictionary_t>(element))
      {
        std::fputs("Warning: Non-dictionary element in environmentVariables\n", stderr);
        continue;
      }
      std::string name, value;
      bool enabled = true;
      plist::get_key_path(element, "enabled", enabled);
      if(plist::get_key_path(element, "name", name) && plist::get_key_path(element, "value", value) && enabled)
        environment.emplace(name, value);
    }
  }
  environment.emplace("KS_GPG", default_gpg);
  environment.emplace("KS_TNEF", default_tnef);
  return environment;
}

std::vector<std::string> lines_with_prefix(std::string const& text, std::string const& prefix)
{
  std::vector<std::string> lines;
  for(std::string const& line : text::split(text, "\n"))
  {
    if(line.starts_with(prefix) && line.size() > prefix.size())
      lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries)
{
  process::environment_t const environment = environment_variables();
  bool const debug = vez::defaults::get_bool("KsDebugSecurity");
  if(debug)
    std::fputs("OpenPGP\n", stderr);
  std::string const gpg = environment.at("KS_GPG");
  if(!path::is_absolute(gpg) || !path::is_executable(gpg))
  {
    entries.push_back(detail_for_security_state(kMissingGPG, kOpenPGP, no_header_value, no_header_value, no_header_value));
    if(debug)
      std::fputs(" Result: Failure\n", stderr);
    return false;
  }

  std::vector<std::string> argv = { gpg, "--no-verbose", "--batch", "--no-tty", "--compliance",
    get_cf_preferences_string("KsOpenGPGComplianceString", "openpgp"), "--status-fd", "2" };
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string signature_file;
  if(!is_no_header_value(detached_signature))
  {
    signature_file = path::temp("signature.sig", detached_signature);
    if(is_no_header_value(signature_file))
    {
      if(debug)
        std::fputs(" Result: Failure\n", stderr);
      return false;
    }
    argv.push_back(signature_file);
    argv.push_back("-");
  }
  // The text the entries show of the run; each argument stays one word.
  std::string const command = text::join(argv, " ");
  if(debug)
    std::fprintf(stderr, " %s\n Input string %s\n", command.c_str(), traced(input).c_str());

  bool const succeeded = run_synchronously(argv, environment, input, output, error_output);
  if(!signature_file.empty())
    path::remove(signature_file);

  convert_to_security_details(sender, command, error_output, entries);
  if(succeeded && std::find(arguments.begin(), arguments.end(), "--encrypt") != arguments.end() && !has_armoured_message(output))
    entries.push_back(detail_for_security_state(kMissingEncryptedOutput, kOpenPGP, no_header_value, no_header_value, no_header_value));

  if(debug)
  {
    std::fprintf(stderr, " Result: %s\n Output string %s\n", succeeded ? "Success" : "Failure", traced(output).c_str());
    for(std::string const& line : text::split(error_output, "\n"))
    {
      if(!line.empty())
        std::fprintf(stderr, " Detail: %s\n", line.c_str());
    }
  }
  return succeeded;
}

} // namespace security

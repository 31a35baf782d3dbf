#include "gpg_run.h"

#include "debug_switch.h"
#include "gpg_status.h"
#include "security_state.h"

#include <bundles/command_runner.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/process_environment.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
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

namespace {

// One prepared run: the program's argument vector, its command text and the
// private signature file (empty when there is none).
struct prepared_run_t {
  process::environment_t environment;
  std::vector<std::string> argv;
  std::string command;
  std::string signature_file;
};

// Checks the program and writes the signature file. False when gpg is
// missing (one kMissingGPG entry) or the signature cannot be written (one
// kNoGPGResult entry whose "log" says so, also on standard error).
bool prepare_run(std::vector<std::string> const& arguments, std::string const& detached_signature,
  details::entries_t& entries, prepared_run_t& run)
{
  run.environment = environment_variables();
  std::string const gpg = run.environment.at("KS_GPG");
  if(!path::is_absolute(gpg) || !path::is_executable(gpg))
  {
    entries.push_back(detail_for_security_state(kMissingGPG, kOpenPGP, no_header_value, no_header_value, no_header_value));
    return false;
  }
  run.argv = { gpg, "--no-verbose", "--batch", "--no-tty", "--compliance",
    get_cf_preferences_string("KsOpenGPGComplianceString", "openpgp"), "--status-fd", "2" };
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  if(!is_no_header_value(detached_signature))
  {
    run.signature_file = path::temp("signature.sig", detached_signature);
    if(is_no_header_value(run.signature_file))
    {
      // The temporary folder said why (full, or none could be made).
      std::string const why = "Error: The signature could not be written to a temporary file for gpg, so it was not checked";
      std::fprintf(stderr, "%s\n", why.c_str());
      entries.push_back(detail_for_security_state(kNoGPGResult, kOpenPGP, no_header_value, no_header_value, no_header_value));
      entries.back()["log"] = why;
      return false;
    }
    run.argv.push_back(run.signature_file);
    run.argv.push_back("-");
  }
  // The text the entries show of the run; each argument stays one word.
  run.command = text::join(run.argv, " ");
  return true;
}

void trace_result(bool succeeded, std::string const& output, std::string const& error_output)
{
  std::fprintf(stderr, " Result: %s\n Output string %s\n", succeeded ? "Success" : "Failure", traced(output).c_str());
  for(std::string const& line : text::split(error_output, "\n"))
  {
    if(!line.empty())
      std::fprintf(stderr, " Detail: %s\n", line.c_str());
  }
}

// The client of one asynchronous run: hands the input over and reports the
// end once, whatever the exit status (a program that could not be started is
// reported by the caller instead: `cancel`).
class openpgp_delegate_t : public command::delegate_t {
public:
  // `ended`: why the runner ended gpg (its time or its output ran over),
  // empty when gpg ended by itself.
  using completion_t = std::function<void(std::string const& output, std::string const& error_output, std::string const& ended)>;

  openpgp_delegate_t(std::string input, completion_t completion)
    : _input(std::move(input)), _start(std::chrono::steady_clock::now()), _completion(std::move(completion))
  {
  }

  ng::ranges_t write_unit_to_fd(int fd, input::type, input::type, input_format::type, scope::selector_t const&,
    process::environment_t&, bool*) override
  {
    command::write_input(fd, std::move(_input));
    return {};
  }

  void accept_result(std::string const& output, output::type, output_format::type, output_caret::type,
    ng::ranges_t const&, process::environment_t const&) override
  {
    if(vez::defaults::get_bool("KsDebugCommands"))
    {
      std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - _start;
      std::fprintf(stderr, " Time elapsed: %f (%s)\n", elapsed.count(), name);
    }
    _output = output;
  }

  void show_error(bundle_command_t const&, int, std::string const& output, std::string const&) override
  {
    _output = output;
  }

  // gpg's status lines come on standard error, also when it succeeds.
  void done() override
  {
    std::string ended;
    if(auto runner = _runner.lock())
    {
      _error_output = runner->error_text();
      if(runner->was_ended())
        ended = runner->end_reason();
    }
    if(_completion)
      std::exchange(_completion, nullptr)(_output, _error_output, ended);
  }

  void cancel() { _completion = nullptr; }
  void set_runner(std::weak_ptr<command::runner_t> runner) { _runner = std::move(runner); }

  static constexpr char const* name = "Internal OpenPGP";

private:
  std::string _input;
  std::chrono::steady_clock::time_point _start;
  completion_t _completion;
  std::string _output;
  std::string _error_output;
  std::weak_ptr<command::runner_t> _runner;
};

} // namespace

bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries)
{
  bool const debug = debug_security();
  if(debug)
    std::fputs("OpenPGP\n", stderr);
  prepared_run_t run;
  if(!prepare_run(arguments, detached_signature, entries, run))
  {
    if(debug)
      std::fputs(" Result: Failure\n", stderr);
    return false;
  }
  if(debug)
    std::fprintf(stderr, " %s\n Input string %s\n", run.command.c_str(), traced(input).c_str());

  std::string ended;
  bool const succeeded = command::run_synchronously(run.argv, run.environment, input, output, error_output,
    command::max_program_output_size, gpg_time_limit, &ended);
  if(!run.signature_file.empty())
    path::remove(run.signature_file);

  convert_to_security_details(sender, run.command, error_output, entries);
  if(!ended.empty())
    entries.back()["log"] = text::trim(ended, "\n");
  if(succeeded && std::find(arguments.begin(), arguments.end(), "--encrypt") != arguments.end() && !has_armoured_message(output))
    entries.push_back(detail_for_security_state(kMissingEncryptedOutput, kOpenPGP, no_header_value, no_header_value, no_header_value));
  if(debug)
    trace_result(succeeded, output, error_output);
  return succeeded;
}

bool run_gpg2(std::string sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, details::entries_t& entries, gpg_completion_t completion)
{
  bool const debug = debug_security();
  if(debug)
    std::fputs("OpenPGP (async)\n", stderr);
  prepared_run_t run;
  if(!prepare_run(arguments, detached_signature, entries, run))
    return false;
  if(debug)
    std::fprintf(stderr, " %s\n Input string %s\n", run.command.c_str(), traced(input).c_str());

  auto finished = [sender = std::move(sender), command = run.command, signature_file = run.signature_file,
                    completion = std::move(completion), debug](std::string const& output, std::string const& error_output,
                    std::string const& ended) {
    details::entries_t entries;
    // What a gpg that was ended had reported is not the whole of its answer.
    convert_to_security_details(sender, command, ended.empty() ? error_output : std::string(), entries);
    if(!ended.empty())
    {
      std::fputs(ended.c_str(), stderr);
      entries.back()["log"] = text::trim(ended, "\n");
    }
    if(!signature_file.empty())
      path::remove(signature_file);
    if(debug)
      trace_result(true, output, error_output);
    completion(ended.empty() ? output : std::string(), entries);
  };
  auto delegate = std::make_shared<openpgp_delegate_t>(input, std::move(finished));
  bundle_command_t command;
  command.name = openpgp_delegate_t::name;
  command.input = input::raw;
  command.output = output::raw;
  auto runner = command::runner_t::create(command, run.argv, run.environment, no_header_value, delegate);
  delegate->set_runner(runner);
  if(!runner->launch(false))
  {
    delegate->cancel();
    if(!run.signature_file.empty())
      path::remove(run.signature_file);
    entries.push_back(detail_for_security_state(kMissingGPG, kOpenPGP, no_header_value, no_header_value, no_header_value));
    return false;
  }
  // In the background, but a run without end would leave the message
  // "being verified" for good.
  runner->end_after(gpg_time_limit);
  return true;
}

} // namespace security

#pragma once
// Running the outside gpg program. It is started directly with an argument
// vector (process::spawn): no shell ever reads an address or a user id, and
// each of them reaches gpg as one argument whatever it holds. Callers still
// refuse user ids that gpg itself could read as an option
// (`security::is_safe_gpg_argument`, VezMIME/security_services.h).
//
// Settings: "environmentVariables" (array of { name; value; enabled }) adds
// variables to gpg's environment, among them KS_GPG, the program's path
// (default "/usr/bin/gpg"), and KS_TNEF (default "/usr/bin/tnef");
// KsOpenGPGComplianceString (default
// "openpgp") is the value of --compliance; KsDebugSecurity traces each run on
// standard error.
#include <VezMIME/details.h>

#include <foundation/process_spawn.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace security {

// The environment of the outside programs of this layer: the basic child
// environment plus the enabled "environmentVariables" (a variable already
// there keeps its value), and KS_GPG and KS_TNEF when nothing names them.
// PATH comes with the basic environment.
process::environment_t environment_variables();

// How long a run may take before gpg is ended: gpg tries every secret key on
// each recipient a message hides, one by one, and checks every copy of a
// signature, so a sender can make it take minutes. Long enough to type a
// pass phrase; tests shorten it.
inline std::chrono::milliseconds gpg_time_limit = std::chrono::seconds(120);

// Runs gpg with "--no-verbose --batch --no-tty --compliance <setting>
// --status-fd 2", then `arguments`, then for a detached signature (not
// `no_header_value`) the path of a private file holding it and "-" (the
// signed data comes on standard input). `input` goes to standard input;
// standard output goes into `output`, standard error into `error_output`, and
// the status lines become entries (gpg_status.h) checked against `sender`.
// A missing program gives one kMissingGPG entry, a detached signature that
// cannot be written to the temporary folder one kNoGPGResult entry whose
// "log" says so (gpg is not started); an encryption that exits
// with 0 but writes no armoured message gives kMissingEncryptedOutput. A gpg
// that runs past `gpg_time_limit` or writes more than a message could hold
// is ended, and what it wrote is dropped: its entry (kNoGPGResult) says why
// under "log". True when gpg exited with status 0.
bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries);

// Called once on the main thread when an asynchronous run has ended: the
// program's standard output and the entries of its status lines.
using gpg_completion_t = std::function<void(std::string const& output, details::entries_t const& entries)>;

// `run_gpg` without waiting: returns at once, true when gpg was started. The
// status lines become entries (checked against `sender`) only when gpg has
// ended, and go with the output to `completion`, whatever the exit status;
// the signature file is removed then. A gpg ended at `gpg_time_limit` (or
// for writing too much) gives one kNoGPGResult entry whose "log" says why. A
// missing gpg or an unwritable signature appends its entry to `entries` (as
// `run_gpg` does), returns false and never calls the completion.
bool run_gpg2(std::string sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, details::entries_t& entries, gpg_completion_t completion);

// The lines of `text` (split at LF; a CR before it stays) that start with
// `prefix`, without it; lines with nothing after the prefix are left out.
std::vector<std::string> lines_with_prefix(std::string const& text, std::string const& prefix);

} // namespace security

#include "run_command.h"

#include "no_header_value.h"
#include "path.h"
#include "path_file_ops.h"
#include "process_io.h"
#include "text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sys/stat.h>

namespace {

// NAME=value with its NUL must stay below the system's argument space
// (ARG_MAX, 1 MiB on the platform the limit was chosen for).
constexpr size_t max_variable_size = 1048574;

std::string sha1_hex(std::string const& text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
  {
    std::fprintf(stderr, "Fatal: SHA-1 digest not available\n");
    std::abort();
  }
  std::string result;
  for(unsigned int i = 0; i < size; ++i)
    text::int_to_hex(digest[i], std::back_inserter(result), 2);
  return result;
}

void warn_about_huge_variables(process::environment_t const& environment)
{
  for(auto const& [name, value] : environment)
  {
    if(name.size() + value.size() >= max_variable_size)
      std::fprintf(stderr, "*** variable exceeds ARG_MAX: %s\n", name.c_str());
  }
}

// An executable file of the digest's name already holds this text.
std::string save_script(std::string const& script)
{
  std::string const file = process::script_path(script);
  if(is_no_header_value(file))
  {
    std::fprintf(stderr, "Fatal: No cache folder to save scripts in\n");
    std::abort();
  }
  if(!path::is_executable(file))
  {
    if(!path::set_content(file, script))
    {
      std::fprintf(stderr, "Fatal: Cannot save script to %s\n", file.c_str());
      std::abort();
    }
    if(::chmod(file.c_str(), 0700) == -1)
      std::perror("chmod");
  }
  return file;
}

void report_input_shortfall(process::outcome_t const& outcome, size_t size)
{
  if(outcome.write_error == 0)
    return;
  if(outcome.written == 0)
  {
    std::fprintf(stderr, "Warning: Failed writing (%d).\n", outcome.write_error);
    errno = outcome.write_error;
    std::perror("write");
  }
  else
  {
    std::fprintf(stderr, "Warning: Wrote %zu bytes of %zu.\n", outcome.written, size);
  }
}

} // namespace

namespace process {

std::string script_path(std::string const& script)
{
  std::string const cache = path::cache(no_header_value);
  if(is_no_header_value(cache))
    return no_header_value;
  return path::join({ cache, "Scripts", sha1_hex(script) });
}

} // namespace process

bool old_run_command(process::environment_t const& environment, std::string const& script,
                     std::string const& input, std::string& output, std::string& error)
{
  warn_about_huge_variables(environment);

  std::string const file = save_script(script);
  process::child_t child = process::spawn({ file }, environment);
  if(!child.started())
  {
    output.clear();
    error.clear();
    return false;
  }

  std::string out, err;
  process::outcome_t const outcome = process::communicate(child, input, out, err);
  report_input_shortfall(outcome, input.size());
  if(!outcome.waited)
  {
    errno = outcome.wait_error;
    std::perror("waitpid");
  }

  output = std::move(out);
  error = std::move(err);
  return outcome.waited && (outcome.status & ~0x80) == 0;
}

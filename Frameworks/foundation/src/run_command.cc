#include "run_command.h"

#include "no_header_value.h"
#include "path.h"
#include "path_file_ops.h"
#include "process_io.h"
#include "text.h"

#include <openssl/evp.h>

#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The folder of saved scripts: ours, a real folder and closed to others, so
// that nobody else can put a file where we will run it. A folder that is ours
// but open is closed; anything else is refused.
bool is_private_folder(std::string const& folder)
{
  if(!path::make_dir(folder))
    return false;
  struct stat st;
  if(::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return (st.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

// Whether the file may be run as the script: a regular file (not a link) of
// ours, executable by us, writable by nobody else, holding exactly the text.
bool holds_script(std::string const& file, std::string const& script)
{
  int const fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if(fd == -1)
    return false;
  struct stat st;
  bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
    && (st.st_mode & S_IXUSR) && (st.st_mode & 022) == 0 && static_cast<uint64_t>(st.st_size) == script.size();
  if(sound)
  {
    std::string content;
    process::exhaust_fd(fd, content); // closes it
    return content == script;
  }
  ::close(fd);
  return false;
}

// A new file beside the old one, made executable and synced before it takes
// the name, so a run never finds a half-written script.
bool write_script(std::string const& file, std::string const& script)
{
  std::string temporary = file + ".XXXXXX";
  int const fd = ::mkstemp(temporary.data());
  if(fd == -1)
    return false;
  bool const written = ::fchmod(fd, 0700) == 0 && vez::file::write_all(fd, script.data(), script.size()) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if(written)
  {
    if(::rename(temporary.c_str(), file.c_str()) == 0)
      return true;
    error = errno;
  }
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

// The file to run for the script: checked when it exists, written afresh
// otherwise. Nothing (after an "Error: " line) when it cannot be had.
std::optional<std::string> save_script(std::string const& script)
{
  std::string const file = process::script_path(script);
  if(is_no_header_value(file))
  {
    std::fprintf(stderr, "Error: No cache folder to save scripts in\n");
    return std::nullopt;
  }
  std::string const folder = path::parent(file);
  if(!is_private_folder(folder))
  {
    std::fprintf(stderr, "Error: Not running a script: the folder %s is not a private folder of ours\n", folder.c_str());
    return std::nullopt;
  }
  if(holds_script(file, script))
    return file;
  if(!write_script(file, script))
  {
    std::fprintf(stderr, "Error: Cannot save script to %s: %s\n", file.c_str(), std::strerror(errno));
    return std::nullopt;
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

std::optional<std::string> saved_script(std::string const& script)
{
  return save_script(script);
}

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

  std::optional<std::string> const file = save_script(script);
  process::child_t child = file ? process::spawn({ *file }, environment) : process::child_t();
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

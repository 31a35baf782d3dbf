#include "application.h"
#include "path.h"
#include "user_defaults.h"

#include <foundation/no_header_value.h>
#include <platform/build_paths.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vez {
namespace {

struct record_t {
  std::mutex mutex;
  std::string name = no_header_value;
  std::string app_path = no_header_value;   // the bundle folder
  std::string executable = no_header_value; // what a restart starts
  std::string support_path = no_header_value;
};

record_t& record()
{
  static record_t* const instance = new record_t; // never destroyed: the abort log may need it at exit
  return *instance;
}

std::atomic<int> invariant_flag{ -1 };

std::string running_executable()
{
  char buffer[PATH_MAX];
  ssize_t const length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  return length > 0 && size_t(length) < sizeof(buffer) ? std::string(buffer, size_t(length)) : std::string(no_header_value);
}

std::string name_locked(record_t& r)
{
  if(is_no_header_value(r.name))
    r.name = application_t::bundle_name;
  return r.name;
}

std::string executable_locked(record_t& r)
{
  if(is_no_header_value(r.executable))
    r.executable = running_executable();
  return r.executable;
}

// The "resources" folders one level below `top`, in name order.
// The "resources" folders of the entries of `top`, sorted; with `holding`,
// only the first of them that holds that relative path, if any (true then):
// a start looks up one shipped file, and testing every framework's folder
// first cost two system calls each.
bool append_resource_folders(std::string const& top, std::vector<std::string>& folders, std::string const* holding)
{
  std::error_code error;
  std::vector<std::string> candidates;
  for(std::filesystem::directory_iterator it(top, error), end; !error && it != end; it.increment(error))
    candidates.push_back(path::join(it->path().string(), "resources"));
  std::sort(candidates.begin(), candidates.end());
  for(std::string& candidate : candidates)
  {
    // A folder that holds the path is a folder (or a link to one).
    if(holding ? path::exists(path::join(candidate, *holding)) : path::is_directory(candidate))
    {
      folders.push_back(std::move(candidate));
      if(holding)
        return true;
    }
  }
  return false;
}

// resource_folders(), or with `holding` only the first of them that holds
// that relative path (none when none does, in the build tree).
std::vector<std::string> resource_folders_for(std::string const& executable, std::string const& build_root,
  std::string const& source_root, std::string const* holding)
{
  std::string const program = path::resolve(executable);
  std::vector<std::string> folders;
  std::string const build_folder = build_root.empty() ? build_root : path::resolve(build_root);
  // A build root of "/" would take every program for one in the build tree.
  if(!build_folder.empty() && build_folder != "/" && path::is_below(program, build_folder))
  {
    if(!append_resource_folders(path::join(source_root, "Frameworks"), folders, holding))
      append_resource_folders(path::join(source_root, "Applications"), folders, holding);
    return folders;
  }
  folders.push_back(path::join(path::parent(path::parent(program)), "share/kestrion"));
  return folders;
}

// Waits for a child without being cut short by signals.
void wait_for(pid_t pid)
{
  int status = 0;
  while(::waitpid(pid, &status, 0) == -1 && errno == EINTR)
    ;
}

// The restart as a POSIX shell script (dash has neither "(( ))" nor "&>").
// $0 is the executable and $1 the argument text, so neither is ever parsed as
// script text; $1 is split at spaces on purpose, with pathname expansion off.
// A process that has ended but is not yet reaped (state Z) counts as gone.
std::string relaunch_script(pid_t pid)
{
  std::string const id = std::to_string(pid);
  return "set -f\n"
         "{\n"
         "  kill " + id + "\n"
         "  n=0\n"
         "  while kill -0 " + id + " 2>/dev/null; do\n"
         "    case $(sed -n 's/.*) \\(.\\).*/\\1/p' /proc/" + id + "/stat 2>/dev/null) in Z|X) break;; esac\n"
         "    n=$((n + 1))\n"
         "    if [ \"$n\" -ge 300 ]; then exit 0; fi\n"
         "    sleep .2\n"
         "  done\n"
         "  exec \"$0\" $1\n"
         "} </dev/null >/dev/null 2>&1 &\n";
}

} // namespace

application_t::application_t(int argc, char const* const* argv)
{
  std::string const first = argc > 0 && argv && argv[0] ? std::string(argv[0]) : std::string();
  char const* const from_environment = std::getenv("VEZ_APP_NAME");
  std::string const app_name = from_environment ? std::string(from_environment) : path::name(first);

  // A bare name was found through PATH, so the current folder says nothing
  // about where the program lies.
  std::string const executable = first.find('/') != std::string::npos ? path::join(path::cwd(), first) : running_executable();

  std::string app_path = executable;
  std::string const layout = path::join("Contents/MacOS", app_name);
  size_t const found = app_path.find(layout);
  if(app_path.size() > layout.size() && found != std::string::npos && found + layout.size() == app_path.size())
    app_path.erase(found);

  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.name = app_name;
  r.app_path = app_path;
  r.executable = executable;
}

std::string application_t::name()
{
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return name_locked(r);
}

std::string application_t::path(std::string const& relative)
{
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  if(is_no_header_value(r.app_path))
    r.app_path = executable_locked(r);
  return path::join(r.app_path, relative);
}

std::string application_t::support(std::string const& relative)
{
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  if(is_no_header_value(r.support_path))
    r.support_path = default_support_path(name_locked(r));
  return path::join(r.support_path, relative);
}

std::string application_t::default_support_path(std::string const& name)
{
  // The base-directory conventions ignore relative values.
  char const* data = std::getenv("XDG_DATA_HOME");
  std::string const base = data && data[0] == '/' ? std::string(data) : path::join(path::home(), ".local/share");
  return path::join(base, name);
}

void application_t::set_name(std::string const& name)
{
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.name = name;
}

bool application_t::set_support_path(std::string const& folder)
{
  std::string const absolute = path::absolute(folder);
  if(is_no_header_value(absolute))
    return false;
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.support_path = absolute;
  return true;
}

std::vector<std::string> application_t::resource_folders(std::string const& executable,
  std::string const& build_root, std::string const& source_root)
{
  return resource_folders_for(executable, build_root, source_root, nullptr);
}

std::string application_t::resources(std::string const& relative)
{
  std::string executable;
  {
    record_t& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    executable = executable_locked(r);
  }
  for(std::string const& folder : resource_folders_for(executable, vez::build::build_root(), vez::build::source_root(), &relative))
  {
    std::string const candidate = path::join(folder, relative);
    if(path::exists(candidate))
      return candidate;
  }
  return no_header_value;
}

std::string application_t::revision()
{
  char const* revision = vez::build::revision();
  return revision[0] ? revision : "???";
}

std::string application_t::short_version()
{
  return vez::build::version();
}

void application_t::relaunch(std::string const& arguments, std::string const& shell)
{
  std::string executable;
  {
    record_t& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    executable = executable_locked(r);
  }
  std::string const script = relaunch_script(::getpid());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for(int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  // The script must outlive this process: its own session keeps it out of
  // reach of signals sent to our process group or terminal, and it starts
  // with no signal blocked or ignored that we may have set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  char const* const argv[] = { shell.c_str(), "-c", script.c_str(), executable.c_str(), arguments.c_str(), nullptr };
  pid_t pid = -1;
  if(::posix_spawn(&pid, shell.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ) == 0)
    wait_for(pid); // the shell returns as soon as the block runs in the background

  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

void application_t::reset()
{
  record_t& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.name = r.app_path = r.executable = r.support_path = no_header_value;
  invariant_flag = -1;
}

bool invariant_mode_enabled()
{
  int value = invariant_flag.load(std::memory_order_relaxed);
  if(value < 0)
  {
    value = vez::defaults::get_bool("KsInvariantChecksEnabled", false) ? 1 : 0;
    invariant_flag.store(value, std::memory_order_relaxed);
  }
  return value == 1;
}

} // namespace vez

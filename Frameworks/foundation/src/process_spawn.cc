/*
 * Starts a child process through posix_spawn and hands the caller the parent's ends of its pipes.
 * spawn makes the pipes first, then has spawn_setup_t record what the child must do before its
 * program runs, then builds the argument and environment arrays with c_array and passes everything
 * over in a single call. A failure on the way closes the pipes made so far and returns a child_t
 * with its default -1 fields.
 */
#include "process_spawn.h"

#include "path.h"
#include "perrorf.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <tuple>
#include <spawn.h>
#include <unistd.h>

namespace process {

namespace {

// The null-terminated array of C strings that posix_spawn takes; owns the
// strings as well as the array.
class c_array {
public:
  void add(std::string text) { _strings.push_back(std::move(text)); }

  // The pointers are gathered only here, after the last add: growing _strings moves its elements,
  // and a short string keeps its characters inside the object, so earlier pointers would dangle.
  // The result holds until the next add or get, or the end of this object.
  char* const* get()
  {
    _pointers.clear();
    for(auto& text : _strings)
      _pointers.push_back(text.data());
    _pointers.push_back(nullptr);
    return _pointers.data();
  }

private:
  std::vector<std::string> _strings;
  std::vector<char*> _pointers;
};

// A child splits an entry at its first "=", so name "A=B" with value "C" would arrive as A with
// value "B=C". A NUL byte would end the C string early.
bool is_passable(std::string const& name, std::string const& value)
{
  return !name.empty() && name.find('=') == std::string::npos
    && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

c_array make_environment(environment_t const& environment)
{
  c_array result;
  for(auto const& [name, value] : environment)
  {
    if(is_passable(name, value))
      result.add(name + "=" + value);
    else
      std::fprintf(stderr, "Warning: process::spawn: environment variable '%s' cannot be passed to a child, left out\n", name.c_str());
  }
  return result;
}

// Skips slots that are -1 and resets the others, so it also suits an array that is only partly
// filled.
void close_all(int (&fds)[6])
{
  for(int& fd : fds)
  {
    if(fd != -1)
      ::close(fd);
    fd = -1;
  }
}

// posix_spawn and its helpers return the error number instead of setting
// errno, which would otherwise make perror name a stale error. Gives false.
bool report_result(int rc, char const* what)
{
  errno = rc;
  std::perror(what);
  return false;
}

// Owns the two posix_spawn objects. The flags record which init calls succeeded, so that the
// destructor destroys just those, also when prepare returns halfway.
struct spawn_setup_t
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool has_actions = false;
  bool has_attributes = false;

  ~spawn_setup_t()
  {
    if(has_actions)
      posix_spawn_file_actions_destroy(&actions);
    if(has_attributes)
      posix_spawnattr_destroy(&attributes);
  }

  bool prepare(int in_read, int out_write, int err_write, spawn_options_t const& options)
  {
    if(int rc = posix_spawn_file_actions_init(&actions))
      return report_result(rc, "posix_spawn_file_actions_init");
    has_actions = true;

    int const sources[] = { in_read, out_write, err_write };
    // dup2 leaves close-on-exec off on its target, so 0, 1 and 2 survive the exec while the pipe
    // descriptors they came from do not.
    for(int target = 0; target < 3; ++target)
    {
      if(int rc = posix_spawn_file_actions_adddup2(&actions, sources[target], target))
        return report_result(rc, "posix_spawn_file_actions_adddup2");
    }
    // Descriptors that other threads open without close-on-exec must not
    // reach the child either.
    if(int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3))
      return report_result(rc, "posix_spawn_file_actions_addclosefrom_np");
    // The child carries this out before the exec, so a relative argv[0] is looked up from the new
    // directory.
    if(!options.directory.empty() && path::is_directory(options.directory))
    {
      if(int rc = posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str()))
        return report_result(rc, "posix_spawn_file_actions_addchdir_np");
    }

    if(int rc = posix_spawnattr_init(&attributes))
      return report_result(rc, "posix_spawnattr_init");
    has_attributes = true;

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if(rc == 0)
      rc = posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 stands for the child's own pid, which makes it the leader of a new group.
    if(rc == 0 && options.new_process_group)
      rc = posix_spawnattr_setpgroup(&attributes, 0);
    // The setters above merely store values; posix_spawn ignores each one whose flag is absent
    // here.
    short const flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (options.new_process_group ? POSIX_SPAWN_SETPGROUP : 0);
    if(rc == 0)
      rc = posix_spawnattr_setflags(&attributes, flags);
    if(rc != 0)
    {
      errno = rc;
      perrorf("posix_spawnattr_setflags");
      return false;
    }
    return true;
  }
};

} // namespace

std::pair<int, int> create_pipe()
{
  // Close-on-exec from the start: set afterwards, a child started by another
  // thread in between would inherit both ends.
  int fds[2];
  if(::pipe2(fds, O_CLOEXEC) == -1)
  {
    std::perror("process::create_pipe: pipe");
    return { -1, -1 };
  }
  return { fds[0], fds[1] };
}

child_t spawn(std::vector<std::string> const& argv, environment_t const& environment)
{
  return spawn(argv, environment, spawn_options_t());
}

child_t spawn(std::vector<std::string> const& argv, environment_t const& environment, spawn_options_t const& options)
{
  if(argv.empty() || argv.front().empty())
  {
    std::fprintf(stderr, "Error: process::spawn: no program to start\n");
    return { };
  }

  // in read, in write, out read, out write, err read, err write
  int fds[6] = { -1, -1, -1, -1, -1, -1 };
  // With a descriptor from the caller the loop begins at 1, so fds[0] and fds[1] stay -1. That
  // makes `in` of the result -1 and keeps close_all away from the caller's descriptor.
  for(int i = options.input == -1 ? 0 : 1; i < 3; ++i)
  {
    std::tie(fds[2 * i], fds[2 * i + 1]) = create_pipe();
    if(fds[2 * i] == -1)
    {
      close_all(fds);
      return { };
    }
  }

  spawn_setup_t setup;
  if(!setup.prepare(options.input == -1 ? fds[0] : options.input, fds[3], fds[5], options))
  {
    close_all(fds);
    return { };
  }

  c_array arguments;
  for(auto const& argument : argv)
    arguments.add(argument);
  c_array variables = make_environment(environment);

  pid_t pid = -1;
  if(int rc = posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attributes, arguments.get(), variables.get()))
  {
    errno = rc;
    perrorf("process::spawn: posix_spawn(\"%s\")", argv.front().c_str());
    close_all(fds);
    return { };
  }

  // The parent must drop the child's ends. While it held a write end of the output or error pipe,
  // reading that pipe would never reach end of file.
  if(fds[0] != -1)
    ::close(fds[0]);
  ::close(fds[3]);
  ::close(fds[5]);
  return { pid, fds[1], fds[2], fds[4] };
}

} // namespace process

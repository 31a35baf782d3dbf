#pragma once
// A benchmark's child program, timed from its start until it closes its
// output (for a program that does not close it early: its exit, the
// teardown of its memory included), with what it wrote there.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

// Runs a program with `arguments` (found on PATH) until it closes its output
// (with `with_errors`, its standard error too, into the same pipe); the
// seconds from the start to then and what it wrote, trailing white space
// dropped. The exit is waited for after.
inline std::pair<double, std::string> run_timed(std::vector<std::string> const& arguments, bool with_errors = false)
{
  int pipe_ends[2];
  if(::pipe(pipe_ends) != 0)
    return { 0, "" };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  if(with_errors)
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  std::vector<char*> argv;
  for(std::string const& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto const start = std::chrono::steady_clock::now();
  int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for(int reads = 0; spawned == 0 && reads != 1 << 20; ++reads)
  {
    ssize_t const n = ::read(pipe_ends[0], buffer, sizeof(buffer));
    if(n <= 0)
      break;
    output.append(buffer, size_t(n));
  }
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(pipe_ends[0]);
  if(spawned != 0)
  {
    std::fprintf(stderr, "Error: cannot start %s: %s\n", argv[0], std::strerror(spawned));
    return { 0, "" };
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  while(!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  return { seconds, output };
}

} // namespace bench

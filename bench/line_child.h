#pragma once
// A benchmark's long-running child whose standard output is read as lines
// (the synchronisation driver's "idle", "resynced ..."), its standard error
// appended to a log file. The child is started by the constructor and, once
// the object goes, ended with the signal given to stop() (SIGTERM unless
// said otherwise) and waited for. One thread; a child that cannot start
// reads as one whose output ended.
#include "child_exec.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

class line_child_t {
public:
  line_child_t(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
    std::string const& log)
  {
    int out[2];
    if(::pipe(out) != 0)
      return;
    child_exec_t const child(argv, environment);
    _pid = ::fork();
    if(_pid == 0)
    {
      int const err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::close(out[0]);
      child.exec();
    }
    ::close(out[1]);
    if(_pid < 0)
      ::close(out[0]);
    else
      _lines = ::fdopen(out[0], "r");
  }
  ~line_child_t()
  {
    if(_pid > 0)
    {
      ::kill(_pid, _stop_signal);
      int status = 0;
      ::waitpid(_pid, &status, 0);
    }
    if(_lines)
      std::fclose(_lines);
  }
  line_child_t(line_child_t const&) = delete;
  line_child_t& operator=(line_child_t const&) = delete;

  // The forked child (under a wrapper, the wrapper).
  pid_t pid() const { return _pid; }
  // The signal the child gets when the object goes; 0 for none (the owner
  // stops it, and the object waits for its end).
  void stop_with(int signal) { _stop_signal = signal; }

  // The next line that starts with `prefix`; empty at the end of the output
  // (the child's own time limit bounds the wait).
  std::string next(char const* prefix)
  {
    char line[512];
    while(_lines && std::fgets(line, sizeof line, _lines))
    {
      if(std::strncmp(line, prefix, std::strlen(prefix)) == 0)
        return std::string(line);
    }
    return std::string();
  }

private:
  pid_t _pid = -1;
  FILE* _lines = nullptr;
  int _stop_signal = SIGTERM;
};

} // namespace bench

// The memory of a long session: the synchronisation driver kept running
// against Dovecot (the store open, INBOX in IDLE) while another client works
// on the account round after round. Each round delivers a message, expunges
// the one the round before delivered (the mailbox keeps its size), flips a
// flag, creates a mailbox with a message in it and deletes the one the round
// before created (the account sees each for one round), every tenth round
// drops the account's connections on the server's side (doveadm kick), and
// then asks the driver for a synchronisation of the whole account (SIGUSR1)
// and waits until it is back in IDLE with everything saved. After each
// round the driver's resident memory (VmRSS) is read; the figures after
// warm-up show whether anything the driver holds grows with the rounds while
// the account's content stays the same.
//
//   session_growth_bench [--rounds N] [--every R] [--wrap PROGRAM]
//
// --rounds: 500 by default (at most 5,000); --every: print every Rth round
// (50); --wrap: the driver run under it (a heap profiler; the driver is
// killed at the end, so that what it held then is what the profiler reports
// as not freed). The scratch folder is removed at the end.
#include "bench_dovecot.h"
#include "line_child.h"

#include <foundation/text.h>
#include <platform/build_paths.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string message(int number)
{
  return "From: Sender <sender@example.com>\r\nTo: user@example.com\r\nSubject: Round " + std::to_string(number) +
         "\r\nMessage-ID: <round-" + std::to_string(number) + "@example.com>\r\nDate: Fri, 1 Jan 2027 10:00:00 +0000\r\n\r\n" +
         "Body of message " + std::to_string(number) + "\r\n";
}

// Runs a program to its end with its output to `output`; its exit status.
int run(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
  std::string const& output)
{
  bench::child_exec_t const child(argv, environment);
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    child.exec();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long resident_kb(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while(std::getline(in, line))
    if(line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

class driver_t {
public:
  driver_t(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
    std::string const& log, bool wrapped)
    : wrapped(wrapped), _child(argv, environment, log)
  {
    // The driver is stopped below; the wrapper (a heap profiler) is let
    // end on its own, writing what it found.
    _child.stop_with(0);
    _ready = _child.pid() > 0 && !_child.next("idle").empty();
  }
  ~driver_t()
  {
    // Under a heap profiler a kill leaves what the driver held at the
    // end as its "leaks": the held structures, not the clean-up.
    if(_child.pid() > 0)
      ::kill(pid(), wrapped ? SIGKILL : SIGTERM);
  }
  driver_t(driver_t const&) = delete;
  driver_t& operator=(driver_t const&) = delete;

  bool ready() const { return _ready; }
  // The driver itself: under --wrap, the wrapper's descendant.
  pid_t pid()
  {
    if(_driver < 0)
      _driver = find_driver();
    return _driver;
  }

  bool resync()
  {
    if(!_ready)
      return false;
    ::kill(pid(), SIGUSR1);
    _ready = !_child.next("resynced ").empty();
    return _ready;
  }

private:
  static pid_t parent_of(pid_t pid)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t const end = stat.rfind(')');
    if(end == std::string::npos)
      return -1;
    // ") S PPID ..."
    return pid_t(std::atol(stat.c_str() + end + 4));
  }
  pid_t find_driver() const
  {
    DIR* const folder = ::opendir("/proc");
    pid_t const child = _child.pid();
    pid_t found = child;
    while(folder)
    {
      dirent const* entry = ::readdir(folder);
      if(!entry)
        break;
      pid_t const candidate = pid_t(std::atol(entry->d_name));
      if(candidate <= 0)
        continue;
      std::ifstream comm("/proc/" + std::to_string(candidate) + "/comm");
      std::string name;
      std::getline(comm, name);
      if(name.rfind("accounts_sync_d", 0) != 0)
        continue;
      pid_t ancestor = candidate;
      for(int level = 0; level < 4 && ancestor > 1 && ancestor != child; ++level)
        ancestor = parent_of(ancestor);
      if(ancestor == child)
      {
        found = candidate;
        break;
      }
    }
    if(folder)
      ::closedir(folder);
    return found;
  }

  bool const wrapped;
  bench::line_child_t _child;
  pid_t _driver = -1;
  bool _ready = false;
};

} // namespace

int main(int argc, char** argv)
{
  int rounds = 500;
  int every = 50;
  std::vector<std::string> wrap;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::clamp(std::atoi(argv[++i]), 1, 5000);
    else if(std::strcmp(argv[i], "--every") == 0 && i + 1 < argc)
      every = std::max(1, std::atoi(argv[++i]));
    else if(std::strcmp(argv[i], "--wrap") == 0 && i + 1 < argc)
      wrap = text::tokenize(argv[++i], " ");
    else
    {
      std::fputs("usage: session_growth_bench [--rounds N] [--every R] [--wrap PROGRAM]\n", stderr);
      return 2;
    }
  }
  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  ks::test::temp_home_t const scratch;
  std::string const user = "growth";
  std::string const password = "growth-password";
  server->add_user(user, password);
  int const kept = 20;
  for(int i = 1; i <= kept; ++i)
    server->add_message(user, "INBOX", message(i), "S");

  std::string const home = scratch.path() + "/ours";
  ::mkdir(home.c_str(), 0700);
  std::vector<std::string> argv_driver = wrap;
  argv_driver.insert(argv_driver.end(),
    { std::string(vez::build::build_root()) + "/Frameworks/accounts/accounts_sync_driver", "--support",
      home + "/support/", "--port", std::to_string(server->imap_port()), "--user", user, "--ca", server->ca_file(),
      "--until", "never", "--timeout", "36000", "--no-uid-checks" });
  std::map<std::string, std::string> const environment = { { "HOME", home }, { "XDG_CONFIG_HOME", home + "/config" },
    { "XDG_STATE_HOME", home + "/state" }, { "XDG_CACHE_HOME", home + "/cache" }, { "XDG_DATA_HOME", home + "/data" },
    { "KS_DRIVER_PASSWORD", password } };
  std::string const log = scratch.path() + "/driver.log";
  driver_t driver(argv_driver, environment, log, !wrap.empty());
  if(!driver.ready())
  {
    std::fprintf(stderr, "Error: the driver did not reach IDLE (see %s)\n", log.c_str());
    return 1;
  }
  std::string const client = std::string(vez::build::source_root()) + "/Frameworks/accounts/tests/dovecot/second_client.py";
  std::map<std::string, std::string> const client_environment = { { "KS_CLIENT_PASSWORD", password } };
  std::string const client_log = scratch.path() + "/client.log";
  auto const start = std::chrono::steady_clock::now();
  std::printf("round rss_kb seconds\n");
  std::printf("0 %ld 0\n", resident_kb(driver.pid()));
  std::fflush(stdout);
  for(int round = 1; round <= rounds; ++round)
  {
    int const delivered = kept + round; // its UID, as Dovecot numbers in order
    std::string const box = "Round" + std::to_string(round);
    std::vector<std::string> commands = { "/usr/bin/python3", client, std::to_string(server->imap_port()), user,
      "create " + box };
    if(round > 1)
      commands.push_back("delete Round" + std::to_string(round - 1));
    commands.push_back("select INBOX");
    commands.push_back(std::string("store 5 ") + (round % 2 ? "+" : "-") + "FLAGS (\\Flagged)");
    if(round > 1)
      commands.push_back("expunge " + std::to_string(delivered - 1));
    if(run(commands, client_environment, client_log) != 0)
    {
      std::fprintf(stderr, "Error: the second client failed in round %d (see %s)\n", round, client_log.c_str());
      return 1;
    }
    server->add_message(user, "INBOX", message(delivered));
    server->add_message(user, box, message(100000 + round));
    if(round % 10 == 0)
      server->doveadm({ "kick", user });
    if(!driver.resync())
    {
      std::fprintf(stderr, "Error: the driver ended in round %d (see %s)\n", round, log.c_str());
      return 1;
    }
    if(round % every == 0 || round == rounds)
    {
      std::printf("%d %ld %.1f\n", round, resident_kb(driver.pid()),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  return 0;
}

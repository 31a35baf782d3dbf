// The whole synchronisation of an IMAP account into the store, beside mbsync
// and offlineimap3 on the same Dovecot in the same run:
//  1. first download of an INBOX of N messages (100,000 by default; 2-50 KB,
//     sizes spread evenly on a log scale, loaded with `doveadm save`) until
//     the last body is stored (ours: the account is idle in INBOX with
//     everything saved crash-safely);
//  2. a resynchronisation with nothing changed: ours quick (CONDSTORE) and
//     full (every UID and its flags), offlineimap3 quick (-q) and full,
//     mbsync (it has one mode);
//  3. remote churn: 10,000 flag changes and 5,000 expunges made with doveadm,
//     then every contender synchronises again.
// Every contender runs as a child process; its time is the wall-clock time
// to its exit and its peak memory the child's maximum resident set size.
// Ours is also timed as the running application would resynchronise (warm:
// the driver kept running, SIGUSR1, its own report of the time to being back
// in IDLE with everything saved); the peers have no such mode.
// Ours is the synchronisation driver (accounts_sync_driver) of this build,
// over STARTTLS; the peers log in with TLS from the first byte.
//
//   account_sync_bench [--messages N] [--no-mbsync] [--no-offlineimap] [--keep]
//                      [--timeout SECONDS]   (each run of ours; 7200 by default)
//                      [--first-only]        (the first download alone)
//                      [--wrap PROGRAM]      (ours run under it, e.g. a heap profiler)
//                      [--mail-cache DIR]    (the loaded mailbox kept in DIR/N and
//                                             copied from there by later runs)
//
// KS_BENCH_HOLD=FILE in the environment: once the mailbox is loaded, the
// benchmark waits while FILE exists before anything is timed (to load a large
// mailbox while the build to be measured is still being made).
// KS_BENCH_PAUSE=FILE in the environment: after the first download, the
// command of ours' quick resync goes to FILE.command and the benchmark waits
// while FILE exists (for profiling a resync by hand against the same server).
// Ours runs without the debugging check of its UID map (--no-uid-checks), as
// the application ships.
//
// The messages are generated deterministically; nothing large is kept (the
// scratch folder is removed at the end unless --keep).
#include <foundation/text.h>
#include "sync_messages.h"
#include <platform/build_paths.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string const user = "bench";
std::string const password = "bench-password";

struct run_t {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs the program to its end with the variables added to the environment,
// its output into `log` (appended); fed `input` on its standard input.
run_t run(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
  std::string const& log, std::string const& input = std::string())
{
  std::string const input_file = log + ".input";
  if(!input.empty())
    std::ofstream(input_file, std::ios::binary) << input;
  auto const start = clock_type::now();
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const in = ::open(input.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for(auto const& [name, value] : environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> arguments;
    for(std::string const& argument : argv)
      arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  run_t result;
  int status = -1;
  struct rusage usage{};
  if(pid > 0 && ::wait4(pid, &status, 0, &usage) == pid)
  {
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    result.peak_kb = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if(!result.ok)
    std::fprintf(stderr, "Note: %s ended with status %d\n", argv[0].c_str(), status);
  if(!input.empty())
    ::unlink(input_file.c_str());
  return result;
}

// Ours as the running application: started with "--until never", then
// `count` times SIGUSR1 (a resynchronisation of the whole account, the store
// open and INBOX in IDLE) after `warmups` that are not kept, each waited for
// until the driver reports "resynced <ms>" (back in IDLE, saved). Empty when
// the driver failed.
std::vector<double> warm_resyncs(std::vector<std::string> argv, std::map<std::string, std::string> const& environment,
  std::string const& log, int warmups, int count)
{
  for(std::string& argument : argv)
    argument = argument == "idle" ? "never" : argument;
  int out[2];
  if(::pipe(out) != 0)
    return {};
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::close(out[0]);
    for(auto const& [name, value] : environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> arguments;
    for(std::string const& argument : argv)
      arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  // The next line that starts with `prefix`; empty at the end of the output.
  auto const next = [&](char const* prefix) {
    char line[512];
    while(lines && std::fgets(line, sizeof line, lines))
    {
      if(std::strncmp(line, prefix, std::strlen(prefix)) == 0)
        return std::string(line);
    }
    return std::string();
  };
  std::vector<double> times;
  if(pid > 0 && !next("idle").empty())
  {
    for(int i = 0; i != warmups + count; ++i)
    {
      ::kill(pid, SIGUSR1);
      std::string const line = next("resynced ");
      if(line.empty())
      {
        times.clear();
        break;
      }
      if(i >= warmups)
        times.push_back(std::atof(line.c_str() + 9));
    }
  }
  if(pid > 0)
  {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if(lines)
    std::fclose(lines);
  return times;
}

// A message of about `size` bytes; the same for the same index in every run.
std::string bench_message(std::uint64_t index, std::size_t size)
{
  return ks::bench::sync_message(index, size, 'm');
}

// 2-50 KB, evenly spread on a log scale.
std::size_t bench_size(std::uint64_t index)
{
  double const fraction = double((index * 2654435761ULL) % 10007) / 10006.0;
  return std::size_t(2048 * std::pow(25.0, fraction));
}

// "a,b,c" of every UID from `first` in steps of `step`, `count` of them.
std::string uid_set(std::uint64_t first, std::uint64_t step, std::uint64_t count)
{
  std::string set;
  for(std::uint64_t i = 0; i != count; ++i)
    set += (i ? "," : "") + std::to_string(first + i * step);
  return set;
}

std::string driver_path()
{
  return std::string(vez::build::build_root()) + "/Frameworks/accounts/accounts_sync_driver";
}

struct contender_t {
  std::string name;
  std::vector<std::string> first;  // the first download
  std::vector<std::string> quick;  // a quick resynchronisation (empty: none)
  std::vector<std::string> full;   // a full resynchronisation
  std::map<std::string, std::string> environment;
  std::string log;
  std::map<std::string, run_t> runs;
};

void print_row(contender_t const& contender, char const* step)
{
  auto const it = contender.runs.find(step);
  if(it == contender.runs.end())
    return;
  std::printf("| %s | %s | %.2f s | %.1f MB | %s |\n", contender.name.c_str(), step, it->second.seconds,
    it->second.peak_kb / 1024.0, it->second.ok ? "ok" : "FAILED");
}

std::string count_line(std::string const& support, std::string const& log)
{
  std::string const output = log + ".count";
  ::unlink(output.c_str());
  run({ driver_path(), "--support", support, "--count" }, {}, output);
  std::ifstream in(output);
  std::string line;
  std::string last;
  while(std::getline(in, line))
    if(line.rfind("count ", 0) == 0)
      last = line;
  return last;
}

} // namespace

int main(int argc, char** argv)
{
  std::uint64_t count = 100000;
  bool with_mbsync = true;
  bool with_offlineimap = true;
  bool keep = false;
  bool first_only = false;
  std::vector<std::string> wrap;
  std::string mail_cache;
  std::string timeout = "7200";
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      count = std::strtoull(argv[++i], nullptr, 10);
    else if(std::strcmp(argv[i], "--no-mbsync") == 0)
      with_mbsync = false;
    else if(std::strcmp(argv[i], "--no-offlineimap") == 0)
      with_offlineimap = false;
    else if(std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = argv[++i];
    else if(std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else if(std::strcmp(argv[i], "--first-only") == 0)
      first_only = true;
    else if(std::strcmp(argv[i], "--mail-cache") == 0 && i + 1 < argc)
      mail_cache = argv[++i];
    else if(std::strcmp(argv[i], "--wrap") == 0 && i + 1 < argc)
      wrap = text::tokenize(argv[++i], " ");
    else
    {
      std::fputs("usage: account_sync_bench [--messages N] [--no-mbsync] [--no-offlineimap] [--keep] [--timeout S] "
                 "[--first-only] [--wrap PROGRAM] [--mail-cache DIR]\n",
        stderr);
      return 2;
    }
  }
  if(::access(driver_path().c_str(), X_OK) != 0)
  {
    std::fprintf(stderr, "Error: %s is missing (build the accounts_sync_driver target)\n", driver_path().c_str());
    return 1;
  }
  ks::test::dovecot_t* server = ks::test::dovecot_t::shared();
  if(!server)
  {
    std::fprintf(stderr, "Error: Dovecot could not be started: %s\n", ks::test::dovecot_t::start_failure().c_str());
    return 1;
  }
  server->add_user(user, password);

  char temporary[] = "/tmp/ks-account-sync-bench-XXXXXX";
  if(!::mkdtemp(temporary))
    return 1;
  std::string const scratch = temporary;
  std::string const log = scratch + "/bench.log";

  // Loading: one `doveadm save` per message (from a file), six at a time,
  // each six in UID order.
  auto start = clock_type::now();
  std::uint64_t bytes = 0;
  std::string const doveadm = "/usr/bin/doveadm";
  std::string const configuration = server->configuration_path();
  std::string const load = scratch + "/load";
  // doveadm reads the files as the mail user.
  ::chmod(scratch.c_str(), 0711);
  ::mkdir(load.c_str(), 0755);
  ::chmod(load.c_str(), 0755);
  // The loaded mailbox of an earlier run with the same count: the messages
  // and flags are generated the same way every time, so a copy of its
  // folder (with Dovecot's index and UID list) stands for loading again.
  std::string const inbox = server->mailbox_path(user, "INBOX");
  std::string const mail_home = inbox.substr(0, inbox.rfind('/'));
  std::string const cached = mail_cache.empty() ? std::string() : mail_cache + "/" + std::to_string(count);
  bool const from_cache = !cached.empty() && ::access((cached + "/home").c_str(), F_OK) == 0;
  if(from_cache)
  {
    if(!run({ "/bin/cp", "-a", cached + "/home", mail_home }, {}, "/dev/null").ok)
    {
      std::fprintf(stderr, "Error: could not copy the mailbox from %s\n", cached.c_str());
      return 1;
    }
    for(std::uint64_t i = 0; i < count; ++i)
      bytes += bench_message(i, bench_size(i)).size();
  }
  for(std::uint64_t first = 0; !from_cache && first < count; first += 6)
  {
    std::vector<std::pair<pid_t, std::string>> running;
    for(std::uint64_t i = first; i < std::min<std::uint64_t>(count, first + 6); ++i)
    {
      std::string const message = bench_message(i, bench_size(i));
      bytes += message.size();
      std::string const file = load + "/" + std::to_string(i) + ".eml";
      std::ofstream(file, std::ios::binary) << message;
      ::chmod(file.c_str(), 0644);
      pid_t const pid = ::fork();
      if(pid == 0)
      {
        ::execl(doveadm.c_str(), doveadm.c_str(), "-c", configuration.c_str(), "save", "-u", user.c_str(), "-m", "INBOX",
          file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      running.emplace_back(pid, file);
    }
    for(auto const& [pid, file] : running)
    {
      int status = -1;
      bool const saved = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ::unlink(file.c_str());
      if(!saved)
      {
        std::fprintf(stderr, "Error: doveadm save failed for %s (%d)\n", file.c_str(), status);
        return 1;
      }
    }
  }
  if(!from_cache)
  {
    // 90 % seen, every 9th flagged, as a mailbox that has been read for years.
    server->doveadm({ "flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "all" });
    server->doveadm({ "flags", "remove", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", uid_set(1, 10, count / 10) });
    server->doveadm({ "flags", "add", "-u", user, "\\Flagged", "mailbox", "INBOX", "uid", uid_set(1, 9, count / 9) });
    if(!cached.empty())
    {
      ::mkdir(mail_cache.c_str(), 0700);
      ::mkdir(cached.c_str(), 0700);
      if(!run({ "/bin/cp", "-a", mail_home, cached + "/home" }, {}, "/dev/null").ok)
        std::fprintf(stderr, "Warning: could not keep the mailbox in %s\n", cached.c_str());
    }
  }
  std::printf("Mailbox: %llu messages, %.1f MB (average %.1f KB), %s in %.1f s\n",
    static_cast<unsigned long long>(count), bytes / 1e6, bytes / 1e3 / double(count ? count : 1),
    from_cache ? "copied from the mail cache" : "saved with doveadm save", std::chrono::duration<double>(clock_type::now() - start).count());
  // Index and page cache warm before anything is timed.
  start = clock_type::now();
  run({ doveadm, "-c", configuration, "fetch", "-u", user, "text", "mailbox", "INBOX", "all" }, {}, "/dev/null");
  std::printf("Server warmed in %.1f s\n", std::chrono::duration<double>(clock_type::now() - start).count());
  std::fflush(stdout);
  if(char const* hold = std::getenv("KS_BENCH_HOLD"))
  {
    std::ofstream(hold) << "remove to start timing\n";
    std::printf("Holding while %s exists\n", hold);
    std::fflush(stdout);
    while(::access(hold, F_OK) == 0)
      ::sleep(1);
    // The page cache may have cooled meanwhile.
    run({ doveadm, "-c", configuration, "fetch", "-u", user, "text", "mailbox", "INBOX", "all" }, {}, "/dev/null");
  }

  std::vector<contender_t> contenders;
  {
    contender_t ours;
    ours.name = "ours";
    std::string const home = scratch + "/ours";
    ::mkdir(home.c_str(), 0700);
    std::vector<std::string> base = wrap;
    base.insert(base.end(), { driver_path(), "--support", home + "/support/", "--port",
      std::to_string(server->imap_port()), "--user", user, "--ca", server->ca_file(), "--until", "idle", "--timeout",
      timeout, "--no-uid-checks" });
    ours.first = base;
    ours.quick = base;
    ours.full = base;
    ours.full.push_back("--full");
    ours.environment = { { "HOME", home }, { "XDG_CONFIG_HOME", home + "/config" },
      { "XDG_STATE_HOME", home + "/state" }, { "XDG_CACHE_HOME", home + "/cache" }, { "XDG_DATA_HOME", home + "/data" },
      { "KS_DRIVER_PASSWORD", password } };
    ours.log = home + "/log";
    contenders.push_back(ours);
  }
  if(with_mbsync)
  {
    contender_t mbsync;
    mbsync.name = "mbsync (FSync yes)";
    std::string const home = scratch + "/mbsync";
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/mail").c_str(), 0700);
    std::ofstream(home + "/mbsyncrc")
      << "IMAPAccount bench\nHost localhost\nPort " << server->imaps_port() << "\nUser " << user << "\nPass "
      << password << "\nSSLType IMAPS\nCertificateFile " << server->ca_file() << "\n\n"
      << "IMAPStore remote\nAccount bench\n\n"
      << "MaildirStore local\nPath " << home << "/mail/\nInbox " << home << "/mail/INBOX\n\n"
      << "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
    mbsync.first = { "/usr/bin/mbsync", "-q", "-c", home + "/mbsyncrc", "bench" };
    mbsync.full = mbsync.first;
    mbsync.environment = { { "HOME", home } };
    mbsync.log = home + "/log";
    contenders.push_back(mbsync);
  }
  if(with_offlineimap)
  {
    contender_t offlineimap;
    offlineimap.name = "offlineimap3";
    std::string const home = scratch + "/offlineimap";
    ::mkdir(home.c_str(), 0700);
    std::ofstream(home + "/offlineimaprc")
      << "[general]\naccounts = bench\nmetadata = " << home << "/metadata\n\n"
      << "[Account bench]\nlocalrepository = local\nremoterepository = remote\n\n"
      << "[Repository local]\ntype = Maildir\nlocalfolders = " << home << "/mail\n\n"
      << "[Repository remote]\ntype = IMAP\nremotehost = localhost\nremoteport = " << server->imaps_port()
      << "\nremoteuser = " << user << "\nremotepass = " << password << "\nssl = yes\nsslcacertfile = "
      << server->ca_file() << "\nfolderfilter = lambda folder: folder == 'INBOX'\nreadonly = True\n";
    offlineimap.first = { "/usr/bin/offlineimap", "-c", home + "/offlineimaprc", "-u", "quiet" };
    offlineimap.full = offlineimap.first;
    offlineimap.quick = offlineimap.first;
    offlineimap.quick.push_back("-q");
    offlineimap.environment = { { "HOME", home } };
    offlineimap.log = home + "/log";
    contenders.push_back(offlineimap);
  }

  auto step = [&](char const* name, auto choose) {
    for(contender_t& contender : contenders)
    {
      std::vector<std::string> const& argv = choose(contender);
      if(argv.empty())
        continue;
      run_t const result = run(argv, contender.environment, contender.log);
      contender.runs[name] = result;
      std::printf("%s, %s: %.2f s, peak %.1f MB%s\n", contender.name.c_str(), name, result.seconds,
        result.peak_kb / 1024.0, result.ok ? "" : " (FAILED: see the log)");
      std::fflush(stdout);
    }
  };
  step("first download", [](contender_t const& c) -> std::vector<std::string> const& { return c.first; });
  std::printf("ours after the first download: %s\n", count_line(scratch + "/ours/support/", log).c_str());
  if(first_only)
  {
    if(!keep)
      ks::test::remove_tree(scratch);
    return 0;
  }
  // KS_BENCH_PAUSE=FILE: after the first download, print the command of ours
  // and wait while FILE exists (for profiling a resync by hand).
  if(char const* pause = std::getenv("KS_BENCH_PAUSE"))
  {
    std::string line;
    for(auto const& [name, value] : contenders.front().environment)
      line += name + "='" + value + "' ";
    for(std::string const& argument : contenders.front().quick)
      line += "'" + argument + "' ";
    std::ofstream(std::string(pause) + ".command") << line << "\n";
    std::ofstream(pause) << "remove to continue\n";
    std::printf("Paused: %s.command\n", pause);
    std::fflush(stdout);
    while(::access(pause, F_OK) == 0)
      ::sleep(1);
  }
  step("no change, quick", [](contender_t const& c) -> std::vector<std::string> const& { return c.quick; });
  step("no change, full", [](contender_t const& c) -> std::vector<std::string> const& { return c.full; });
  // The running application: no process start, no store to open, no login.
  std::vector<double> warm = warm_resyncs(contenders.front().quick, contenders.front().environment,
    contenders.front().log, 3, 10);
  std::sort(warm.begin(), warm.end());
  if(!warm.empty())
    std::printf("ours, no change, warm (the running account, %zu resyncs after 3 not counted): median %.1f ms, "
                "min %.1f ms, max %.1f ms\n",
      warm.size(), warm[warm.size() / 2], warm.front(), warm.back());
  else
    std::printf("ours, no change, warm: FAILED (see the log)\n");
  std::fflush(stdout);

  // Churn: 10,000 flag changes and 5,000 expunges spread over the mailbox.
  std::uint64_t const flag_changes = std::min<std::uint64_t>(10000, count / 2);
  std::uint64_t const expunges = std::min<std::uint64_t>(5000, count / 4);
  std::uint64_t const flag_step = std::max<std::uint64_t>(1, count / flag_changes);
  server->doveadm({ "flags", "add", "-u", user, "$Churned", "mailbox", "INBOX", "uid", uid_set(1, flag_step, flag_changes) });
  std::uint64_t const expunge_step = std::max<std::uint64_t>(1, count / expunges);
  server->doveadm({ "expunge", "-u", user, "mailbox", "INBOX", "uid", uid_set(2, expunge_step, expunges) });
  std::printf("Churn: %llu flag changes, %llu expunges\n", static_cast<unsigned long long>(flag_changes),
    static_cast<unsigned long long>(expunges));
  step("after churn, quick", [](contender_t const& c) -> std::vector<std::string> const& { return c.quick; });
  step("after churn, full", [](contender_t const& c) -> std::vector<std::string> const& { return c.full; });
  std::printf("ours after the churn: %s\n", count_line(scratch + "/ours/support/", log).c_str());

  std::printf("\n| contender | step | time | peak memory | |\n|---|---|---|---|---|\n");
  for(char const* name : { "first download", "no change, quick", "no change, full", "after churn, quick",
         "after churn, full" })
    for(contender_t const& contender : contenders)
      print_row(contender, name);

  auto seconds = [&](std::string const& contender, char const* name) {
    for(contender_t const& c : contenders)
      if(c.name == contender && c.runs.count(name))
        return c.runs.at(name).seconds;
    return 0.0;
  };
  if(with_mbsync)
  {
    double const ours_first = seconds("ours", "first download");
    double const ours_quick = seconds("ours", "no change, quick");
    double const mbsync_first = seconds("mbsync (FSync yes)", "first download");
    double const mbsync_again = seconds("mbsync (FSync yes)", "no change, full");
    if(ours_first > 0 && ours_quick > 0)
      std::printf("\nmbsync / ours: first download %.2fx, no-change resync %.1fx (ours quick), %.1fx (ours full)\n",
        mbsync_first / ours_first, mbsync_again / ours_quick, mbsync_again / seconds("ours", "no change, full"));
    if(!warm.empty())
      std::printf("mbsync / ours warm (median): no-change resync %.1fx\n", mbsync_again * 1000 / warm[warm.size() / 2]);
  }
  if(!keep)
    ks::test::remove_tree(scratch);
  else
    std::printf("Kept %s\n", scratch.c_str());
  return 0;
}

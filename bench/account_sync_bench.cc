// The whole synchronisation of an IMAP account into the store, beside mbsync
// on the same Dovecot in the same run:
//  1. first download of an INBOX of N messages (100,000 by default; 2-50 KB,
//     sizes spread evenly on a log scale; half plain ASCII text, the rest
//     UTF-8 text, alternatives and attachments: sync_messages.h) until the
//     last body is stored (ours: the account is idle in INBOX with
//     everything saved crash-safely);
//  2. a resynchronisation with nothing changed: ours quick (CONDSTORE) and
//     full (every UID and its flags); mbsync has one mode;
//  3. remote churn: N/10 keyword changes and N/20 expunges (10,000 / 5,000
//     at 100,000) made with doveadm, then each side synchronises again.
// Every comparison runs in pairs that alternate which side goes first
// (peer_pairs.h: --pairs, five by default and at least five) and reports the
// median ratio mbsync / ours and its range; --first-pairs below five (a first
// download of 500,000 takes long) alternates the same way but is marked as
// no comparison. Each timed churn run has churn of its own (other messages
// expunged, the keyword set or cleared again), made just before it: the
// first client after another's changes pays the server's own bringing up to
// date of the mailbox (Dovecot reads a Maildir changed a moment ago again),
// so two sides timed one after the other on one churn would not do the same
// work. After each run the expunged messages are delivered again and both
// sides catch up (not timed), so every run sees a mailbox of N.
// Every run is a child process; its time is the wall-clock time to its exit
// and its peak memory the child's maximum resident set size.
// Ours is also timed as the running application works (warm: the driver kept
// running with the store open and INBOX in IDLE): a no-change resync
// (SIGUSR1, the driver's own time to being back in IDLE with everything
// saved), and the churn (the time from the end of the other client's changes
// to the driver back in IDLE with them applied and saved, confirmed by a
// resync). mbsync has no such mode: the warm figures are not the same work
// as its cold runs.
// Ours is the synchronisation driver (accounts_sync_driver) of this build,
// over STARTTLS; mbsync logs in with TLS from the first byte.
//
//   account_sync_bench [--messages N] [--no-mbsync] [--keep] [--pairs P]
//                      [--first-pairs P]     (pairs of first downloads; --pairs by default)
//                      [--timeout SECONDS]   (each run of ours; 7200 by default)
//                      [--first-only]        (the first downloads alone)
//                      [--wrap PROGRAM]      (ours run under it, e.g. a heap profiler)
//
// The mailbox is loaded by writing the message files into its Maildir
// (named so that Dovecot numbers them in order) and letting Dovecot index
// them; flags as in a mailbox read for years (90 % seen, every 9th flagged).
// KS_BENCH_HOLD=FILE in the environment: once the mailbox is loaded, the
// benchmark waits while FILE exists before anything is timed (to load a large
// mailbox while the build to be measured is still being made).
// KS_BENCH_PAUSE=FILE in the environment: after the first download, the
// command of ours' quick resync goes to FILE.command and the benchmark waits
// while FILE exists (for profiling a resync by hand against the same server).
// KS_BENCH_PAUSE_WARM=FILE: the same before the warm rounds, after the cold
// churn rounds have changed the mailbox (the server's state as the warm rounds
// find it).
// Ours runs without the debugging check of its UID map (--no-uid-checks), as
// the application ships.
//
// The messages are generated deterministically; nothing large is kept (the
// scratch folder is removed at the end unless --keep).
#include <foundation/text.h>
#include "line_child.h"
#include "peer_pairs.h"
#include "maildir_delivery.h"
#include <platform/build_paths.h>
#include "bench_dovecot.h"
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
#include <functional>
#include <map>
#include <optional>
#include <sstream>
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
  bench::child_exec_t const child(argv, environment);
  auto const start = clock_type::now();
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const in = ::open(input.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    child.exec();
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

// The driver's command with another "--until" state in place of "idle".
std::vector<std::string> until_state(std::vector<std::string> argv, char const* state)
{
  std::replace(argv.begin(), argv.end(), std::string("idle"), std::string(state));
  return argv;
}

// Ours as the running application: the driver started with "--until never"
// and kept running (the store open, INBOX in IDLE) until the object goes.
class warm_driver_t {
public:
  warm_driver_t(std::vector<std::string> argv, std::map<std::string, std::string> const& environment,
    std::string const& log)
    : _child(until_state(std::move(argv), "never"), environment, log)
  {
    _ready = _child.pid() > 0 && !_child.next("idle").empty();
  }

  bool ready() const { return _ready; }

  // A synchronisation of the whole account (SIGUSR1), waited for until the
  // driver is back in IDLE with everything saved (it starts once the account
  // is at rest): the driver's own milliseconds, and the wall-clock seconds
  // from the signal. Empty when the driver ended.
  std::optional<std::pair<double, double>> resync()
  {
    if(!_ready)
      return std::nullopt;
    auto const start = clock_type::now();
    ::kill(_child.pid(), SIGUSR1);
    std::string const line = _child.next("resynced ");
    if(line.empty())
    {
      _ready = false;
      return std::nullopt;
    }
    return std::make_pair(std::atof(line.c_str() + 9), std::chrono::duration<double>(clock_type::now() - start).count());
  }

private:
  bench::line_child_t _child;
  bool _ready = false;
};

// The UIDs of `doveadm search ... all` ("<mailbox GUID> <UID>" lines).
std::vector<std::uint64_t> listed_uids(std::string const& listed)
{
  std::vector<std::uint64_t> uids;
  std::istringstream lines(listed);
  std::string guid;
  std::uint64_t uid = 0;
  while(lines >> guid >> uid)
    uids.push_back(uid);
  return uids;
}

// The messages a churn round expunges: `removals` of the mailbox's current
// UIDs, spread evenly over it and shifted by the round, none that the
// round's keyword change touches (UIDs 10, 20, ... up to N, which stay).
std::vector<std::uint64_t> churn_removals(std::vector<std::uint64_t> const& uids, std::uint64_t removals, int round)
{
  std::vector<std::uint64_t> candidates;
  for(std::uint64_t uid : uids)
  {
    if(uid % 10 != 0)
      candidates.push_back(uid);
  }
  std::vector<std::uint64_t> chosen;
  if(removals == 0 || candidates.size() < removals)
    return chosen;
  std::size_t const stride = candidates.size() / removals;
  for(std::size_t i = std::size_t(round) % stride; i < candidates.size() && chosen.size() < removals; i += stride)
    chosen.push_back(candidates[i]);
  return chosen;
}

struct side_t {
  std::string name;
  std::string home;
  std::string log;
  std::vector<std::string> first; // the first download
  std::vector<std::string> quick; // a quick resynchronisation
  std::vector<std::string> full;  // a full resynchronisation
  std::map<std::string, std::string> environment;
  std::function<void()> forget;   // drops the local copy, for another first download
  std::vector<long> peaks_kb;     // of the timed runs since last cleared
};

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
  bool keep = false;
  bool first_only = false;
  bool warm_only = false;
  int pairs = 5;
  int first_pairs = -1;
  std::vector<std::string> wrap;
  std::string timeout = "7200";
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      count = std::strtoull(argv[++i], nullptr, 10);
    else if(std::strcmp(argv[i], "--no-mbsync") == 0)
      with_mbsync = false;
    else if(std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = argv[++i];
    else if(std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else if(std::strcmp(argv[i], "--first-only") == 0)
      first_only = true;
    else if(std::strcmp(argv[i], "--warm-only") == 0)
      warm_only = true;
    else if(std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
      pairs = std::clamp(std::atoi(argv[++i]), 5, 6);
    else if(std::strcmp(argv[i], "--first-pairs") == 0 && i + 1 < argc)
      first_pairs = std::clamp(std::atoi(argv[++i]), 1, 50);
    else if(std::strcmp(argv[i], "--wrap") == 0 && i + 1 < argc)
      wrap = text::tokenize(argv[++i], " ");
    else
    {
      std::fputs("usage: account_sync_bench [--messages N] [--no-mbsync] [--keep] [--pairs P] [--first-pairs P] "
                 "[--timeout S] [--first-only] [--warm-only] [--wrap PROGRAM]\n",
        stderr);
      return 2;
    }
  }
  if(first_pairs < 0)
    first_pairs = pairs;
  if(count < 40)
  {
    std::fputs("Error: --messages must be at least 40\n", stderr);
    return 2;
  }
  if(::access(driver_path().c_str(), X_OK) != 0)
  {
    std::fprintf(stderr, "Error: %s is missing (build the accounts_sync_driver target)\n", driver_path().c_str());
    return 1;
  }
  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  server->add_user(user, password);

  char temporary[] = "/tmp/ks-account-sync-bench-XXXXXX";
  if(!::mkdtemp(temporary))
    return 1;
  std::string const scratch = temporary;
  std::string const log = scratch + "/bench.log";
  std::string const doveadm = "/usr/bin/doveadm";
  std::string const configuration = server->configuration_path();

  // Loading: Dovecot makes INBOX's Maildir as the mail user, six processes
  // write the files, Dovecot indexes them on the first fetch.
  auto start = clock_type::now();
  server->doveadm({ "mailbox", "status", "-u", user, "messages", "INBOX" });
  std::string const inbox = server->mailbox_path(user, "INBOX");
  std::uint64_t bytes = 0;
  if(!ks::bench::deliver_in_parallel(inbox, count))
  {
    std::fprintf(stderr, "Error: could not write the messages into %s\n", inbox.c_str());
    return 1;
  }
  for(std::uint64_t i = 0; i < count; ++i)
    bytes += ks::bench::maildir_message(i, ks::bench::maildir_message_size(i)).size();
  // Index and page cache warm before anything is timed.
  run({ doveadm, "-c", configuration, "fetch", "-u", user, "text", "mailbox", "INBOX", "all" }, {}, "/dev/null");
  std::optional<std::string> const status = server->doveadm({ "mailbox", "status", "-u", user, "messages unseen", "INBOX" });
  std::printf("Mailbox: %llu messages, %.1f MB (average %.1f KB), written and indexed in %.1f s; server: %s",
    static_cast<unsigned long long>(count), bytes / 1e6, bytes / 1e3 / double(count),
    std::chrono::duration<double>(clock_type::now() - start).count(), status ? status->c_str() : "no status\n");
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

  side_t ours;
  ours.name = "ours";
  ours.home = scratch + "/ours";
  {
    std::vector<std::string> base = wrap;
    base.insert(base.end(), { driver_path(), "--support", ours.home + "/support/", "--port",
      std::to_string(server->imap_port()), "--user", user, "--ca", server->ca_file(), "--until", "idle", "--timeout",
      timeout, "--no-uid-checks" });
    ours.first = base;
    ours.quick = base;
    ours.full = base;
    ours.full.push_back("--full");
    ours.environment = { { "HOME", ours.home }, { "XDG_CONFIG_HOME", ours.home + "/config" },
      { "XDG_STATE_HOME", ours.home + "/state" }, { "XDG_CACHE_HOME", ours.home + "/cache" },
      { "XDG_DATA_HOME", ours.home + "/data" }, { "KS_DRIVER_PASSWORD", password } };
    ours.log = scratch + "/ours.log";
    ours.forget = [home = ours.home] {
      ks::test::remove_tree(home);
      ::mkdir(home.c_str(), 0700);
    };
  }
  side_t mbsync;
  mbsync.name = "mbsync";
  mbsync.home = scratch + "/mbsync";
  {
    ::mkdir(mbsync.home.c_str(), 0700);
    std::ofstream(mbsync.home + "/mbsyncrc")
      << "IMAPAccount bench\nHost localhost\nPort " << server->imaps_port() << "\nUser " << user << "\nPass "
      << password << "\nSSLType IMAPS\nCertificateFile " << server->ca_file() << "\n\n"
      << "IMAPStore remote\nAccount bench\n\n"
      << "MaildirStore local\nPath " << mbsync.home << "/mail/\nInbox " << mbsync.home << "/mail/INBOX\n\n"
      << "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nExpunge Near\nSyncState *\n";
    mbsync.first = { "/usr/bin/mbsync", "-q", "-c", mbsync.home + "/mbsyncrc", "bench" };
    mbsync.quick = mbsync.first;
    mbsync.full = mbsync.first;
    mbsync.environment = { { "HOME", mbsync.home } };
    mbsync.log = scratch + "/mbsync.log";
    mbsync.forget = [mail = mbsync.home + "/mail"] {
      ks::test::remove_tree(mail);
      ::mkdir(mail.c_str(), 0700);
    };
  }
  ours.forget();
  mbsync.forget();

  // One timed run; its peak memory kept in the side's list.
  // A failed run counts 0 s (its pair's ratio is then 0) and says so.
  auto timed = [&](side_t& side, std::vector<std::string> const& command, char const* what) {
    run_t const result = run(command, side.environment, side.log);
    std::printf("  %s, %s: %.3f s, peak %.1f MB%s\n", side.name.c_str(), what, result.seconds, result.peak_kb / 1024.0,
      result.ok ? "" : " (FAILED: see the log)");
    std::fflush(stdout);
    side.peaks_kb.push_back(result.peak_kb);
    return result.ok ? result.seconds : 0.0;
  };
  std::vector<std::pair<std::string, bench::pairs_t>> comparisons;
  // Ours (side A) beside mbsync (side B) in alternating pairs; fewer than
  // five (--first-pairs for large first downloads) alternate the same way but
  // are marked as no comparison; without mbsync ours runs alone.
  auto compare = [&](std::string const& label, int count_of_pairs, std::function<double()> const& ours_run,
                   std::function<double()> const& peer_run, std::function<void()> const& before,
                   std::function<void()> const& between) {
    std::printf("%s: %d %s\n", label.c_str(), count_of_pairs, with_mbsync ? "pairs" : "runs of ours alone");
    std::fflush(stdout);
    bench::pairs_t result;
    if(with_mbsync)
      result = bench::alternate_pairs(size_t(count_of_pairs), ours_run, peer_run, before, between);
    else
    {
      for(int run = 0; run != count_of_pairs; ++run)
      {
        if(before)
          before();
        result.a.push_back(ours_run());
      }
    }
    if(!result.ratios.empty())
      std::printf("%s: mbsync / ours %.2fx median (%.2f-%.2f) over %zu pairs%s\n", label.c_str(), result.median_ratio(),
        result.min_ratio(), result.max_ratio(), result.ratios.size(),
        result.ratios.size() < 5 ? " (fewer than five pairs: no comparison)" : "");
    std::fflush(stdout);
    comparisons.emplace_back(label, result);
  };

  // 1. First download: both sides start empty in every pair.
  ours.peaks_kb.clear();
  mbsync.peaks_kb.clear();
  compare("first download", first_pairs, [&] { return timed(ours, ours.first, "first download"); },
    [&] { return timed(mbsync, mbsync.first, "first download"); },
    [&] {
      ours.forget();
      mbsync.forget();
    },
    {});
  auto const peak_line = [](side_t const& side) {
    if(side.peaks_kb.empty())
      return std::string("—");
    std::vector<double> megabytes;
    for(long kb : side.peaks_kb)
      megabytes.push_back(kb / 1024.0);
    return text::format("%.1f MB median (%.1f-%.1f)", bench::pairs_t::median(megabytes),
      *std::min_element(megabytes.begin(), megabytes.end()), *std::max_element(megabytes.begin(), megabytes.end()));
  };
  std::string const ours_first_peak = peak_line(ours);
  std::string const mbsync_first_peak = peak_line(mbsync);
  std::printf("first download peak memory: ours %s, mbsync %s\n", ours_first_peak.c_str(),
    with_mbsync ? mbsync_first_peak.c_str() : "not run");
  std::printf("ours after the first download: %s\n", count_line(ours.home + "/support/", log).c_str());
  std::fflush(stdout);

  if(!first_only)
  {
    if(char const* pause = std::getenv("KS_BENCH_PAUSE"))
    {
      std::string line;
      for(auto const& [name, value] : ours.environment)
        line += name + "='" + value + "' ";
      for(std::string const& argument : ours.quick)
        line += "'" + argument + "' ";
      std::ofstream(std::string(pause) + ".command") << line << "\n";
      std::ofstream(pause) << "remove to continue\n";
      std::printf("Paused: %s.command\n", pause);
      std::fflush(stdout);
      while(::access(pause, F_OK) == 0)
        ::sleep(1);
    }

    // 2. No change, cold.
    ours.peaks_kb.clear();
    if(!warm_only)
    {
      compare("no change, quick (cold)", pairs, [&] { return timed(ours, ours.quick, "no change, quick"); },
        [&] { return timed(mbsync, mbsync.quick, "no change"); }, {}, {});
      compare("no change, full (cold)", pairs, [&] { return timed(ours, ours.full, "no change, full"); },
        [&] { return timed(mbsync, mbsync.full, "no change"); }, {}, {});
    }
    std::string const ours_resync_peak = peak_line(ours);

    // 3. Churn, cold: every timed run its own round; the expunged messages
    // come back before the next round (or after the last) and both sides
    // catch up untimed. A round sets the keyword "$Churn" on N/10 messages or
    // clears it again (a Maildir holds 26 keywords at most).
    int round = 0;
    std::vector<std::uint64_t> expunged;
    // The message (its index in the corpus) behind each UID delivered again,
    // so that it comes back with its own text and flags; a UID up to N is
    // message UID - 1.
    std::map<std::uint64_t, std::uint64_t> redelivered;
    std::uint64_t highest_uid = count;
    auto current_uids = [&] {
      std::optional<std::string> const listed = server->doveadm({ "search", "-u", user, "mailbox", "INBOX", "all" });
      return listed_uids(listed ? *listed : std::string());
    };
    auto churn = [&] {
      expunged = churn_removals(current_uids(), count / 20, round);
      if(expunged.size() != count / 20)
        std::fprintf(stderr, "Warning: churn round %d expunges %zu messages instead of %llu\n", round, expunged.size(),
          static_cast<unsigned long long>(count / 20));
      std::string set;
      for(std::uint64_t uid : expunged)
        set += (set.empty() ? "" : ",") + std::to_string(uid);
      server->doveadm({ "flags", round % 2 == 0 ? "add" : "remove", "-u", user, "$Churn", "mailbox", "INBOX", "uid",
        uid_set(10, 10, count / 10) });
      if(!set.empty())
        server->doveadm({ "expunge", "-u", user, "mailbox", "INBOX", "uid", set });
      ++round;
    };
    // The files' names put them in the order of their indexes, which is the
    // order of the UIDs Dovecot gives them.
    auto redeliver = [&] {
      std::vector<std::uint64_t> indexes;
      for(std::uint64_t uid : expunged)
      {
        auto const known = redelivered.find(uid);
        indexes.push_back(known == redelivered.end() ? uid - 1 : known->second);
        if(known != redelivered.end())
          redelivered.erase(known);
      }
      std::sort(indexes.begin(), indexes.end());
      std::uint64_t ignored = 0;
      for(std::uint64_t index : indexes)
        ks::bench::deliver(inbox, index, index + 1, count, ignored, round);
      // The search makes Dovecot take the new files in.
      std::vector<std::uint64_t> added;
      for(std::uint64_t uid : current_uids())
      {
        if(uid > highest_uid)
          added.push_back(uid);
      }
      if(added.size() != indexes.size())
        std::fprintf(stderr, "Warning: %zu messages delivered again, %zu new UIDs\n", indexes.size(), added.size());
      std::sort(added.begin(), added.end());
      for(std::size_t i = 0; i < added.size() && i < indexes.size(); ++i)
        redelivered[added[i]] = indexes[i];
      if(!added.empty())
        highest_uid = added.back();
    };
    // Ours catches up until the store's removal of the expunged messages is
    // done too: a run that ends at rest leaves it for the next start, and the
    // next timed run would pay for it (the warm driver for all of them).
    std::vector<std::string> const settling = until_state(ours.quick, "settled");
    auto catch_up = [&] {
      if(expunged.empty())
        return;
      redeliver();
      expunged.clear();
      run(settling, ours.environment, ours.log);
      if(with_mbsync)
        run(mbsync.quick, mbsync.environment, mbsync.log);
    };
    auto churn_pair = [&] {
      catch_up();
      churn();
    };
    std::uint64_t const changes = count / 10;
    std::uint64_t const removals = count / 20;
    std::printf("Churn: %llu keyword changes and %llu expunges per timed run\n", static_cast<unsigned long long>(changes),
      static_cast<unsigned long long>(removals));
    if(!warm_only)
    {
      compare("churn, quick (cold)", pairs, [&] { return timed(ours, ours.quick, "churn, quick"); },
        [&] { return timed(mbsync, mbsync.quick, "churn"); }, churn_pair, churn_pair);
      compare("churn, full (cold)", pairs, [&] { return timed(ours, ours.full, "churn, full"); },
        [&] { return timed(mbsync, mbsync.full, "churn"); }, churn_pair, churn_pair);
    }
    catch_up();
    std::printf("ours after the churn: %s\n", count_line(ours.home + "/support/", log).c_str());

    if(char const* pause = std::getenv("KS_BENCH_PAUSE_WARM"))
    {
      std::ofstream(pause) << "remove to continue\n";
      std::printf("Paused before the warm rounds: INBOX at %s, configuration %s\n", inbox.c_str(),
        configuration.c_str());
      std::fflush(stdout);
      while(::access(pause, F_OK) == 0)
        ::sleep(1);
    }

    // 4. Warm: the running application, not the same work as a cold run.
    std::vector<double> warm_no_change;
    std::vector<double> warm_churn;
    {
      warm_driver_t driver(ours.quick, ours.environment, ours.log);
      for(int i = 0; driver.ready() && i != 13; ++i)
      {
        auto const time = driver.resync();
        if(time && i >= 3)
          warm_no_change.push_back(time->first);
      }
      for(int i = 0; driver.ready() && i != pairs; ++i)
      {
        churn();
        auto const time = driver.resync();
        if(time)
          warm_churn.push_back(time->second * 1000);
        redeliver();
        expunged.clear();
        // IDLE hears the delivery within its one-second check.
        ::sleep(2);
        driver.resync();
      }
    }
    auto const ms_line = [](std::vector<double> const& values) {
      if(values.empty())
        return std::string("FAILED (see the log)");
      return text::format("median %.1f ms (%.1f-%.1f), %zu runs", bench::pairs_t::median(values),
        *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()), values.size());
    };
    std::printf("ours warm, no change (the running account; 3 not counted): %s\n", ms_line(warm_no_change).c_str());
    std::printf("ours warm, churn (end of the other client's changes to IDLE with them saved): %s\n",
      ms_line(warm_churn).c_str());
    std::printf("peak memory of ours' resyncs: %s\n", ours_resync_peak.c_str());
    if(with_mbsync)
    {
      for(auto const& [label, result] : comparisons)
      {
        if(label == "no change, full (cold)" && !warm_no_change.empty())
          std::printf("mbsync no change / ours warm no change: %.1fx (not the same work)\n",
            result.median_b() * 1000 / bench::pairs_t::median(warm_no_change));
        if(label == "churn, full (cold)" && !warm_churn.empty())
          std::printf("mbsync churn / ours warm churn: %.1fx (not the same work)\n",
            result.median_b() * 1000 / bench::pairs_t::median(warm_churn));
      }
    }
  }

  std::printf("\n| step | ours | mbsync | mbsync / ours (median, range) | pairs |\n|---|---|---|---|---|\n");
  for(auto const& [label, result] : comparisons)
  {
    auto const cell = [](std::vector<double> const& values) {
      if(values.empty())
        return std::string("—");
      return text::format("%.3f s (%.3f-%.3f)", bench::pairs_t::median(values),
        *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    };
    std::printf("| %s | %s | %s | %s | %zu |\n", label.c_str(), cell(result.a).c_str(), cell(result.b).c_str(),
      result.ratios.empty() ? "—"
                            : text::format("%.2fx (%.2f-%.2f)", result.median_ratio(), result.min_ratio(),
                                result.max_ratio()).c_str(),
      result.a.size());
  }
  std::printf("first download peak memory: ours %s, mbsync %s\n", ours_first_peak.c_str(),
    with_mbsync ? mbsync_first_peak.c_str() : "not run");
  if(!keep)
    ks::test::remove_tree(scratch);
  else
    std::printf("Kept %s\n", scratch.c_str());
  return 0;
}

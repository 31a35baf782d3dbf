// Many accounts on one server, beside mbsync with the same channels: U
// Dovecot users (20 by default), each with M mailboxes (250: INBOX and
// "Box001" ...) of N messages (200), one million messages in all by default.
//  1. full synchronisation: every account from nothing until every message is
//     stored (ours: every account came to rest after a whole pass, INBOX in
//     IDLE, everything saved crash-safely);
//  2. start-up with nothing changed on the server: ours opens the store, reads
//     the UID values of every stored message and the accounts, synchronises
//     every account again and comes to rest; mbsync runs its channels again.
// Ours saves as the application does (in the background, five seconds after
// the first change) and once more, waited for, when every account is at rest.
// Each contender runs as a child process: its time is the wall-clock time to
// its exit, its memory the child's peak resident set. Ours is the IMAP
// account manager of this build with every account in "Sources.plist"
// (STARTTLS on the plain port), run by this program itself (--ours); mbsync
// gets one channel per user (`Patterns *`, `Sync Pull`, TLS from the first
// byte) and runs them all (-a).
//
//   many_accounts_bench [--users U] [--mailboxes M] [--messages N]
//                       [--no-mbsync] [--keep] [--timeout SECONDS]
//                       [--profile FILE]  (our start-up step under perf record)
//
// The mail is written straight into the users' Maildir folders (the same
// bytes and flags in every run: 90 % seen, every 9th flagged, 0.8-3 KB), every
// mailbox is subscribed, then Dovecot indexes every mailbox and reads every
// message once before anything is timed. Nothing large is kept: the server's mail goes with the server,
// the scratch folder (the contenders' copies) unless --keep.
#include <accounts/imap_account.h>
#include <accounts/arbiter.h>
#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <network/connection.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>
#include <query/controller.h>
#include <query/persistent_set_query.h>
#include <query/query_manager.h>
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include "child_exec.h"
#include "sync_messages.h"
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include "bench_dovecot.h"
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string const password = "bench-password";

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// --- our side: the account manager in a process of its own -------------------------------

// Remembers which accounts finished a whole server-to-client pass.
class pass_listener_t : public ks::source_callback_base_t {
public:
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    std::string url;
    if(kind == ks::source_change::synchronized && plist::get_key_path(mailbox, "uuid", url))
      synchronized.insert(url);
  }
  std::set<std::string> synchronized;
};

// Nothing waits, and every open connection is an IDLE one.
bool resting(ks::account_t const& account)
{
  if(!account.waiting_actions.empty())
    return false;
  for(std::shared_ptr<ks::connection_t> const& connection : account.active_connections)
  {
    auto const imap = std::dynamic_pointer_cast<ks::imap_t>(connection);
    if(!imap || !imap->is_idle_running())
      return false;
  }
  return true;
}

// --ours SUPPORT/ CA EXPECTED TIMEOUT REPORT: writes "open", "started" and
// "done" lines (seconds since the start) to REPORT; exit status 0 only when
// every account came to rest with at least EXPECTED messages stored.
int run_ours(char** argv)
{
  auto const start = clock_type::now();
  std::string const support = argv[0];
  std::string const ca_file = argv[1];
  std::size_t const expected = std::strtoull(argv[2], nullptr, 10);
  double const timeout = std::atof(argv[3]);
  std::FILE* const report = std::fopen(argv[4], "a");
  if(!report)
    return 64;
  auto say = [&](std::string const& line) {
    std::fprintf(report, "%s %.3f\n", line.c_str(), seconds_since(start));
    std::fflush(report);
  };

  field_parsers_singleton.init();
  vez::defaults::register_defaults({ { "KsFetchedCleanupDone", true } });
  vez::application_t::set_support_path(support);
  atomic_saving::handle_markers(support);
  auto store = std::make_shared<database_t>();
  database::save_collector_t collector(*store, support);
  store->init(support);
  // The controller's alias of the messages not being expunged.
  store->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
  say("open");

  ks::set_password_requester([](ks::password_request_t const&, ks::password_reply_t reply) {
    char const* const secret = std::getenv("KS_BENCH_PASSWORD");
    reply(secret ? secret : "", no_header_value);
  });
  ks::net::set_extra_ca_file_for_testing(ca_file);

  controller_t controller(store);
  auto manager = std::make_shared<ks::imap_account_manager_t>(controller.get_tags_manager());
  manager->set_changes_callback_info(store->callback_info);
  auto listener = std::make_shared<pass_listener_t>();
  manager->source_callbacks.insert(listener);
  manager->init(store);
  say("started " + std::to_string(manager->accounts.size()) + " accounts");
  manager->synchronize_all();

  std::optional<clock_type::time_point> first_change;
  auto last_progress = clock_type::now();
  int status = 2;
  while(seconds_since(start) < timeout)
  {
    vez::dispatch::main_loop::pump_until([] { return false; }, 5ms);
    std::size_t at_rest = 0;
    for(auto const& [key, account] : manager->accounts)
      at_rest += resting(*account) ? 1 : 0;
    bool const all_rest = listener->synchronized.size() == manager->accounts.size() && at_rest == manager->accounts.size();
    if(clock_type::now() - last_progress >= 5s)
    {
      say(text::format("progress: %zu stored, %zu accounts passed, %zu at rest",
        store->msgs->current_set().size(), listener->synchronized.size(), at_rest));
      last_progress = clock_type::now();
    }
    // As the application's save cycle: five seconds after the first change,
    // in the background; at rest at once, and waited for, so that the end
    // is on the disk.
    if(!collector.has_changes())
      first_change.reset();
    else if(!first_change)
      first_change = clock_type::now();
    if(first_change && (all_rest || clock_type::now() - *first_change >= 5s))
    {
      collector.save();
      first_change.reset();
      if(all_rest)
        atomic_saving::wait_for_pending_saves();
      continue; // the save's own reports may start work again
    }
    if(all_rest && !collector.has_changes() && store->msgs->current_set().size() >= expected)
    {
      atomic_saving::wait_for_pending_saves();
      status = 0;
      break;
    }
  }
  say((status == 0 ? "done stored " : "timeout stored ") + std::to_string(store->msgs->current_set().size()));
  // As the application quits: every connection closed, then a last save.
  bool disconnected = false;
  manager->arbiter->disconnect([&](bool finished, std::uint64_t) { disconnected = disconnected || finished; });
  vez::dispatch::main_loop::pump_until([&] { return disconnected; }, 10s);
  collector.save();
  atomic_saving::wait_for_pending_saves();
  std::fclose(report);
  std::_Exit(status);
}

// --- the benchmark ------------------------------------------------------------------------

struct run_t {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

run_t run(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
  std::string const& log)
{
  bench::child_exec_t const child(argv, environment);
  auto const start = clock_type::now();
  pid_t const pid = ::fork();
  if(pid == 0)
  {
    int const in = ::open("/dev/null", O_RDONLY);
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    child.exec();
  }
  run_t result;
  int status = -1;
  struct rusage usage {};
  if(pid > 0 && ::wait4(pid, &status, 0, &usage) == pid)
  {
    result.seconds = seconds_since(start);
    result.peak_kb = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if(!result.ok)
    std::fprintf(stderr, "Note: %s ended with status %d (log: %s)\n", argv[0].c_str(), status, log.c_str());
  return result;
}

// A message of about `size` bytes; the same for the same index in every run.
std::string bench_message(std::uint64_t index, std::size_t size)
{
  return ks::bench::sync_message(index, size, 'a');
}

// 0.8-3 KB, evenly spread on a log scale.
std::size_t bench_size(std::uint64_t index)
{
  double const fraction = double((index * 2654435761ULL) % 10007) / 10006.0;
  return std::size_t(800 * std::pow(3.75, fraction));
}

std::string user_name(unsigned user)
{
  return text::format("bench%02u", user + 1);
}

// Maildir flags: 90 % seen, every 9th flagged.
std::string message_flags(std::uint64_t index)
{
  return std::string(index % 9 == 0 ? "F" : "") + (index % 10 != 0 ? "S" : "");
}

std::string mailbox_name(unsigned mailbox)
{
  return mailbox == 0 ? std::string("INBOX") : text::format("Box%03u", mailbox);
}

// Writes one user's mailboxes into its Maildir, with the owner of the
// user's folder (made by the server's helper with the first INBOX message,
// which is left out here). Returns the bytes written.
std::uint64_t write_user(ks::test::dovecot_t& server, unsigned user, unsigned mailboxes, unsigned messages)
{
  std::uint64_t bytes = 0;
  struct stat owner {};
  ::stat(server.mailbox_path(user_name(user), "INBOX").c_str(), &owner);
  for(unsigned mailbox = 0; mailbox != mailboxes; ++mailbox)
  {
    std::uint64_t const first = (std::uint64_t(user) * mailboxes + mailbox) * messages;
    std::string const folder = server.mailbox_path(user_name(user), mailbox_name(mailbox));
    for(std::string const& path : { folder, folder + "/cur", folder + "/new", folder + "/tmp" })
    {
      ::mkdir(path.c_str(), 0700);
      [[maybe_unused]] int const ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
    }
    for(unsigned i = mailbox == 0 ? 1 : 0; i < messages; ++i)
    {
      std::uint64_t const index = first + i;
      std::string const message = bench_message(index, bench_size(index));
      bytes += message.size();
      std::string const path = folder + "/cur/"
        + text::format("1765800000.B%llu.bench:2,", static_cast<unsigned long long>(index)) + message_flags(index);
      int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if(fd < 0 || ::write(fd, message.data(), message.size()) != ssize_t(message.size()))
        std::fprintf(stderr, "Error: cannot write %s\n", path.c_str());
      if(fd >= 0)
      {
        [[maybe_unused]] int const ignored = ::fchown(fd, owner.st_uid, owner.st_gid);
        ::close(fd);
      }
    }
  }
  return bytes;
}

// Runs `work(i)` for i in [0, count) on six threads.
template <typename F>
void in_parallel(unsigned count, F work)
{
  std::atomic<unsigned> next{ 0 };
  std::vector<std::thread> threads;
  for(unsigned t = 0; t != 6; ++t)
  {
    threads.emplace_back([&] {
      for(unsigned i = next++; i < count; i = next++)
        work(i);
    });
  }
  for(std::thread& thread : threads)
    thread.join();
}

std::string self_path()
{
  char buffer[4096];
  ssize_t const n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// The last line of the report that starts with `word`, without it.
std::string report_value(std::string const& report, std::string const& word)
{
  std::ifstream in(report);
  std::string line;
  std::string found;
  while(std::getline(in, line))
    if(line.rfind(word + " ", 0) == 0)
      found = line.substr(word.size() + 1);
  return found;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc == 7 && std::strcmp(argv[1], "--ours") == 0)
    return run_ours(argv + 2);

  unsigned users = 20;
  unsigned mailboxes = 250;
  unsigned messages = 200;
  bool with_mbsync = true;
  bool keep = false;
  std::string profile;
  std::string timeout = "7200";
  for(int i = 1; i < argc; ++i)
  {
    auto number = [&] { return unsigned(std::strtoul(argv[++i], nullptr, 10)); };
    if(std::strcmp(argv[i], "--users") == 0 && i + 1 < argc)
      users = number();
    else if(std::strcmp(argv[i], "--mailboxes") == 0 && i + 1 < argc)
      mailboxes = number();
    else if(std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      messages = number();
    else if(std::strcmp(argv[i], "--no-mbsync") == 0)
      with_mbsync = false;
    else if(std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
      profile = argv[++i];
    else if(std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else if(std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      timeout = argv[++i];
    else
    {
      std::fputs("usage: many_accounts_bench [--users U] [--mailboxes M] [--messages N] [--no-mbsync] [--keep] "
                 "[--timeout SECONDS] [--profile FILE]\n",
        stderr);
      return 2;
    }
  }
  if(users == 0 || mailboxes == 0 || messages == 0)
    return 2;
  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  std::uint64_t const total = std::uint64_t(users) * mailboxes * messages;

  char temporary[] = "/tmp/ks-many-accounts-bench-XXXXXX";
  if(!::mkdtemp(temporary))
    return 1;
  std::string const scratch = temporary;

  auto start = clock_type::now();
  std::atomic<std::uint64_t> bytes{ 0 };
  for(unsigned user = 0; user != users; ++user)
  {
    server->add_user(user_name(user), password);
    std::uint64_t const index = std::uint64_t(user) * mailboxes * messages;
    std::string const message = bench_message(index, bench_size(index));
    server->add_message(user_name(user), "INBOX", message, message_flags(index));
    bytes += message.size();
  }
  in_parallel(users, [&](unsigned user) { bytes += write_user(*server, user, mailboxes, messages); });
  std::printf("Mail: %u users x %u mailboxes x %u messages = %llu messages, %.1f MB, written in %.1f s\n", users,
    mailboxes, messages, static_cast<unsigned long long>(total), double(bytes) / 1e6, seconds_since(start));
  std::fflush(stdout);
  // Every mailbox subscribed (as a user's folders are), indexed (UIDs given)
  // and every message read once.
  start = clock_type::now();
  std::string const doveadm = "/usr/bin/doveadm";
  std::string const configuration = server->configuration_path();
  in_parallel(users, [&](unsigned user) {
    std::vector<std::string> subscribe = { doveadm, "-c", configuration, "mailbox", "subscribe", "-u", user_name(user) };
    for(unsigned mailbox = 1; mailbox < mailboxes; ++mailbox)
      subscribe.push_back(mailbox_name(mailbox));
    if(mailboxes > 1)
      run(subscribe, {}, "/dev/null");
    run({ doveadm, "-c", configuration, "fetch", "-u", user_name(user), "uid", "mailbox", "*", "all" }, {},
      "/dev/null");
    run({ doveadm, "-c", configuration, "fetch", "-u", user_name(user), "text", "mailbox", "*", "all" }, {},
      "/dev/null");
  });
  std::printf("Server indexed and warmed in %.1f s\n", seconds_since(start));
  std::fflush(stdout);

  struct contender_t {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    std::string log;
    std::string report; // ours only
    std::map<std::string, run_t> runs;
  };
  std::vector<contender_t> contenders;
  {
    contender_t ours;
    ours.name = "ours";
    std::string const home = scratch + "/ours";
    std::string const support = home + "/support/";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(support.c_str(), 0700);
    std::string sources = "{ sources = (\n";
    for(unsigned user = 0; user != users; ++user)
      sources += "  { serverURL = \"imap://" + user_name(user) + "@127.0.0.1\"; portSelection = manual; port = \""
        + std::to_string(server->imap_port()) + "\"; },\n";
    sources += "); }\n";
    path::set_content(support + "Sources.plist", sources);
    ours.report = home + "/report";
    ours.argv = { self_path(), "--ours", support, server->ca_file(), std::to_string(total), timeout, ours.report };
    ours.environment = { { "HOME", home }, { "XDG_CONFIG_HOME", home + "/config" },
      { "XDG_STATE_HOME", home + "/state" }, { "XDG_CACHE_HOME", home + "/cache" }, { "XDG_DATA_HOME", home + "/data" },
      { "KS_BENCH_PASSWORD", password } };
    ours.log = home + "/log";
    contenders.push_back(ours);
  }
  if(with_mbsync)
  {
    contender_t mbsync;
    mbsync.name = "mbsync";
    std::string const home = scratch + "/mbsync";
    ::mkdir(home.c_str(), 0700);
    std::ofstream configuration_file(home + "/mbsyncrc");
    for(unsigned user = 0; user != users; ++user)
    {
      std::string const name = user_name(user);
      std::string const mail = home + "/mail/" + name;
      ::mkdir((home + "/mail").c_str(), 0700);
      ::mkdir(mail.c_str(), 0700);
      configuration_file << "IMAPAccount " << name << "\nHost localhost\nPort " << server->imaps_port() << "\nUser "
                         << name << "\nPass " << password << "\nSSLType IMAPS\nCertificateFile "
                         << server->ca_file() << "\n\n"
                         << "IMAPStore " << name << "-remote\nAccount " << name << "\n\n"
                         << "MaildirStore " << name << "-local\nPath " << mail << "/\nInbox " << mail
                         << "/INBOX\nSubFolders Verbatim\n\n"
                         << "Channel " << name << "\nFar :" << name << "-remote:\nNear :" << name
                         << "-local:\nPatterns *\nCreate Near\nSync Pull\nSyncState *\n\n";
    }
    configuration_file.close();
    mbsync.argv = { "/usr/bin/mbsync", "-q", "-c", home + "/mbsyncrc", "-a" };
    mbsync.environment = { { "HOME", home } };
    mbsync.log = home + "/log";
    contenders.push_back(mbsync);
  }

  for(char const* step : { "full synchronisation", "start-up, nothing changed" })
  {
    for(contender_t& contender : contenders)
    {
      std::vector<std::string> argv = contender.argv;
      if(!profile.empty() && &contender == &contenders.front() && step[0] == 's')
        argv.insert(argv.begin(), { "/usr/bin/perf", "record", "-g", "-o", profile, "--" });
      run_t const result = run(argv, contender.environment, contender.log);
      contender.runs[step] = result;
      std::printf("%s, %s: %.2f s, peak %.1f MB%s\n", contender.name.c_str(), step, result.seconds,
        result.peak_kb / 1024.0, result.ok ? "" : " (FAILED: see the log)");
      if(!contender.report.empty())
        std::printf("  store open at %s s, accounts made at %s s, done at %s s\n",
          report_value(contender.report, "open").c_str(), report_value(contender.report, "started").c_str(),
          report_value(contender.report, "done").c_str());
      std::fflush(stdout);
    }
  }
  if(with_mbsync)
  {
    auto seconds = [&](std::size_t contender, char const* step) { return contenders[contender].runs[step].seconds; };
    std::printf("\nmbsync / ours: full synchronisation %.2fx, start-up with nothing changed %.2fx\n",
      seconds(1, "full synchronisation") / seconds(0, "full synchronisation"),
      seconds(1, "start-up, nothing changed") / seconds(0, "start-up, nothing changed"));
  }
  // The server's folder, mail included, goes when the server stops.
  if(!keep)
    ks::test::remove_tree(scratch);
  else
    std::printf("Kept %s\n", scratch.c_str());
  return 0;
}

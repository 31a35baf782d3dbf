// A server with many mailboxes: the time to list them and bring the list into
// an IMAP account, beside mbsync listing the same server, in the same run.
//
//   mailbox_list_bench [--mailboxes N] [--runs R] [--no-mbsync]
//
// One Dovecot user (started by the benchmark on 127.0.0.1) gets N mailboxes
// (10,000 by default, "Box00000" ...), each an empty Maildir folder, all
// subscribed; Dovecot opens and lists them once before anything is timed. Every
// contender logs in over TLS (TLS from the first byte).
//  - mbsync: `mbsync -l` on a channel with `Patterns *` (it logs in, lists
//    the mailboxes and prints them);
//  - ours, list: the list action of the IMAP layer on a connection of its own
//    (LSUB, the account's default), from connecting to the result;
//  - ours, apply: that result brought into an IMAP account of the account
//    manager on the main thread (`handle_mailboxes`: an entry and a mailbox
//    object for each, each mailbox's synchronisation queued), wall-clock and
//    the main thread's processor time. The account's connections then start
//    synchronising in the background; they are not waited for.
// Each figure is the median of R runs (5 by default; with mbsync at least
// five pairs, peer_pairs.h); apply uses a new account manager and store each
// run. The contenders take turns, the first of each pair alternating, and the
// ratio is the median of the pairs'.
#include <accounts/arbiter.h>
#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>
#include <query/controller.h>
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <network/action.h>
#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include "bench_dovecot.h"
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>
#include "peer_pairs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string const user = "bench";
std::string const password = "bench-password";

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double thread_seconds()
{
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

using bench::pairs_t;

std::string mailbox_name(unsigned i)
{
  return text::format("Box%05u", i);
}

// Empty Maildir folders with the owner of the user's INBOX, all subscribed.
// The subscriptions are written as Dovecot keeps them (a version line, a
// blank line, one name a line): `doveadm mailbox subscribe` rewrites the
// whole file for each name, which takes minutes at 10,000.
void make_mailboxes(ks::test::dovecot_t& server, unsigned count)
{
  server.add_message(user, "INBOX", "Subject: first\r\n\r\nHello.\r\n");
  struct stat owner {};
  ::stat(server.mailbox_path(user, "INBOX").c_str(), &owner);
  std::string subscriptions = "V\t2\n\n";
  for(unsigned i = 0; i != count; ++i)
  {
    std::string const folder = server.mailbox_path(user, mailbox_name(i));
    for(std::string const& path : { folder, folder + "/cur", folder + "/new", folder + "/tmp" })
    {
      ::mkdir(path.c_str(), 0700);
      [[maybe_unused]] int const ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
    }
    subscriptions += mailbox_name(i) + "\n";
  }
  std::string const file = server.mailbox_path(user, "INBOX") + "/subscriptions";
  if(!path::set_content(file, subscriptions))
  {
    std::fputs("Error: the subscriptions could not be written\n", stderr);
    std::exit(1);
  }
  [[maybe_unused]] int const ignored = ::chown(file.c_str(), owner.st_uid, owner.st_gid);
  // Each mailbox opened once, untimed, as a server that has served them
  // before has them: the list asks their status, and a mailbox Dovecot
  // never opened gets its index files made then (milliseconds each).
  if(!server.doveadm({ "mailbox", "status", "-u", user, "messages uidnext uidvalidity highestmodseq", "*" }))
  {
    std::fputs("Error: doveadm mailbox status failed\n", stderr);
    std::exit(1);
  }
  auto const listed = server.doveadm({ "mailbox", "list", "-s", "-u", user });
  std::size_t const lines = listed ? std::size_t(std::count(listed->begin(), listed->end(), '\n')) : 0;
  std::printf("Server: %u mailboxes made; doveadm lists %zu subscribed\n", count, lines);
}

// Our list action on a connection of its own; the result.
std::shared_ptr<ks::imap_result_t> list_once(ks::test::dovecot_t const& server, double& seconds)
{
  auto const start = clock_type::now();
  auto imap = ks::imap_t::create();
  imap->set_hostname("127.0.0.1");
  imap->username = user;
  imap->set_port(std::to_string(server.imaps_port()) + "s");
  imap->set_action(std::make_shared<ks::imap_action_t>(ks::action_kind::list_mailboxes, std::string()));
  int const code = imap->run_action();
  auto result = std::static_pointer_cast<ks::imap_result_t>(imap->retrieve_and_reset_data());
  seconds = seconds_since(start);
  if(code != 0)
  {
    std::fprintf(stderr, "Error: the list failed with %d: %s\n", code, imap->get_error_string().c_str());
    std::exit(1);
  }
  imap->disconnect();
  return result;
}

struct applied_t {
  double seconds = 0;
  double processor = 0;
  std::size_t entries = 0;
};

// The result brought into a new account of a new manager and store.
applied_t apply_once(ks::test::dovecot_t const& server, ks::imap_result_t const& result, std::string const& scratch, int run)
{
  std::string const support = scratch + "/support" + std::to_string(run) + "/";
  ::mkdir(support.c_str(), 0700);
  std::string const sources = "{ sources = ( { serverURL = \"imap://" + user + "@127.0.0.1\"; portSelection = manual; port = \""
    + std::to_string(server.imaps_port()) + "s\"; } ); }\n";
  path::set_content(support + "Sources.plist", sources);
  vez::application_t::set_support_path(support);
  auto store = std::make_shared<database_t>();
  database::save_collector_t collector(*store, support);
  store->init(support);
  controller_t controller(store);
  auto manager = std::make_shared<ks::imap_account_manager_t>(controller.get_tags_manager());
  manager->set_changes_callback_info(store->callback_info);
  manager->init(store);
  auto* account = dynamic_cast<ks::imap_account_t*>(manager->accounts.begin()->second.get());
  if(!account)
  {
    std::fputs("Error: no account\n", stderr);
    std::exit(1);
  }
  plist::dictionary_t hierarchy;
  account->get_hierarchy(hierarchy);
  account->has_handled_data = true; // as after the account's first result

  applied_t out;
  auto const start = clock_type::now();
  double const processor = thread_seconds();
  account->handle_mailboxes(result);
  out.processor = thread_seconds() - processor;
  out.seconds = seconds_since(start);
  if(plist::dictionary_t const* all = plist::get_dictionary(account->state, "mailboxes"))
    out.entries = all->size();

  bool disconnected = false;
  manager->arbiter->disconnect([&](bool finished, std::uint64_t) { disconnected = disconnected || finished; });
  vez::dispatch::main_loop::pump_until([&] { return disconnected; }, std::chrono::seconds(20));
  return out;
}

std::string write_mbsync_configuration(ks::test::dovecot_t const& server, std::string const& folder)
{
  std::string const path = folder + "/mbsyncrc";
  std::ofstream out(path);
  out << "IMAPAccount bench\nHost localhost\nPort " << server.imaps_port() << "\nUser " << user << "\nPass " << password
      << "\nSSLType IMAPS\nCertificateFile " << server.ca_file() << "\n\n"
      << "IMAPStore remote\nAccount bench\n\n"
      << "MaildirStore local\nPath " << folder << "/mail/\nInbox " << folder << "/mail/INBOX\nSubFolders Verbatim\n\n"
      << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\nSync Pull\nSyncState *\n";
  return path;
}

// `mbsync -l`: the mailboxes of the channel, listed; the count of lines.
double run_mbsync_list(std::string const& configuration, std::string const& output, std::size_t& lines)
{
  auto const start = clock_type::now();
  std::string const command = "/usr/bin/mbsync -l -c '" + configuration + "' bench > '" + output + "'";
  int const status = std::system(command.c_str());
  double const seconds = seconds_since(start);
  if(status != 0)
  {
    std::fprintf(stderr, "Error: mbsync failed (%d)\n", status);
    std::exit(1);
  }
  std::string const listed = path::content(output);
  lines = std::size_t(std::count(listed.begin(), listed.end(), '\n'));
  return seconds;
}

} // namespace

int main(int argc, char** argv)
{
  unsigned count = 10000;
  int runs = 5;
  bool with_mbsync = true;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--mailboxes") == 0 && i + 1 < argc)
      count = unsigned(std::strtoul(argv[++i], nullptr, 10));
    else if(std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if(std::strcmp(argv[i], "--no-mbsync") == 0)
      with_mbsync = false;
    else
    {
      std::fputs("usage: mailbox_list_bench [--mailboxes N] [--runs R] [--no-mbsync]\n", stderr);
      return 2;
    }
  }
  ks::test::temp_home_t const home; // preferences and logs of ours stay out of the user's
  field_parsers_singleton.init();
  vez::defaults::register_defaults({ { "KsFetchedCleanupDone", true } });

  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  server->add_user(user, password);
  ks::net::set_extra_ca_file_for_testing(server->ca_file());
  ks::set_password_requester(
    [](ks::password_request_t const&, ks::password_reply_t reply) { reply(password, no_header_value); });
  make_mailboxes(*server, count);

  char temporary[] = "/tmp/ks-mailbox-list-bench-XXXXXX";
  if(!::mkdtemp(temporary))
    return 1;
  std::string const scratch = temporary;

  std::string configuration;
  if(with_mbsync)
  {
    ::mkdir((scratch + "/mbsync").c_str(), 0700);
    ::mkdir((scratch + "/mbsync/mail").c_str(), 0700);
    configuration = write_mbsync_configuration(*server, scratch + "/mbsync");
  }

  // The contenders take turns in pairs, the first of each pair alternating
  // (peer_pairs.h), so that a machine whose speed drifts (it is shared)
  // weighs on both alike; the ratio is taken pair by pair.
  std::size_t mbsync_lines = 0;
  std::vector<double> list_seconds;
  std::vector<double> apply_seconds;
  std::vector<double> apply_processor;
  std::size_t listed = 0;
  std::size_t entries = 0;
  int run = 0;
  auto const ours = [&] {
    double seconds = 0;
    std::shared_ptr<ks::imap_result_t> const result = list_once(*server, seconds);
    list_seconds.push_back(seconds);
    listed = result->mailboxes.size();
    applied_t const applied = apply_once(*server, *result, scratch, run++);
    apply_seconds.push_back(applied.seconds);
    apply_processor.push_back(applied.processor);
    entries = applied.entries;
    std::printf("ours: list %.3f s (%zu mailboxes), apply %.3f s (processor %.3f s, %zu entries)\n", seconds, listed,
      applied.seconds, applied.processor, entries);
    std::fflush(stdout);
    return seconds + applied.seconds;
  };
  auto const mbsync = [&] {
    double const seconds = run_mbsync_list(configuration, scratch + "/mbsync/listed", mbsync_lines);
    std::printf("mbsync -l: %.3f s (%zu lines)\n", seconds, mbsync_lines);
    std::fflush(stdout);
    return seconds;
  };
  bench::pairs_t pairs;
  if(with_mbsync)
    pairs = bench::run_pairs(std::size_t(runs), ours, mbsync);
  else
  {
    for(int i = 0; i < runs; ++i)
      ours();
  }
  double const total = pairs_t::median(list_seconds) + pairs_t::median(apply_seconds);
  std::printf("\n| contender | mailboxes | list | apply (processor) | total |\n|---|---|---|---|---|\n");
  if(with_mbsync)
    std::printf("| mbsync -l | %zu | | | %.3f s |\n", mbsync_lines, pairs.median_b());
  std::printf("| ours | %zu | %.3f s | %.3f s (%.3f s) | %.3f s |\n", listed, pairs_t::median(list_seconds), pairs_t::median(apply_seconds),
    pairs_t::median(apply_processor), total);
  if(with_mbsync)
  {
    std::printf("\nmbsync / ours, pair by pair: median %.2f, range %.2f - %.2f (%zu pairs)\n", pairs.median_ratio(),
      pairs.min_ratio(), pairs.max_ratio(), pairs.ratios.size());
  }
  ks::test::remove_tree(scratch);
  std::fflush(stdout);
  std::_Exit(entries >= count ? 0 : 1);
}

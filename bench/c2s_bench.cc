// Local changes carried to the server, beside doveadm doing the same on the
// server itself (the lower bound: no network, no client):
//  1. an INBOX of N messages (50,000 by default, about 1 KB each) is
//     downloaded into a fresh store by the IMAP account manager;
//  2. locally, R messages (50,000) are marked read and M (20,000) of them
//     are moved to "Archive", as the user would;
//  3. the planner and the accounts carry that to Dovecot: timed from the
//     change to an empty "IMAPCandidates" with nothing in flight, counting
//     the protocol actions (batches) and the IMAP commands sent; and until
//     the pass over what the change made candidates ends (main thread
//     only: it runs in slices, and nothing is sent before it ends);
//  4. doveadm marks R read and moves M on a second user with the same mail.
// Then one planning pass over 100,000 candidates (60,000 flag changes and
// 40,000 moves in a store of column values, accounts that never connect) is
// timed on its own, all its slices and its first.
//
//   c2s_bench [--messages N] [--read R] [--move M] [--candidates C] [--batch B]
//
// --batch sets "KsIMAPBatchSize" (copies and deletions per action; 100 when
// not set).
//
// The mail is generated deterministically; the scratch folder is removed.
#include <accounts/account_manager.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>
#include <query/controller.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include "bench_dovecot.h"
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The same index gives the same text, so both users of server_run get identical mail. Subject and
// Message-ID are unique per index while senders repeat after 300: index 301 is "Message 301" from
// "Sender 1".
std::string bench_message(std::uint64_t index)
{
  std::string text = text::format("From: Sender %llu <s%llu@bench.example>\nTo: bench@bench.example\n"
                                      "Subject: Message %llu\nMessage-ID: <c2s%llu@bench.example>\n"
                                      "Date: Tue, 15 Dec 2026 10:00:00 +0000\n\n",
    static_cast<unsigned long long>(index % 300), static_cast<unsigned long long>(index % 300),
    static_cast<unsigned long long>(index), static_cast<unsigned long long>(index));
  // Twelve lines of 77 bytes add 924 bytes, which with the headers makes the message about 1 KB.
  for(int line = 0; line < 12; ++line)
    text += "A line of the body of a message that is neither long nor short, as most are.\n";
  return text;
}

// Counts the work an account runs: actions per kind, and IMAP commands from
// the tag counters of its connections.
class counting_account_t : public ks::imap_account_t {
public:
  using imap_account_t::imap_account_t;
  // The kind is read before the action is moved on to the base class. A call adds one however many
  // messages the action covers, so the totals are batches, not messages.
  void run_action(std::shared_ptr<ks::action_t> action, std::shared_ptr<ks::connection_t> connection) override
  {
    if(counting)
      ++actions[action->kind];
    imap_account_t::run_action(std::move(action), std::move(connection));
  }
  // The connection's tag counter is read first, because the pointer is moved away in the next
  // statement.
  void did_finish(std::shared_ptr<ks::connection_t> connection) override
  {
    note_commands(*connection);
    imap_account_t::did_finish(std::move(connection));
  }
  // Adds the tags used since the last reading of this connection, then makes the current counter
  // the new baseline. With a baseline of 12 and a counter of 20 it adds 8, and a second call
  // straight after adds 0, so extra calls do no harm. While `counting` is false it just moves the
  // baseline. Connections that are not IMAP are ignored.
  void note_commands(ks::connection_t& connection)
  {
    auto* const imap = dynamic_cast<ks::imap_t*>(&connection);
    if(!imap)
      return;
    // A connection not met before starts from 0, so one opened while counting contributes all its
    // commands, those of its login included.
    std::uint64_t& seen = tags[imap];
    if(counting)
      commands += imap->get_tag_counter() - seen;
    seen = imap->get_tag_counter();
  }
  // Stays false during the download. server_run sets it once the baselines are taken and clears it
  // after the last reading.
  bool counting = false;
  std::map<std::int32_t, std::uint64_t> actions;
  std::uint64_t commands = 0;
  std::map<ks::imap_t*, std::uint64_t> tags;
};

// The manager with counting accounts and timed planning passes.
class bench_manager_t : public ks::imap_account_manager_t {
public:
  using imap_account_manager_t::imap_account_manager_t;
  using imap_account_manager_t::synchronize;
  // Times what runs inside this call. A pass may go on in later turns through `deferred_passes`,
  // and planner_run relies on the difference to tell the first slice from the whole pass. The size
  // is taken beforehand because `ids` is moved into the base call. This override would hide the
  // base class's other overloads without the using declaration above.
  void synchronize(id_set_t ids, std::string const& label) override
  {
    std::size_t const size = ids.size();
    auto const start = clock_type::now();
    imap_account_manager_t::synchronize(std::move(ids), label);
    double const took = seconds_since(start);
    ++passes;
    planning += took;
    if(took > longest)
    {
      longest = took;
      longest_size = size;
    }
  }
  std::size_t passes = 0;
  double planning = 0;
  double longest = 0;
  std::size_t longest_size = 0;

protected:
  // server_run casts its account to counting_account_t without a check, which holds because this
  // method creates it.
  std::shared_ptr<ks::imap_account_t> create_imap_account(plist::dictionary_t const& settings) override
  {
    return std::make_shared<counting_account_t>(arbiter, database, tags_manager, settings);
  }
};

// A store in a scratch folder of its own.
struct store_t {
  // The support path ends in a slash because callers append file names to it directly, as in
  // `support + "Sources.plist"`.
  explicit store_t(std::string const& folder) : support(folder + "/")
  {
    vez::application_t::set_support_path(support);
    database = std::make_shared<database_t>();
    collector = std::make_unique<database::save_collector_t>(*database, support);
    database->init(support);
    database->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
  }
  // The collector refers to the database, so it is dropped first, after a last save has reached
  // the disk. The second wait covers writes that the teardown itself may start. Whoever shares the
  // database must have let go of it before this runs, or the reset here does not destroy it.
  ~store_t()
  {
    collector->save();
    atomic_saving::wait_for_pending_saves();
    collector.reset();
    database.reset();
    atomic_saving::wait_for_pending_saves();
  }
  std::string support;
  std::shared_ptr<database_t> database;
  std::unique_ptr<database::save_collector_t> collector;
};

// True when no account has a waiting action or an active connection. It says nothing of work not
// yet planned, for example just after a change, so callers combine it with a condition on the
// messages or candidates.
bool quiet(ks::imap_account_manager_t& manager)
{
  for(auto const& [key, account] : manager.accounts)
  {
    if(!account->waiting_actions.empty())
      return false;
    if(account->arbiter->get_number_of_active_connections(account->get_server_url(), false) != 0)
      return false;
  }
  return true;
}

// doveadm prints one line per match, so the newlines are the count. A command that fails gives
// "?", which keeps it apart from a true count of 0.
std::string count_of(ks::test::dovecot_t& server, std::string const& user, std::string const& mailbox,
  std::string const& search)
{
  std::optional<std::string> const output =
    server.doveadm({ "search", "-u", user, "mailbox", mailbox, search });
  if(!output)
    return "?";
  std::size_t lines = 0;
  for(char const c : *output)
    lines += c == '\n' ? 1 : 0;
  return std::to_string(lines);
}

// Returns 1 when Dovecot does not start, the download does not finish or the candidates do not
// drain, otherwise 0. The counts it prints from the server are for the reader and do not affect
// the result.
int server_run(std::uint64_t count, std::uint64_t read, std::uint64_t moved, std::string const& scratch)
{
  ks::test::dovecot_t* const server = ks::bench::started_dovecot();
  if(!server)
    return 1;
  std::string const ours = "c2s-ours";
  std::string const peer = "c2s-peer";
  for(std::string const& user : { ours, peer })
  {
    server->add_user(user, "bench-password");
    for(std::uint64_t i = 0; i < count; ++i)
      server->add_message(user, "INBOX", bench_message(i));
    server->doveadm({ "mailbox", "create", "-u", user, "-s", "Archive" });
    server->doveadm({ "fetch", "-u", user, "uid", "mailbox", "INBOX", "all" }); // indexed before timing
  }

  // The test server's CA and the password reply must be in place before the first connection,
  // which synchronize_all brings about below.
  ks::net::set_extra_ca_file_for_testing(server->ca_file());
  ks::set_password_requester(
    [](ks::password_request_t const&, ks::password_reply_t reply) { reply("bench-password", no_header_value); });
  store_t store(scratch + "/ours");
  std::string const url = "imap://" + ours + "@127.0.0.1";
  // The manager's init turns this file into accounts, so it has to be written first. It names a
  // single source, which is why `accounts.begin()` further down is the account under test.
  path::set_content(store.support + "Sources.plist",
    "{ sources = ( { serverURL = \"" + url + "\"; portSelection = manual; port = \""
      + std::to_string(server->imap_port()) + "\"; } ); }");
  auto controller = std::make_unique<controller_t>(store.database);
  auto manager = std::make_shared<bench_manager_t>(controller->get_tags_manager());
  manager->init(store.database);
  auto& account = static_cast<counting_account_t&>(*manager->accounts.begin()->second);

  auto start = clock_type::now();
  manager->synchronize_all();
  // The message count alone is not enough: connections could still be busy after the last message
  // is stored, and their work would run into the timed part.
  if(!vez::dispatch::main_loop::pump_until(
       [&] { return store.database->msgs->current_set().size() == count && quiet(*manager); }, 3600s))
  {
    std::fprintf(stderr, "Error: the download did not finish (%zu stored)\n", store.database->msgs->current_set().size());
    return 1;
  }
  std::printf("Downloaded %llu messages in %.1f s\n", static_cast<unsigned long long>(count), seconds_since(start));

  // The local changes, in UID order as a selection in the message list.
  std::vector<std::pair<std::uint32_t, std::int32_t>> by_uid;
  // UIDs are compared as numbers. As text, "10" would sort before "9" and the selection would not
  // be in UID order.
  for(std::int32_t const id : store.database->msgs->current_set())
    by_uid.emplace_back(std::uint32_t(std::stoul(store.database->get_header_string(id, "#uid"))), id);
  // Pairs sort by UID first, so the loops below take the lowest UIDs, the same messages that
  // doveadm's ranges starting at 1 take for the peer.
  std::sort(by_uid.begin(), by_uid.end());
  std::string const inbox = url + "/INBOX";
  std::string const archive = url + "/Archive";
  manager->passes = 0;
  manager->planning = manager->longest = 0;
  // `counting` is still false, so these readings set baselines without adding anything. Without
  // them the first reading after the change would include the commands of the download.
  for(auto const& connection : account.active_connections)
    account.note_commands(*connection);
  for(auto const& connection : account.inactive_connections)
    account.note_commands(*connection);
  account.counting = true;
  start = clock_type::now();
  {
    // The scope ends before `local` is read, so the cost of completing the coalesced changes is
    // part of that time.
    database::coalesce_t const scope(*store.database, "bench changes");
    for(std::uint64_t i = 0; i < read && i < by_uid.size(); ++i)
      store.database->set_flag_state(by_uid[i].second, "\\Seen", true);
    // Moves overlap with the flag changes: with the defaults, UIDs 1 to 20,000 are both read and
    // moved, and 20,001 to 50,000 are just read.
    for(std::uint64_t i = 0; i < moved && i < by_uid.size(); ++i)
    {
      // The UID comes from the list since the header is cleared below. The old mailbox and UID are
      // kept because they are what still identifies the message on the server.
      auto const [uid, id] = by_uid[i];
      store.database->set_header(id, "#old-source", inbox);
      store.database->set_header(id, "#old-uid", std::to_string(uid));
      // The guard keeps a message without server flags from getting an empty "#old-server-flags"
      // header.
      if(store.database->exists_header(id, "#server-flags"))
      {
        store.database->set_header(id, "#old-server-flags", store.database->get_header_string(id, "#server-flags"));
        store.database->clear_header(id, "#server-flags");
      }
      // A UID is valid within one mailbox, so the INBOX number must not stay on a message whose
      // source becomes Archive.
      store.database->clear_header(id, "#uid");
      store.database->set_source(id, archive);
      manager->uid_values->update_message_location(1, id, inbox, 1, inbox, 0, uid, true);
    }
  }
  double const local = seconds_since(start);
  // The pass over what the change made candidates goes on in later turns,
  // a slice each; nothing is sent before it ends.
  vez::dispatch::main_loop::pump_until([&] { return manager->passes > 0 && manager->deferred_passes.empty(); }, 3600s);
  double const planned = seconds_since(start);
  // A timeout does not return here: the figures are still printed and the accounts shut down, and
  // `drained` decides the exit status at the end.
  bool const drained = vez::dispatch::main_loop::pump_until(
    [&] { return manager->candidates_query->current_set().empty() && manager->pending_ids.empty() && quiet(*manager); },
    3600s);
  double const to_empty = seconds_since(start);
  // Picks up commands sent since a connection last finished an action. It has to happen while
  // `counting` is still true.
  for(auto const& connection : account.inactive_connections)
    account.note_commands(*connection);
  for(auto const& connection : account.active_connections)
    account.note_commands(*connection);
  account.counting = false;
  if(!drained)
    std::fprintf(stderr, "Error: \"IMAPCandidates\" did not drain (%zu left)\n",
      manager->candidates_query->current_set().size());

  std::printf("Ours: local changes %.2f s; first pass planned %.3f s; to an empty \"IMAPCandidates\" %.2f s (from the change)\n",
    local, planned, to_empty);
  std::printf("  planning: %zu passes, %.2f s in all, longest %.3f s over %zu candidates\n", manager->passes,
    manager->planning, manager->longest, manager->longest_size);
  std::string kinds;
  std::uint64_t total = 0;
  for(auto const& [kind, number] : account.actions)
  {
    kinds += text::format(" %s %llu", ks::action_kind_name(kind), static_cast<unsigned long long>(number));
    total += number;
  }
  std::printf("  actions: %llu (%s ), IMAP commands sent: %llu\n", static_cast<unsigned long long>(total), kinds.c_str(),
    static_cast<unsigned long long>(account.commands));
  // With the default counts, a complete run shows INBOX 30000, Archive 20000 and seen 30000 +
  // 20000.
  std::printf("  server: INBOX %s, Archive %s, seen %s (INBOX) + %s (Archive)\n",
    count_of(*server, ours, "INBOX", "all").c_str(), count_of(*server, ours, "Archive", "all").c_str(),
    count_of(*server, ours, "INBOX", "seen").c_str(), count_of(*server, ours, "Archive", "seen").c_str());

  // Accounts go offline and lose their queues before the connections are broken, so no queued
  // action is left to run on them.
  for(auto const& [key, entry] : manager->accounts)
  {
    static_cast<ks::imap_account_t&>(*entry).set_state("", "offline");
    entry->clear_waiting_actions();
    entry->break_connections();
  }
  // Gives callbacks of the broken connections up to 30 s to run while their accounts still exist.
  vez::dispatch::main_loop::pump_until([&] { return ks::connection::pending_callbacks().empty(); }, 30s);
  // `account` refers into this map and must not be used from here on. Manager and controller go
  // before the store, whose database they were given.
  manager->accounts.clear();
  manager.reset();
  controller.reset();

  // The lower bound: the same on the server alone.
  start = clock_type::now();
  // Both mailboxes were filled from empty in the same order, so UIDs run from 1 and the ranges
  // match the local selection. Flags are set before the move, so the moved messages arrive in
  // Archive already read.
  server->doveadm({ "flags", "add", "-u", peer, "\\Seen", "mailbox", "INBOX", "uid", "1:" + std::to_string(read) });
  server->doveadm({ "move", "-u", peer, "Archive", "mailbox", "INBOX", "uid", "1:" + std::to_string(moved) });
  double const peer_time = seconds_since(start);
  std::printf("doveadm flags add + move: %.2f s; server: INBOX %s, Archive %s\n", peer_time,
    count_of(*server, peer, "INBOX", "all").c_str(), count_of(*server, peer, "Archive", "all").c_str());
  // Our time starts before the local changes are made, so the ratio includes them. A peer time of
  // 0 is replaced by 1 to avoid dividing by zero.
  std::printf("Ratio (ours / doveadm): %.1fx\n", to_empty / (peer_time > 0 ? peer_time : 1));
  return drained ? 0 : 1;
}

// Accounts that never connect: what a pass queues stays queued.
class idle_account_t : public ks::imap_account_t {
public:
  using imap_account_t::imap_account_t;
  void rerun_action(std::shared_ptr<ks::connection_t>) override {}
};

// Inherits the timed synchronize but creates idle accounts, which are not counting_account_t, so
// planner_run casts to the common base imap_account_t.
class idle_manager_t : public bench_manager_t {
protected:
  std::shared_ptr<ks::imap_account_t> create_imap_account(plist::dictionary_t const& settings) override
  {
    return std::make_shared<idle_account_t>(arbiter, database, tags_manager, settings);
  }
};

// Fills a store with synthetic candidates, hands them to the planner in one call and pumps the
// main loop until the deferred slices are done.
int planner_run(std::uint64_t candidates, std::string const& scratch)
{
  store_t store(scratch + "/planner");
  std::string const url = "imap://ann@mail.example";
  path::set_content(store.support + "Sources.plist", "{ sources = ( { serverURL = \"" + url + "\"; } ); }");
  plist::dictionary_t mailboxes;
  for(char const* name : { "INBOX", "Archive", "Lists", "Work" })
    mailboxes[name] = plist::dictionary_t{ { "schedule", "never" } };
  // The folder name is the account's URL without its scheme, so it must change together with
  // `url`. The state file lists the mailboxes the candidates use, as no connection will ever
  // report them.
  std::string const folder = store.support + "Messages/IMAP/ann@mail.example";
  std::filesystem::create_directories(folder);
  plist::save(folder + "/State.plist", plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml);

  // Column values only: no message files are read or written.
  {
    database::coalesce_t const scope(*store.database, "bench");
    auto& columns = store.database->oracle_manager;
    std::vector<std::int32_t> ids;
    // Ids are made in ascending order without repeats, which the `sorted_unique` tag below
    // promises to the set.
    for(std::uint64_t i = 0; i < candidates; ++i)
      ids.push_back(std::int32_t(1000 + i));
    store.database->msgs->add_msg_ids(id_set_t(ks::sorted_unique, ids), query::change_silently);
    static char const* const places[] = { "INBOX", "Lists", "Work" };
    for(std::uint64_t i = 0; i < candidates; ++i)
    {
      std::int32_t const id = std::int32_t(1000 + i);
      std::string const place = url + "/" + places[i % 3];
      std::string const uid = std::to_string(i + 1);
      // Three of five candidates are flag changes and two are moves, 60,000 and 40,000 of 100,000.
      // As 3 and 5 share no factor, both kinds spread over the three mailboxes. Index 7 is a flag
      // change in Lists with UID 8; index 8 is a move from Work with old UID 9.
      if(i % 5 < 3)
      {
        // The local flags hold \Seen and the server flags are empty; that difference is the change
        // to be carried over.
        columns.oracle_for_persistent_header("#source")->add_header(id, place);
        columns.oracle_for_persistent_header("#uid")->add_header(id, uid);
        columns.oracle_for_persistent_header("#flags")->add_header(id, "\\Seen");
        columns.oracle_for_persistent_header("#server-flags")->add_header(id, "");
      }
      else
      {
        // Same shape as the moves in server_run: the new source has no "#uid", and the old place
        // and UID are kept aside.
        columns.oracle_for_persistent_header("#source")->add_header(id, url + "/Archive");
        columns.oracle_for_persistent_header("#flags")->add_header(id, "");
        columns.oracle_for_persistent_header("#old-source")->add_header(id, place);
        columns.oracle_for_persistent_header("#old-uid")->add_header(id, uid);
      }
    }
  }
  auto manager = std::make_shared<idle_manager_t>();
  manager->init(store.database);
  auto& account = static_cast<ks::imap_account_t&>(*manager->accounts.begin()->second);
  plist::dictionary_t tree;
  account.get_hierarchy(tree);
  account.has_handled_data = true;
  // Runs what the setup posted before the counters are reset, so it does not count towards the
  // measured pass.
  vez::dispatch::main_loop::run_ready();
  manager->passes = 0;
  manager->planning = 0;
  // Held as a set of its own, so the size printed below is the number the pass began with.
  id_set_t const all = manager->candidates_query->current_set();
  auto const start = clock_type::now();
  manager->synchronize(all, "bench");
  // The pass goes on in later turns of the main queue, a slice each.
  vez::dispatch::main_loop::pump_until([&] { return manager->deferred_passes.empty(); }, 3600s);
  // `planning` was reset before the call and holds the time spent inside synchronize, while the
  // first figure runs until the last slice is done.
  std::printf("Planner: one pass over %zu candidates: %.3f s, its first slice %.3f s (%zu of them in flight after it)\n",
    all.size(), seconds_since(start), manager->planning, manager->pending_ids.size());
  manager->accounts.clear();
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  std::uint64_t count = 50000;
  std::uint64_t read = 50000;
  std::uint64_t moved = 20000;
  std::uint64_t candidates = 100000;
  std::int32_t batch = 0;
  for(int i = 1; i < argc; ++i)
  {
    // Takes the following argument and advances `i`, so the loop does not read the value as an
    // option. An option at the end without a value gives 0, as does text that is not a number.
    auto const number = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
    if(std::strcmp(argv[i], "--messages") == 0)
      count = number();
    else if(std::strcmp(argv[i], "--read") == 0)
      read = number();
    else if(std::strcmp(argv[i], "--move") == 0)
      moved = number();
    else if(std::strcmp(argv[i], "--candidates") == 0)
      candidates = number();
    else if(std::strcmp(argv[i], "--batch") == 0)
      batch = std::int32_t(number());
    else
    {
      std::fputs("usage: c2s_bench [--messages N] [--read R] [--move M] [--candidates C] [--batch B]\n", stderr);
      return 2;
    }
  }
  // Declared before anything that writes below it, so it is destroyed last, after the stores in
  // both runs have finished saving.
  ks::test::temp_home_t const home; // removed with everything below it
  field_parsers_singleton.init();
  // 0 stands for "not given", so `--batch 0` leaves the default in force.
  if(batch != 0)
    vez::defaults::set("KsIMAPBatchSize", batch);
  std::string const scratch = home.path() + "/scratch";
  std::filesystem::create_directories(scratch);
  int status = planner_run(candidates, scratch);
  // Both counts are capped at the number of messages. With just `--messages 1000`, the defaults of
  // 50,000 and 20,000 both become 1,000, and the whole INBOX is read and moved.
  if(status == 0)
    status = server_run(count, std::min(read, count), std::min(moved, count), scratch);
  return status;
}

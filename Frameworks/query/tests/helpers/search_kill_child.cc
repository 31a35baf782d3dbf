// The process the search-after-kill test kills. Usage:
//   search_kill_child <support folder/> <seed> <operations>
// opens the store the way the application does (interrupted saves recovered
// first), then does <operations> random operations drawn from <seed>: adds
// the next test message (message_corpus.h, the one after the greatest
// stored, its first plain paragraph preceded by one naming the message,
// "Ticket w<number>q."), deletes one to three stored messages, moves one
// (a copy in another mailbox, then the original deleted, as the interface
// moves between local mailboxes), turns a message's \Seen flag, or adds
// again a message no longer stored. It hands everything to a save every few
// operations, as the application's save cycle does, and goes on while the
// save writes.
//
// Its reports, one line each, on standard output:
//   "handed <n>"            the run's n-th save was handed to the writer
//   "removing <id>"         the message's deletion began (not saved yet)
//   "added <id> <number>"   the message is stored by a committed save
//   "removed <id>"          the message's removal is in a committed save
//   "committed <n>"         after the lines of the n-th save
//   "done <count>"          all operations done and saved
// Unkilled, it gives up after a minute.
// KS_TEST_REMOVAL_FOLD_BOUND=N in the environment lowers the bound at which
// the store folds its removal log (and the word index drops the removed
// ids), so that kills land in folds too.
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/removed_ids.h>
#include <store/save_collector.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <platform/main_loop.h>
#include <platform/write_all.h>
#include <test_support/killed_store.h>
#include <test_support/message_corpus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using ks::test::corpus_number_of;

namespace {

constexpr char const* mailboxes[] = {
  "imap://me@imap.example.com/INBOX",
  "imap://me@imap.example.com/Archive/2026",
  "imap://other@mail.example.org/Lists/dev",
};
constexpr uint64_t corpus_seed = 23;

void report(std::string const& text)
{
  vez::file::write_all(STDOUT_FILENO, text.data(), text.size());
}

// The test message with its naming paragraph.
std::string message_text(uint64_t number)
{
  std::string text = ks::test::corpus_message(corpus_seed, number, { .small = true }).text;
  size_t const plain = text.find("Content-Type: text/plain");
  size_t const body = plain == std::string::npos ? std::string::npos : text.find("\n\n", plain);
  if(body != std::string::npos)
    text.insert(body + 2, "Ticket w" + std::to_string(number) + "q.\n\n");
  return text;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc != 4)
  {
    std::fputs("usage: search_kill_child <support folder/> <seed> <operations>\n", stderr);
    return 2;
  }
  std::string const support = argv[1];
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  long const operations = std::strtol(argv[3], nullptr, 10);
  vez::application_t::set_support_path(support);
  if(char const* bound = std::getenv("KS_TEST_REMOVAL_FOLD_BOUND"))
    removed_ids_t::set_fold_bound_for_testing(std::strtoull(bound, nullptr, 10));
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);

  atomic_saving::handle_markers(support);
  database_t store;
  database::save_collector_t collector(store, support);
  store.init(support);

  std::map<int32_t, uint64_t> stored; // id to number
  std::set<uint64_t> gone;            // numbers once added, no longer stored
  uint64_t next = 0;
  for(int32_t id : store.msgs->current_result())
  {
    std::optional<uint64_t> const number = corpus_number_of(store, id);
    if(!number)
    {
      std::fprintf(stderr, "Error: message %d holds no test message\n", id);
      return 1;
    }
    stored.emplace(id, *number);
    next = std::max(next, *number + 1);
  }
  for(uint64_t number = 0; number != next; ++number)
    gone.insert(number);
  for(auto const& [id, number] : stored)
    gone.erase(number);

  auto const pick = [&](size_t below) { return size_t(std::uniform_int_distribution<size_t>(0, below - 1)(random)); };
  std::vector<std::pair<int32_t, uint64_t>> unsaved_adds;
  std::vector<int32_t> unsaved_removals;
  int saves = 0;

  auto const add = [&](uint64_t number, char const* source, bool seen) {
    std::string const text = message_text(number);
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> const tree = copy_body_part(bytes);
    tree->set_header("#source", source);
    tree->set_header("#flags", seen ? "\\Seen" : "");
    int32_t const id = store.add_message(tree, database::add_none);
    if(id < 1)
    {
      std::fprintf(stderr, "Error: message %llu was not stored\n", static_cast<unsigned long long>(number));
      std::exit(1);
    }
    stored.emplace(id, number);
    gone.erase(number);
    unsaved_adds.emplace_back(id, number);
    return id;
  };
  auto const remove = [&](id_set_t const& ids) {
    std::string lines;
    for(int32_t id : ids)
      lines += "removing " + std::to_string(id) + "\n";
    report(lines);
    store.delete_messages_with_delay(ids);
    bool const removed = vez::dispatch::main_loop::pump_until(
      [&] { return store.deleted_msgs->current_result().empty() && !store.delete_timer; }, std::chrono::seconds(30));
    if(!removed)
    {
      std::fputs("Error: the removals did not finish\n", stderr);
      std::exit(1);
    }
    for(int32_t id : ids)
    {
      gone.insert(stored[id]);
      stored.erase(id);
      unsaved_removals.push_back(id);
    }
  };
  auto const random_stored = [&] { return std::next(stored.begin(), ptrdiff_t(pick(stored.size())))->first; };
  auto const save = [&] {
    if(!collector.save())
      return;
    ++saves;
    std::string lines;
    for(auto const& [id, number] : unsaved_adds)
      lines += "added " + std::to_string(id) + " " + std::to_string(number) + "\n";
    for(int32_t id : unsaved_removals)
      lines += "removed " + std::to_string(id) + "\n";
    lines += "committed " + std::to_string(saves) + "\n";
    unsaved_adds.clear();
    unsaved_removals.clear();
    report("handed " + std::to_string(saves) + "\n");
    // The save queue is serial: this runs once the save above is committed.
    atomic_saving::serial_queue().async([lines] { report(lines); });
  };

  size_t until_save = 1 + pick(10);
  for(long done = 0; done != operations; ++done)
  {
    if(std::chrono::steady_clock::now() > give_up)
    {
      std::fputs("Error: a minute passed before the operations were done\n", stderr);
      return 1;
    }
    size_t const roll = stored.size() < 40 ? 0 : pick(100);
    if(roll < 50)
      add(next++, mailboxes[pick(std::size(mailboxes))], pick(2) == 0);
    else if(roll < 62)
    {
      id_set_t ids;
      for(size_t n = 1 + pick(3); n != 0; --n)
        ids.insert(random_stored());
      remove(ids);
    }
    else if(roll < 70)
    {
      int32_t const id = random_stored();
      uint64_t const number = stored[id];
      bool const seen = store.get_flag_state(id, "\\Seen");
      std::string const source = store.get_header_string(id, "#source");
      char const* target = mailboxes[pick(std::size(mailboxes))];
      if(source == target)
        target = mailboxes[(std::find(std::begin(mailboxes), std::end(mailboxes), source) - std::begin(mailboxes) + 1) % 3];
      add(number, target, seen);
      remove(id_set_t{ id });
    }
    else if(roll < 90)
    {
      int32_t const id = random_stored();
      database::coalesce_t const scope(store, "flag");
      store.set_flag_state(id, "\\Seen", !store.get_flag_state(id, "\\Seen"));
    }
    else if(!gone.empty())
      add(*std::next(gone.begin(), ptrdiff_t(pick(gone.size()))), mailboxes[pick(std::size(mailboxes))], pick(2) == 0);
    vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
    if(--until_save == 0)
    {
      save();
      until_save = 1 + pick(10);
    }
  }
  save();
  atomic_saving::wait_for_pending_saves();
  report("done " + std::to_string(store.msgs->current_result().size()) + "\n");
  return 0;
}

// The process the store's crash test kills. Usage:
//   store_add_child <support folder/> <seed> <total> <batch> [<hold> [append]]
// opens the store the way the application does (interrupted saves recovered
// first), then adds test messages (message_corpus.h) from the one after the
// greatest stored up to <total>, saving after every <batch>. Every message
// whose index leaves 3 divided by 7 is removed again once its batch is saved
// (deleted, then removed by the main queue), and goes with the next save;
// such messages that a start finds stored are deleted at once. When a save
// has been committed it prints one line per message added with it,
// "saved <id> <index>", one per message removed with it, "removed <id>
// <index>", and at the end "done <count>".
// With <hold>, once <hold> messages are stored it hands the unsaved ones to
// a save, prints "holding <hold>" and waits to be killed: the test picks the
// moment of the kill while that save (and any still queued) writes, however
// fast the build or slow the machine. Unkilled, it gives up after a minute.
// With "append" the earlier saves are committed first, and the writer itself
// stops inside the held save, before the fifth of its columns appends (the
// four before it have appended, nothing is committed); it prints
// "appending <hold> <field>" there.
// KS_TEST_REMOVAL_FOLD_BOUND=N in the environment lowers the bound at which
// the store folds its removal log into the columns (removed_ids.h), so that
// kills land in folds too.
// KS_TEST_COMPACTION=<share>:<step>:<nth> lowers the share of dead records
// (and the copied bytes) past which a column compacts, so that the removals
// bring compactions, and at the <nth> compaction that reaches <step> (a step
// of the writer's job, database_header_oracle.h) prints "compacting <field>
// <step>"; a step ending in "!" holds the writer there until the kill, the
// others go on (the test kills a moment later).
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/removed_ids.h>
#include <store/save_collector.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <platform/main_loop.h>
#include <platform/write_all.h>
#include <test_support/killed_store.h>
#include <test_support/message_corpus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using ks::test::corpus_number_of;

namespace {

constexpr char const* mailboxes[] = {
  "imap://me@imap.example.com/INBOX",
  "imap://me@imap.example.com/Archive/2026",
  "imap://other@mail.example.org/Lists/dev",
};

void report(std::string const& text)
{
  vez::file::write_all(STDOUT_FILENO, text.data(), text.size());
}

bool removed_later(uint64_t index)
{
  return index % 7 == 3;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc < 5 || argc > 7 || (argc == 7 && std::string(argv[6]) != "append"))
  {
    std::fputs("usage: store_add_child <support folder/> <seed> <total> <batch> [<hold> [append]]\n", stderr);
    return 2;
  }
  std::string const support = argv[1];
  uint64_t const seed = std::strtoull(argv[2], nullptr, 10);
  uint64_t const total = std::strtoull(argv[3], nullptr, 10);
  uint64_t const batch = std::strtoull(argv[4], nullptr, 10);
  std::optional<uint64_t> const hold = argc >= 6 ? std::optional<uint64_t>(std::strtoull(argv[5], nullptr, 10)) : std::nullopt;
  bool const hold_in_append = argc == 7;
  vez::application_t::set_support_path(support);
  if(char const* bound = std::getenv("KS_TEST_REMOVAL_FOLD_BOUND"))
    removed_ids_t::set_fold_bound_for_testing(std::strtoull(bound, nullptr, 10));
  if(char const* compaction = std::getenv("KS_TEST_COMPACTION"))
  {
    std::string const spec = compaction;
    size_t const first = spec.find(':');
    size_t const second = spec.find(':', first + 1);
    if(first == std::string::npos || second == std::string::npos)
    {
      std::fputs("usage: KS_TEST_COMPACTION=<share>:<step>[!]:<nth>\n", stderr);
      return 2;
    }
    // A due compaction here does not wait for a save with none of the
    // column's appends in flight, so that the kills also land in those
    // queued behind appends, and in enough of them.
    header_files::detail::set_compaction_bounds(std::strtod(spec.c_str(), nullptr), 20000, 1);
    std::string step = spec.substr(first + 1, second - first - 1);
    bool const hold_there = !step.empty() && step.back() == '!';
    if(hold_there)
      step.pop_back();
    auto const left = std::make_shared<std::atomic<long>>(std::strtol(spec.c_str() + second + 1, nullptr, 10));
    header_files::detail::set_compaction_hook([step, hold_there, left](std::string const& field, char const* at) {
      if(step != at || --*left != 0)
        return;
      report("compacting " + field + " " + step + "\n");
      for(int waited = 0; hold_there && waited != 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  }

  atomic_saving::handle_markers(support);
  database_t store;
  database::save_collector_t collector(store, support);
  store.init(support);

  // Saves commit in order, so what is stored is every message below the
  // greatest stored one, less those removed.
  uint64_t index = 0;
  std::vector<std::pair<int32_t, uint64_t>> unsaved;
  std::vector<std::pair<int32_t, uint64_t>> unsaved_removals;
  std::vector<std::pair<int32_t, uint64_t>> to_remove;
  for(int32_t id : store.msgs->current_result())
  {
    std::optional<uint64_t> const stored = corpus_number_of(store, id);
    if(!stored)
    {
      std::fprintf(stderr, "Error: message %d holds no test message\n", id);
      return 1;
    }
    index = std::max(index, *stored + 1);
    if(removed_later(*stored))
      to_remove.emplace_back(id, *stored);
  }
  auto remove = [&] {
    if(to_remove.empty())
      return;
    id_set_t ids;
    for(auto const& [id, number] : to_remove)
      ids.insert(id);
    store.delete_messages_with_delay(ids);
    bool const removed = vez::dispatch::main_loop::pump_until(
      [&] { return store.deleted_msgs->current_result().empty() && !store.delete_timer; }, std::chrono::seconds(30));
    if(!removed)
    {
      std::fputs("Error: the removals did not finish\n", stderr);
      std::exit(1);
    }
    unsaved_removals.insert(unsaved_removals.end(), to_remove.begin(), to_remove.end());
    to_remove.clear();
  };
  remove();
  auto save = [&] {
    auto const saving = collector.save();
    if(!saving)
      return;
    std::string lines;
    for(auto const& [id, number] : unsaved)
    {
      lines += "saved " + std::to_string(id) + " " + std::to_string(number) + "\n";
      if(removed_later(number))
        to_remove.emplace_back(id, number);
    }
    for(auto const& [id, number] : unsaved_removals)
      lines += "removed " + std::to_string(id) + " " + std::to_string(number) + "\n";
    unsaved.clear();
    unsaved_removals.clear();
    // The save queue is serial: this runs once the save above is committed.
    atomic_saving::serial_queue().async([lines] { report(lines); });
  };
  for(; index < total; ++index)
  {
    if(hold && index >= *hold)
    {
      if(hold_in_append)
      {
        // The hook is set while no save is in flight.
        atomic_saving::wait_for_pending_saves();
        auto const columns = std::make_shared<std::atomic<int>>(0);
        header_files::detail::set_append_hook([columns, index](std::string const& field) {
          if(++*columns != 5)
            return;
          report("appending " + std::to_string(index) + " " + field + "\n");
          for(int waited = 0; waited != 600; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
      }
      save();
      report("holding " + std::to_string(index) + "\n");
      // The main thread stays here; the saves go on in the background until
      // the kill. Bounded, in case no kill comes.
      for(int waited = 0; waited != 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::fputs("Error: held for a minute without being killed\n", stderr);
      return 1;
    }
    ks::test::corpus_message_t const message = ks::test::corpus_message(seed, index, { .small = true });
    std::vector<char> bytes(message.text.begin(), message.text.end());
    std::shared_ptr<body_part_t> const tree = copy_body_part(bytes);
    tree->set_header("#source", mailboxes[index % 3]);
    int32_t const id = store.add_message(tree, database::add_none);
    if(id < 1)
    {
      std::fprintf(stderr, "Error: message %llu was not stored\n", static_cast<unsigned long long>(index));
      return 1;
    }
    unsaved.emplace_back(id, index);
    if(unsaved.size() == batch)
    {
      save();
      remove();
    }
  }
  save();
  remove();
  save();
  atomic_saving::wait_for_pending_saves();
  report("done " + std::to_string(store.msgs->current_result().size()) + "\n");
  return 0;
}

// The process the store's crash test kills. Usage:
//   store_add_child <support folder/> <seed> <total> <batch> [<hold> [append]]
// opens the store the way the application does (interrupted saves recovered
// first), then adds test messages (message_corpus.h) from the number of
// messages already stored up to <total>, saving after every <batch>. When a
// save has been committed it prints one line per message of it,
// "saved <id> <index>", and at the end "done <count>".
// With <hold>, once <hold> messages are stored it hands the unsaved ones to
// a save, prints "holding <hold>" and waits to be killed: the test picks the
// moment of the kill while that save (and any still queued) writes, however
// fast the build or slow the machine. Unkilled, it gives up after a minute.
// With "append" the earlier saves are committed first, and the writer itself
// stops inside the held save, before the fifth of its columns appends (the
// four before it have appended, nothing is committed); it prints
// "appending <hold> <field>" there.
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <platform/write_all.h>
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

  atomic_saving::handle_markers(support);
  database_t store;
  database::save_collector_t collector(store, support);
  store.init(support);

  uint64_t index = store.msgs->current_result().size();
  std::vector<std::pair<int32_t, uint64_t>> unsaved;
  auto save = [&] {
    auto const saving = collector.save();
    if(!saving)
      return;
    std::string lines;
    for(auto const& [id, number] : unsaved)
      lines += "saved " + std::to_string(id) + " " + std::to_string(number) + "\n";
    unsaved.clear();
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
      save();
  }
  save();
  atomic_saving::wait_for_pending_saves();
  report("done " + std::to_string(store.msgs->current_result().size()) + "\n");
  return 0;
}

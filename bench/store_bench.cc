// The message store at the size of a large mailbox, and side by side with
// notmuch at adding messages.
//
//   store_bench [folder] [messages] [peer messages] [sync messages]
//
// Messages come from the deterministic test corpus (test_support/
// message_corpus.h: plain, alternative and messages with attachments, the
// headers of delivered mail). Phases, each once, in a fresh store in
// `folder` (default: a new folder under $TMPDIR or /tmp, removed at the end):
//   add      100,000 messages added (headers, paragraph index, sets), saved
//            every 5,000 as the application would, until the last save is on
//            disk (files synced, as every save does);
//   reopen   the store closed and opened again (its files in the page cache);
//   load     1,000 random messages loaded by id and their text parts made
//            canonical;
//   peak     the process's peak resident memory after each phase.
// Then the peer: the first 10,000 messages written as a maildir and indexed
// with `notmuch new` (a fresh notmuch database), against the same 10,000
// added to a fresh store of ours and saved; wall-clock times and their ratio.
// Last, saves the size an IMAP sync makes: 10,000 messages added to a fresh
// store and saved every 200, each save waited for; the time per save.
//
// notmuch is a runtime peer, not a build dependency: install it with
//   apt-get install notmuch
// Without it the peer phase is skipped.
#include <store/database.h>
#include <store/save_collector.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <test_support/message_corpus.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t seed = 42;
constexpr char const* mailboxes[] = {
  "imap://me@imap.example.com/INBOX",
  "imap://me@imap.example.com/Archive/2026",
  "imap://me@imap.example.com/Lists/dev",
  "imap://me@imap.example.com/Sent Messages",
};

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The peak resident memory of the process so far, in MB.
double peak_mb()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

struct store_t {
  std::unique_ptr<database_t> store;
  std::unique_ptr<database::save_collector_t> collector;

  explicit store_t(std::string const& support)
  {
    atomic_saving::handle_markers(support);
    store = std::make_unique<database_t>();
    collector = std::make_unique<database::save_collector_t>(*store, support);
    store->init(support);
  }
  void save_and_wait()
  {
    collector->save();
    atomic_saving::wait_for_pending_saves();
  }
};

// Adds messages [first, last) and saves every `batch`; returns the ids.
std::vector<int32_t> add_messages(store_t& s, uint64_t first, uint64_t last, uint64_t batch, uint64_t& bytes)
{
  std::vector<int32_t> ids;
  ids.reserve(last - first);
  for(uint64_t index = first; index != last; ++index)
  {
    ks::test::corpus_message_t const message = ks::test::corpus_message(seed, index);
    bytes += message.text.size();
    std::vector<char> raw(message.text.begin(), message.text.end());
    std::shared_ptr<body_part_t> const tree = copy_body_part(raw);
    tree->set_header("#source", mailboxes[index % 4]);
    ids.push_back(s.store->add_message(tree, database::add_none));
    if((index + 1 - first) % batch == 0)
      s.collector->save();
  }
  s.save_and_wait();
  return ids;
}

void run_command(std::string const& command)
{
  if(std::system(command.c_str()) != 0)
    std::fprintf(stderr, "Warning: '%s' failed\n", command.c_str());
}

bool have_notmuch()
{
  return std::system("command -v notmuch >/dev/null 2>&1") == 0;
}

// Adds messages [0, count) to a fresh store in `support`, saving every
// `batch` and waiting for each save; prints the time a save takes.
void sync_sized_saves(std::string const& support, uint64_t count, uint64_t batch)
{
  ::mkdir(support.c_str(), 0700);
  vez::application_t::set_support_path(support);
  store_t s(support);
  std::vector<double> saves;
  auto const start = clock_type::now();
  for(uint64_t first = 0; first < count; first += batch)
  {
    uint64_t const last = std::min(count, first + batch);
    for(uint64_t index = first; index != last; ++index)
    {
      std::vector<char> raw;
      std::string const text = ks::test::corpus_message(seed, index).text;
      raw.assign(text.begin(), text.end());
      std::shared_ptr<body_part_t> const tree = copy_body_part(raw);
      tree->set_header("#source", mailboxes[index % 4]);
      s.store->add_message(tree, database::add_none);
    }
    auto const save_start = clock_type::now();
    s.save_and_wait();
    saves.push_back(seconds_since(save_start));
  }
  double const total = seconds_since(start);
  std::sort(saves.begin(), saves.end());
  double sum = 0;
  for(double seconds : saves)
    sum += seconds;
  std::printf("sync-size %llu messages in saves of %llu: %.2f s in all (%.3f ms/message); a save: mean %.1f ms, median %.1f ms, max %.1f ms\n",
    static_cast<unsigned long long>(count), static_cast<unsigned long long>(batch), total, total * 1000 / double(count),
    sum * 1000 / double(saves.size()), saves[saves.size() / 2] * 1000, saves.back() * 1000);
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool const own_folder = argc <= 1 || argv[1][0] == 0;
  std::string const folder = own_folder ? ks::test::make_temp_dir("ks-store-bench") : std::string(argv[1]);
  uint64_t const count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  uint64_t const peer_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  uint64_t const sync_count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10000;
  std::string const support = folder + "/store/";
  ::mkdir(support.c_str(), 0700);
  vez::application_t::set_support_path(support);
  field_parsers_singleton.init();

  if(count > 0)
  {
    // --- add, save
    uint64_t bytes = 0;
    std::vector<int32_t> ids;
    double add_seconds = 0;
    {
      store_t s(support);
      auto const start = clock_type::now();
      ids = add_messages(s, 0, count, 5000, bytes);
      add_seconds = seconds_since(start);
    }
    double const add_peak = peak_mb();
    std::printf("add+save  %llu messages (%.0f MB): %.2f s, %.3f ms/message, peak %.0f MB\n",
      static_cast<unsigned long long>(count), bytes / 1e6, add_seconds, add_seconds * 1000 / double(count), add_peak);

    // --- reopen (warm), loads
    {
      auto const start = clock_type::now();
      store_t s(support);
      double const reopen_seconds = seconds_since(start);
      std::printf("reopen    %zu messages: %.3f s\n", s.store->msgs->current_result().size(), reopen_seconds);

      std::mt19937_64 random(seed);
      auto const load_start = clock_type::now();
      size_t parts = 0;
      for(int i = 0; i != 1000; ++i)
      {
        int32_t const id = ids[random() % ids.size()];
        std::shared_ptr<body_part_t> const tree = s.store->body_part_ptr_for_msg(id, false);
        tree->foreach_part([&](body_part_t& part) {
          ++parts;
          if(part.is_text())
            part.canonical_begin();
        });
      }
      double const load_seconds = seconds_since(load_start);
      std::printf("load      1000 random messages (%zu parts, text made canonical): %.3f s, %.1f us/message, peak %.0f MB\n",
        parts, load_seconds, load_seconds * 1e6 / 1000, peak_mb());
    }
  }

  // --- side by side with notmuch
  if(peer_count > 0 && !have_notmuch())
  {
    std::printf("notmuch   not installed (apt-get install notmuch): peer phase skipped\n");
  }
  else if(peer_count > 0)
  {
    std::string const maildir = folder + "/maildir";
    run_command("mkdir -p '" + maildir + "/cur' '" + maildir + "/new' '" + maildir + "/tmp'");
    for(uint64_t index = 0; index != peer_count; ++index)
    {
      std::ofstream out(maildir + "/cur/" + std::to_string(index) + ".bench:2,S", std::ios::binary);
      out << ks::test::corpus_message(seed, index).text;
    }
    std::string const config = folder + "/notmuch-config";
    {
      std::ofstream out(config);
      out << "[database]\npath=" << maildir << "\n[user]\nname=Bench\nprimary_email=me@example.com\n[new]\ntags=unread;inbox;\n";
    }
    run_command("sync");
    auto const peer_start = clock_type::now();
    run_command("NOTMUCH_CONFIG='" + config + "' notmuch new --quiet");
    double const peer_seconds = seconds_since(peer_start);

    std::string const second = folder + "/store-peer/";
    ::mkdir(second.c_str(), 0700);
    vez::application_t::set_support_path(second);
    uint64_t peer_bytes = 0;
    auto const ours_start = clock_type::now();
    {
      store_t s(second);
      add_messages(s, 0, peer_count, 5000, peer_bytes);
    }
    double const ours_seconds = seconds_since(ours_start);
    std::printf("peer      %llu messages: notmuch new %.2f s (%.3f ms/message), ours %.2f s (%.3f ms/message): ours is %.1fx faster\n",
      static_cast<unsigned long long>(peer_count), peer_seconds, peer_seconds * 1000 / double(peer_count), ours_seconds,
      ours_seconds * 1000 / double(peer_count), peer_seconds / ours_seconds);
  }

  if(sync_count > 0)
    sync_sized_saves(folder + "/store-sync/", sync_count, 200);

  if(own_folder)
    ks::test::remove_tree(folder);
  return 0;
}

// The message store at the size of a large mailbox, and side by side with
// notmuch at adding messages.
//
//   store_bench [folder] [messages] [peer messages] [sync messages] [pairs] [small] [readers]
//
// "small" makes the corpus's small messages (one or two paragraphs,
// attachments of a few hundred bytes): for a store of 1,000,000 whose reopen
// is timed, at a tenth of the disk. "readers" (default 4) threads read, parse
// and ready for the add (store/add_preparation.h) the messages of the add and
// peer phases ahead of the main thread, as the import's reading thread does;
// 0 has the main thread do that too. An add phase is also given in parts: the
// loop of adds (and the main thread's processor time in it), then the wait
// for the saves still running after the last add.
// Ours' side of each pair is a process of its own, as notmuch's is (the
// benchmark started again with --add-child; timed from its start to its
// exit: loading, the store's open, the adds and the saves);
// KS_BENCH_OURS_PROCESS=0 in the environment runs it in the benchmark's
// process instead, as before 2026-12-29, where every pair after the first
// finds the heap grown and the code warm.
// KS_BENCH_SYNC_THREADS in the environment sets how many threads the saves
// issue their fsyncs from (1: one after the other, as before), to measure
// what issuing them together gives.
// Messages come from the deterministic test corpus (test_support/
// message_corpus.h: plain, alternative and messages with attachments, the
// headers of delivered mail, threads as in real mail), written first as a
// maildir in `folder` (bench/corpus_maildir.h; default folder: a new one
// under $TMPDIR or /tmp, removed at the end); every side reads its messages
// from those files. Phases:
//   add      100,000 messages read and added (headers, paragraph index, sets),
//            saved as the application saves an import (whenever the unsaved
//            message text reaches the store's limit of 32 MB, about 4,100 of
//            these messages, or 4 MB while no save runs, and at the end),
//            until the last save is on
//            disk (files synced, as every save does); the reading waits
//            while more than one save is queued, as the import's does;
//   reopen   the store closed and opened again (its files in the page cache),
//            five times, and the first mailbox's messages asked for after
//            the last;
//   load     1,000 random messages loaded by id and their text parts made
//            canonical;
//   peak     the process's peak resident memory after each phase.
// Then the peer, in alternating pairs (bench/peer_pairs.h, default 5): the
// first 10,000 files indexed by `notmuch new` (a fresh database each time;
// Xapian syncs its commit, as our saves sync their files) against the same
// 10,000 files added to a fresh store of ours and saved, each side a new
// process; wall-clock times, the median ratio and its range.
// Last, saves the size an IMAP sync makes: 10,000 messages added to a fresh
// store and saved every 200, each save waited for; the time per save.
//
// notmuch is a runtime peer, not a build dependency: install it with
//   apt-get install notmuch
// Without it the peer phase is skipped.
#include "bench_store.h"
#include "corpus_maildir.h"
#include "parse_ahead.h"
#include "peer_pairs.h"
#include "run_timed.h"

#include <store/add_preparation.h>
#include <store/database.h>
#include <store/save_collector.h>

#include <query/persistent_set_query.h>
#include <query/query_text.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <platform/dispatch_queue.h>
#include <platform/file_sync.h>
#include <test_support/message_corpus.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t seed = 42;
// Threads that read and parse ahead of the main thread's adds.
constexpr size_t default_readers = 4;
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

using store_t = bench::store_t;

// Message `index` of the maildir, read, parsed and readied for the add as
// the import's reading thread does; any thread.
std::shared_ptr<body_part_t> parse_message(std::string const& maildir, uint64_t index, uint64_t& bytes)
{
  std::vector<char> raw = bench::read_corpus_file(maildir, index);
  bytes += raw.size();
  std::shared_ptr<body_part_t> const tree = copy_body_part(raw);
  tree->set_header("#source", mailboxes[index % 4]);
  database::prepare_for_add(*tree);
  return tree;
}

// The added trees are let go on another thread, as the import lets go of
// what its reading thread made: freeing a tree is no part of the add.
constexpr size_t release_batch = 256;
void release_elsewhere(std::vector<std::shared_ptr<body_part_t>>& trees)
{
  if(trees.empty())
    return;
  vez::dispatch::global_queue().async([trees = std::move(trees)]() mutable { std::vector<std::shared_ptr<body_part_t>>().swap(trees); });
  trees.clear();
}

// Adds messages [first, last) of the maildir and saves whenever the store
// asks for it, as the controller's save cycle does (the unsaved message text
// reached the store's limit, database_t::unsaved_bytes_limit), and at the
// end; returns the ids. With `readers`, that many threads read and parse the
// messages ahead of the main thread, which only adds them (as an import
// does); with none, the main thread does both.
// Where an add phase's time went: the main thread's loop of adds (the
// saves started meanwhile), then the wait for the saves still
// running after the last add.
struct add_timing_t {
  double adds = 0;
  double adds_processor = 0; // the main thread's own, whatever the load
  double tail = 0;
  // Every thread's, user and system, from the first add to the last save:
  // on as many cores as it uses, this is what sets the pace.
  double process_user = 0;
  double process_system = 0;
};

double seconds_of(timeval const& time)
{
  return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

double thread_processor_seconds()
{
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::vector<int32_t> add_messages(store_t& s, std::string const& maildir, uint64_t first, uint64_t last, uint64_t& bytes, size_t readers,
  add_timing_t& timing)
{
  // As the import does: the heap is trimmed once the adds are over, not
  // after every save while the next messages are parsed and added.
  auto hold = std::make_unique<atomic_saving::trim_hold_t>();
  auto const start = clock_type::now();
  double const processor_start = thread_processor_seconds();
  rusage usage_start{};
  ::getrusage(RUSAGE_SELF, &usage_start);
  std::vector<int32_t> ids;
  ids.reserve(last - first);
  std::unique_ptr<bench::parse_ahead_t> ahead;
  if(readers != 0)
  {
    // As the import's reading does: while more than one save is queued,
    // the reading waits, so what the disk does not hold yet stays bounded.
    ahead = std::make_unique<bench::parse_ahead_t>(first, last, readers, [&maildir](uint64_t index, uint64_t& read) {
      while(atomic_saving::atomic_saves_count.load() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return parse_message(maildir, index, read);
    });
  }
  // The controller saves at the next turn of its main loop, outside the
  // add that crossed the limit; here that is right after it.
  bool save_due = false;
  s.store->unsaved_bytes_over_limit = [&save_due] { save_due = true; };
  std::vector<std::shared_ptr<body_part_t>> added;
  for(uint64_t index = first; index != last; ++index)
  {
    std::shared_ptr<body_part_t> tree = ahead ? ahead->next(bytes) : parse_message(maildir, index, bytes);
    ids.push_back(s.store->add_message(tree, database::add_none));
    added.push_back(std::move(tree));
    if(added.size() == release_batch)
      release_elsewhere(added);
    if(save_due)
    {
      save_due = false;
      s.collector->save();
    }
  }
  s.store->unsaved_bytes_over_limit = nullptr;
  release_elsewhere(added);
  auto const tail_start = clock_type::now();
  timing.adds = std::chrono::duration<double>(tail_start - start).count();
  timing.adds_processor = thread_processor_seconds() - processor_start;
  s.save_and_wait();
  timing.tail = seconds_since(tail_start);
  rusage usage_end{};
  ::getrusage(RUSAGE_SELF, &usage_end);
  timing.process_user = seconds_of(usage_end.ru_utime) - seconds_of(usage_start.ru_utime);
  timing.process_system = seconds_of(usage_end.ru_stime) - seconds_of(usage_start.ru_stime);
  hold.reset();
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

// The messages of the first mailbox, through the query text a mailbox list
// would compile.
size_t first_mailbox_count(store_t& s)
{
  query_parser::parse_error_t error;
  std::string const text = std::string("#source = '") + mailboxes[0] + "'";
  query::query_t* const query = query::query_for_text(s.store->query_manager, text, error);
  return query ? query->current_set().size() : 0;
}

// What a process of the benchmark sets up before its first store, in
// `support`: the support folder, the field parsers, the saves' sync threads.
void set_up_process(std::string const& support)
{
  ::mkdir(support.c_str(), 0700);
  vez::application_t::set_support_path(support);
  field_parsers_singleton.init();
  if(char const* threads = std::getenv("KS_BENCH_SYNC_THREADS"))
    vez::file::detail::set_batch_sync_threads(std::strtoull(threads, nullptr, 10));
}

// The peer phase's side of ours as a process of its own: messages [0,
// count) of the maildir added to a fresh store in `support` and saved; then
// one line with where the time went (the adds, the main thread's processor,
// the saves' tail, every thread's user and system time), and the exit
// without the store's teardown, as the work is on disk.
int add_child(std::string const& support, std::string const& maildir, uint64_t count, size_t readers)
{
  set_up_process(support);
  uint64_t bytes = 0;
  add_timing_t timing;
  auto* const s = new store_t(support);
  std::vector<int32_t> const ids = add_messages(*s, maildir, 0, count, bytes, readers, timing);
  std::printf("%zu %.6f %.6f %.6f %.6f %.6f\n", ids.size(), timing.adds, timing.adds_processor, timing.tail, timing.process_user,
    timing.process_system);
  std::fflush(stdout);
  std::_Exit(0);
}
} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if(argc == 6 && std::string(argv[1]) == "--add-child")
    return add_child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  bool const own_folder = argc <= 1 || argv[1][0] == 0;
  std::string const folder = own_folder ? ks::test::make_temp_dir("ks-store-bench") : std::string(argv[1]);
  uint64_t const count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  uint64_t const peer_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  uint64_t const sync_count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10000;
  size_t const pair_count = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 5;
  ks::test::corpus_options_t const options{ .small = argc > 6 && std::string(argv[6]) == "small" };
  size_t const readers = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : default_readers;
  std::string const support = folder + "/store/";
  std::string const maildir = folder + "/maildir";
  set_up_process(support);

  uint64_t const files = std::max(count, peer_count);
  {
    auto const start = clock_type::now();
    if(!bench::write_corpus_maildir(maildir, seed, files, options))
      return 1;
    std::printf("maildir   %llu %sfiles ready in %.1f s (not timed below)\n", static_cast<unsigned long long>(files), options.small ? "small " : "", seconds_since(start));
    bench::print_thread_sizes(seed, files);
  }

  if(count > 0)
  {
    // --- add, save; a store that already holds them (a folder given again)
    // is kept, so that a large store is made once for its reopen.
    uint64_t bytes = 0;
    std::vector<int32_t> ids;
    {
      store_t s(support);
      size_t const held = s.store->msgs->current_result().size();
      if(held >= count)
      {
        ids.assign(s.store->msgs->current_set().begin(), s.store->msgs->current_set().end());
        std::printf("add+save  skipped: the store in %s holds %zu messages\n", support.c_str(), held);
      }
      else
      {
        auto const start = clock_type::now();
        add_timing_t timing;
        ids = add_messages(s, maildir, held, count, bytes, readers, timing);
        double const add_seconds = seconds_since(start);
        std::printf("add+save  %llu messages (%.0f MB): %.2f s, %.3f ms/message, peak %.0f MB; the adds %.2f s (main thread's processor %.2f s), then the saves' tail %.2f s; every thread's processor %.2f s (user %.2f, system %.2f)\n",
          static_cast<unsigned long long>(count - held), bytes / 1e6, add_seconds, add_seconds * 1000 / double(count - held), peak_mb(),
          timing.adds, timing.adds_processor, timing.tail, timing.process_user + timing.process_system, timing.process_user,
          timing.process_system);
      }
    }

    // --- reopen (warm) five times, the first mailbox after the last
    std::vector<double> reopens;
    for(int round = 0; round != 5; ++round)
    {
      auto const start = clock_type::now();
      store_t s(support);
      reopens.push_back(seconds_since(start));
      if(round != 4)
        continue;
      auto const first_start = clock_type::now();
      size_t const shown = first_mailbox_count(s);
      double const first_seconds = seconds_since(first_start);
      std::printf("reopen    %zu messages: %.4f s (median of 5: %.4f %.4f %.4f %.4f %.4f); then the first mailbox's %zu messages in %.4f s\n",
        s.store->msgs->current_result().size(), bench::pairs_t::median(reopens), reopens[0], reopens[1], reopens[2], reopens[3],
        reopens[4], shown, first_seconds);

      std::mt19937_64 random(seed);
      auto const load_start = clock_type::now();
      size_t parts = 0;
      for(int i = 0; i != 1000 && !ids.empty(); ++i)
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

  // --- side by side with notmuch, in alternating pairs
  if(peer_count > 0 && !have_notmuch())
  {
    std::printf("notmuch   not installed (apt-get install notmuch): peer phase skipped\n");
  }
  else if(peer_count > 0)
  {
    // notmuch indexes a whole folder: the first `peer_count` files, linked
    // (the same files, not copies) into a folder of their own.
    std::string const peer_maildir = folder + "/peer-maildir";
    for(char const* sub : { "", "/cur", "/new", "/tmp" })
      ::mkdir((peer_maildir + sub).c_str(), 0700);
    for(uint64_t index = 0; index != peer_count; ++index)
    {
      std::string const name = "/cur/" + bench::corpus_file_name(index);
      ::link((maildir + name).c_str(), (peer_maildir + name).c_str());
    }
    std::string const config = folder + "/notmuch-config";
    {
      std::ofstream out(config);
      out << "[database]\npath=" << peer_maildir << "\n[user]\nname=Bench\nprimary_email=me@example.com\n[new]\ntags=unread;inbox;\n"
          << "[maildir]\nsynchronize_flags=true\n";
    }
    int run = 0;
    std::vector<double> adds, processor, tails, process_user, process_system;
    auto const notmuch_side = [&] {
      run_command("rm -rf '" + peer_maildir + "/.notmuch'");
      run_command("sync");
      auto const start = clock_type::now();
      run_command("NOTMUCH_CONFIG='" + config + "' notmuch new --quiet");
      return seconds_since(start);
    };
    bool const ours_process = [] {
      char const* const value = std::getenv("KS_BENCH_OURS_PROCESS");
      return !value || std::string(value) != "0";
    }();
    auto const ours_side = [&] {
      std::string const second = folder + "/store-peer-" + std::to_string(run++) + "/";
      if(ours_process)
      {
        run_command("sync");
        auto const [seconds, answer] = bench::run_timed({ "/proc/self/exe", "--add-child", second, peer_maildir,
          std::to_string(peer_count), std::to_string(readers) });
        size_t added = 0;
        add_timing_t timing;
        if(std::sscanf(answer.c_str(), "%zu %lf %lf %lf %lf %lf", &added, &timing.adds, &timing.adds_processor, &timing.tail,
             &timing.process_user, &timing.process_system) != 6 || added != peer_count)
          std::fprintf(stderr, "Warning: ours' process said: %s\n", answer.c_str());
        adds.push_back(timing.adds);
        processor.push_back(timing.adds_processor);
        tails.push_back(timing.tail);
        process_user.push_back(timing.process_user);
        process_system.push_back(timing.process_system);
        ks::test::remove_tree(second);
        return seconds;
      }
      ::mkdir(second.c_str(), 0700);
      vez::application_t::set_support_path(second);
      run_command("sync");
      uint64_t peer_bytes = 0;
      auto const start = clock_type::now();
      {
        store_t s(second);
        add_timing_t timing;
        add_messages(s, peer_maildir, 0, peer_count, peer_bytes, readers, timing);
        adds.push_back(timing.adds);
        processor.push_back(timing.adds_processor);
        tails.push_back(timing.tail);
        process_user.push_back(timing.process_user);
        process_system.push_back(timing.process_system);
      }
      double const seconds = seconds_since(start);
      ks::test::remove_tree(second);
      return seconds;
    };
    bench::pairs_t const pairs = bench::run_pairs(pair_count, ours_side, notmuch_side);
    for(size_t i = 0; i != pairs.ratios.size(); ++i)
      std::printf("peer      pair %zu (%s first): ours %.2f s, notmuch new %.2f s: %.1fx\n", i + 1, i % 2 ? "notmuch" : "ours",
        pairs.a[i], pairs.b[i], pairs.ratios[i]);
    bench::print_pairs("peer      " + std::to_string(peer_count) + " messages", ours_process ? "ours (a process of its own)" : "ours",
      "notmuch new", pairs);
    std::printf("peer      ours in parts (medians): the adds %.2f s (the main thread's processor %.2f s), then the saves' tail %.2f s; every thread's processor user %.2f s, system %.2f s\n",
      bench::pairs_t::median(adds), bench::pairs_t::median(processor), bench::pairs_t::median(tails),
      bench::pairs_t::median(process_user), bench::pairs_t::median(process_system));
  }

  if(sync_count > 0)
    sync_sized_saves(folder + "/store-sync/", sync_count, 200);

  if(own_folder)
    ks::test::remove_tree(folder);
  return 0;
}

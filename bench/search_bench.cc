// Searching 100,000 messages beside notmuch: the other half of what each
// side builds when it adds mail (notmuch a full-text index, ours header
// columns and paragraph texts).
//
//   search_bench [folder] [messages] [pairs]
//   search_bench --live-loop folder messages flips arrivals [cold]
//
// (The second form replays the live phase's changes in a loop on the store
// a run of the first left in `folder`, for a profiler; see live_loop.)
//
// The messages are the test corpus as a maildir (bench/corpus_maildir.h,
// seed 42, every third message unread), written before anything is timed
// and kept in `folder` (default: a new folder under /tmp, removed at the
// end); both sides index those files afresh on every run: ours added and
// saved (every message with "#flags" as a download sets it, "\Seen" or
// empty), notmuch with `notmuch new` and its maildir flags (unread without
// "S").
//
// For each kind of query (a sender, a subject word, a body word, a date
// range, unread in a thread, a combination), in alternating pairs
// (bench/peer_pairs.h):
//   cold   a new process answers with the number of messages: ours is
//          `ks-query count` (tools/ks-query, built beside this benchmark),
//          which opens the store and compiles the query text through the
//          query manager (query::query_for_text, as the core's tools do);
//          notmuch is `notmuch count`. Timed from the start of the process
//          until its output closes (the exits are not timed: ks-query closes
//          its output once the answer is written).
//   live   the query held live in this process; a change is made (a new
//          message arrives, or a message's \Seen flag is flipped) and ours is
//          timed from the change until the query's result has taken it in
//          (the change itself included). notmuch keeps no live query: its
//          answer after the same change (`notmuch new` or `notmuch tag`) is a
//          new `notmuch count`. Three lines from the same pairs: ours with
//          its change against notmuch's count alone; both with their change
//          (notmuch's change and count); both without (ours' update after
//          the change against notmuch's count alone).
// Both counts are printed after every phase: the two sides must agree.
//
// notmuch is a runtime peer: apt-get install notmuch.
#include "bench_store.h"
#include "corpus_maildir.h"
#include "peer_pairs.h"
#include "run_timed.h"

#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_text.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <test_support/temp_home.h>
#include <test_support/test_data.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t seed = 42;
constexpr char const* inbox = "imap://me@imap.example.com/INBOX";

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

using store_t = bench::store_t;

std::shared_ptr<body_part_t> parsed_message(std::string const& maildir, uint64_t index)
{
  std::vector<char> raw = bench::read_corpus_file(maildir, index);
  std::shared_ptr<body_part_t> const tree = copy_body_part(raw);
  tree->set_header("#source", inbox);
  tree->set_header("#flags", bench::corpus_unread(index) ? "" : "\\Seen");
  return tree;
}

void run_command(std::string const& command)
{
  if(std::system(command.c_str()) != 0)
    std::fprintf(stderr, "Warning: '%s' failed\n", command.c_str());
}

// The child that builds ours: adds the maildir's messages [0, count) and
// saves every 5,000 and at the end; writes the id of each to `ids_path`.
int build_child(std::string const& support, std::string const& maildir, uint64_t count, std::string const& ids_path)
{
  ::mkdir(support.c_str(), 0700);
  vez::application_t::set_support_path(support);
  field_parsers_singleton.init();
  store_t s(support);
  std::ofstream ids(ids_path);
  for(uint64_t index = 0; index != count; ++index)
  {
    ids << s.store->add_message(parsed_message(maildir, index), database::add_none) << "\n";
    if((index + 1) % 5000 == 0)
      s.collector->save();
  }
  s.save_and_wait();
  std::printf("%zu stored\n", s.store->msgs->current_result().size());
  return ids ? 0 : 1;
}

struct search_t {
  std::string name;
  std::string ours;
  std::string notmuch;
};

// The first message of the corpus's largest thread (its id is our thread id).
uint64_t largest_thread_root(uint64_t count)
{
  std::map<uint64_t, uint64_t> sizes;
  uint64_t largest = 0;
  uint64_t root = 0;
  std::vector<uint64_t> roots(count);
  for(uint64_t index = 0; index != count; ++index)
  {
    std::optional<uint64_t> const parent = ks::test::corpus_parent(seed, index);
    roots[index] = parent ? roots[*parent] : index;
    if(++sizes[roots[index]] > largest)
    {
      largest = sizes[roots[index]];
      root = roots[index];
    }
  }
  std::printf("thread    the largest: %llu messages from message %llu\n", static_cast<unsigned long long>(largest),
    static_cast<unsigned long long>(root));
  return root;
}

// The corpus indexes of the messages of the thread that starts at `root`.
std::vector<uint64_t> thread_members(uint64_t count, uint64_t root)
{
  std::vector<uint64_t> thread;
  for(uint64_t index = 0; index != count; ++index)
  {
    uint64_t up = index;
    for(std::optional<uint64_t> parent = ks::test::corpus_parent(seed, up); parent; parent = ks::test::corpus_parent(seed, up))
      up = *parent;
    if(up == root)
      thread.push_back(index);
  }
  return thread;
}

std::vector<search_t> make_searches(int32_t thread_id, std::string const& notmuch_thread)
{
  return {
    { "a sender", "from ~ 'anna.schmidt@example.com'", "from:anna.schmidt@example.com" },
    { "a subject word", "subject ~ budget", "subject:budget" },
    { "a body word", "#unquoted ~[a] invoice or #quoted ~[a] invoice", "body:invoice" },
    { "a date range", "#date-sent > '2025-06-01' and #date-sent < '2025-07-01'", "date:2025-06-01..2025-06-30" },
    { "unread in a thread", "##thread-id = " + std::to_string(thread_id) + " and #flags !~ '\\seen'", notmuch_thread + " and tag:unread" },
    { "a combination", "subject ~ budget and from ~ example.org and #flags !~ '\\seen' and #date-sent > '2025-03-01' and #date-sent < '2025-09-01'",
      "subject:budget and from:example.org and tag:unread and date:2025-03-01..2025-08-31" },
  };
}

// What a live pair times beside its two sides: ours' update after the change
// was made (the scope's end and the answer), notmuch's change (its `notmuch
// new` or `notmuch tag`) before its count.
struct live_times_t {
  std::vector<double> ours_update;
  std::vector<double> notmuch_change;
};

// The pairs of a live change three ways, each from the same pairs: ours with
// its change against notmuch's count alone (the change made untimed: the
// figure most favourable to notmuch), ours with its change against
// notmuch's change and count, and ours' update alone against notmuch's count
// alone.
void print_live(std::string const& label, std::string const& change, bench::pairs_t const& pairs, live_times_t const& times)
{
  bench::print_pairs(label, "ours", "notmuch count", pairs);
  bench::pairs_t with_change;
  bench::pairs_t update_only;
  for(size_t pair = 0; pair != pairs.a.size() && pair != times.ours_update.size() && pair != times.notmuch_change.size(); ++pair)
  {
    double const notmuch = pairs.b[pair] + times.notmuch_change[pair];
    with_change.a.push_back(pairs.a[pair]);
    with_change.b.push_back(notmuch);
    with_change.ratios.push_back(pairs.a[pair] > 0 ? notmuch / pairs.a[pair] : 0);
    update_only.a.push_back(times.ours_update[pair]);
    update_only.b.push_back(pairs.b[pair]);
    update_only.ratios.push_back(times.ours_update[pair] > 0 ? pairs.b[pair] / times.ours_update[pair] : 0);
  }
  auto const print = [](char const* label, std::string const& a, std::string const& b, bench::pairs_t const& both) {
    std::printf("          %s: %s %.3f ms, %s %.3f ms (medians of %zu alternating pairs): %.1fx (range %.1f-%.1fx)\n", label, a.c_str(),
      both.median_a() * 1e3, b.c_str(), both.median_b() * 1e3, both.ratios.size(), both.median_ratio(), both.min_ratio(), both.max_ratio());
  };
  print("both with the change", "ours", change + " + count", with_change);
  print("both without the change", "ours' update", "notmuch count", update_only);
}

// The live phase without notmuch and without timing pairs, for a profiler:
// the six queries held on the store a full run left in `folder`, then
// `flips` flips of the largest thread's messages and `arrivals` new
// messages of the corpus (parsed before the loop), each in its own scope
// and each followed by a look at every query's answer. Nothing is saved.
int live_loop(std::string const& folder, uint64_t count, uint64_t flips, uint64_t arrivals, bool cold)
{
  std::vector<int32_t> ids;
  {
    std::ifstream in(folder + "/ids");
    for(int32_t id = 0; ids.size() != count && in >> id;)
      ids.push_back(id);
  }
  if(ids.size() != count)
  {
    std::fprintf(stderr, "Error: %s/ids holds %zu ids, not %llu\n", folder.c_str(), ids.size(), static_cast<unsigned long long>(count));
    return 1;
  }
  field_parsers_singleton.init();
  uint64_t const root = largest_thread_root(count);
  std::vector<uint64_t> const thread = thread_members(count, root);
  std::vector<search_t> const searches = make_searches(ids[root], "");
  store_t s(folder + "/search-store/");
  std::vector<query::query_t*> queries;
  for(search_t const& search : searches)
  {
    query_parser::parse_error_t error;
    query::query_t* const query = query::query_for_text(s.store->query_manager, search.ours, error);
    if(!query)
    {
      std::fprintf(stderr, "Error: %s: %s\n", search.name.c_str(), error.describe().c_str());
      return 1;
    }
    query->add_report_change_callback("bench", [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) {},
      query::query_t::deferred_callback);
    (void)query->current_set().size();
    queries.push_back(query);
  }
  std::vector<std::shared_ptr<body_part_t>> trees;
  for(uint64_t index = count; index != count + arrivals; ++index)
  {
    std::string const text = ks::test::corpus_message(seed, index).text;
    std::vector<char> raw(text.begin(), text.end());
    std::shared_ptr<body_part_t> const tree = copy_body_part(raw);
    tree->set_header("#source", inbox);
    tree->set_header("#flags", bench::corpus_unread(index) ? "" : "\\Seen");
    trees.push_back(tree);
  }
  size_t looked = 0;
  auto const look = [&] {
    for(query::query_t* const query : queries)
      looked += query->current_set().size();
  };
  // With `cold`, every change meets caches another process has used, as
  // in the benchmark, where notmuch runs between two changes: 64 MB are
  // written (untimed) before each.
  std::vector<char> scrub(cold ? size_t(64) << 20 : 0);
  auto const timed = [&](auto const& change) {
    for(size_t at = 0; at < scrub.size(); at += 64)
      scrub[at] = char(scrub[at] + 1);
    auto const start = clock_type::now();
    change();
    look();
    return seconds_since(start);
  };
  std::vector<double> flip_seconds;
  for(uint64_t flip = 0; flip != flips; ++flip)
  {
    int32_t const id = ids[thread[flip % thread.size()]];
    flip_seconds.push_back(timed([&] {
      database::coalesce_t const scope(*s.store, "flag");
      s.store->set_flag_state(id, "\\Seen", !s.store->get_flag_state(id, "\\Seen"));
    }));
  }
  std::vector<double> arrival_seconds;
  std::vector<double> update_seconds;
  for(std::shared_ptr<body_part_t> const& tree : trees)
  {
    // The update is what follows the add inside the scope: its end and the
    // look that `timed` takes after the change.
    double add_seconds = 0;
    arrival_seconds.push_back(timed([&] {
      auto const start = clock_type::now();
      database::coalesce_t const scope(*s.store, "arrival");
      s.store->add_message(tree, database::add_none);
      add_seconds = seconds_since(start);
    }));
    update_seconds.push_back(arrival_seconds.back() - add_seconds);
  }
  std::printf("live loop%s: %llu flips, median %.1f us; %llu arrivals, median %.1f us, of it the update after the add %.1f us"
    " (answers %zu)\n", cold ? " (cold caches)" : "", static_cast<unsigned long long>(flips), bench::pairs_t::median(flip_seconds) * 1e6,
    static_cast<unsigned long long>(arrivals), bench::pairs_t::median(arrival_seconds) * 1e6,
    bench::pairs_t::median(update_seconds) * 1e6, looked);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if(argc == 6 && std::strcmp(argv[1], "--build") == 0)
    return build_child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
  if((argc == 6 || argc == 7) && std::strcmp(argv[1], "--live-loop") == 0)
    return live_loop(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
      argc == 7 && std::strcmp(argv[6], "cold") == 0);

  if(std::system("command -v notmuch >/dev/null 2>&1") != 0)
  {
    std::printf("notmuch not installed (apt-get install notmuch): nothing to compare with\n");
    return 0;
  }
  bool const own_folder = argc <= 1 || argv[1][0] == 0;
  std::string const folder = own_folder ? ks::test::make_temp_dir("ks-search-bench") : std::string(argv[1]);
  uint64_t const count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  size_t const pair_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;
  std::string const maildir = folder + "/maildir";
  std::string const support = folder + "/search-store/";
  std::string const config = folder + "/notmuch-config";
  std::string const self = "/proc/self/exe";
  std::string const ks_query = ks::test::build_path("tools/ks-query");
  ::setenv("KS_QUERY_TIME", "1", 1);
  ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  field_parsers_singleton.init();

  // --- the files, then both indexes made afresh
  if(!bench::write_corpus_maildir(maildir, seed, count))
    return 1;
  // Arrivals of earlier runs are not part of the corpus.
  for(uint64_t index = count; index != count + 1000; ++index)
    ::unlink((maildir + "/cur/" + bench::corpus_file_name(index)).c_str());
  bench::print_thread_sizes(seed, count);
  {
    std::ofstream out(config);
    out << "[database]\npath=" << maildir << "\n[user]\nname=Bench\nprimary_email=me@example.com\n[new]\ntags=unread;inbox;\n"
        << "[maildir]\nsynchronize_flags=true\n";
  }
  run_command("rm -rf '" + maildir + "/.notmuch' '" + support + "'");
  run_command("sync");
  {
    auto const start = clock_type::now();
    run_command("notmuch new --quiet");
    std::printf("index     notmuch new: %llu messages in %.1f s (one run, for scale)\n", static_cast<unsigned long long>(count),
      seconds_since(start));
  }
  // Ours is built by a child: the store's lock is the process's until it
  // ends, and the cold answers below come from processes of their own.
  {
    run_command("sync");
    auto const [seconds, answer] = bench::run_timed({ self, "--build", support, maildir, std::to_string(count), folder + "/ids" });
    std::printf("index     ours: %llu messages added and saved in %.1f s (one run, for scale; %s)\n", static_cast<unsigned long long>(count),
      seconds, answer.c_str());
  }
  std::vector<int32_t> ids;
  {
    std::ifstream in(folder + "/ids");
    for(int32_t id = 0; ids.size() != count && in >> id;)
      ids.push_back(id);
    if(ids.size() != count)
    {
      std::fprintf(stderr, "Error: the build of ours gave %zu ids\n", ids.size());
      return 1;
    }
  }

  uint64_t const root = largest_thread_root(count);
  std::string const root_message_id = ks::test::corpus_message(seed, root).message_id;
  std::string const notmuch_thread = bench::run_timed({ "notmuch", "search", "--output=threads", "id:" + root_message_id }).second;
  std::vector<search_t> const searches = make_searches(ids[root], notmuch_thread);

  // --- cold: a new process per answer
  std::printf("cold      a new process answers; ours: %s count, notmuch: notmuch count\n", ks_query.c_str());
  for(search_t const& search : searches)
  {
    std::string ours_answer;
    std::string notmuch_answer;
    std::vector<double> in_process;
    bench::pairs_t const pairs = bench::run_pairs(pair_count,
      [&] {
        // "N", then "Note: open X ms, answer Y ms" from standard error.
        auto const [seconds, answer] = bench::run_timed({ ks_query, "--support", support, "count", search.ours }, true);
        ours_answer = answer.substr(0, answer.find('\n'));
        double open = 0;
        double answering = 0;
        size_t const note = answer.find("Note: open ");
        if(note == std::string::npos || std::sscanf(answer.c_str() + note, "Note: open %lf ms, answer %lf ms", &open, &answering) != 2)
          std::fprintf(stderr, "Warning: ks-query said: %s\n", answer.c_str());
        in_process.push_back((open + answering) / 1000);
        return seconds;
      },
      [&] {
        auto const [seconds, answer] = bench::run_timed({ "notmuch", "count", search.notmuch });
        notmuch_answer = answer;
        return seconds;
      });
    bench::print_pairs("cold      " + search.name + " (ours " + ours_answer + ", notmuch " + notmuch_answer + " messages)", "ours",
      "notmuch count", pairs);
    std::printf("          of ours, from main() to the answer (the store opened, the query compiled and answered): median %.4f s\n",
      bench::pairs_t::median(in_process));
    std::printf("          ours:    %s\n          notmuch: %s\n", search.ours.c_str(), search.notmuch.c_str());
  }

  // --- live: the queries held in this process while the store changes
  {
    store_t s(support);
    std::vector<query::query_t*> queries;
    std::vector<size_t> heard(searches.size(), 0);
    for(size_t i = 0; i != searches.size(); ++i)
    {
      query_parser::parse_error_t error;
      query::query_t* const query = query::query_for_text(s.store->query_manager, searches[i].ours, error);
      if(!query)
      {
        std::printf("live      %s: ours cannot answer it (%s)\n", searches[i].name.c_str(), error.describe().c_str());
        return 1;
      }
      query->add_report_change_callback("bench", [&heard, i](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
        heard[i] += added->size() + removed->size();
      }, query::query_t::deferred_callback);
      queries.push_back(query);
    }

    // From here notmuch changes no file name: a flag is a tag only, as
    // ours is a column value only.
    {
      std::ofstream out(config);
      out << "[database]\npath=" << maildir << "\n[user]\nname=Bench\nprimary_email=me@example.com\n[new]\ntags=unread;inbox;\n"
          << "[maildir]\nsynchronize_flags=false\n";
    }
    std::vector<uint64_t> const thread = thread_members(count, root);
    uint64_t next_arrival = count;
    size_t next_flip = 0;
    for(size_t i = 0; i != searches.size(); ++i)
    {
      search_t const& search = searches[i];
      std::string notmuch_answer;
      size_t const heard_before = heard[i];
      // A new message arrives: the next one of the corpus, its file written
      // and parsed for ours before either side of the pair is timed.
      // notmuch's change (`notmuch new`, and the tag of a read message) is
      // timed apart from its count, ours' update apart from its change.
      std::shared_ptr<body_part_t> tree;
      std::string arrival_tag;
      live_times_t arrival_times;
      bench::pairs_t const arrivals = bench::run_pairs(pair_count,
        [&] {
          auto const start = clock_type::now();
          clock_type::time_point added;
          {
            database::coalesce_t const scope(*s.store, "arrival");
            s.store->add_message(tree, database::add_none);
            added = clock_type::now();
          }
          (void)queries[i]->current_set().size();
          arrival_times.ours_update.push_back(seconds_since(added));
          return seconds_since(start);
        },
        [&] {
          double change = bench::run_timed({ "notmuch", "new", "--quiet" }).first;
          if(!arrival_tag.empty())
            change += bench::run_timed({ "notmuch", "tag", "-unread", "--", arrival_tag }).first;
          auto const [seconds, answer] = bench::run_timed({ "notmuch", "count", search.notmuch });
          notmuch_answer = answer;
          arrival_times.notmuch_change.push_back(change);
          return seconds;
        },
        [&] {
          uint64_t const index = next_arrival++;
          {
            std::ofstream out(maildir + "/cur/" + bench::corpus_file_name(index), std::ios::binary);
            out << ks::test::corpus_message(seed, index).text;
          }
          arrival_tag = bench::corpus_unread(index) ? "" : "id:" + ks::test::corpus_message(seed, index).message_id;
          tree = parsed_message(maildir, index);
        });
      print_live("live      " + search.name + ", a message arrives (ours " + std::to_string(queries[i]->current_set().size())
          + ", notmuch " + notmuch_answer + " messages after; ours heard " + std::to_string(heard[i] - heard_before) + " changes)",
        "notmuch new", arrivals, arrival_times);

      // A message of the largest thread is marked read or unread.
      size_t const heard_before_flips = heard[i];
      int32_t flipped = 0;
      std::vector<std::string> flip_tag;
      live_times_t flip_times;
      bench::pairs_t const flips = bench::run_pairs(pair_count,
        [&] {
          auto const start = clock_type::now();
          clock_type::time_point flagged;
          {
            database::coalesce_t const scope(*s.store, "flag");
            s.store->set_flag_state(flipped, "\\Seen", !s.store->get_flag_state(flipped, "\\Seen"));
            flagged = clock_type::now();
          }
          (void)queries[i]->current_set().size();
          flip_times.ours_update.push_back(seconds_since(flagged));
          return seconds_since(start);
        },
        [&] {
          double const change = bench::run_timed(flip_tag).first;
          auto const [seconds, answer] = bench::run_timed({ "notmuch", "count", search.notmuch });
          notmuch_answer = answer;
          flip_times.notmuch_change.push_back(change);
          return seconds;
        },
        [&] {
          uint64_t const index = thread[next_flip++ % thread.size()];
          flipped = ids[index];
          bool const read_now = s.store->get_flag_state(flipped, "\\Seen");
          flip_tag = { "notmuch", "tag", read_now ? "+unread" : "-unread", "--", "id:" + ks::test::corpus_message(seed, index).message_id };
        });
      print_live("live      " + search.name + ", a message marked (un)read (ours " + std::to_string(queries[i]->current_set().size())
          + ", notmuch " + notmuch_answer + " messages after; ours heard " + std::to_string(heard[i] - heard_before_flips) + " changes)",
        "notmuch tag", flips, flip_times);
    }
    s.save_and_wait();
  }

  if(own_folder)
    ks::test::remove_tree(folder);
  return 0;
}

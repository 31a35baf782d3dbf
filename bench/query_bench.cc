// Live queries over a synthetic store of 1,000,000 messages (and 100,000,
// to show that a small change does not grow with the store): 20 mailbox
// sets and 200 live mailbox-like queries (and, or, xor, not over the
// mailboxes, the unread and flagged keywords and two exists conditions),
// each with a deferred callback, as the mailbox list keeps them. Measured: one
// coalescing scope that flips the read flag of 1, 100 and 10,000 messages
// and lets every affected query catch up, and the full evaluation of all
// 200 queries from scratch.
//
// The store is ours alone: an oracle manager with its stored columns, the
// persistent set "Msgs" and the mailbox sets, filled deterministically.
#include "bench_query_host.h"

#include <query/exists_query.h>
#include <query/field_query.h>
#include <query/logical_query.h>
#include <query/persistent_set_query.h>
#include <query/single_field_query.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/text.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Fills a store's columns silently, builds a graph of queries that share their inner nodes, and
// times how that graph follows changes to "#flags". Each store is made once per size and kept for
// all benchmarks here, with its callbacks attached; a benchmark that detaches or adds callbacks
// restores the usual set before it returns. Flips leave their marks in the store, so later runs
// start from the flags that earlier ones left behind.
constexpr int mailbox_count = 20;

using bench::mix;

// Whether the message's "#flags" hold a keyword, the way a keyword
// comparison of the query language will test it.
class keyword_query_t : public query::single_field_query_source_query_t {
public:
  keyword_query_t(query::field_query_t* field, std::string keyword, bool negated)
    : single_field_query_source_query_t(field), _keyword(std::move(keyword)), _negated(negated) { }

  bool blindly_less_than(query_t const&) const override { return false; }
  std::string derive_query_string() const override { return field_query()->to_string() + (_negated ? " !~ " : " ~ ") + _keyword; }
  // The plain form needs only the stored values. The negated form also asks for messages without a
  // value, and the null test has to come before `holds`, which reads the buffer.
  void perform_full_query(id_set_t& result) override
  {
    if(!_negated)
    {
      field_query()->insert_if(result, [this](header_string_t const& value) { return holds(value); }, 0, nullptr);
      return;
    }
    // Messages without flags match too.
    field_query()->insert_if(result, [this](header_string_t const& value) { return !value.buf || !holds(value); },
      header::apply_missing, nullptr);
  }
  // Must agree with the full query. A message without flags leaves `found` false, so the plain
  // form rejects it and the negated form accepts it.
  bool compare_for_msg_id(int32_t id) override
  {
    bool found = false;
    field_query()->column()->apply_no_return(id, [&](header_string_t const& value) { found = found || holds(value); }, 0);
    return found != _negated;
  }

private:
  // A plain substring search with no word boundaries; it is enough here because neither "\Seen"
  // nor "\Flagged" contains the other.
  bool holds(header_string_t const& value) const
  {
    std::string_view const text(value.buf, value.len);
    return text.find(_keyword) != std::string_view::npos;
  }

  std::string _keyword;
  bool _negated;
};

class bench_store_t : public bench::query_host_t {
public:
  // Columns are filled before any query exists, so nothing has to be told of the additions. The
  // queries come last because they are built on `msgs` and `mailboxes`.
  explicit bench_store_t(int32_t messages) : query_host_t("ks-query-bench"), messages(messages)
  {
    flags = manager.oracle_for_persistent_header("#flags");
    database_header_oracle_t* subject = manager.oracle_for_persistent_header("subject");
    database_header_oracle_t* label = manager.oracle_for_persistent_header("x-label");

    std::vector<int32_t> all;
    std::vector<std::vector<int32_t>> boxes(mailbox_count);
    for(int32_t id = 1; id <= messages; ++id)
    {
      // Depends on the id alone, so every run gets the same store. Each property below takes its
      // own shift of `r`, which keeps read, flagged, subject and label from moving together.
      uint64_t const r = mix(uint64_t(id));
      all.push_back(id);
      // Each id lands in exactly one box, so the boxes are disjoint, and ids arrive in ascending
      // order.
      boxes[r % mailbox_count].push_back(id);
      bool const read = (r >> 8) % 10 != 0; // 90 % read
      bool const flagged = (r >> 16) % 50 == 0;
      std::string value = read ? "\\Seen" : "";
      if(flagged)
        value += value.empty() ? "\\Flagged" : " \\Flagged";
      // A message that is neither read nor flagged gets no entry at all, which is why the unread
      // query has to ask for missing values.
      if(!value.empty())
        flags->silent_add_header(id, value);
      if((r >> 24) % 100 != 0)
        subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000));
      if((r >> 40) % 7 == 0)
        label->silent_add_header(id, "work");
      read_state.push_back(read);
    }
    msgs = make<query::persistent_set_query_t>(&manager, "Msgs", manager.changes_callback_info());
    // The ids were appended in ascending order without repeats, which is what `sorted_unique`
    // promises; the boxes below rely on the same loop.
    msgs->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)), query::change_silently);
    for(int m = 0; m < mailbox_count; ++m)
    {
      auto* box = make<query::partition_set_query_t>(&manager, "Box" + std::to_string(m) + ":set");
      box->add_msg_ids(id_set_t(ks::sorted_unique, std::move(boxes[size_t(m)])), query::change_silently);
      mailboxes.push_back(box);
    }
    build_queries();
  }

  // Runs here because `release` needs `watched`, which is gone by the time the base class
  // destructor starts.
  ~bench_store_t() override { release(); }

  // Only the two "not" queries pass a context: the mailbox itself for one, `msgs` for the other.
  query::logical_query_t* logical(std::vector<query::query_t*> members, query::LogicalType type, query::query_t* context = nullptr)
  {
    return make<query::logical_query_t>(std::move(members), type, context);
  }

  // Ten watched queries for each of 20 mailboxes make the 200. The keyword and exists queries are
  // made once and shared by all mailboxes, and `unread_here` is both watched itself and a member
  // of another watched query.
  void build_queries()
  {
    auto* flag_field = make<query::field_query_t>(&manager, field_path_t{ "#flags" }, msgs);
    auto* read = make<keyword_query_t>(flag_field, "\\Seen", false);
    auto* unread = make<keyword_query_t>(flag_field, "\\Seen", true);
    auto* flagged = make<keyword_query_t>(flag_field, "\\Flagged", false);
    auto* has_subject = make<query::exists_query_t>(make<query::field_query_t>(&manager, field_path_t{ "subject" }, msgs), false, false);
    auto* unlabelled = make<query::exists_query_t>(make<query::field_query_t>(&manager, field_path_t{ "x-label" }, msgs), true, false);
    read_query = read;
    for(int m = 0; m < mailbox_count; ++m)
    {
      query::query_t* box = mailboxes[size_t(m)];
      // Wraps around, so box 19 is paired with box 0 and every box belongs to exactly two pairs.
      query::query_t* next = mailboxes[size_t((m + 1) % mailbox_count)];
      auto* unread_here = logical({ box, unread }, query::logical_and);
      auto* flagged_here = logical({ box, flagged }, query::logical_and);
      auto* pair = logical({ box, next }, query::logical_or);
      watched.push_back(unread_here);
      watched.push_back(flagged_here);
      watched.push_back(logical({ unread_here, flagged_here }, query::logical_or));
      watched.push_back(logical({ flagged }, query::logical_not, box));
      watched.push_back(logical({ box, has_subject }, query::logical_and));
      watched.push_back(logical({ box, unlabelled }, query::logical_and));
      watched.push_back(pair);
      watched.push_back(logical({ pair, unread }, query::logical_and));
      // Holds the unflagged messages of this box plus the flagged ones of all other boxes, so it
      // reaches well beyond its own mailbox.
      watched.push_back(logical({ box, flagged }, query::logical_xor));
      watched.push_back(logical({ box }, query::logical_not, msgs));
    }
  }

  // The name "list" is the key by which `release` finds these callbacks again. They capture
  // `this`, so the store must stay at its address while they are attached.
  void watch()
  {
    for(query::query_t* query : watched)
      query->add_report_change_callback("list", [this](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
        reported += added->size() + removed->size();
      }, query::query_t::deferred_callback);
  }

  // Can be called repeatedly: queries without the "list" callback are skipped.
  void release()
  {
    for(query::query_t* query : watched)
    {
      if(query->deferred_callbacks().count("list"))
        query->remove_report_change_callback("list", query::query_t::deferred_callback);
    }
    // With `queries` in the order of making, walking backwards lets go of the combined queries
    // before the ones they are built from.
    for(auto it = queries.rbegin(); it != queries.rend(); ++it)
    {
      // Results waiting on a timer are dropped at once; one that lingered into the next `watch`
      // would spare BM_FullEvaluation part of the work it measures.
      if((*it)->has_decrease_timer())
        (*it)->cleanup_decrease_timer(query::query_t::release_now);
    }
  }

  // Toggles the read flag of `count` messages spread over the store, in one scope.
  void flip_read(int count, uint64_t round)
  {
    // Lives until the function returns, so all flips of one call belong to the same scope.
    database::coalesce_t const scope(*this, "flip_read");
    for(int i = 0; i < count; ++i)
    {
      // Gives ids from 1 to `messages`. An id can be drawn twice in one scope and is then flipped
      // back, so `count` is the number of flips, not of distinct messages.
      int32_t const id = int32_t(1 + mix(round * 1000003 + uint64_t(i)) % uint64_t(messages));
      char& read = read_state[size_t(id - 1)];
      read = !read;
      // Read back so that the flagged keyword survives: "\Seen \Flagged" becomes "\Flagged", and
      // flips back to the same text.
      std::string const current = flags->get_value_for_msg_id(id);
      std::string value;
      if(read)
        value = current.find("\\Flagged") != std::string::npos ? "\\Seen \\Flagged" : "\\Seen";
      else if(current.find("\\Flagged") != std::string::npos)
        value = "\\Flagged";
      // No keyword left means no entry, as in the constructor. No addition follows here, so the
      // clearing itself has to report the change.
      if(value.empty())
      {
        flags->clear_header(id, header::with_callbacks);
        continue;
      }
      // The old value goes silently because the addition after it reports the change.
      flags->silent_clear_header(id);
      flags->add_header(id, value);
    }
  }

  int32_t messages;
  database_header_oracle_t* flags = nullptr;
  query::persistent_set_query_t* msgs = nullptr;
  std::vector<query::query_t*> mailboxes;
  std::vector<query::query_t*> watched;
  // Every read message (nine in ten): live only when a benchmark asks.
  query::query_t* read_query = nullptr;
  // Indexed by id - 1 and kept in step with "#flags" by `flip_read`. Being char, not bool, it can
  // hand out the plain reference that toggling uses.
  std::vector<char> read_state;
  // Grows over the life of the store, so a benchmark takes the difference from its own start.
  uint64_t reported = 0;
};

bench_store_t& store_of(int32_t messages)
{
  // The pointers keep each store at a fixed address when another size is added to the map.
  static std::map<int32_t, std::unique_ptr<bench_store_t>> stores;
  std::unique_ptr<bench_store_t>& store = stores[messages];
  if(!store)
  {
    // Comes before the store, whose constructor already builds field queries.
    field_parsers_singleton.init();
    store = std::make_unique<bench_store_t>(messages);
    store->watch();
  }
  return *store;
}

void BM_FlipReadFlags(benchmark::State& state)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  int const count = int(state.range(1));
  uint64_t round = 0;
  uint64_t const reported = store.reported;
  for(auto _ : state)
    store.flip_read(count, ++round);
  state.counters["messages"] = double(state.range(0));
  state.counters["flips"] = double(count);
  // Flipping one unflagged message in box 5 changes four results: unread in 5, unread or flagged
  // in 5, and the unread pairs 4-5 and 5-6. A flagged one changes three, as it stays in the "or".
  state.counters["reported/scope"] = double(store.reported - reported) / double(state.iterations());
}
BENCHMARK(BM_FlipReadFlags)->Args({ 1000000, 1 })->Args({ 1000000, 100 })->Args({ 1000000, 10000 })
  ->Args({ 100000, 1 })->Args({ 100000, 100 })->Unit(benchmark::kMicrosecond);

// The same flips while a query of every read message (900,000 of 1,000,000)
// is live as well: each flip moves the tail of its array.
void BM_FlipReadFlagsWithWholeStoreQuery(benchmark::State& state)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  // Attached before the loop, so the first evaluation of this large query is not timed.
  store.read_query->add_report_change_callback("reader", [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { },
    query::query_t::deferred_callback);
  // Starts far from the rounds of the other benchmarks, so that other ids are drawn.
  uint64_t round = 2000000;
  for(auto _ : state)
    store.flip_read(int(state.range(1)), ++round);
  // Detached and released again, or the benchmarks that share this store would carry its cost too.
  store.read_query->remove_report_change_callback("reader", query::query_t::deferred_callback);
  store.read_query->cleanup_decrease_timer(query::query_t::release_now);
  state.counters["messages"] = double(state.range(0));
  state.counters["flips"] = double(state.range(1));
}
BENCHMARK(BM_FlipReadFlagsWithWholeStoreQuery)->Args({ 1000000, 1 })->Args({ 100000, 1 })->Unit(benchmark::kMicrosecond);

// The same flips with no query live: what the column itself costs.
void BM_FlipReadFlagsColumnOnly(benchmark::State& state)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  // Detaching and the later `watch` both stay outside the timed loop; the latter restores the
  // store for whoever uses it next.
  store.release();
  uint64_t round = 1000000;
  for(auto _ : state)
    store.flip_read(int(state.range(1)), ++round);
  store.watch();
  state.counters["messages"] = double(state.range(0));
  state.counters["flips"] = double(state.range(1));
}
BENCHMARK(BM_FlipReadFlagsColumnOnly)->Args({ 1000000, 1 })->Args({ 1000000, 10000 })->Args({ 100000, 1 })->Unit(benchmark::kMicrosecond);

void BM_FullEvaluation(benchmark::State& state)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  for(auto _ : state)
  {
    state.PauseTiming();
    // Drops the results untimed, so that only `watch`, which has to build them again, counts. The
    // last round leaves the callbacks attached.
    store.release();
    state.ResumeTiming();
    store.watch();
  }
  state.counters["messages"] = double(state.range(0));
  state.counters["queries"] = double(store.watched.size());
}
BENCHMARK(BM_FullEvaluation)->Arg(1000000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

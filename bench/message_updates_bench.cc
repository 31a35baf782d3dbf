// Applying the flag records of one IMAP result to a stored mailbox: the
// message-update stage of an IMAP account (three-way flag merge, UID
// reconciliation of a complete listing) over 10,000 and 100,000 stored
// messages, every record changing its message's flags (each run flips
// "\Seen" and "\Flagged" on all of them). The store holds column values
// only ("#source", "#uid", "#flags"): no message files are read or written.
//
//   message_updates_bench [benchmark options]
//
// Also the same listing again, every record reporting the flags its message
// has (nothing to change), and a complete listing of 10,000 and 100,000
// stored messages that no longer holds every twentieth: 5 % of them are gone.
//
// The complexity lines fit the times to n: near linear is the goal.
#include <accounts/account_manager.h>
#include <network/action.h>
#include <accounts/imap_account.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <platform/main_loop.h>
#include <test_support/temp_home.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char account_url[] = "imap://ann@mail.example";

// The account without the parts that need a manager: mailbox objects come
// from the state's entries.
class bench_account_t : public ks::imap_account_t {
public:
  using imap_account_t::imap_account_t;
  void get_hierarchy(plist::dictionary_t& hierarchy) override
  {
    hierarchy.clear();
    if(plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes"))
    {
      for(auto const& [name, entry] : *all)
        add_mailbox_object(name);
    }
  }
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
};

class fixture_t {
public:
  explicit fixture_t(std::int32_t count) : _count(count)
  {
    char pattern[] = "/tmp/ks-updates-bench-XXXXXX";
    _support = std::string(::mkdtemp(pattern)) + "/";
    ks::set_use_nw_connection_for_testing(true);
    field_parsers_singleton.init();
    vez::application_t::set_support_path(_support);
    _database = std::make_shared<database_t>();
    _collector = std::make_unique<database::save_collector_t>(*_database, _support);
    _database->init(_support);
    fill();
    plist::dictionary_t settings;
    settings["serverURL"] = std::string(account_url);
    _account = std::make_shared<bench_account_t>(nullptr, _database, nullptr, settings);
    _account->uid_values = std::make_shared<uid::uid_values_t>(_database);
    _account->state["mailboxes"] = plist::dictionary_t { { "INBOX", plist::dictionary_t() } };
    plist::dictionary_t scratch;
    _account->get_hierarchy(scratch);
  }
  ~fixture_t()
  {
    _account.reset();
    vez::dispatch::main_loop::run_ready();
    _collector.reset();
    _database.reset();
    atomic_saving::wait_for_pending_saves();
    std::error_code ignored;
    std::filesystem::remove_all(_support, ignored);
    ks::set_use_nw_connection_for_testing(std::nullopt);
  }

  // A complete listing without every `step`-th message: those are gone.
  ks::imap_result_t listing_without(std::int32_t step) const
  {
    ks::imap_result_t result;
    result.permanent_flags = { "\\*" };
    result.complete = true;
    for(std::int32_t uid = 1; uid <= _count; ++uid)
    {
      if(uid % step == 0)
        continue;
      auto update = std::make_shared<ks::message_flags_update_t>();
      update->set_has_flags();
      result.add_message_update(std::uint32_t(uid), std::move(update));
    }
    return result;
  }

  // One complete listing whose records all change their message's flags.
  ks::imap_result_t result(bool seen) const
  {
    ks::imap_result_t result;
    result.permanent_flags = { "\\*" };
    result.complete = true;
    for(std::int32_t uid = 1; uid <= _count; ++uid)
    {
      auto update = std::make_shared<ks::message_flags_update_t>();
      update->flags.insert(seen ? "\\Seen" : "\\Flagged");
      update->set_has_flags();
      result.add_message_update(std::uint32_t(uid), std::move(update));
    }
    return result;
  }

  void apply(ks::imap_result_t const& result)
  {
    ks::imap_action_t const action(ks::action_kind::synchronize_mailbox, "INBOX");
    _account->handle_message_updates(action, result, "INBOX", _account->mailbox_url("INBOX"), std::uint32_t(_count));
  }

private:
  void fill()
  {
    database::coalesce_t const scope(*_database, "bench");
    std::vector<std::int32_t> ids;
    for(std::int32_t id = 1; id <= _count; ++id)
      ids.push_back(id);
    id_set_t const all(ks::sorted_unique, ids);
    _database->msgs->add_msg_ids(all, query::change_silently);
    _database->parts->add_msg_ids(all, query::change_silently);
    // Stored messages are threaded; the end of the scope hands them over.
    _database->pending_threading_ids.insert(all.begin(), all.end());
    auto& columns = _database->oracle_manager;
    std::string const source = std::string(account_url) + "/INBOX";
    for(std::int32_t id = 1; id <= _count; ++id)
    {
      columns.oracle_for_persistent_header("#source")->silent_add_header(id, source);
      columns.oracle_for_persistent_header("#uid")->silent_add_header(id, std::to_string(id));
      columns.oracle_for_persistent_header("#flags")->silent_add_header(id, "");
    }
  }

  std::int32_t _count;
  std::string _support;
  std::shared_ptr<database_t> _database;
  std::unique_ptr<database::save_collector_t> _collector;
  std::shared_ptr<bench_account_t> _account;
};

void BM_FlagUpdates(benchmark::State& state)
{
  std::int32_t const count = std::int32_t(state.range(0));
  ks::test::temp_home_t const home;
  fixture_t fixture(count);
  ks::imap_result_t const seen = fixture.result(true);
  ks::imap_result_t const flagged = fixture.result(false);
  bool flip = false;
  for(auto _ : state)
  {
    fixture.apply(flip ? flagged : seen);
    flip = !flip;
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}
// The same listing again: every record reports the flags its message has,
// as the flags of the messages from the recent UID on are read at every
// synchronisation.
void BM_FlagsUnchanged(benchmark::State& state)
{
  std::int32_t const count = std::int32_t(state.range(0));
  ks::test::temp_home_t const home;
  fixture_t fixture(count);
  ks::imap_result_t const seen = fixture.result(true);
  fixture.apply(seen);
  for(auto _ : state)
    fixture.apply(seen);
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}

// A complete listing that no longer holds 5 % of the stored messages: they
// leave the UID map and are deleted (after the store's delay) in one call.
void BM_GoneUids(benchmark::State& state)
{
  std::int32_t const count = std::int32_t(state.range(0));
  ks::test::temp_home_t const home;
  for(auto _ : state)
  {
    state.PauseTiming();
    auto fixture = std::make_unique<fixture_t>(count);
    ks::imap_result_t const listing = fixture->listing_without(20);
    state.ResumeTiming();
    fixture->apply(listing);
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(count);
  state.counters["gone"] = double(count / 20);
}
BENCHMARK(BM_GoneUids)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK(BM_FlagUpdates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_FlagsUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();

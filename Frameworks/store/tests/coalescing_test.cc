/*
 * Drives a store's header columns through coalescing scopes and checks which reports come out, in
 * what order, and what the coalescer logs. A change made inside a scope is held back until the
 * outermost scope ends; the commit then runs the column observers, and sentinels queued by those
 * go through the two graph hooks defined here. Observers and hooks append to one trace, so a
 * single list comparison checks the order across both. The hooks reach that trace through a global
 * pointer, which the fixture sets up before each test and withdraws after it.
 */
#include "store_fixture.h"

#include <store/coalesce.h>
#include <store/coalescer.h>
#include <store/coalescer_log.h>
#include <store/database_header_oracle.h>

#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A stand-in for the live query graph: a "query" is a name with a pending
// change, and a propagation records one callback entry per sentinel. The
// coalescer keeps queries as opaque pointers and never reads them, so the
// stand-ins travel through it under the graph's pointer type.
struct stand_in_t {
  std::string name;
  // Ids waiting for the next propagation, which moves them into the callback data and leaves this
  // set empty.
  id_set_t pending;
  std::function<void(id_set_t const&)> callback;

  // The pointer is only a label: casting it back with of() is valid because it came from a
  // stand_in_t, while reading it as a query_t would not be.
  query::query_t* as_query() { return reinterpret_cast<query::query_t*>(this); }
  static stand_in_t* of(query::query_t* query) { return reinterpret_cast<stand_in_t*>(query); }
};

using testing::ElementsAre;

// The hooks are free functions that get no fixture, so this is their way to the running test's
// trace. It is null between tests.
std::vector<std::string>* graph_trace = nullptr;

void execute_for_sentinels(std::vector<query::query_t*>& sentinels, query::query_coalescing_t* coalescer)
{
  for(query::query_t* sentinel : sentinels)
  {
    stand_in_t* const query = stand_in_t::of(sentinel);
    graph_trace->push_back("propagate " + query->name);
    // A reference, so what is filled in here is what deliver_callbacks later receives for the same
    // sentinel.
    query::callback_data_t& data = coalescer->get_callback_data(sentinel);
    data.added = std::make_shared<id_set_t const>(std::move(query->pending));
    data.removed = std::make_shared<id_set_t const>();
    // A moved-from set is valid but its content is unspecified; clearing it keeps old ids out of a
    // later propagation.
    query->pending.clear();
  }
}

void deliver_callbacks(query::query_t* sentinel, query::callback_data_t& data)
{
  stand_in_t* const query = stand_in_t::of(sentinel);
  graph_trace->push_back("deliver " + query->name);
  if(query->callback)
    query->callback(*data.added);
}

class Coalescing : public ks::test::store_test_t {
protected:
  void SetUp() override
  {
    store_test_t::SetUp();
    store = std::make_unique<ks::test::test_store_t>(database);
    subject = store->manager.oracle_for_persistent_header("subject");
    flags = store->manager.oracle_for_persistent_header("#flags");
    graph_trace = &trace;
    // Installed after graph_trace is set, and the earlier hooks are kept so that TearDown can put
    // them back.
    previous_hooks = query::set_graph_hooks({ &execute_for_sentinels, &deliver_callbacks });
  }
  void TearDown() override
  {
    // The hooks go back before the trace pointer is cleared, so these two functions are not left
    // installed with a null trace. The store is then destroyed before the base fixture is torn
    // down.
    query::set_graph_hooks(previous_hooks);
    graph_trace = nullptr;
    store.reset();
    store_test_t::TearDown();
  }

  // Records every report of a column as "name: ids".
  void watch(database_header_oracle_t* column, std::string const& name)
  {
    // The name is captured by copy, because the callback outlives this call and the caller's
    // temporary string.
    column->add_callback([this, name](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
      std::string line = name + ":";
      for(int32_t id : *ids)
        line += " " + std::to_string(id);
      trace.push_back(line);
    });
  }

  std::unique_ptr<ks::test::test_store_t> store;
  database_header_oracle_t* subject = nullptr;
  database_header_oracle_t* flags = nullptr;
  std::vector<std::string> trace;
  query::graph_hooks_t previous_hooks;
};

TEST_F(Coalescing, OutsideAnyScopeObserversRunAtOnce)
{
  watch(subject, "subject");
  subject->add_header(7, "Hello");
  EXPECT_THAT(trace, ElementsAre("subject: 7"));
}

TEST_F(Coalescing, OneScopeReportsEachColumnOnceWithAllItsIds)
{
  watch(subject, "subject");
  watch(flags, "flags");
  {
    database::coalesce_t const scope(*store, "add_message");
    subject->add_header(3, "a");
    flags->add_header(1, "\\Seen");
    subject->add_header(1, "b");
    // Id 3 is added and then cleared within the scope, yet it still counts as changed and appears
    // once. The ids come out in set order, "1 3", although 3 changed first.
    subject->clear_header(3, header::with_callbacks);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(store->manager.coalescion.depth, 1u);
  }
  // Columns in the order of their first change.
  EXPECT_THAT(trace, ElementsAre("subject: 1 3", "flags: 1"));
  EXPECT_EQ(store->manager.coalescion.depth, 0u);
  EXPECT_EQ(store->scope_ends, 1);
}

TEST_F(Coalescing, OnlyTheOutermostScopeCommits)
{
  watch(subject, "subject");
  {
    database::coalesce_t const outer(*store, "outer");
    EXPECT_TRUE(outer.is_outermost());
    {
      database::coalesce_t const inner(*store, "inner");
      EXPECT_FALSE(inner.is_outermost());
      subject->add_header(1, "a");
    }
    // The inner end ran the store's end-of-scope step but reported nothing.
    EXPECT_EQ(store->scope_ends, 1);
    EXPECT_TRUE(trace.empty());
  }
  EXPECT_EQ(store->scope_ends, 2);
  EXPECT_THAT(trace, ElementsAre("subject: 1"));

  // Scopes one after the other each commit their own batch.
  {
    database::coalesce_t const first(*store, "first");
    subject->add_header(2, "b");
  }
  {
    database::coalesce_t const second(*store, "second");
    subject->add_header(3, "c");
  }
  // Each later line names just its own scope's id, so a committed batch leaves nothing behind for
  // the next one.
  EXPECT_THAT(trace, ElementsAre("subject: 1", "subject: 2", "subject: 3"));
}

TEST_F(Coalescing, ChangesMadeByObserversCommitInALaterPassOfTheSameBatch)
{
  watch(flags, "flags");
  subject->add_callback([this](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
    trace.push_back("subject observer");
    for(int32_t id : *ids)
      flags->add_header(id, "$Changed");
  });
  {
    database::coalesce_t const scope(*store, "set_subject");
    subject->add_header(5, "x");
  }
  // The report of id 5 makes the observer change flags while the commit is running; that change is
  // reported before the scope has finished ending, not lost or left for another scope.
  EXPECT_THAT(trace, ElementsAre("subject observer", "flags: 5"));
  EXPECT_EQ(store->manager.coalescion.depth, 0u);
}

TEST_F(Coalescing, ColumnObserversRunBeforeTheQueryCallbacksOfTheirPass)
{
  // A field query's observer queues its query; the query's callback then
  // changes a column, whose observer queues a second query in the next pass.
  stand_in_t first;
  first.name = "first";
  stand_in_t second;
  second.name = "second";
  first.callback = [&](id_set_t const& ids) {
    trace.push_back("first callback");
    flags->add_header(*ids.begin(), "$Seen-by-first");
  };
  // Looked up at each call, because the scope that brings the coalescer into being opens only
  // after the observers are registered.
  auto coalescer_of = [this]() { return std::static_pointer_cast<query::query_coalescing_t>(store->manager.coalescer.lock()); };
  subject->add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
    trace.push_back("subject observer");
    // The ids must be in place before propagation takes them. Here 9 goes from the subject report
    // to first, from its callback to flags, and from there to second.
    first.pending = *ids;
    coalescer_of()->add_sentinel(first.as_query());
  });
  flags->add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
    trace.push_back("flags observer");
    second.pending = *ids;
    coalescer_of()->add_sentinel(second.as_query());
  });
  {
    database::coalesce_t const scope(*store, "scope");
    subject->add_header(9, "s");
  }
  EXPECT_THAT(trace, ElementsAre("subject observer", "propagate first", "deliver first", "first callback",
    "flags observer", "propagate second", "deliver second"));
}

TEST_F(Coalescing, TheCoalescerKeepsItsTypeAndATraceOfNesting)
{
  // The log outlives a single test, and the comparison below is exact, so earlier lines have to
  // go.
  query::detail::reset_log();
  {
    database::coalesce_t const scope(*store, "imap", 1);
    auto const coalescer = store->manager.coalescer.lock();
    ASSERT_TRUE(coalescer);
    EXPECT_EQ(coalescer->type, 1);
    // A nested scope joins without a coalescer of its own.
    database::coalesce_t const nested(*store, "nested", 0);
    EXPECT_EQ(coalescer->type, 1);
    // The query graph opens and ends uses of the running coalescer itself.
    auto const use = query::create_coalescer(&store->manager, "add_remove_msg_ids");
    EXPECT_EQ(use, coalescer);
    EXPECT_THAT(query::function_names(), ElementsAre("imap", "add_remove_msg_ids"));
    // Pairs with the create_coalescer call above and ends that use alone; the scope's own use
    // stays open until the block closes.
    query::destroy_coalescer(&store->manager);
  }
  EXPECT_TRUE(query::function_names().empty());
  EXPECT_EQ(query::indent(), 0);
  // The inner use is logged with type 3 although the shared coalescer keeps type 1, and the nested
  // scope adds no line.
  EXPECT_THAT(query::coalesce_log(), ElementsAre("create_coalescer (imap / 1)", "  create_coalescer (add_remove_msg_ids / 3)",
    "  destroy_coalescer start (add_remove_msg_ids / 3)", "  destroy_coalescer end (add_remove_msg_ids / 3)",
    "destroy_coalescer start (imap / 1)", "destroy_coalescer end (imap / 1)"));
}

TEST_F(Coalescing, TheTraceKeepsTheLastLinesWhole)
{
  query::detail::reset_log();
  // Long lines among short ones, past the ring's length more than once: a
  // reused slot must hold only its new line.
  auto const line = [](size_t i) { return "line " + std::to_string(i) + " " + std::string(i % 7 == 0 ? 300 : i % 5, 'x'); };
  for(size_t i = 0; i != 450; ++i)
    query::debug_log_of("line ", i, " ", std::string(i % 7 == 0 ? 300 : i % 5, 'x'));
  {
    database::coalesce_t const scope(*store, nullptr);
    query::debug_log_of("inside ", size_t(0), ", ", "then ", size_t(18446744073709551615ull));
  }
  std::vector<std::string> const kept = query::coalesce_log();
  ASSERT_EQ(kept.size(), 200u);
  for(size_t i = 0; i != 196; ++i)
    EXPECT_EQ(kept[i], line(254 + i)) << i;
  EXPECT_EQ(kept[196], "create_coalescer ( / 1)");
  EXPECT_EQ(kept[197], "  inside 0, then 18446744073709551615");
  EXPECT_EQ(kept[198], "destroy_coalescer start ( / 1)");
  EXPECT_EQ(kept[199], "destroy_coalescer end ( / 1)");
}

// Each death statement runs in a child process, so the broken state it creates does not reach the
// next check or TearDown.
TEST_F(Coalescing, BrokenBatchesAreFatal)
{
  // A commit without a batch.
  EXPECT_DEATH(store->manager.commit(), testing::_);
  EXPECT_DEATH(store->manager.coalescion.commit(), testing::_);
  // A coalescer dropped before it committed.
  EXPECT_DEATH({
    auto coalescer = query::create_coalescer(&store->manager, "dropped");
    coalescer.reset();
  }, testing::HasSubstr("Fatal: Destroying coalescer before committing callbacks"));
  // A sentinel with no graph to propagate it.
  auto const without_graph = [this]() {
    query::set_graph_hooks(query::graph_hooks_t());
    // Declared before the scope, so it is still alive when the scope's end tries to propagate it.
    stand_in_t lost;
    database::coalesce_t const scope(*store, "scope");
    std::static_pointer_cast<query::query_coalescing_t>(store->manager.coalescer.lock())->add_sentinel(lost.as_query());
  };
  EXPECT_DEATH(without_graph(), testing::HasSubstr("Sentinels queued without a query graph"));
}

TEST_F(Coalescing, TraceOfNestedScopesIsIndentedByLevel)
{
  auto const nested_scopes = [this]() {
    char const* argv[] = { "test", "-KsDebugNewMessageCrash", "YES" };
    // Switches the trace on in the child process alone, since this lambda runs inside EXPECT_EXIT.
    vez::defaults::set_arguments(3, argv);
    {
      database::coalesce_t const outer(*store, "outer");
      database::coalesce_t const inner(*store, "inner");
    }
    // std::exit does not unwind the stack, so the inner block has to close both scopes first or
    // their closing lines would be missing.
    std::exit(0);
  };
  // Eq matches the child's whole error output, so one extra line fails the test. A scope's Disable
  // line stands at the level of its Enable line.
  EXPECT_EXIT(nested_scopes(), testing::ExitedWithCode(0),
    testing::Eq("Enable coalescing (outer)\n Enable coalescing (inner)\n Disable coalescing (inner)\n Calling did_complete_coalescing()\n"
                "Disable coalescing (outer)\n Calling did_complete_coalescing()\n"));
}

} // namespace

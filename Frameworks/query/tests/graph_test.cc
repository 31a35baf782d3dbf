/*
 * Checks how a change to a set travels through the queries built on it, and how long those queries
 * keep their results. Changes made in a scope are propagated when it closes: a query is computed
 * after its sources, immediate callbacks run during the propagation, deferred ones after it, and
 * changes made by callbacks get a further pass. Liveness flows the other way, from watchers,
 * holders and readers down to the sources, and each level lets go one release delay after the
 * level above it. Tests step through those delays with pass_time() and read the recorder's lines
 * to see what was reported.
 */
#include "query_fixture.h"

#include <query/keep_alive.h>
#include <query/propagation.h>

#include <store/coalescer_log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using query::query_t;

// An or query that counts its computations.
class counting_or_t : public query::logical_query_t {
public:
  counting_or_t(std::vector<query_t*> subqueries) : logical_query_t(std::move(subqueries), query::logical_or, nullptr) { }
  // Counts, then leaves the work to the base class, so results stay those of an ordinary or query.
  void compute_changed_msg_ids(query::id_set_ptr_t& added, query::id_set_ptr_t& removed) override
  {
    ++incremental;
    logical_query_t::compute_changed_msg_ids(added, removed);
  }
  void perform_full_query(id_set_t& result) override
  {
    ++full;
    logical_query_t::perform_full_query(result);
  }
  int incremental = 0;
  // Compared with the incremental count, this tells whether a result was updated from changes or
  // computed from scratch.
  int full = 0;
};

// A query of fixed title, for the wording of combinations.
class titled_t : public query::temporary_set_query_t {
public:
  // The base is initialised first and gets a copy; only then is the string moved into the member.
  titled_t(std::string title) : temporary_set_query_t(nullptr, title), _title(std::move(title)) { }
  using query_t::title;
  // This override would hide the other overloads, and the tests call title() without arguments,
  // hence the using declaration above.
  std::string title(bool, std::string&) const override { return _title; }

private:
  std::string _title;
};

// Both sets start empty and not live. A test that needs them live watches or holds a query, or
// uses set_msg_ids_now().
class Graph : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    a = store->temporary_set("A");
    b = store->temporary_set("B");
  }

  query::temporary_set_query_t* a = nullptr;
  query::temporary_set_query_t* b = nullptr;
};

TEST_F(Graph, AnIdGainedByBothMembersOfAnOrIsReportedOnce)
{
  auto* either = store->logical({ a, b }, query::logical_or);
  recorder.watch(either, "deferred");
  recorder.watch(either, "immediate", query_t::immediate_callback);
  {
    auto const s = scope();
    a->add_msg_id(5, query::change_with_callbacks);
    // The or query now gains 5 from two sources, yet its report must name it once.
    b->add_msg_id(5, query::change_with_callbacks);
    EXPECT_THAT(recorder.lines, IsEmpty()) << "nothing is reported before the scope ends";
  }
  // The immediate callback hears during the propagation, the deferred one after.
  EXPECT_THAT(recorder.take(), ElementsAre("immediate +5 -", "deferred +5 -"));
  EXPECT_EQ(ks::test::describe(either->current_set()), "5");
}

TEST_F(Graph, MovesBetweenMembersOfAnOrReportNothing)
{
  auto* either = store->logical({ a, b }, query::logical_or);
  auto* both = store->logical({ a, b }, query::logical_and);
  recorder.watch(either, "or");
  recorder.watch(both, "and");
  a->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  // Drops the line about 1 and 2 entering the or query, so that the last check sees the move
  // alone.
  recorder.take();
  {
    auto const s = scope();
    a->remove_msg_id(2, query::change_with_callbacks);
    b->add_msg_id(2, query::change_with_callbacks);
  }
  // At the end of the scope A holds 1 and B holds 2. The union is unchanged, and no id is in both
  // sets, so the and query has nothing to tell either.
  EXPECT_THAT(recorder.take(), IsEmpty());
  EXPECT_EQ(ks::test::describe(either->current_set()), "1 2");
  EXPECT_EQ(ks::test::describe(both->current_set()), "");
}

TEST_F(Graph, AQueryReachedFromTwoChangedSourcesIsComputedOnceAfterBoth)
{
  // a and b feed the top query directly and through a middle query each.
  auto* left = store->logical({ a }, query::logical_or);
  auto* right = store->logical({ b }, query::logical_or);
  auto* top = store->make<counting_or_t>(std::vector<query_t*>{ left, right, a, b });
  recorder.watch(top, "top");
  // Watching made the query live, which takes one full computation; what follows must be
  // incremental.
  EXPECT_EQ(top->full, 1);
  {
    auto const s = scope();
    a->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
    b->add_msg_ids({ 2, 3 }, query::change_with_callbacks);
    a->add_msg_id(4, query::change_with_callbacks); // the same set twice in one scope
  }
  // All four sources changed, and A twice, but the query waits for them and is computed a single
  // time.
  EXPECT_EQ(top->incremental, 1);
  EXPECT_EQ(top->full, 1);
  EXPECT_THAT(recorder.take(), ElementsAre("top +1 2 3 4 -"));
  // The counters used while walking the graph must be back at zero, here and for each query below,
  // or they would carry over into the next propagation.
  EXPECT_EQ(query::global_source_visit_count, 0u);
  EXPECT_EQ(query::global_target_visit_count, 0u);
  // Outside a propagation no change set is left behind.
  for(query_t* query : std::vector<query_t*>{ a, b, left, right, top })
  {
    EXPECT_FALSE(query->carries_change()) << query->to_string();
    EXPECT_EQ(query->dependency_count(), 0u);
    EXPECT_EQ(query->target_visit_count(), 0u);
  }
}

TEST_F(Graph, CallbacksThatChangeSetsRunInASecondPassOfTheSameCommit)
{
  auto* first = store->logical({ a }, query::logical_or);
  auto* second = store->logical({ b }, query::logical_or);
  first->add_report_change_callback("rule", [&](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
    recorder.lines.push_back("rule moves " + ks::test::describe(added));
    // Changes B while the commit is still running its callbacks. B does not feed the first query,
    // so the rule is not triggered again and the commit ends after the second pass.
    b->add_msg_ids(*added, query::change_with_callbacks);
  }, query_t::deferred_callback);
  recorder.watch(second, "second");
  {
    auto const s = scope();
    a->add_msg_id(7, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("rule moves 7", "second +7 -"));
  // No scope is left open once the extra pass is done.
  EXPECT_EQ(store->manager.coalescion.depth, 0u);
}

TEST_F(Graph, ACallbackRemovedByAnotherOfTheSameCommitIsNotCalled)
{
  auto* first = store->logical({ a }, query::logical_or);
  // Built on the first, so computed after it (targets of one source are
  // visited in address order, which no test may rely on).
  auto* second = store->logical({ first }, query::logical_and);
  // Deferred callbacks run in identifier order within a query, and queries
  // in the order they were computed.
  first->add_report_change_callback("1 remover", [&](query::id_set_ptr_t const&, query::id_set_ptr_t const&) {
    first->remove_report_change_callback("2 victim", query_t::deferred_callback);
    second->remove_report_change_callback("other victim", query_t::deferred_callback);
  }, query_t::deferred_callback);
  recorder.watch(first, "2 victim");
  recorder.watch(second, "other victim");
  a->add_msg_id(1, query::change_with_callbacks);
  // The remover records nothing itself, so any line here would come from a callback called after
  // its removal.
  EXPECT_THAT(recorder.take(), IsEmpty());
}

TEST_F(Graph, AKeepAliveKeepsAQueryCurrentWithoutReportingIt)
{
  auto* either = store->make<counting_or_t>(std::vector<query_t*>{ a, b });
  {
    query::keep_alive_t const hold(either);
    EXPECT_EQ(hold.query(), either);
    EXPECT_TRUE(either->is_live());
    a->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
    EXPECT_EQ(ks::test::describe(either->current_result()), "1 2");
    // The result was kept up to date from the change alone, although no callback is registered.
    EXPECT_EQ(either->incremental, 1);
    // A second holder of a live query holds nothing.
    query::keep_alive_t const again(either);
    EXPECT_EQ(again.query(), nullptr);
  }
  // Released after the delay only.
  EXPECT_TRUE(either->is_live());
  EXPECT_TRUE(either->has_decrease_timer());
  pass_time(query_t::release_delay() + 1);
  EXPECT_FALSE(either->is_live());
  // Release empties the result, so current_result() tells something only while the query is live;
  // current_set() computes it when needed.
  EXPECT_TRUE(either->current_result().empty());
}

TEST_F(Graph, ReadingAQueryKeepsItForTheDelayAndSourcesFollowOneDelayLater)
{
  // Besides filling the set, this holds it live until clear_msg_ids_now().
  a->set_msg_ids_now({ 1, 2, 3 });
  auto* middle = store->logical({ a, b }, query::logical_or);
  auto* top = store->make<counting_or_t>(std::vector<query_t*>{ middle });
  EXPECT_FALSE(top->is_live());
  EXPECT_EQ(ks::test::describe(top->current_set()), "1 2 3");
  EXPECT_EQ(top->full, 1);
  pass_time(query_t::release_delay() / 2);
  top->current_set();
  EXPECT_EQ(top->full, 1) << "read again within the delay: not computed again";

  // The second read did not restart the delay: the query is let go a full delay after the first
  // read, only about half a delay after the second.
  pass_time(query_t::release_delay() / 2 + 1);
  EXPECT_FALSE(top->is_live());
  EXPECT_TRUE(middle->is_live()) << "the source's release starts when its target let go";
  EXPECT_TRUE(middle->has_decrease_timer());
  pass_time(query_t::release_delay() + 1);
  EXPECT_FALSE(middle->is_live());
  EXPECT_TRUE(a->is_live()) << "still held by set_msg_ids_now";
  a->clear_msg_ids_now();
  EXPECT_FALSE(a->is_live());
}

TEST_F(Graph, ASharedQueryStaysLiveWhileAnyUserHoldsIt)
{
  auto* shared = store->make<counting_or_t>(std::vector<query_t*>{ a, b });
  auto* first_user = store->logical({ shared }, query::logical_or);
  auto* second_user = store->logical({ shared, a }, query::logical_and);
  recorder.watch(first_user, "first");
  recorder.watch(second_user, "second");
  recorder.watch(shared, "own");
  // One count for each of the two user queries and one for its own callback.
  EXPECT_EQ(shared->live_count(), 3u);
  EXPECT_EQ(shared->full, 1) << "computed once for all its users";

  first_user->remove_report_change_callback("first", query_t::deferred_callback);
  shared->remove_report_change_callback("own", query_t::deferred_callback);
  pass_time(query_t::release_delay() + 1);
  EXPECT_FALSE(first_user->is_live());
  // The count falls from 3 to 1 within one delay: the callback on the shared query is gone, and
  // the first user has been released.
  EXPECT_EQ(shared->live_count(), 1u) << "still needed by the second user";
  a->add_msg_id(3, query::change_with_callbacks);
  EXPECT_EQ(ks::test::describe(shared->current_result()), "3");

  second_user->remove_report_change_callback("second", query_t::deferred_callback);
  pass_time(query_t::release_delay() + 1);
  EXPECT_TRUE(shared->has_decrease_timer()) << "the last user let go: its own delay starts";
  pass_time(query_t::release_delay() + 1);
  EXPECT_FALSE(shared->is_live());
  EXPECT_TRUE(shared->current_result().empty());
  // It was live without a gap from the first watch until now, so id 3 came in as an incremental
  // change.
  EXPECT_EQ(shared->full, 1);
}

TEST_F(Graph, ACallbackAddedAgainWithinTheDelayKeepsTheResult)
{
  auto* either = store->make<counting_or_t>(std::vector<query_t*>{ a, b });
  recorder.watch(either, "view");
  either->remove_report_change_callback("view", query_t::deferred_callback);
  EXPECT_TRUE(either->has_decrease_timer());
  pass_time(query_t::release_delay() - 1);
  recorder.watch(either, "view");
  // Watching again cancels the pending release, and the count is 1 rather than 2.
  EXPECT_FALSE(either->has_decrease_timer());
  EXPECT_EQ(either->live_count(), 1u);
  // Runs past the old deadline; a timer left behind would release the query here.
  pass_time(query_t::release_delay());
  EXPECT_TRUE(either->is_live());
  EXPECT_EQ(either->full, 1);
}

TEST_F(Graph, ContainsCountsTheIdsThatAreInTheResult)
{
  auto* either = store->logical({ a, b }, query::logical_or);
  a->set_msg_ids_now({ 1, 4 });
  b->set_msg_ids_now({ 6 });
  // The result is 1, 4 and 6. Of the ids asked about, 1 and 6 are in it and 2 is not, which makes
  // 2.
  EXPECT_EQ(either->contains(id_set_t{ 1, 2, 6 }), 2u);
  EXPECT_TRUE(either->contains(4));
  EXPECT_FALSE(either->contains(5));
  std::vector<int32_t> seen;
  id_set_t const range{ 0, 1, 2, 4, 9 };
  either->for_each(range.begin(), range.end(), [&](int32_t id) { seen.push_back(id); });
  // Only ids found in both the range and the result are visited: 6 is in the result but not in the
  // range, while 0, 2 and 9 are the reverse.
  EXPECT_THAT(seen, ElementsAre(1, 4));
  // Pairs with the set_msg_ids_now() calls above, which hold the sets live.
  a->clear_msg_ids_now();
  b->clear_msg_ids_now();
}

TEST_F(Graph, ASilentChangeUpdatesEveryLiveQueryAndCallsNoCallback)
{
  auto* either = store->logical({ a, b }, query::logical_or);
  auto* all = store->logical({ either }, query::logical_or);
  recorder.watch(either, "deferred");
  recorder.watch(all, "immediate", query_t::immediate_callback);
  a->add_msg_ids({ 3, 4 }, query::change_silently);
  b->set_msg_ids({ 5 }, query::change_silently);
  EXPECT_THAT(recorder.take(), IsEmpty());
  // The outer query has no direct link to A or B, so the ids reached it through the inner one,
  // still without a callback.
  EXPECT_EQ(ks::test::describe(all->current_set()), "3 4 5");
}

TEST_F(Graph, TitlesLoseOnlyParenthesesThatEncloseTheWholeText)
{
  auto* first = store->make<titled_t>("(A)");
  auto* second = store->make<titled_t>("(B)");
  EXPECT_EQ(store->logical({ first, second }, query::logical_and)->title(), "(A) and (B)");
  // The first and last characters are parentheses but not a pair; stripping them would leave "A)
  // and (B".
  EXPECT_EQ(store->make<titled_t>("(A) and (B)")->title(), "(A) and (B)");
  // Enclosing pairs come off one after another: "((x))", "(x)", "x".
  EXPECT_EQ(store->make<titled_t>("((x))")->title(), "x");
  EXPECT_EQ(store->logical({ first, second }, query::logical_not, store->msgs)->title(), "!((A) or (B))");
}

TEST_F(Graph, EdgesAreSymmetricAndLiveCountsFollowThem)
{
  auto* either = store->logical({ a, b }, query::logical_or);
  EXPECT_THAT(either->sources(), testing::UnorderedElementsAre(a, b));
  EXPECT_TRUE(a->targets().count(either));
  recorder.watch(either, "view");
  EXPECT_EQ(a->live_count(), 1u);
  // Swaps the edge on a live query, so the new source gains a count at once while the old one
  // starts its delay.
  either->replace_source(b, store->msgs);
  EXPECT_TRUE(b->has_decrease_timer()) << "a source let go is released after the delay";
  EXPECT_EQ(store->msgs->live_count(), 2u) << "its permanent count and the live target";
  EXPECT_FALSE(b->targets().count(either));
}

using GraphDeathTest = Graph;

// Each EXPECT_DEATH statement runs in a child process, so the state it breaks does not reach the
// checks after it.
TEST_F(GraphDeathTest, BrokenBookkeepingStopsWithAFatalMessage)
{
  using testing::HasSubstr;
  auto* either = store->logical({ a, b }, query::logical_or);
  recorder.watch(either, "view");
  // Identifiers must be unique per query and kind of callback; "view" is already taken here.
  EXPECT_DEATH(recorder.watch(either, "view"), HasSubstr("Fatal: Non-unique identifier used for callback (view, (A or B))\n"));
  EXPECT_DEATH(either->remove_report_change_callback("gone", query_t::immediate_callback),
    HasSubstr("Fatal: Unexpectedly missing immediate callback before removal (gone)\n"));
  // Putting A in the empty slot would make it a source twice.
  EXPECT_DEATH(either->replace_source(nullptr, a), HasSubstr("Fatal: Query system cannot handle multiple identical sources or targets\n"));
  // A temporary set is given its ids and has nothing to compute them from.
  EXPECT_DEATH(a->perform_full_query(*std::make_unique<id_set_t>()), HasSubstr("Fatal: Query does not support computation.\n"));
  // Built on the stack rather than by the store, so it is destroyed at the end of the block while
  // its live count is still raised.
  EXPECT_DEATH({ query::logical_query_t dying({ a }, query::logical_or, nullptr); dying.init_global_id(); dying.init(); dying.increase_live_count(); },
    HasSubstr("Fatal: Never deallocate a query needed by other queries\n"));
}

} // namespace

// The threading of a message list over the global one: which rows hang
// under which, expansion state as messages come and go, and the read-only
// questions asked of the tree (parents, thread sizes, maxima, the expansion
// order, the diagnostic dump).
#include "threading_fixture.h"

#include <query/flat_threading.h>
#include <query/piggyback_threading.h>

#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class ViewThreading : public ks::test::threading_test_t {
protected:
  void SetUp() override
  {
    threading_test_t::SetUp();
    // The global threading: 1 ← 2 ← 3 ← 4 ← 5 ← 6, 7 ← 8; 9 answers 1 and 7.
    post(1);
    for(int32_t id = 2; id <= 6; ++id)
      post(id, { id - 1 });
    post(7);
    post(8, { 7 });
    post(9, { 1, 7 });
    add({ 1, 2, 3, 4, 5, 6, 7, 8, 9 });
    view = std::make_unique<ks::piggyback_threading_t>(store->manager, threading());
  }
  void TearDown() override
  {
    view.reset();
    threading_test_t::TearDown();
  }

  void change(id_set_t const& added, id_set_t const& removed = {})
  {
    EXPECT_TRUE(view->add_remove_msg_ids(added, removed));
    ks::test::expect_consistent(*view);
  }
  std::string rows() { return ks::test::forest(*view); }
  id_set_t expanded() { return view->expanded_msg_id_set(); }

  std::unique_ptr<ks::piggyback_threading_t> view;
};

TEST_F(ViewThreading, RowsHangUnderTheirGlobalParentOnlyWhenItIsInTheView)
{
  struct {
    id_set_t ids;
    char const* rows;
  } const cases[] = {
    { { 1, 2 }, "1(2)" },
    { { 2 }, "2" },
    { { 1, 3 }, "1 3" }, // the grandparent does not count
    { { 1, 7, 9 }, "1(9) 7" }, // two parents in the view: under one only
    { { 1, 2, 3, 4, 5, 6 }, "1(2(3(4(5(6)))))" },
  };
  for(auto const& c : cases)
  {
    view->clear();
    change(c.ids);
    EXPECT_EQ(rows(), c.rows) << ks::test::describe(c.ids);
  }
}

TEST_F(ViewThreading, ReplyOrderWithinABatchDoesNotMatterAndParentsComeAndGo)
{
  change({ 3 });
  change({ 2, 4 }); // 2 adopts 3, 4 goes under 3
  EXPECT_EQ(rows(), "2(3(4))");
  change({}, { 3 });
  EXPECT_EQ(rows(), "2 4") << "replies of a removed row go to the top, not to an older ancestor";
  change({ 3 });
  EXPECT_EQ(rows(), "2(3(4))");
  // Leaving and coming back in one update is linked again from scratch.
  change({ 3 }, { 3 });
  EXPECT_EQ(rows(), "2(3(4))");
}

// A list may hold a message the store's threading does not (yet): one a
// flat list still shows after its deletion reached the store's threading,
// or one whose values were stored without the adding path. It is shown as a
// thread of its own, with one warning, and the rest threads as always.
TEST_F(ViewThreading, AMessageTheGlobalThreadingLacksStandsAlone)
{
  testing::internal::CaptureStderr();
  change({ 1, 2, 40, 41 });
  std::string const warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rows(), "1(2) 40 41");
  EXPECT_THAT(warning, HasSubstr("Warning: 2 messages of a list are not in the store's threading"));
  EXPECT_EQ(view->get_parent_msg_id(40), 0);
  change({ 3 }, { 40 });
  EXPECT_EQ(rows(), "1(2(3)) 41");
  change({}, { 41, 1 });
  EXPECT_EQ(rows(), "2(3)");
}

// A view filled in steps between events (a list's million messages) ends
// as the view filled at once: every subset of the nine messages, with one
// the global threading lacks, in steps of one, two and five messages.
TEST_F(ViewThreading, AViewFilledInStepsIsTheViewFilledAtOnce)
{
  testing::internal::CaptureStderr();
  for(unsigned subset = 1; subset < (1u << 9); ++subset)
  {
    id_set_t ids;
    for(int32_t id = 1; id <= 9; ++id)
      if(subset & (1u << (id - 1)))
        ids.insert(id);
    if(subset % 7 == 0)
      ids.insert(40);
    ks::piggyback_threading_t at_once(store->manager, threading());
    ASSERT_TRUE(at_once.add_msg_ids(ids));
    for(size_t const step : { 1, 2, 5 })
    {
      ks::piggyback_threading_t stepped(store->manager, threading());
      stepped.begin_filling(ids);
      // At most a step per message for its node, its link and its place
      // among the roots.
      size_t steps = 0;
      while(!stepped.fill_step(step))
        ASSERT_LE(++steps, 3 * ids.size() + 1) << ks::test::describe(ids);
      EXPECT_FALSE(stepped.filling());
      ASSERT_EQ(ks::test::forest(stepped), ks::test::forest(at_once)) << ks::test::describe(ids) << " in steps of " << step;
      ks::test::expect_consistent(stepped);
      // Whole: it takes changes as any view does.
      EXPECT_TRUE(stepped.add_remove_msg_ids({ 10 }, { *ids.begin() }));
    }
  }
  std::string const warnings = testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("Warning: 1 messages of a list are not in the store's threading (the first: 40)"));
}

TEST_F(ViewThreading, AFlatViewListsEverythingAtTheTop)
{
  ks::flat_threading_t flat(store->manager);
  EXPECT_TRUE(flat.add_remove_msg_ids({ 1, 2, 3, 9 }, {}));
  EXPECT_EQ(ks::test::forest(flat), "1 2 3 9");
  EXPECT_TRUE(flat.add_remove_msg_ids({ 4 }, { 2 }));
  EXPECT_EQ(ks::test::forest(flat), "1 3 4 9");
  ks::test::expect_consistent(flat);
}

// Deleting many threads' first messages from a list takes them from the
// top level and puts their replies there in one pass, not one row at a time
// (each moved the rest of the top level: deleting or moving 10,000 of
// 100,000 messages held the window a tenth of a second more). Replies
// whose parent goes are also deleted in part, so rows that came to the top
// in the batch leave it again. The large list is 32 times the small one:
// linear is 32, a pass over the top level per row about a thousand.
TEST_F(ViewThreading, ManyRowsLeaveTheTopLevelInLinearTime)
{
  auto const run = [&](int32_t first, int32_t threads) {
    id_set_t all;
    id_set_t gone;
    for(int32_t thread = 0; thread < threads; ++thread)
    {
      int32_t const root = first + 3 * thread;
      post(root);
      post(root + 1, { root });
      post(root + 2, { root });
      for(int32_t id = root; id < root + 3; ++id)
        all.insert(id);
      gone.insert(root);
      if(thread % 2 == 0)
        gone.insert(root + 2);
    }
    add(all);
    ks::piggyback_threading_t list(store->manager, threading());
    EXPECT_TRUE(list.add_msg_ids(all));
    EXPECT_EQ(list.roots().size(), size_t(threads));
    double const started = ks::test::thread_seconds();
    EXPECT_TRUE(list.add_remove_msg_ids({}, gone));
    double const took = ks::test::thread_seconds() - started;
    // The replies that stay are the top level, in order.
    std::vector<int32_t> expected;
    for(int32_t thread = 0; thread < threads; ++thread)
    {
      int32_t const root = first + 3 * thread;
      expected.push_back(root + 1);
      if(thread % 2 != 0)
        expected.push_back(root + 2);
    }
    std::vector<int32_t> top;
    for(ks::threading_node_t* node : list.roots())
      top.push_back(node->msg_id);
    EXPECT_EQ(top, expected);
    ks::test::expect_consistent(list);
    return took;
  };
  constexpr int32_t small = 1500;
  constexpr int32_t large = 32 * small;
  double const small_time = run(100, small);
  double const large_time = run(100 + 3 * small, large);
  EXPECT_LT(large_time, 64 * small_time + 0.2) << small_time << " s for 1,500 threads, " << large_time << " s for 48,000";
}

TEST_F(ViewThreading, ExpansionFollowsTheRows)
{
  change({ 2, 3, 4, 5, 6 });
  for(int32_t id : { 2, 3, 5 })
    view->did_expand(id);
  EXPECT_TRUE(view->is_selectable(2)) << "a top-level row";
  EXPECT_TRUE(view->is_selectable(4));
  EXPECT_FALSE(view->is_selectable(5)) << "4 is collapsed";
  EXPECT_FALSE(view->is_selectable(7)) << "not in the view";

  // 1 comes above the expanded top row: the rows reached through expanded
  // rows collapse; 5 hangs below collapsed 4 and keeps its state.
  change({ 1 });
  EXPECT_EQ(expanded(), id_set_t({ 5 }));
  EXPECT_EQ(view->get_unexpanded_parent_path_ids({ 6 }), std::vector<int32_t>({ 1, 2, 3, 4 }));

  // Losing the last child collapses a row at the end of the update, unless
  // the same update brings a new one.
  view->did_expand(1);
  change({}, { 6 });
  EXPECT_EQ(expanded(), id_set_t({ 1 }));
  view->did_expand(4);
  change({ 9 }, { 2 });
  EXPECT_EQ(expanded(), id_set_t({ 1, 4 })) << "1 lost 2 but gained 9";
  EXPECT_EQ(rows(), "1(9) 3(4(5))");
  change({}, { 5 });
  EXPECT_EQ(expanded(), id_set_t({ 1 }));

  // A deleted row comes back collapsed, on its old table entry.
  view->did_expand(3);
  change({}, { 3 });
  change({ 3 });
  EXPECT_EQ(expanded(), id_set_t({ 1 }));
  EXPECT_EQ(rows(), "1(9) 3(4)");

  ks::test::stderr_capture_t capture;
  view->did_expand(1);
  view->did_collapse(8);
  EXPECT_EQ(capture.text(),
            "Warning: Expanding message (1) already expanded in the threading\n"
            "Warning: Collapsed message (8) already collapsed in the threading\n");
  EXPECT_EQ(expanded(), id_set_t({ 1 }));
}

TEST_F(ViewThreading, ParentsPathsAndThreadSizes)
{
  // Diamond in the global threading: 9 under both 1 and 7.
  ks::reference_threading_t& global = threading();
  EXPECT_EQ(global.get_parent_msg_id(9), 0);
  EXPECT_THAT(global.get_parent_msg_ids(9), ElementsAre(1, 7));
  EXPECT_THAT(global.get_parent_path_ids(4), ElementsAre(3, 2, 1));
  EXPECT_THAT(global.get_parent_path_ids(1), IsEmpty());
  EXPECT_EQ(global.size_of_thread(6), 1u);
  EXPECT_EQ(global.size_of_thread(4), 3u);
  EXPECT_EQ(global.size_of_thread(1), 7u) << "1 to 6 and 9";
  EXPECT_EQ(global.size_of_thread(7), 3u);

  id_set_t thread;
  global.messages_in_thread_of(8, thread, true);
  EXPECT_EQ(thread, id_set_t({ 1, 2, 3, 4, 5, 6, 7, 8, 9 })) << "through 9's two parents";
  id_set_t below;
  global.messages_in_thread_of(3, below, false);
  EXPECT_EQ(below, id_set_t({ 3, 4, 5, 6 }));

  store->set_header(4, "x-score", "b");
  store->set_header(6, "x-score", "a");
  store->set_header(2, "x-score", "c");
  EXPECT_EQ(global.maximum_value_for_header(3, "x-score"), "b") << "the parent's own value is above the subtree";
  EXPECT_EQ(global.maximum_value_for_header(1, "x-score"), "c");
  EXPECT_EQ(global.maximum_value_for_header(7, "x-score"), "");
}

TEST_F(ViewThreading, ExpansionOrderPutsAncestorsFirst)
{
  change({ 1, 2, 3, 4, 7, 8 });
  std::vector<int32_t> const order = view->reorder_for_expansion({ 1, 3, 4, 8 });
  ASSERT_EQ(order.size(), 4u);
  auto const at = [&](int32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at(1), at(3));
  EXPECT_LT(at(3), at(4));
  EXPECT_EQ(view->reorder_for_expansion({ 4, 3 }), std::vector<int32_t>({ 3, 4 }));

  ks::test::stderr_capture_t capture;
  EXPECT_EQ(view->reorder_for_expansion({ 3, 5 }), std::vector<int32_t>({ 3 })) << "5 is not in the view";
  std::string const report = capture.text();
  EXPECT_THAT(report, HasSubstr("Input: 3 5\n\nAll paths:\n 1 2 3\n\nOutput: 3\n\n"));
  EXPECT_THAT(report, HasSubstr("Dumping entire tree (6 messages)\n"));
}

// Showing a message at the bottom of a long closed reply chain opens every
// row above it; the order of opening came from the path of each of them to
// the top, copied and sorted, which for a chain of 20,000 took seconds and
// gigabytes. The large chain is 4 times the small one: linear is about 4,
// a path per row 16.
TEST_F(ViewThreading, OpeningALongChainAboveAMessageTakesLinearTime)
{
  auto const run = [&](int32_t first, int32_t length) {
    id_set_t chain;
    post(first);
    chain.insert(first);
    for(int32_t id = first + 1; id < first + length; ++id)
    {
      post(id, { id - 1 });
      chain.insert(id);
    }
    add(chain);
    ks::piggyback_threading_t list(store->manager, threading());
    EXPECT_TRUE(list.add_msg_ids(chain));
    int32_t const deepest = first + length - 1;
    double const started = ks::test::thread_seconds();
    std::vector<int32_t> const parents = list.get_unexpanded_parent_path_ids({ deepest });
    std::vector<int32_t> const every = list.reorder_for_expansion(chain);
    double const took = ks::test::thread_seconds() - started;
    std::vector<int32_t> const expected(chain.begin(), chain.end());
    EXPECT_EQ(parents, std::vector<int32_t>(expected.begin(), expected.end() - 1)) << "outermost first";
    EXPECT_EQ(every, expected);
    return took;
  };
  constexpr int32_t small = 2500;
  constexpr int32_t large = 4 * small;
  double const small_time = run(100, small);
  double const large_time = run(100 + small, large);
  EXPECT_LT(large_time, 8 * small_time + 0.05) << small_time << " s for a chain of 2,500, " << large_time << " s for 10,000";
}

// The order of opening keeps the threads apart and each row after the rows
// above it, whatever the shape: branches, several threads, rows of the set
// without their parent in it.
TEST_F(ViewThreading, ExpansionOrderOverBranchesAndThreads)
{
  // 1 ← 2 ← 3 ← 4 ← 5 ← 6 and 7 ← 8 from the fixture, and a branched thread:
  // 20 ← 21 ← 22, 20 ← 23 ← 24, 21 ← 25.
  post(20);
  post(21, { 20 });
  post(22, { 21 });
  post(23, { 20 });
  post(24, { 23 });
  post(25, { 21 });
  add({ 20, 21, 22, 23, 24, 25 });
  change({ 1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 22, 23, 24, 25 });
  struct case_t {
    id_set_t ids;
    std::vector<int32_t> order;
  };
  for(case_t const& test : std::vector<case_t>{
        { { 1, 3, 4, 8 }, { 8, 1, 3, 4 } },
        { { 20, 21, 22, 23, 24, 25 }, { 20, 23, 24, 21, 25, 22 } },
        { { 22, 24, 25 }, { 24, 25, 22 } },
        { { 6, 25, 7, 2 }, { 25, 7, 2, 6 } },
        { { 5 }, { 5 } },
        { {}, {} },
      })
  {
    std::string text;
    for(int32_t id : test.ids)
      text += std::to_string(id) + " ";
    EXPECT_EQ(view->reorder_for_expansion(test.ids), test.order) << text;
  }
  EXPECT_EQ(view->get_unexpanded_parent_path_ids({ 24, 22 }), std::vector<int32_t>({ 20, 23, 21 }));
}

TEST_F(ViewThreading, TheDumpIndentsByDepth)
{
  ks::test::stderr_capture_t capture;
  view->print("${subject}", stderr, ks::kMsgRootID);
  EXPECT_EQ(capture.text(), "Dumping entire tree (0 messages)\n");

  store->set_header(1, "subject", "Lunch");
  store->set_header(2, "subject", "Re: Lunch");
  change({ 1, 2, 7 });
  view->did_expand(1);
  ks::test::stderr_capture_t dump;
  view->print("${subject}", stderr, ks::kMsgRootID);
  view->print("${subject}", stderr, 2);
  // The virtual root is depth 0: the top level is indented once.
  EXPECT_EQ(dump.text(), "Dumping entire tree (3 messages)\n Lunch (expanded: 1)\n  Re: Lunch (expanded: 0)\n  (expanded: 0)\n"
                         "Re: Lunch (expanded: 0)\n");
}

} // namespace

// Moving over a view in reading order: what to select when the selection
// goes away, and the next or previous (unread) message.
#include "threading_fixture.h"

#include <query/piggyback_threading.h>
#include <query/threading_navigation.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Builds a small forest in the global threading, lays a piggyback view over it and asks the
// navigation functions which message comes next in that view. SetUp stores the headers first, then
// hands the ids to the threading, then to the view, and sets the sort order last. The tests open
// rows with did_expand and decide which messages qualify through the shared unread set, which the
// predicates look up when they are called. A change of direction goes through sort_ascending,
// which discards the old order before the next question.
class ThreadingNavigation : public ks::test::threading_test_t {
protected:
  void SetUp() override
  {
    threading_test_t::SetUp();
    // 1(2(3) 4) 5 6(7), sorted by "x-n" (the id).
    post(1);
    post(2, { 1 });
    post(3, { 2 });
    post(4, { 1 });
    post(5);
    post(6);
    post(7, { 6 });
    for(int32_t id = 1; id <= 7; ++id)
      store->set_header(id, "x-n", std::to_string(id));
    add({ 1, 2, 3, 4, 5, 6, 7 });
    view = std::make_unique<ks::piggyback_threading_t>(store->manager, threading());
    view->add_remove_msg_ids({ 1, 2, 3, 4, 5, 6, 7 }, {});
    sort_ascending(true);
  }
  void TearDown() override
  {
    // The view was built on the threading reached through `complete`, which the base TearDown
    // resets, so the view has to go first.
    view.reset();
    threading_test_t::TearDown();
  }

  void sort_ascending(bool ascending)
  {
    // The block takes `ascending` by value, so it can still run after this method has returned.
    view->set_comparator_initializer_block([this, ascending](ks::descriptor_compare_t& compare) {
      ks::sort_descriptor_t descriptor;
      descriptor.oracle = store->manager.oracle_for_field_string("x-n");
      descriptor.integers = 1;
      descriptor.ascending = ascending;
      view->prepare_integer_values({ descriptor.oracle });
      compare = { { descriptor }, ascending, false, view.get() };
    });
    // The sorted lists and the comparator of the previous direction must both go, or the next
    // answers could still follow the old order.
    view->reset_sorted_children();
    view->comparator_ready = false;
    // The list asks for its rows before anyone navigates.
    ks::test::display(*view);
  }

  int32_t next(id_set_t const& excluded, int32_t selected, std::string const& strategy)
  {
    return ks::next_message(*view, excluded, selected, strategy, [&](int32_t id) { return unread.contains(id); });
  }
  int32_t after(int32_t id, bool forward)
  {
    return ks::message_after_message(*view, id, forward, [&](int32_t id) { return unread.contains(id); });
  }

  std::unique_ptr<ks::piggyback_threading_t> view;
  id_set_t unread;
};

TEST_F(ThreadingNavigation, ASurvivingReplyComesFirstWhateverTheStrategy)
{
  for(char const* strategy : { "next", "previous", "unreadOrNext", "unreadOrPrevious", "sideways" })
  {
    // 1 has the replies 2 and 4. With 2 excluded as well, the answer is 3, a reply to the excluded
    // 2, ahead of the sibling 4.
    EXPECT_EQ(next({ 1 }, 1, strategy), 2) << strategy;
    EXPECT_EQ(next({ 1, 2 }, 1, strategy), 3) << strategy << ": the reply's own reply";
  }
  EXPECT_EQ(next({ 1 }, 1, "none"), 0);
}

TEST_F(ThreadingNavigation, NeighboursByStrategyAndSortDirection)
{
  // Some cases start at 2, 4 or 7, which are selectable only while 1 and 6 are expanded.
  view->did_expand(1);
  view->did_expand(6);
  struct {
    bool ascending;
    id_set_t excluded;
    int32_t selected;
    char const* strategy;
    id_set_t unread;
    int32_t expected;
  } const cases[] = {
    { true, { 5 }, 5, "next", {}, 6 },
    { true, { 5 }, 5, "previous", {}, 1 }, // the previous sibling, not its replies
    { true, { 5 }, 5, "anything else", {}, 1 },
    { true, { 5 }, 5, "unreadOrNext", { 1 }, 1 }, // only the other neighbour is unread
    { true, { 5 }, 5, "unreadOrNext", { 3 }, 6 }, // neither: plain "next"
    { true, { 5 }, 5, "unreadOrPrevious", { 6 }, 6 },
    { true, { 6, 7 }, 6, "next", {}, 5 }, // the last row: the preceding one
    { true, { 7 }, 7, "next", {}, 6 },
    { true, { 4 }, 4, "previous", {}, 2 },
    { true, { 2, 3 }, 2, "previous", {}, 1 }, // a first reply steps up to its parent
    { false, { 5 }, 5, "next", {}, 6 }, // descending: the preceding row first
    { false, { 5 }, 5, "previous", {}, 1 },
    { false, { 5, 6, 7 }, 5, "next", {}, 1 },
  };
  // Roots run 1 5 6 ascending and 6 5 1 descending. From 5, "next" gives 6 both times, but once 6
  // and 7 are excluded too, the descending case falls back to 1.
  for(auto const& c : cases)
  {
    sort_ascending(c.ascending);
    unread = c.unread;
    EXPECT_EQ(next(c.excluded, c.selected, c.strategy), c.expected)
      << c.strategy << " from " << c.selected << (c.ascending ? " ascending" : " descending");
  }
}

TEST_F(ThreadingNavigation, AStartBelowACollapsedRowIsRefused)
{
  view->did_expand(1);
  // 2 is a visible row because 1 is expanded. Its reply 3 can be the answer although 2 itself is
  // collapsed; only the start must be visible.
  EXPECT_EQ(next({ 2 }, 2, "next"), 3);
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(next({ 3 }, 3, "next"), 0) << "2 is collapsed";
  EXPECT_EQ(capture.text(), "Warning: Unexpectedly given a message (3) which was not selectable\n");
}

TEST_F(ThreadingNavigation, TheNextAndPreviousQualifyingMessageInReadingOrder)
{
  // Nothing is expanded in this test, yet replies are found: this search does not depend on which
  // rows are open.
  unread = { 1, 2, 3, 4, 5, 6, 7 };
  struct {
    int32_t from;
    bool forward;
    int32_t expected;
  } const every[] = {
    { 0, true, 1 }, { 0, false, 7 }, { 1, true, 2 }, { 3, true, 4 }, { 4, true, 5 }, { 5, true, 6 },
    { 7, true, 0 }, // no wrap-around
    { 1, false, 0 }, { 2, false, 1 }, // a first reply reaches its parent before anything above
    { 5, false, 4 }, { 6, false, 5 }, { 7, false, 6 },
  };
  for(auto const& c : every)
    EXPECT_EQ(after(c.from, c.forward), c.expected) << c.from << (c.forward ? " forward" : " backward");

  unread = { 5 };
  EXPECT_EQ(after(0, true), 5) << "the first thread has none: the search goes on";
  EXPECT_EQ(after(7, false), 5);
  EXPECT_EQ(after(5, true), 0);
  unread = { 1, 3 };
  EXPECT_EQ(after(0, false), 3) << "backward, replies come before their message";
  // The first flag is the direction. Among the replies below 1, backward finds the last one, 4,
  // and forward the first one, 2; 5 has no replies and gives 0.
  EXPECT_EQ(ks::message_below_message(*view, view->msg_node_of(1), false, false, [](int32_t) { return true; }), 4);
  EXPECT_EQ(ks::message_below_message(*view, view->msg_node_of(1), true, false, [](int32_t) { return true; }), 2);
  EXPECT_EQ(ks::message_below_message(*view, view->msg_node_of(5), true, false, [](int32_t) { return true; }), 0);
}

} // namespace

// The web view's evaluation queue and height rules, with a scripted evaluator
// in place of the engine: each started script waits in `started` until the
// test finishes it.
#include <toolkit/web_eval_queue.h>

#include <gtest/gtest.h>

#include <deque>

namespace {

// Tests drive the queue by hand: they ask for evaluations, look at which scripts have reached the
// engine, then complete them by index in the order the case needs. An index counts scripts
// started, not scripts asked for, so a request replaced while waiting never gets one. Finished
// entries stay in the deque, which keeps later indexes stable. The evaluator captures the engine's
// address, so the engine is declared before the queue and outlives it. The last test needs no
// engine and checks two plain functions.
struct queue_engine_t {
  struct run_t {
    QString script;
    vez::toolkit::web_eval_queue_t::done_t done;
  };
  std::deque<run_t> started;
  vez::toolkit::web_eval_queue_t::evaluator_t evaluator()
  {
    return [this](QString const& script, vez::toolkit::web_eval_queue_t::done_t done) { started.push_back({ script, std::move(done) }); };
  }
  void finish(size_t index, QVariant const& result = {}, bool failed = false)
  {
    // Completing a script can start the next one, which pushes into `started` during the call, so
    // the callback is copied out first. An index that never started makes at() throw.
    auto done = started.at(index).done;
    done(result, failed);
  }
};

} // namespace

TEST(web_eval_queue, runs_one_per_identifier_and_only_the_latest_waits)
{
  queue_engine_t engine;
  vez::toolkit::web_eval_queue_t queue(engine.evaluator());
  QStringList calls;
  auto note = [&](QString name) { return [&calls, name](QVariant const&, bool) { calls << name; }; };
  queue.ordered_evaluate("changeFont", "font 1", note("1"));
  queue.ordered_evaluate("changeFont", "font 2", note("2"));
  // Takes the waiting place of "font 2", which therefore never starts and never calls its note.
  queue.ordered_evaluate("changeFont", "font 3", note("3"));
  queue.ordered_evaluate("changeZoomFactor", "zoom", note("zoom"));
  ASSERT_EQ(engine.started.size(), 2u); // other identifiers run side by side
  EXPECT_EQ(engine.started[0].script, "font 1");
  EXPECT_EQ(engine.started[1].script, "zoom");
  engine.finish(0);
  // The running one's completion is superseded; the latest waiting one starts.
  ASSERT_EQ(engine.started.size(), 3u);
  EXPECT_EQ(engine.started[2].script, "font 3");
  // Finished ahead of "zoom", so `calls` shows the order of completion, not of asking.
  engine.finish(2);
  engine.finish(1);
  EXPECT_EQ(calls, QStringList({ "3", "zoom" }));
  EXPECT_EQ(queue.running_count(), 0u);
}

TEST(web_eval_queue, results_of_an_earlier_page_change_nothing)
{
  queue_engine_t engine;
  vez::toolkit::web_eval_queue_t queue(engine.evaluator());
  int called = 0;
  queue.ordered_evaluate("updateHeight", "old", [&](QVariant const&, bool) { ++called; });
  queue.new_generation();
  queue.ordered_evaluate("updateHeight", "new", [&](QVariant const&, bool) { ++called; });
  ASSERT_EQ(engine.started.size(), 2u); // not held behind the old page's script
  // The old result arrives while "new" runs under the same identifier. It must neither call back
  // nor clear the new script's running entry, hence the count of 1 below.
  engine.finish(0, 5);
  EXPECT_EQ(called, 0);
  EXPECT_EQ(queue.running_count(), 1u);
  EXPECT_TRUE(queue.is_running("updateHeight"));
  engine.finish(1, 7);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(queue.running_count(), 0u);
}

TEST(web_eval_queue, errors_still_complete_and_scroll_state_answers_are_kept)
{
  queue_engine_t engine;
  vez::toolkit::web_eval_queue_t queue(engine.evaluator());
  QList<bool> failures;
  queue.safe_evaluate("indexReferences", "count", [&](QVariant const&, bool failed) { failures << failed; });
  engine.finish(0, {}, true);
  EXPECT_EQ(failures, QList<bool>({ true }));
  int scroll = 0;
  queue.ordered_evaluate("updateScrollState", "a", [&](QVariant const&, bool) { ++scroll; });
  // Unlike a font change, the "a" that this supersedes still gets its callback.
  queue.ordered_evaluate("updateScrollState", "b", [&](QVariant const&, bool) { ++scroll; });
  // Index 0 was "count", so "a" is 1 and "b" is 2.
  engine.finish(1);
  EXPECT_EQ(scroll, 1);
  engine.finish(2);
  EXPECT_EQ(scroll, 2);
}

TEST(web_eval_queue, a_result_after_the_queue_is_gone_does_nothing)
{
  queue_engine_t engine;
  int called = 0;
  {
    vez::toolkit::web_eval_queue_t queue(engine.evaluator());
    queue.ordered_evaluate("changeFont", "f", [&](QVariant const&, bool) { ++called; });
  }
  // The queue was destroyed with the inner scope, but the engine still holds its callback.
  engine.finish(0);
  EXPECT_EQ(called, 0);
}

TEST(web_view_height, rounds_up_to_at_least_the_minimum_and_checks_the_caret)
{
  // 12.2 rounds up to 13 and is then raised to 40, while 412.2 is above the minimum and becomes
  // 413.
  struct row_t { double reported; double expected; } const rows[] = { { 12.2, 40 }, { 412.2, 413 }, { 40, 40 }, { 0, 40 }, { 1e6 + 0.1, 1e6 + 1 } };
  for(auto const& row : rows)
    EXPECT_EQ(vez::toolkit::web_view_height(row.reported, 40), row.expected) << row.reported;
  EXPECT_EQ(vez::toolkit::web_view_caret(QVariant(17.2)), 18);
  EXPECT_EQ(vez::toolkit::web_view_caret(QVariant(-1)), -1);
  EXPECT_EQ(vez::toolkit::web_view_caret(QVariant(-3.0)), -1);
  // Text is not converted, even when it reads as a number.
  EXPECT_EQ(vez::toolkit::web_view_caret(QVariant(QStringLiteral("12"))), -1);
  EXPECT_EQ(vez::toolkit::web_view_caret(QVariant()), -1);
}

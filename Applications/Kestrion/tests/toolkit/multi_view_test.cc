// The multi-view, its scroll view, the view cache and the find bar over plain
// widgets: occurrence arithmetic, revealing and centring, indentation bars,
// coalesced heights, searches that always finish, cache and pool
// bookkeeping, and the bar's texts and keys.
#include "../qt_harness.h"

#include <toolkit/control_factories.h>
#include <toolkit/find_bar.h>
#include <toolkit/find_pasteboard.h>
#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>
#include <toolkit/view_cache.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vez::toolkit::occurrence_owner_t;

namespace {

// A part view that searches and loads on command, remembering what it was
// asked to do.
struct fake_part_t : QWidget, VezMultiViewContent {
  // The fixed height lets tests work out positions by hand, such as 600 + spacing + 100 for the
  // third part down in the scrolling test.
  explicit fake_part_t(int matches = 0, int height = 100) : matches(matches)
  {
    setFixedHeight(height);
  }
  int matches;
  bool loading = false;
  bool searchable = true;
  int submits = 0, resets = 0, reuses = 0;
  // Identifier of the latest search request. answer() hands it back, so the multi-view can tell
  // this report from one of an older search.
  QString pending;
  // Empty means not counted yet, which differs from 0, a finished count without matches.
  std::optional<int> count;
  std::vector<std::pair<bool, int>> calls; // (highlight, local index)

  // Reports the search as done. The count has to be set first, because the last report makes the
  // multi-view add up the counts within this very call. The part must already be in a multi-view,
  // since the report goes through its content delegate.
  void answer()
  {
    count = matches;
    content_delegate()->view_did_highlight(this, pending);
  }
  std::optional<bool> is_finished_loading_including_resources(bool) const override { return !loading; }
  void submit_content_height_change() override { ++submits; }
  bool can_search() const override { return searchable; }
  // Only notes the request and drops the old count. The part stays unfinished until a test calls
  // answer(), so each test chooses the order in which parts report.
  void highlight_all_occurrences_of(QString const&, QString const& identifier) override
  {
    pending = identifier;
    count.reset();
  }
  std::optional<int> content_search_result_count() const override { return count; }
  void highlight_content_index(int index, QString const&) override { calls.emplace_back(true, index); }
  void dehighlight_content_index(int index, QString const&) override { calls.emplace_back(false, index); }
  bool can_reset() const override { return true; }
  void reset_content_view() override { ++resets; }
  void will_reuse_view_from_cache() override { ++reuses; }
};

// A part view that may rest: it gives its content up when hidden and not
// kept awake, and has it back at once when kept awake again.
struct resting_part_t : QWidget, VezMultiViewContent {
  explicit resting_part_t(int height) { setFixedHeight(height); }
  // awake says whether the part has its content, kept whether it was asked to hold it while
  // hidden. Both start true, so a part rests only after an explicit set_kept_awake(false).
  bool awake = true, kept = true;
  bool can_rest() const override { return true; }
  bool is_asleep() const override { return !awake; }
  bool is_kept_awake() const override { return kept; }
  void set_kept_awake(bool keep) override
  {
    kept = keep;
    // Letting go of a part that is still visible leaves it awake, and hiding it later does not
    // change that. It falls asleep only if it is already hidden when it is let go.
    awake = keep || isVisible();
  }
};

// Keeps each count in the order heard rather than the latest one, so that two reports of the same
// value, such as 0 and 0, can be told from a single one.
struct counts_t : VezSearchResultDelegate {
  std::vector<std::size_t> heard;
  void did_update_search_result_count(std::size_t count) override { heard.push_back(count); }
};

} // namespace

TEST(MultiView, OccurrenceOwnerSkipsViewsWithoutCounts)
{
  // Occurrences are numbered through all views in order: 0 and 1 belong to view 0, and 2 to 4 to
  // view 3. Index 4 is therefore view 3's local index 4 - 2 = 2, and 5 is one past the end. The
  // largest std::size_t must come out as no owner too, not wrap round to a valid one.
  std::vector<std::optional<int>> const counts { 2, 0, std::nullopt, 3 };
  struct row_t { std::size_t index; std::optional<occurrence_owner_t> owner; } const rows[] = {
    { 0, occurrence_owner_t{ 0, 0 } },
    { 1, occurrence_owner_t{ 0, 1 } },
    { 2, occurrence_owner_t{ 3, 0 } },
    { 4, occurrence_owner_t{ 3, 2 } },
    { 5, std::nullopt },
    { std::size_t(-1), std::nullopt },
  };
  for(auto const& row : rows)
    EXPECT_EQ(vez::toolkit::occurrence_owner(counts, row.index), row.owner) << row.index;
}

// No value means that the view need not scroll. Otherwise the offset is the position less the
// spacing, less half the room left over, then held between 0 and the document less one page. With
// spacing 1 the room is 200 - 20 - 1 = 179, its half 89.5 rounds to 90, and 900 - 1 - 90 gives
// 809. For an end position, 1990 - 95 = 1895 is cut to 2000 - 200 = 1800.
TEST(MultiView, RevealOffsetCentresAndClamps)
{
  // position, height, visible y, visible height, spacing, document → result
  struct row_t { double p, h, y, v, s, d; std::optional<double> result; char const* what; } const rows[] = {
    { 120, 20, 100, 200, 0, 2000, std::nullopt, "fully visible" },
    { 50, 1000, 100, 200, 0, 2000, std::nullopt, "covers the visible range" },
    { 900, 20, 100, 200, 0, 2000, 810, "below: centred (900 - 90)" },
    { 900, 21, 100, 200, 0, 2000, 810, "odd room: 89.5 rounds away from zero" },
    { 10, 20, 500, 200, 0, 2000, 0, "near the top: not above 0" },
    { 1990, 10, 100, 200, 0, 2000, 1800, "near the end: not beyond the last page" },
    { 900, 20, 100, 200, 1, 2000, 809, "the spacing above shows too" },
    { 50, 400, 600, 200, 0, 2000, 50, "taller than the view, outside: its top" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(vez::toolkit::reveal_offset(row.p, row.h, row.y, row.v, row.s, row.d), row.result) << row.what;
}

TEST(MultiView, IndentationBarsFollowLevelsAndColours)
{
  QColor const grey(Qt::gray), red(Qt::red), green(Qt::green);
  using parts_t = std::vector<vez::toolkit::indentation_t>;
  using bars_t = std::vector<std::vector<QColor>>;
  // A part at level n gets n + 1 bars, the outer ones in the colours of the levels around it. The
  // third part has no colour of its own and still shows red, the last colour given at level 1.
  EXPECT_EQ(vez::toolkit::indentation_colors(parts_t { { std::nullopt, 0 }, { red, 1 }, { std::nullopt, 1 }, { std::nullopt, 0 } }, grey),
    (bars_t { { grey }, { grey, red }, { grey, red }, { grey } }));
  // The same holds at level 0: the last part names no colour and goes on with green, while level
  // 1, where none was ever given, falls back to grey.
  EXPECT_EQ(vez::toolkit::indentation_colors(parts_t { { green, 0 }, { std::nullopt, 1 }, { std::nullopt, 0 } }, grey),
    (bars_t { { green }, { green, grey }, { green } }));

  // Wrapped rows carry the bars; unwrapped views have none.
  VezMultiView view;
  view.set_margin_width(4);
  auto* a = new fake_part_t;
  auto* b = new fake_part_t;
  view.set_views({ a, b });
  // Each view sits in a row of its own together with its bars, so the fill view is looked up from
  // the part's parent.
  auto* fill = a->parentWidget()->findChild<VezFillColorView*>();
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->colors().size(), 1u);
  EXPECT_EQ(fill->sizeHint().width(), 4);
  // The views themselves come back in their order, not the rows wrapped around them.
  EXPECT_EQ(view.wrapper_subviews(), (std::vector<QWidget*> { a, b }));
}

TEST(MultiView, SearchCountsOnceAfterTheLastReportAndNavigatesAcrossViews)
{
  VezMainMultiView view;
  auto* a = new fake_part_t(2);
  auto* b = new fake_part_t(0);
  auto* c = new fake_part_t(3);
  auto* plain = new QLabel(QStringLiteral("no search here"));
  // With 2, 0 and 3 matches, occurrences 0 and 1 lie in a and 2 to 4 in c. The label is no search
  // content, so the search must not wait for it.
  view.set_views({ a, plain, b, c });
  counts_t counts;
  view.set_search_result_delegate(&counts);
  int beeps = 0;
  QObject::connect(&view, &VezMainMultiView::beeped, [&] { ++beeps; });

  view.start_search(QStringLiteral("word"));
  // Starting reports 0 at once, before any part has answered, so a count from an earlier search
  // does not linger.
  EXPECT_EQ(counts.heard, (std::vector<std::size_t> { 0 }));
  EXPECT_FALSE(view.finished_highlighting());
  view.find_next(true); // during the search: nothing, no beep
  EXPECT_EQ(beeps, 0);
  a->answer();
  c->answer();
  // Two of the three parts have answered, yet no partial sum goes out. The delegate hears the
  // total only once b has reported as well.
  EXPECT_EQ(counts.heard.size(), 1u);
  // A report of an older search changes nothing.
  view.view_did_highlight(b, QStringLiteral("old"));
  EXPECT_FALSE(view.finished_highlighting());
  b->answer();
  EXPECT_EQ(counts.heard, (std::vector<std::size_t> { 0, 5 }));
  EXPECT_EQ(view.number_of_search_results(), 5);
  // Completion made occurrence 0 current.
  EXPECT_EQ(view.current_occurrence_index(), 0);
  EXPECT_EQ(a->calls, (std::vector<std::pair<bool, int>> { { true, 0 } }));

  view.find_next(true);
  view.find_next(true);
  EXPECT_EQ(view.current_occurrence_index(), 2);
  // Occurrence 2 is the first one in c, so c is asked for its local index 0, not for 2.
  EXPECT_EQ(c->calls, (std::vector<std::pair<bool, int>> { { true, 0 } }));
  view.find_next(true);
  view.find_next(true); // occurrence 4, the last
  view.find_next(true); // wraps
  EXPECT_EQ(view.current_occurrence_index(), 0);
  view.find_previous(true); // wraps back to the last
  EXPECT_EQ(view.current_occurrence_index(), 4);
  // Wrapping back reaches occurrence 4, which is local index 4 - 2 = 2 in c. Only the last call is
  // compared, as c was also told to highlight and dehighlight on the way.
  EXPECT_EQ(c->calls.back(), std::make_pair(true, 2));
  EXPECT_EQ(beeps, 0);

  // An empty text ends the search: the identifier becomes null and the delegate hears 0.
  view.start_search(QString());
  EXPECT_TRUE(view.search_identifier().isNull());
  EXPECT_EQ(counts.heard.back(), 0u);
  // With no search to move in, the argument decides whether the view beeps: false stays silent,
  // while the two calls with true beep once each.
  view.find_next(false);
  EXPECT_EQ(beeps, 0);
  view.find_next(true);
  view.find_previous(true);
  EXPECT_EQ(beeps, 2);
}

TEST(MultiView, ANestedViewThatCannotSearchFinishesWithNoMatches)
{
  // The parent holds a message view whose parts cannot search, beside a
  // part that can: the parent's search still finishes.
  VezMainMultiView main;
  auto* nested = new VezMultiView;
  nested->set_views({ new QLabel(QStringLiteral("header")), new QWidget });
  auto* part = new fake_part_t(1);
  auto* empty = new VezMultiView;
  // A multi-view given an empty list must also count as finished, or the search in the parent
  // would wait for it for ever.
  empty->set_views({});
  EXPECT_TRUE(empty->no_views());
  main.set_views({ nested, part, empty });
  counts_t counts;
  main.set_search_result_delegate(&counts);

  main.start_search(QStringLiteral("word"));
  // The nested view finishes inside start_search itself, as none of its parts will ever report
  // back.
  EXPECT_EQ(nested->number_of_search_results(), 0);
  EXPECT_TRUE(nested->finished_highlighting());
  EXPECT_FALSE(main.finished_highlighting()); // only the part is left
  part->answer();
  EXPECT_TRUE(main.finished_highlighting());
  EXPECT_EQ(counts.heard.back(), 1u);
  EXPECT_EQ(part->calls, (std::vector<std::pair<bool, int>> { { true, 0 } }));

  // With nothing at all that searches, the main view finishes at once.
  VezMainMultiView alone;
  alone.set_views({ new QLabel(QStringLiteral("x")) });
  counts_t heard;
  alone.set_search_result_delegate(&heard);
  alone.start_search(QStringLiteral("word"));
  EXPECT_TRUE(alone.finished_highlighting());
  // The first 0 is the reset at the start and the second the final total, so even a search that
  // ends at once makes both reports.
  EXPECT_EQ(heard.heard, (std::vector<std::size_t> { 0, 0 }));
}

TEST(MultiView, HeightChangesCoalesceWhileLoadingAndApplyAtOnceAfterwards)
{
  VezMultiView view;
  auto* a = new fake_part_t;
  auto* b = new fake_part_t;
  view.set_views({ a, b });
  // One part still loading is enough to hold back the height changes of the whole view, here those
  // reported by a.
  b->loading = true;
  view.did_change_height_for_view(a);
  EXPECT_TRUE(view.height_update_pending());
  for(int i = 0; i < 10; ++i)
    view.did_change_height_for_view(a);
  EXPECT_EQ(a->submits, 0);
  ASSERT_TRUE(ks::test::pump_both([&] { return a->submits > 0; }, 2000ms));
  // Eleven reports end in a single update, and it reaches both parts although only a reported.
  EXPECT_EQ(a->submits, 1);
  EXPECT_EQ(b->submits, 1);
  EXPECT_FALSE(view.height_update_pending());

  // A report after everything loaded cancels a pending update and applies now.
  view.did_change_height_for_view(a);
  EXPECT_TRUE(view.height_update_pending());
  // Clearing the flag triggers nothing by itself. The next report finds every part loaded and
  // applies the change directly.
  b->loading = false;
  view.did_change_height_for_view(a);
  EXPECT_FALSE(view.height_update_pending());
  EXPECT_EQ(a->submits, 2);
  // Keeps the event loop running for a while, so that a cancelled update that still fired would
  // show up as a third submit.
  ks::test::pump_for(250ms);
  EXPECT_EQ(a->submits, 2);
}

TEST(MultiView, RevealsAReportedElementThroughNestedViewsInTheOutermostScrollView)
{
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* main = new VezMainMultiView;
  scroll.setWidget(main);
  auto* first = new fake_part_t(0, 600);
  auto* message = new VezMultiView;
  auto* header = new fake_part_t(0, 100);
  auto* body = new fake_part_t(0, 1400);
  message->set_views({ header, body });
  main->set_views({ first, message });
  scroll.resize(400, 300);
  scroll.show();
  // The views get their places only when the layout has run, so positions and the scroll range
  // mean nothing before this.
  QApplication::processEvents();
  int const spacing = main->spacing();
  // The expected offset below builds on this position. Only the main view's spacing enters it, as
  // header and body lie directly against each other in the nested view.
  ASSERT_EQ(body->mapTo(main, QPoint(0, 0)).y(), 600 + spacing + 100);

  // 1000 into the body: top at 1700 + spacing in the main view, centred.
  body->content_delegate()->view_update_scrolling_position(body, 1000, 20);
  // The spacing above the element is to show as well, so it is taken off, which leaves 1700
  // whatever the spacing is.
  int const top = 600 + spacing + 100 + 1000 - spacing;
  // Adding the remainder rounds an odd half up, as reveal_offset does. With spacing 1 the room is
  // 279, so 139 + 1 = 140 comes off and the bar stands at 1560. That lies within the document of
  // over 2100, so no clamping hides a mistake.
  EXPECT_EQ(scroll.verticalScrollBar()->value(), top - (300 - 20 - spacing) / 2 - ((300 - 20 - spacing) % 2));
  int const now = scroll.verticalScrollBar()->value();
  // Already visible: nothing moves.
  body->content_delegate()->view_update_scrolling_position(body, 1000, 20);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), now);
  // A view outside any multi-view scrolls nothing.
  fake_part_t stray;
  main->view_update_scrolling_position(&stray, 10, 10);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), now);
}

TEST(MultiView, RestingStepsWaitForTheNextFrameWhenTheEventLoopWasBusy)
{
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  std::vector<resting_part_t*> parts;
  std::vector<QWidget*> widgets;
  // Twelve parts of 300 make a document of at least 3600 in a view 300 high, so the last ones are
  // far enough away to rest while the first is in view.
  for(int i = 0; i < 12; ++i) {
    parts.push_back(new resting_part_t(300));
    widgets.push_back(parts.back());
  }
  stack->set_views(widgets);
  scroll.resize(400, 300);
  scroll.show();
  // Waits for the last part to rest and also for the steps to run out, so that the steps seen
  // later come from the scrolling alone.
  ASSERT_TRUE(ks::test::pump_both([&] { return stack->is_resting(parts.back()) && !stack->resting_steps_pending(); }, 5000ms));
  EXPECT_FALSE(stack->is_resting(parts.front()));
  EXPECT_FALSE(parts.back()->awake);

  // The end scrolled into view, then a long event (a slow paint) holds the
  // loop past the moment the steps were due: they do not follow it at once.
  scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
  QElapsedTimer busy;
  busy.start();
  // Spins without handling events, so timers that fall due in the meantime cannot fire until
  // processEvents below.
  while(busy.elapsed() < VezMultiView::frame_ms) {
  }
  QApplication::processEvents();
  EXPECT_TRUE(stack->resting_steps_pending());
  EXPECT_TRUE(stack->is_resting(parts.back()));
  EXPECT_FALSE(parts.back()->awake);
  // A frame later they run.
  ASSERT_TRUE(ks::test::pump_both([&] { return !stack->resting_steps_pending(); }, 5000ms));
  EXPECT_FALSE(stack->is_resting(parts.back()));
  EXPECT_TRUE(parts.back()->awake);
  EXPECT_TRUE(stack->is_resting(parts.front()));
}

// A content view whose resting steps cost what a web view's do (a few ms
// of the engine's work each), noting when each one began.
struct costly_part_t : resting_part_t {
  // Two steps run back to back would begin about this far apart. The test can tell them from steps
  // in separate frames only while half of frame_ms is longer than this.
  static constexpr int cost_ms = 4;
  costly_part_t(int height, QElapsedTimer const& clock, std::vector<double>& began)
    : resting_part_t(height), clock(clock), began(began)
  {
  }
  // Clock and list are held by reference and used in show and hide events too, so both must
  // outlive the part.
  QElapsedTimer const& clock;
  std::vector<double>& began;
  // Off while the test sets up, so that the steps of the first layout are neither timed nor
  // slowed.
  bool recording = false;
  void step()
  {
    if(!recording)
      return;
    // Noted before the spinning, so the gaps run from start to start. Dividing nanoseconds by 1e6
    // keeps the fraction of a millisecond: 4500000 becomes 4.5.
    began.push_back(clock.nsecsElapsed() / 1e6);
    QElapsedTimer cost;
    cost.start();
    while(cost.elapsed() < cost_ms) {
    }
  }
  void set_kept_awake(bool keep) override
  {
    // Worked out before the base call, which overwrites both flags. Only waking a sleeping part or
    // letting go of a kept one is a step; repeating the current state costs nothing.
    bool const changes = (keep && !awake) || (!keep && kept);
    resting_part_t::set_kept_awake(keep);
    if(changes)
      step();
  }
  void showEvent(QShowEvent*) override { step(); }
  void hideEvent(QHideEvent*) override { step(); }
};

TEST(MultiView, RestingStepsRunOnePerFrame)
{
  // Before the views, which note into them until they go.
  QElapsedTimer clock;
  clock.start();
  std::vector<double> began;
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  std::vector<costly_part_t*> parts;
  std::vector<QWidget*> widgets;
  for(int i = 0; i < 12; ++i) {
    parts.push_back(new costly_part_t(300, clock, began));
    widgets.push_back(parts.back());
  }
  stack->set_views(widgets);
  scroll.resize(400, 300);
  scroll.show();
  ASSERT_TRUE(ks::test::pump_both([&] { return stack->is_resting(parts.back()) && !stack->resting_steps_pending(); }, 5000ms));

  // Scrolled to the end: the far views wake and show, the first ones hide
  // and rest, each step in a frame of its own, never two back to back.
  for(costly_part_t* part : parts)
    part->recording = true;
  scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
  ASSERT_TRUE(ks::test::pump_both([&] { return !stack->resting_steps_pending(); }, 5000ms));
  EXPECT_FALSE(stack->is_resting(parts.back()));
  EXPECT_TRUE(stack->is_resting(parts.front()));
  // With fewer than two entries the loop below would compare nothing and pass, so a fair number of
  // steps is required first.
  ASSERT_GE(began.size(), 4u);
  for(std::size_t i = 1; i < began.size(); ++i)
    EXPECT_GE(began[i] - began[i - 1], VezMultiView::frame_ms / 2.0) << "steps " << i - 1 << " and " << i;
}

TEST(ScrollView, LinesStayInsideTheDocumentAndPageDownKnowsTheEnd)
{
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* document = new QWidget;
  document->setMinimumHeight(1000);
  scroll.setWidget(document);
  scroll.resize(300, 330);
  scroll.show();
  QApplication::processEvents();
  // Read from the viewport rather than taken as 330, so that a frame around it does not upset the
  // sums.
  int const page = scroll.viewport()->height();
  scroll.scroll_line_up();
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 0);
  EXPECT_TRUE(scroll.can_scroll_page_down());
  // More lines than the way to the end needs, so the last calls must stop at 1000 - page, the
  // highest offset there is.
  for(int i = 0; i < 40; ++i)
    scroll.scroll_line_down();
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 1000 - page);
  EXPECT_FALSE(scroll.can_scroll_page_down());
  int others = 0;
  // At the end there is no page left to scroll, so the given function runs instead.
  scroll.scroll_page_down_or([&] { ++others; });
  EXPECT_EQ(others, 1);
  // Home and End whatever modifiers are held.
  QTest::keyClick(&scroll, Qt::Key_Home, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 0);
  QTest::keyClick(&scroll, Qt::Key_End, Qt::AltModifier);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 1000 - page);

  document->setMinimumHeight(100); // shorter than the view
  // The new minimum height changes the scroll range only when the layout events are handled.
  QApplication::processEvents();
  EXPECT_FALSE(scroll.can_scroll_page_down());
}

TEST(ViewCache, ReusesEqualPropertiesTrimsTheOldestAndPoolsAheadOfNeed)
{
  VezViewCache::view_class_t const parts { QStringLiteral("fake_part_t"), [] { return static_cast<QWidget*>(new fake_part_t); }, {} };
  VezViewCache cache;
  QVariantMap const p1 { { QStringLiteral("id"), 1 } }, p2 { { QStringLiteral("id"), 2 } }, p3 { { QStringLiteral("id"), 3 } }, p4 { { QStringLiteral("id"), 4 } };

  auto [view, reused] = cache.make_view(parts, p1, 0);
  EXPECT_FALSE(reused);
  cache.cache_view(view);
  // The properties are a new map with equal contents, so a match goes by value and not by the map
  // used before.
  auto const again = cache.make_view(parts, QVariantMap { { QStringLiteral("id"), 1 } }, 0);
  EXPECT_TRUE(again.second);
  EXPECT_EQ(again.first, view);
  EXPECT_EQ(static_cast<fake_part_t*>(view)->reuses, 1);
  // Handing the view out took it from the cache, and it was not given back, so the same properties
  // now need a new view.
  auto const third = cache.make_view(parts, p1, 0);
  EXPECT_FALSE(third.second);
  EXPECT_NE(third.first, view);
  delete third.first;

  delete view;

  // Limit 2: caching for P1, P2, P3 and asking for P4 drops only P1's view.
  VezViewCache limited;
  limited.set_cache_size(2);
  // A QPointer turns null when its widget is deleted, which shows below that the trimmed view was
  // destroyed and not merely forgotten.
  std::vector<QPointer<QWidget>> made;
  for(auto const& p : { p1, p2, p3 }) {
    QWidget* const made_view = limited.make_view(parts, p, 0).first;
    made.emplace_back(made_view);
    limited.cache_view(made_view);
  }
  // Caching does not trim: three views stay despite the limit of 2 until the next make_view.
  ASSERT_EQ(limited.cached_count(parts.name), 3u);
  auto const fourth = limited.make_view(parts, p4, 0);
  EXPECT_FALSE(fourth.second);
  EXPECT_EQ(limited.cached_count(parts.name), 2u);
  EXPECT_FALSE(made[0]);
  EXPECT_TRUE(made[1] && made[2]);
  // Taking out the view for p3 leaves only the one for p2, the single view counted further down.
  EXPECT_TRUE(limited.make_view(parts, p3, 0).second);
  delete made[2].data();
  delete fourth.first;

  // A view this cache never handed out is not kept.
  fake_part_t stranger;
  limited.cache_view(&stranger);
  EXPECT_EQ(limited.cached_count(parts.name), 1u);

  // Pooled classes: the first request makes the view and one spare, each
  // later one a single view; a width sizes only views handed out with it.
  int created = 0, warmed = 0;
  VezViewCache::view_class_t const pooled { QStringLiteral("pooled"), [&] { ++created; return new QWidget; }, [&](QWidget*) { ++warmed; } };
  auto const first = cache.make_view(pooled, p1, 600).first;
  // One view handed out and one spare, both warmed. The spare is what pool_count sees below.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(warmed, 2);
  EXPECT_EQ(first->geometry(), QRect(0, 0, 600, 500));
  EXPECT_EQ(VezViewCache::pool_count(pooled.name), VezViewCache::web_view_pool_size);
  // Takes the spare and makes one to replace it, hence three created in all. A width of 0 leaves
  // the size as it is.
  auto const second = cache.make_view(pooled, p2, 0).first;
  EXPECT_EQ(created, 3);
  EXPECT_EQ(second->size(), QSize(600, 500)); // made at 600 while the first was asked for
  EXPECT_EQ(VezViewCache::pool_count(pooled.name), VezViewCache::web_view_pool_size);
  EXPECT_LT(VezViewCache::web_view_pool_size, 4u);
  delete first;
  delete second;
  // The pool belongs to the class and not to one cache, so it is emptied here rather than left
  // filled for later tests.
  VezViewCache::drain_pool();
  EXPECT_EQ(VezViewCache::pool_count(pooled.name), 0u);
}

TEST(FindBar, CountTextsButtonsAndDoneEndTheSearch)
{
  // The find pasteboard is shared by the whole process, so a text left by another test could
  // otherwise turn up in the bar.
  vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).set_find_text_quietly(QString());
  VezFindMultiScrollView view;
  view.resize(640, 300);
  auto* part = new fake_part_t(7, 400);
  view.multi_view()->set_views({ part, new fake_part_t(0, 300) });
  view.show();
  VezFindView* bar = view.find_view();
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(bar->search_field()->placeholderText(), QStringLiteral("Find"));
  for(QWidget* control : std::initializer_list<QWidget*> { bar->search_field(), bar->found_label(), bar->previous_button(), bar->next_button(), bar->done_button() })
    EXPECT_FALSE(control->accessibleName().isEmpty());

  // An empty field shows no text whatever the count is, and the buttons need both a text and at
  // least one match.
  struct row_t { QString field; std::size_t count; QString text; bool buttons; } const rows[] = {
    { QString(), 3, QString(), false },
    { QStringLiteral("x"), 0, QStringLiteral("Not found"), false },
    { QStringLiteral("x"), 1, QStringLiteral("1 match"), true },
    { QStringLiteral("x"), 7, QStringLiteral("7 matches"), true },
  };
  for(auto const& row : rows) {
    // Without the blocker, setting the text would count as typing and could start a search whose
    // own report changes the label.
    QSignalBlocker blocker(bar->search_field());
    bar->search_field()->setText(row.field);
    bar->did_update_search_result_count(row.count);
    EXPECT_EQ(bar->found_label()->text(), row.text) << row.count;
    EXPECT_EQ(bar->next_button()->isEnabled(), row.buttons) << row.count;
    EXPECT_EQ(bar->previous_button()->isEnabled(), row.buttons) << row.count;
  }
  { QSignalBlocker blocker(bar->search_field()); bar->search_field()->clear(); }

  // Showing the bar with a word on the find pasteboard searches for it.
  vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).set_find_text_quietly(QStringLiteral("word"));
  view.perform_find_panel_action();
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(bar->search_field()->text(), QStringLiteral("word"));
  EXPECT_FALSE(view.multi_view()->search_identifier().isNull());
  part->answer();
  // The second part has no matches, but the total appears only after it has answered too. The cast
  // holds because the test put a fake_part_t there.
  static_cast<fake_part_t*>(view.multi_view()->wrapper_subviews()[1])->answer();
  EXPECT_EQ(bar->found_label()->text(), QStringLiteral("7 matches"));

  // Typing searches anew; Return moves to the next match and is remembered.
  QTest::keyClick(bar->search_field(), Qt::Key_End);
  QTest::keyClick(bar->search_field(), Qt::Key_S);
  EXPECT_EQ(bar->found_label()->text(), QStringLiteral("Not found")); // under way
  part->answer();
  static_cast<fake_part_t*>(view.multi_view()->wrapper_subviews()[1])->answer();
  EXPECT_EQ(view.multi_view()->current_occurrence_index(), 0);
  QTest::keyClick(bar->search_field(), Qt::Key_Return);
  EXPECT_EQ(view.multi_view()->current_occurrence_index(), 1);
  QTest::keyClick(bar->search_field(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(view.multi_view()->current_occurrence_index(), 0);
  // "word" was searched for but never confirmed with Return, so it is missing, and the two Returns
  // on "words" leave one entry.
  EXPECT_EQ(bar->search_field()->recent_searches(), (std::vector<QString> { QStringLiteral("words") }));
  QMenu* menu = bar->search_field()->recents_menu();
  ASSERT_EQ(menu->actions().size(), 4);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Recent Searches"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("words"));
  EXPECT_EQ(menu->actions()[3]->text(), QStringLiteral("Clear Recent Searches"));
  menu->actions()[3]->trigger();
  // The menu is asked for again, so this checks the contents after clearing and not the list built
  // before.
  EXPECT_EQ(bar->search_field()->recents_menu()->actions()[0]->text(), QStringLiteral("No Recent Searches"));

  // Escape: the field empties, the search ends, the bar closes.
  QTest::keyClick(bar->search_field(), Qt::Key_Escape);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_TRUE(bar->search_field()->text().isEmpty());
  EXPECT_TRUE(view.multi_view()->search_identifier().isNull());
  // The bar no longer listens once closed, so later counts from the view do not reach it.
  EXPECT_EQ(view.multi_view()->search_result_delegate(), nullptr);
}

TEST(FindBar, APasteboardTextFromThisWindowIsHighlightedWithTheBarHidden)
{
  VezFindMultiScrollView view;
  auto* part = new fake_part_t(2);
  view.multi_view()->set_views({ part });
  view.show();
  QWidget other;
  auto& pasteboard = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find);
  // The text comes from another window, so this view must not start a search for it.
  pasteboard.copy_selection(QStringLiteral("elsewhere"), &other);
  EXPECT_TRUE(view.multi_view()->search_identifier().isNull());
  pasteboard.copy_selection(QStringLiteral("here"), view.window());
  EXPECT_TRUE(view.find_view()->isHidden());
  EXPECT_EQ(view.find_view()->search_field()->text(), QStringLiteral("here"));
  EXPECT_FALSE(view.multi_view()->search_identifier().isNull());
  // The part received this very search. It never answers, so the search is still under way when
  // the test ends.
  EXPECT_EQ(part->pending, view.multi_view()->search_identifier());
}

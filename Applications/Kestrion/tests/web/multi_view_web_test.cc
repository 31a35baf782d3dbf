// Message web views stacked in the multi-view, over documents the display
// generator made from stored messages: Tab into a link, the wheel at the end
// of an inner page moving the stack, find counts across three parts with next
// wrapping round, and a link to a fragment revealing its target.
#include <web/message_web_view.h>
#include <web/script_text.h>
#include <web/web_view_input.h>

#include <toolkit/control_factories.h>
#include <toolkit/find_bar.h>
#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>
#include <toolkit/view_cache.h>

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <platform/main_loop.h>
#include <test_support/test_data.h>

#include <QtCore/QElapsedTimer>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using vez::web::VezMessageWebView;
using vez::web::VezWebViewInput;

namespace {

// Qt's loop and the core's (the interface's timers run on the latter).
bool pump_until(std::function<bool()> const& done, int milliseconds)
{
  QElapsedTimer timer;
  timer.start();
  // The condition is asked before the clock, so one that already holds costs no waiting. It is
  // evaluated again for the result and often in between, so it must be harmless to repeat. It may
  // itself wait through run_script(), which nests one such loop in another.
  while(!done() && timer.elapsed() < milliseconds) {
    // Both loops need their turn: qWait() delivers Qt's events, run_once() the timers of the
    // interface. With only one of them running, a wait for the other kind of work would last until
    // the time is up.
    QTest::qWait(10);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
  }
  return done();
}

QVariant run_script(VezMessageWebView& view, QString const& script)
{
  QVariant out;
  bool done = false;
  // The script runs in the application world: it sees the same document as the page's own scripts
  // but has separate globals. The variables of the search code read further down are found only
  // there. The answer arrives in a callback, so the loops are pumped until it has come.
  view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](QVariant const& r) { out = r; done = true; });
  pump_until([&] { return done; }, 60000);
  return out;
}

// The documents the generator makes of a message text, in order.
std::vector<QString> documents_of_text(std::string const& text)
{
  byte_vector_t bytes(text.begin(), text.end());
  auto root = create_body_part(bytes, true);
  int32_t id = 1;
  // Parts are numbered from 1 in the order of the walk, before the generator sees the tree.
  foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });
  html::generator_t generator;
  generator.details_mask = ~0xd00u;
  std::vector<QString> result;
  // Header parts and bodies without any HTML are left out, so the first document is the first body
  // that has something to show.
  for(auto const& part : generator.run(*root))
    if(part->type == html::type_t::body && !part->html.empty())
      result.push_back(QString::fromStdString(part->html));
  return result;
}

std::vector<QString> documents_of(std::string const& relative_path)
{
  // Opened as binary so that the line ends of the message stay as stored. A file that does not
  // open reads as empty text; the tests check the documents they got before they index them.
  std::ifstream in(ks::test::source_path(relative_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return documents_of_text(text.str());
}

bool load(VezMessageWebView& view, QString const& html)
{
  bool finished = false;
  // Connected before load_html(), so the signal cannot be missed however early it comes.
  auto connection = QObject::connect(&view, &vez::web::VezWebView::finished_loading, [&] { finished = true; });
  view.load_html(html);
  // True means that the view reported the end of loading. Layout, link counts and the measured
  // height may follow later, which is why the tests wait for those separately.
  bool const ok = pump_until([&] { return finished; }, 60000);
  // The connection holds a reference to the local `finished`, and the view lives longer than this
  // call, so it has to go before the return.
  QObject::disconnect(connection);
  return ok;
}

} // namespace

TEST(web_view_input, routes_wheel_and_tab_by_the_rules)
{
  using route_t = VezWebViewInput::route_t;
  // A true field means that the page cannot scroll further that way; the first stands for the top,
  // the second for the right edge. A positive dy is a turn upwards, so 120 at the top has nowhere
  // to go inside and is routed to the outer view.
  VezWebViewInput::scroll_state_t const top { true, false, false, false }, right_edge { false, true, false, false };
  // The larger of the two deltas decides which edge matters: -120 against 10 at the right edge
  // goes out, -10 against 120 stays in the page. A zoom above 1 keeps the wheel in the page even
  // at its edge.
  struct row_t { VezWebViewInput::scroll_state_t state; double dx, dy, zoom; route_t route; char const* what; } const rows[] = {
    { top, 0, 120, 1, route_t::outer, "up at the top" },
    { top, 0, 120, 1.5, route_t::page, "magnified: the page" },
    { top, 0, -120, 1, route_t::page, "down from the top" },
    { right_edge, -120, 10, 1, route_t::outer, "mostly horizontal at the right edge" },
    { right_edge, -10, 120, 1, route_t::page, "mostly vertical at the right edge" },
    { { true, true, true, true }, -10, -120, 1, route_t::outer, "both blocked" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(VezWebViewInput::route_wheel(row.state, row.dx, row.dy, row.zoom), row.route) << row.what;
  // Tab: links needed; from the same container, or from elsewhere with Alt.
  EXPECT_FALSE(VezWebViewInput::accepts_tab_focus(0, true, true, false));
  // The second argument is a condition of its own: when it is false, three links and the same
  // container are not enough.
  EXPECT_FALSE(VezWebViewInput::accepts_tab_focus(3, false, true, false));
  EXPECT_TRUE(VezWebViewInput::accepts_tab_focus(3, true, true, false));
  // Alt turns the rule round instead of widening it: from the same container Tab is taken only
  // without Alt, from elsewhere only with it.
  EXPECT_FALSE(VezWebViewInput::accepts_tab_focus(3, true, true, true));
  EXPECT_FALSE(VezWebViewInput::accepts_tab_focus(3, true, false, false));
  EXPECT_TRUE(VezWebViewInput::accepts_tab_focus(3, true, false, true));
}

TEST(web_multi_view, tab_from_the_container_enters_the_first_link)
{
  std::vector<QString> const documents = documents_of("Frameworks/display/tests/data/messages/html_fragment.eml");
  ASSERT_FALSE(documents.empty());
  // The web view sits between two line edits, so it can be entered by Tab from the field before it
  // and by Shift+Tab from the one after it.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  layout->addWidget(field);
  auto* view = new VezMessageWebView;
  layout->addWidget(view);
  auto* after = new QLineEdit;
  layout->addWidget(after);
  window.resize(600, 400);
  window.show();
  // A widget reports hasFocus() only in the active window, and the waits below depend on that.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(load(*view, documents[0]));
  // The links have to be counted before the key is pressed, since a view with no known links
  // refuses the Tab focus.
  ASSERT_TRUE(pump_until([&] { return view->number_of_references() > 0; }, 30000));

  field->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(pump_until([&] { return field->hasFocus(); }, 30000));
  QTest::keyClick(field, Qt::Key_Tab);
  // The keyboard focus lands on the focus proxy, the inner widget that receives the page's input,
  // and not on the view itself. The proxy can be null, so it is tested first.
  ASSERT_TRUE(pump_until([&] { return view->focusProxy() && view->focusProxy()->hasFocus(); }, 30000));
  // Focus inside the page moves after the widget has it, so the active element is polled and not
  // read once.
  EXPECT_TRUE(pump_until([&] {
    return run_script(*view, QStringLiteral("document.activeElement && document.activeElement.tagName == 'A' && document.activeElement.hasAttribute('href')")).toBool();
  }, 30000));
  EXPECT_TRUE(pump_until([&] { return view->input()->was_focused(); }, 30000));

  // Shift+Tab from the view after it enters the last link.
  after->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(pump_until([&] { return after->hasFocus(); }, 30000));
  QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(pump_until([&] { return view->focusProxy()->hasFocus(); }, 30000));
  // More than one link is required, because with a single one the last link would be the one the
  // first half has already focused.
  EXPECT_TRUE(pump_until([&] {
    return run_script(*view, QStringLiteral("var l = document.querySelectorAll('a[href]'); l.length > 1 && document.activeElement == l[l.length - 1]")).toBool();
  }, 30000));
}

TEST(web_multi_view, dragging_beyond_the_edge_scrolls_the_stack_until_release)
{
  std::vector<QString> const documents = documents_of("Frameworks/VezMIME/tests/data/mime/qp_html.eml");
  ASSERT_FALSE(documents.empty());
  VezScrollView scroll;
  // The stack takes the width of the viewport but keeps the height its views need, which is what
  // gives the scroll bar a range.
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  auto* below = new QWidget;
  // Tall enough that the stack can still scroll after the point where the drag is expected to
  // stop.
  below->setFixedHeight(2000);
  stack->set_views({ view, below });
  scroll.resize(500, 300);
  scroll.show();
  ASSERT_TRUE(load(*view, documents[0]));
  // The proxy exists only once the page has been set up, and the height follows the measured
  // content, so both are awaited before positions are computed from them.
  ASSERT_TRUE(pump_until([&] { return view->focusProxy() != nullptr && view->height() > 100; }, 30000));
  QWidget* proxy = view->focusProxy();
  // Events go straight to the proxy and are handled before sendEvent() returns, so the state can
  // be checked on the next line. As in real input, a move names no button of its own but lists
  // those held, and a release names the left button and lists none.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), proxy->mapToGlobal(QPointF(at)), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(proxy, &event);
  };
  send(QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton);
  // Below the visible area of the stack, the button held.
  QPoint const beyond(20, view->mapFrom(scroll.viewport(), QPoint(0, scroll.viewport()->height() + 20)).y());
  // The point is 20 pixels below the viewport, converted to the view's own coordinates.
  send(QEvent::MouseMove, beyond, Qt::LeftButton);
  EXPECT_TRUE(view->input()->drag_scrolling());
  // One move was sent and the mouse then rests, so the bar can only get this far if the scrolling
  // repeats by itself while the loops run.
  ASSERT_TRUE(pump_until([&] { return scroll.verticalScrollBar()->value() >= 60; }, 30000)) << scroll.verticalScrollBar()->value();
  send(QEvent::MouseButtonRelease, beyond, Qt::NoButton);
  EXPECT_FALSE(view->input()->drag_scrolling());
  int const stopped = scroll.verticalScrollBar()->value();
  // A condition that is never true makes this a plain wait of 300 ms with both loops running. A
  // repeat that had survived the release would move the bar in that time.
  pump_until([] { return false; }, 300);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), stopped);
}

TEST(web_multi_view, wheel_at_the_end_of_an_inner_page_moves_the_stack)
{
  std::vector<QString> const documents = documents_of("Frameworks/VezMIME/tests/data/mime/qp_html.eml");
  ASSERT_FALSE(documents.empty());
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  view->maximum_height = 60; // the body is longer: it scrolls inside
  auto* below = new QWidget;
  below->setFixedHeight(1500);
  stack->set_views({ view, below });
  scroll.resize(500, 300);
  scroll.show();
  ASSERT_TRUE(load(*view, documents[0]));
  // The cap has to be in effect first: at its full height the page would have nothing to scroll
  // inside, and the first half of the test would mean nothing.
  ASSERT_TRUE(pump_until([&] { return view->is_capped() && view->height() == 60; }, 30000)) << view->content_height();
  ASSERT_TRUE(pump_until([&] { return view->focusProxy() != nullptr; }, 30000));
  QWidget* proxy = view->focusProxy();
  QPointF const centre(view->width() / 2.0, 30);
  auto wheel_down = [&] {
    // One notch downwards: an angle delta of -120 and no pixel delta, as from a mouse wheel and
    // not a touchpad.
    QWheelEvent event(centre, proxy->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(proxy, &event);
  };

  // The inner page can still scroll: the stack stays.
  view->input()->update_scroll_state(centre);
  // The state is asked of the page and comes back later, so it is polled. The wheel is routed by
  // the last known state, which therefore has to be current before the event is sent.
  ASSERT_TRUE(pump_until([&] { return !view->input()->scroll_state().at_bottom; }, 30000));
  wheel_down();
  // Checking at once would pass even if the stack moved a little later, so there is time for a
  // late movement before the bar is compared with 0.
  QTest::qWait(100);
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 0);

  // At its end the same gesture moves the stack, not the page.
  run_script(*view, QStringLiteral("window.scrollTo(0, document.scrollingElement.scrollHeight)"));
  // Read after the jump to the end and compared again after the wheel, to show that the page did
  // not take the gesture as well.
  double const inner = run_script(*view, QStringLiteral("window.scrollY")).toDouble();
  // The scroll was made by a script, so the state is requested anew; the earlier answer still says
  // that the page is not at its end.
  view->input()->update_scroll_state(centre);
  ASSERT_TRUE(pump_until([&] { return view->input()->scroll_state().at_bottom; }, 30000));
  wheel_down();
  // Checked without waiting, because the stack moves while the event is being handled.
  EXPECT_GT(scroll.verticalScrollBar()->value(), 0);
  EXPECT_EQ(run_script(*view, QStringLiteral("window.scrollY")).toDouble(), inner);

  // Page Down at the end of the page pages the stack.
  int const before = scroll.verticalScrollBar()->value();
  // The key goes to the proxy as the wheel did, and the page is still at its end, so it has to be
  // passed on to the stack.
  QTest::keyClick(proxy, Qt::Key_PageDown);
  EXPECT_GT(scroll.verticalScrollBar()->value(), before);
}

TEST(web_multi_view, a_full_height_view_hands_the_wheel_to_the_stack_though_its_page_overflows_a_little)
{
  // A last paragraph's margin runs past the body: the page is a few pixels
  // taller than the height measured for it, so the page itself could still
  // scroll those pixels, which no one would see. The stack moves.
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  auto* below = new QWidget;
  below->setFixedHeight(1500);
  stack->set_views({ view, below });
  scroll.resize(500, 300);
  scroll.show();
  // The paragraph's bottom margin of 30 pixels passes through the body, which has no padding or
  // border to hold it. It is therefore missing from the body's height but can still count towards
  // what the page scrolls.
  ASSERT_TRUE(load(*view, QStringLiteral("<!DOCTYPE html><html><body style='margin:0'><div style='height:120px'>text</div><p style='margin:0 0 30px'>last</p></body></html>")));
  // The view must not be capped and must have the measured height, since a capped view is meant to
  // scroll inside until its end.
  ASSERT_TRUE(pump_until([&] { return !view->is_capped() && view->height() == int(view->content_height()); }, 30000));
  ASSERT_TRUE(pump_until([&] { return view->focusProxy() != nullptr; }, 30000));
  // Only reported in the messages of failed checks. The exact overflow depends on the layout of
  // the page, so no value is expected.
  double const overflow = run_script(*view, QStringLiteral("document.scrollingElement.scrollHeight - document.scrollingElement.clientHeight")).toDouble();
  QPointF const centre(view->width() / 2.0, 20);
  view->input()->update_scroll_state(centre);
  // The page has not been scrolled, yet it has to report its bottom as reached; the few pixels
  // left over must not count.
  ASSERT_TRUE(pump_until([&] { return view->input()->scroll_state().at_bottom; }, 30000)) << "page overflow " << overflow;
  QWidget* proxy = view->focusProxy();
  QWheelEvent event(centre, proxy->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(proxy, &event);
  EXPECT_GT(scroll.verticalScrollBar()->value(), 0) << "page overflow " << overflow;
}

TEST(web_multi_view, find_counts_across_three_parts_and_next_wraps_round)
{
  std::vector<QString> documents = documents_of("Frameworks/display/tests/data/messages/html_fragment.eml");
  for(auto const& doc : documents_of("Frameworks/VezMIME/tests/data/mime/qp_html.eml"))
    documents.push_back(doc);
  for(auto const& doc : documents_of("Frameworks/display/tests/data/messages/enriched.eml"))
    documents.push_back(doc);
  ASSERT_GE(documents.size(), 3u);
  // Cut to three so that document, view and expected count share one index.
  documents.resize(3);

  VezFindMultiScrollView find;
  find.resize(600, 500);
  std::vector<VezMessageWebView*> views;
  for(int i = 0; i < 3; ++i)
    views.push_back(new VezMessageWebView);
  // The first part is a message view of its own (a nested multi-view).
  auto* message = new VezMultiView;
  // The nesting makes the outer stack add up the count of a multi-view and those of two plain web
  // views, and step through the first part by way of its inner stack.
  message->set_views({ views[0] });
  find.multi_view()->set_views({ message, views[1], views[2] });
  find.show();
  for(int i = 0; i < 3; ++i)
    ASSERT_TRUE(load(*views[i], documents[i])) << i;

  // What each page holds, counted apart from the search code.
  QString const needle = QStringLiteral("in");
  // The script walks the text nodes, skips scripts and styles, ignores case and goes on behind
  // each match, so matches do not overlap: "mining in" counts 3 for "in". A match split between
  // two text nodes would not be counted.
  std::vector<int> expected;
  int total = 0;
  for(auto* view : views) {
    int const count = run_script(*view, QStringLiteral("(function(){ var n = 0, w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
                                                         " for(var t = w.nextNode(); t; t = w.nextNode()) { if(/^(SCRIPT|STYLE)$/.test(t.parentElement.tagName)) continue;"
                                                         " var s = t.nodeValue.toLowerCase(), i = 0; while((i = s.indexOf('%1', i)) >= 0) { ++n; i += %2; } } return n; })()")
                                                         .arg(needle).arg(needle.size()))
                          .toInt();
    expected.push_back(count);
    total += count;
  }
  ASSERT_GE(total, 3);
  // With matches in one part only, next would never cross from one part to another and wrapping
  // round would stay within a page.
  ASSERT_GE(std::count_if(expected.begin(), expected.end(), [](int n) { return n > 0; }), 2);

  find.perform_find_panel_action();
  // The text is typed key by key, so a search for "i" alone may come first. The wait below
  // therefore asks for finished highlighting and for the expected total together. The number of
  // results is an optional and can be empty, which the message shows as -1.
  QTest::keyClicks(find.find_view()->search_field(), needle);
  VezMainMultiView* stack = find.multi_view();
  ASSERT_TRUE(pump_until([&] { return stack->finished_highlighting() && stack->number_of_search_results() == total; }, 30000))
    << (stack->number_of_search_results() ? *stack->number_of_search_results() : -1) << " of " << total;
  // The nested multi-view reports only the matches of its own page, while the outer stack reports
  // the sum.
  EXPECT_EQ(message->number_of_search_results(), expected[0]);
  EXPECT_EQ(find.find_view()->found_label()->text(), QStringLiteral("%1 matches").arg(total));
  EXPECT_EQ(stack->current_occurrence_index(), 0);

  // A global that the search code keeps in each page, counted from 0 within that page. The stack's
  // own index runs across the parts.
  QString const current = vez::web::search_prefix() + QStringLiteral("_CurrentIndex");
  auto current_in = [&](VezMessageWebView* view) { return run_script(*view, current).toInt(); };
  // The first match is current in the first part that has one.
  std::size_t const first_with = std::size_t(std::find_if(expected.begin(), expected.end(), [](int n) { return n > 0; }) - expected.begin());
  EXPECT_TRUE(pump_until([&] { return current_in(views[first_with]) == 0; }, 30000));
  // The first match is already current, so total - 1 steps reach the last one. With counts of 2, 0
  // and 3 that is four clicks, index 4 in the stack and index 2 in the third page.
  for(int i = 1; i < total; ++i)
    QTest::mouseClick(find.find_view()->next_button(), Qt::LeftButton);
  EXPECT_EQ(stack->current_occurrence_index(), total - 1);
  // Turns a position counted from the end into an index from the start: for counts of 2, 3 and 0
  // the reverse search stops one step in, and 3 - 1 - 1 gives 1.
  std::size_t const last_with = std::size_t(expected.rend() - std::find_if(expected.rbegin(), expected.rend(), [](int n) { return n > 0; }) - 1);
  EXPECT_TRUE(pump_until([&] { return current_in(views[last_with]) == expected[last_with] - 1; }, 30000));
  QTest::mouseClick(find.find_view()->next_button(), Qt::LeftButton); // wraps
  EXPECT_EQ(stack->current_occurrence_index(), 0);
  EXPECT_TRUE(pump_until([&] { return current_in(views[first_with]) == 0; }, 30000));

  // Done ends the search in every part.
  QTest::mouseClick(find.find_view()->done_button(), Qt::LeftButton);
  EXPECT_TRUE(find.find_view()->isHidden());
  // The bar is hidden at once, but the highlights are removed in the page, so their list is polled
  // until it is empty.
  EXPECT_TRUE(pump_until([&] { return run_script(*views[first_with], vez::web::search_prefix() + QStringLiteral("_Highlights.length")).toInt() == 0; }, 30000));
}

TEST(web_multi_view, a_link_to_a_fragment_reveals_its_target_in_the_stack)
{
  // The link stands at the top and its target below 2500 pixels of filler, far outside a viewport
  // about 300 pixels high, so the target can only come into sight by scrolling.
  std::string const message = "From: Ada <ada@example.org>\nTo: Lin <lin@example.net>\nSubject: Contents\nMIME-Version: 1.0\n"
                              "Content-Type: text/html; charset=utf-8\n\n"
                              "<p><a id=\"jump\" href=\"#notes\">To the notes</a></p><div style=\"height:2500px\">filler</div>"
                              "<h2 id=\"notes\">Notes</h2><p>The end.</p>";
  std::vector<QString> const documents = documents_of_text(message);
  ASSERT_EQ(documents.size(), 1u);
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  stack->set_views({ view });
  scroll.resize(500, 300);
  scroll.show();
  ASSERT_TRUE(load(*view, documents[0]));
  // The view has to reach its full height first, otherwise the stack has no range to scroll that
  // far down.
  ASSERT_TRUE(pump_until([&] { return view->height() > 2500; }, 30000)) << view->height();
  // Kept to show afterwards that following the link did not load anything: even a jump within the
  // page would add "#notes" to the address.
  QUrl const page = view->page()->url();

  run_script(*view, QStringLiteral("document.getElementById('jump').click()"));
  ASSERT_TRUE(pump_until([&] { return scroll.verticalScrollBar()->value() > 2000; }, 30000)) << scroll.verticalScrollBar()->value();
  // The target is in sight, the page did not navigate and its title is back.
  double const target = run_script(*view, QStringLiteral("document.getElementById('notes').getBoundingClientRect().top")).toDouble();
  int const value = scroll.verticalScrollBar()->value();
  // The page itself has not scrolled, so the target's top within it plus the view's position gives
  // a position in the stack. The bar's value is the top of the visible range and the viewport's
  // height its length.
  EXPECT_GE(target + view->y(), value);
  EXPECT_LE(target + view->y(), value + scroll.viewport()->height());
  EXPECT_EQ(view->page()->url(), page);
  EXPECT_FALSE(view->page()->title().startsWith(vez::web::search_prefix()));
}

TEST(web_multi_view, pooled_web_views_come_from_a_pool_below_four)
{
  VezViewCache cache;
  // The second value tells whether the view came back from the cache; a view taken from the pool
  // counts as new.
  auto [view, reused] = cache.make_view(VezMessageWebView::view_class(), { { QStringLiteral("part"), 1 } }, 640);
  EXPECT_FALSE(reused);
  ASSERT_NE(qobject_cast<VezMessageWebView*>(view), nullptr);
  EXPECT_EQ(view->size(), QSize(640, 500));
  // The pool is full again right after one view was made, so a view handed out is replaced.
  EXPECT_EQ(VezViewCache::pool_count(VezMessageWebView::view_class().name), VezViewCache::web_view_pool_size);
  EXPECT_LT(VezViewCache::web_view_pool_size, 4u);
  // The view is kept under its class and the values it was made with; asking again with the same
  // "part" gets a cached one.
  cache.cache_view(view);
  EXPECT_TRUE(cache.make_view(VezMessageWebView::view_class(), { { QStringLiteral("part"), 1 } }, 0).second);
  delete view;
  // The pool belongs to the class and not to `cache`, so it would outlive this test with its web
  // views still in it.
  VezViewCache::drain_pool();
}

TEST(web_multi_view, a_click_that_opens_a_section_grows_the_view)
{
  // The content of the closed section is 600 pixels high, so opening it changes the height by far
  // more than any rounding or margin could.
  std::string const message = "From: Ada <ada@example.org>\nTo: Lin <lin@example.net>\nSubject: Details\nMIME-Version: 1.0\n"
                              "Content-Type: text/html; charset=utf-8\n\n"
                              "<details><summary style=\"font-size:30px\">More</summary><div style=\"height:600px\">hidden until opened</div></details>";
  std::vector<QString> const documents = documents_of_text(message);
  ASSERT_EQ(documents.size(), 1u);
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  stack->set_views({ view });
  scroll.resize(500, 400);
  scroll.show();
  ASSERT_TRUE(load(*view, documents[0]));
  ASSERT_TRUE(pump_until([&] { return view->focusProxy() != nullptr; }, 30000));
  int const closed = view->height();
  // Makes sure that the section starts closed; otherwise the growth expected below could not
  // happen.
  ASSERT_LT(closed, 300);
  // A point 10 pixels into the summary and halfway down it. The page is neither scrolled nor
  // magnified, so page coordinates serve as widget coordinates for the click.
  QVariantList const rect = run_script(*view, QStringLiteral("var r = document.getElementsByTagName('summary')[0].getBoundingClientRect(); [r.left + 10, r.top + r.height / 2]")).toList();
  ASSERT_EQ(rect.size(), 2);
  QPoint const at(rect[0].toInt(), rect[1].toInt());
  QTest::mousePress(view->focusProxy(), Qt::LeftButton, {}, at);
  QTest::mouseRelease(view->focusProxy(), Qt::LeftButton, {}, at);
  // Nothing is loaded again, so the height can only follow if the view measures its page anew
  // after the click. The margin of 500 stays below the 600 pixels of the section.
  EXPECT_TRUE(pump_until([&] { return view->height() > closed + 500; }, 30000)) << view->height();
  EXPECT_GT(view->input()->mouse_up_event_number(), 0);
}

TEST(web_multi_view, a_direction_override_in_a_senders_name_stays_inside_the_name)
{
  // A right-to-left override left open at the end of the display name also
  // turned the address written after it around: "moc.knab@troppus.example"
  // was drawn "elpmaxe.support@bank.com", a sender who is not there.
  std::string const text = "From: =?UTF-8?Q?Support_=E2=80=AE?= <moc.knab@troppus.example>\n"
                           "Subject: Pay\nMIME-Version: 1.0\nContent-Type: text/plain\n\nbody\n";
  byte_vector_t bytes(text.begin(), text.end());
  auto root = create_body_part(bytes, true);
  // The message is a single text part, so numbering the root is enough here and no walk over the
  // parts is needed.
  root->unique_id = 1;
  body_part_values_data_source_generator_t values(*root, 0);
  html::generator_t generator;
  generator.details_mask = ~0xd00u;
  // The generator is given a pointer, so `values` has to live until run() has returned.
  generator.values_generator = &values;
  auto const parts = generator.run(*root);
  ASSERT_FALSE(parts.empty());
  // The header part comes first and is the one under test, whereas documents_of_text() would have
  // dropped it.
  ASSERT_EQ(parts.front()->type, html::type_t::headers);

  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  auto* view = new VezMessageWebView;
  stack->set_views({ view });
  scroll.resize(600, 200);
  scroll.show();
  ASSERT_TRUE(load(*view, QString::fromStdString(parts.front()->html)));
  // Where each of the given characters of a text is drawn, left to right.
  auto const lefts = [&](QString const& needle, QString const& characters) {
    // The order of the text in the document stays the same whatever the direction, so only drawn
    // positions can show a reversal. The script finds the text node with the needle, then measures
    // a range of one character for each one asked for, taking its first occurrence from the needle
    // on. Without such a node the list is empty.
    return run_script(*view, QStringLiteral(
      "(function(needle, characters) {"
      " var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); var node;"
      " while((node = walker.nextNode()) && node.data.indexOf(needle) < 0) {}"
      " if(!node) return [];"
      " var at = node.data.indexOf(needle);"
      " return characters.split('').map(function(c) {"
      "  var r = document.createRange(); var i = node.data.indexOf(c, at); r.setStart(node, i); r.setEnd(node, i + 1);"
      "  return r.getBoundingClientRect().left; }); })('%1', '%2')").arg(needle, characters)).toList();
  };
  QVariantList const address = lefts(QStringLiteral("moc.knab"), QStringLiteral("m@x"));
  ASSERT_EQ(address.size(), 3) << "the address is shown";
  EXPECT_LT(address[0].toDouble(), address[1].toDouble()) << "the address reads in its own order";
  EXPECT_LT(address[1].toDouble(), address[2].toDouble());
}

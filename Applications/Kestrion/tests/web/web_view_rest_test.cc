// Memory of hidden and far-away message web views: a hidden view's page is
// discarded and comes back when shown, still behind our interceptor, with our
// scripts in their isolated world and the height it had; in a stack, views far
// from the visible area rest and wake before they come into view.
#include <web/message_web_view.h>

#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>

#include <platform/main_loop.h>

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

using vez::web::VezMessageWebView;

namespace {

bool wait_until(std::function<bool()> const& done, int milliseconds)
{
  QElapsedTimer timer;
  timer.start();
  while(!done() && timer.elapsed() < milliseconds) {
    QTest::qWait(10);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1)); // the interface's timers
  }
  return done();
}

// The stack applied every height its views reported and was laid out again:
// heights are applied from a timer and the layout follows from Qt's event
// loop, so the stack's own height can lag behind a moment after the first.
// (The stacks here are taller than their scroll area.)
bool heights_settled(VezMultiView const& stack)
{
  return !stack.height_update_pending() && stack.height() == stack.sizeHint().height();
}

QVariant run_in(QWebEnginePage* page, QString const& script, quint32 world = QWebEngineScript::ApplicationWorld)
{
  QVariant out;
  bool done = false;
  page->runJavaScript(script, world, [&](QVariant const& r) { out = r; done = true; });
  wait_until([&] { return done; }, 30000);
  return out;
}

// A message that names the network in every way the engine could follow.
QString remote_message(quint16 port)
{
  QString const r = QStringLiteral("http://127.0.0.1:%1/").arg(port);
  return QStringLiteral("<!DOCTYPE html><html><head><link rel='stylesheet' href='%1s.css'><link rel='prefetch' href='%1p'>"
                        "<meta http-equiv='refresh' content='0;url=%1refresh'></head><body><p id=t>case</p><img src='%1i.png'>"
                        "<iframe src='%1f.html'></iframe><div style=\"height:700px;background:url('%1bg.png')\">tall</div></body></html>")
    .arg(r);
}

} // namespace

TEST(web_view_rest, a_hidden_view_gives_its_page_back_and_returns_behind_the_same_boundary)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while(QTcpSocket* socket = server.nextPendingConnection()) {
      ++connections;
      socket->disconnectFromHost();
    }
  });
  VezMessageWebView view;
  view.resize(500, 300);
  view.show();
  bool measured = false;
  QObject::connect(&view, &vez::web::VezWebView::finished_loading, [&] { measured = true; });
  view.load_html(remote_message(server.serverPort()));
  ASSERT_TRUE(wait_until([&] { return measured; }, 30000));
  double const height = view.content_height();
  ASSERT_GT(height, 700);
  view.update_zoom(2.0);
  ASSERT_TRUE(wait_until([&] { return view.content_height() > height; }, 30000));
  double const zoomed = view.content_height();
  auto* interceptor = view.web_page()->interceptor();
  ASSERT_NE(interceptor, nullptr);
  int const refused = interceptor->refused_count();

  // Hidden by its owner: the page is discarded, the height stays.
  view.hide();
  ASSERT_TRUE(wait_until([&] { return view.is_discarded(); }, 30000));
  EXPECT_EQ(view.content_height(), zoomed);
  EXPECT_EQ(view.sizeHint().height(), std::min(int(zoomed), view.maximum_height));

  // Shown again: the engine loads it anew, through our handler and interceptor.
  measured = false;
  view.show();
  ASSERT_TRUE(wait_until([&] { return measured; }, 30000));
  EXPECT_FALSE(view.is_discarded());
  EXPECT_EQ(view.web_page()->interceptor(), interceptor);
  EXPECT_GT(interceptor->refused_count(), refused); // the reload asked again and was refused again
  EXPECT_EQ(run_in(view.page(), QStringLiteral("document.getElementById('t').textContent")).toString(), QStringLiteral("case"));
  // Our scripts are back in our world only, and the zoom was applied again.
  EXPECT_EQ(run_in(view.page(), QStringLiteral("typeof updateHeight")).toString(), QStringLiteral("function"));
  EXPECT_NE(run_in(view.page(), QStringLiteral("typeof updateHeight"), QWebEngineScript::MainWorld).toString(), QStringLiteral("function"));
  EXPECT_TRUE(wait_until([&] { return view.content_height() == zoomed; }, 30000)) << view.content_height() << " " << zoomed;
  QTest::qWait(1000); // late fetches get their chance
  EXPECT_EQ(connections, 0);

  // A view that is still loading, or an empty pooled one, is left alone.
  vez::web::VezWebView empty;
  empty.load_html(QString());
  empty.hide();
  QTest::qWait(300);
  EXPECT_FALSE(empty.is_discarded());
}

TEST(web_view_rest, a_long_message_comes_back_whole_after_its_page_rested)
{
  // What stays of a resting page is its message (kept compressed); the page
  // that comes back is the same document, and the same HTML is not loaded
  // again, resting or not.
  QString html = QStringLiteral("<!DOCTYPE html><html><body>");
  for(int i = 0; i < 3000; ++i)
    html += QStringLiteral("<p>Line %1 of the message, \u00e9t\u00e9 \u2603</p>").arg(i);
  html += QStringLiteral("</body></html>");
  QWidget window;
  window.resize(500, 300);
  auto* view = new VezMessageWebView(&window);
  view->resize(500, 300);
  window.show();
  bool measured = false;
  QObject::connect(view, &vez::web::VezWebView::finished_loading, [&] { measured = true; });
  view->load_html(html);
  ASSERT_TRUE(wait_until([&] { return measured; }, 30000));
  view->hide();
  ASSERT_TRUE(wait_until([&] { return view->is_discarded(); }, 30000));
  view->load_html(html); // unchanged: stays at rest
  EXPECT_TRUE(view->is_discarded());
  measured = false;
  view->show();
  ASSERT_TRUE(wait_until([&] { return measured; }, 30000));
  EXPECT_EQ(run_in(view->page(), QStringLiteral("document.querySelectorAll('p').length")).toInt(), 3000);
  EXPECT_EQ(run_in(view->page(), QStringLiteral("document.querySelectorAll('p')[2999].textContent")).toString(),
    QStringLiteral("Line 2999 of the message, \u00e9t\u00e9 \u2603"));
  view->load_html(html);
  EXPECT_FALSE(view->is_currently_loading());
}

TEST(web_view_rest, far_views_of_a_stack_rest_and_wake_before_they_show_without_moving_the_stack)
{
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  std::vector<VezMessageWebView*> views;
  std::vector<QWidget*> widgets;
  for(int i = 0; i < 8; ++i) {
    views.push_back(new VezMessageWebView);
    widgets.push_back(views.back());
  }
  stack->set_views(widgets);
  scroll.resize(500, 300);
  scroll.show();
  for(int i = 0; i < 8; ++i)
    views[size_t(i)]->load_html(QStringLiteral("<body style='margin:0'><div style='height:400px'>message %1</div></body>").arg(i));
  ASSERT_TRUE(wait_until([&] { return *stack->is_finished_loading_including_resources(false) && !stack->height_update_pending(); }, 30000))
    << [&] { std::string s; for(auto* v : views) s += std::to_string(v->is_finished_loading_including_resources(false).value_or(true)) + "/" + std::to_string(v->content_height()) + "/" + std::to_string(stack->is_resting(v)) + " "; return s; }();
  ASSERT_TRUE(wait_until([&] { return views[7]->is_discarded() && !stack->resting_steps_pending() && heights_settled(*stack); }, 30000));
  // Near the visible area the views stay; beyond it they rest.
  EXPECT_FALSE(stack->is_resting(views[0]));
  EXPECT_FALSE(stack->is_resting(views[1]));
  EXPECT_TRUE(stack->is_resting(views[3]));
  EXPECT_TRUE(stack->is_resting(views[7]));
  int const document_height = stack->height();

  // Scrolling to the end wakes the last views and lets the first ones rest
  // (but the one holding the keyboard focus, which would hand it on).
  scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
  ASSERT_TRUE(wait_until([&] { return !stack->is_resting(views[7]) && stack->is_resting(views[2]); }, 30000));
  ASSERT_TRUE(wait_until([&] { return !views[7]->is_discarded() && views[7]->is_finished_loading_including_resources(false).value_or(false); }, 30000))
    << views[7]->is_discarded() << views[7]->is_currently_loading() << views[7]->isVisible() << views[7]->page()->isVisible() << int(views[7]->page()->lifecycleState()) << " bar " << scroll.verticalScrollBar()->value() << "/" << scroll.verticalScrollBar()->maximum() << " stack " << stack->height() << " was " << document_height << " v7 " << views[7]->geometry().y() << "+" << views[7]->geometry().height();
  EXPECT_EQ(stack->height(), document_height);
  EXPECT_EQ(views[7]->content_height(), 400);
  EXPECT_EQ(run_in(views[7]->page(), QStringLiteral("document.body.textContent")).toString(), QStringLiteral("message 7"));

  // A search covers every view: they all wake and count.
  bool counted = false;
  QObject::connect(views[0], &vez::web::VezWebView::did_highlight, [&] { counted = true; });
  stack->start_search(QStringLiteral("message"));
  ASSERT_TRUE(wait_until([&] { return stack->finished_highlighting() && stack->number_of_search_results().has_value(); }, 30000));
  EXPECT_TRUE(counted);
  EXPECT_EQ(stack->number_of_search_results().value_or(-1), 8);
  EXPECT_FALSE(stack->is_resting(views[0]));
}

TEST(web_view_rest, views_wake_hidden_ahead_of_the_visible_area_and_no_scroll_step_waits_for_a_page)
{
  VezScrollView scroll;
  scroll.setWidgetResizable(true);
  auto* stack = new VezMainMultiView;
  scroll.setWidget(stack);
  std::vector<VezMessageWebView*> views;
  std::vector<QWidget*> widgets;
  for(int i = 0; i < 10; ++i) {
    views.push_back(new VezMessageWebView);
    widgets.push_back(views.back());
  }
  stack->set_views(widgets);
  scroll.resize(500, 300);
  scroll.show();
  for(int i = 0; i < 10; ++i)
    views[size_t(i)]->load_html(QStringLiteral("<body style='margin:0'><div style='height:400px'>message %1</div></body>").arg(i));
  ASSERT_TRUE(wait_until([&] { return *stack->is_finished_loading_including_resources(false) && !stack->height_update_pending(); }, 30000));
  ASSERT_TRUE(wait_until([&] { return views[4]->is_discarded() && views[5]->is_discarded() && heights_settled(*stack); }, 30000));
  int const document_height = stack->height();
  QScrollBar* bar = scroll.verticalScrollBar();

  // The scroll itself makes no page anew, not even for the views it brings
  // into sight: that waits for a slot of its own.
  bar->setValue(1400); // views 3 and 4 in sight, 5 less than a screen below
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(views[4]->is_discarded());
  EXPECT_TRUE(views[5]->is_discarded());

  // Then the views in sight show, and the next one wakes and loads while
  // still hidden, before it is scrolled to.
  ASSERT_TRUE(wait_until([&] {
    return !stack->is_resting(views[4]) && !views[5]->is_discarded() && views[5]->is_finished_loading_including_resources(false).value_or(false);
  }, 30000));
  EXPECT_TRUE(stack->is_resting(views[5]));
  EXPECT_FALSE(views[5]->isVisible());
  EXPECT_TRUE(views[6]->is_discarded()); // further on, still at rest

  // Scrolled to, it shows the page it already has.
  bar->setValue(1900);
  ASSERT_TRUE(wait_until([&] { return !stack->is_resting(views[5]); }, 30000));
  EXPECT_FALSE(views[5]->is_currently_loading());
  EXPECT_EQ(views[5]->content_height(), 400);
  EXPECT_EQ(run_in(views[5]->page(), QStringLiteral("document.body.textContent")).toString(), QStringLiteral("message 5"));

  // Far behind the visible area again, the woken views give their pages back.
  bar->setValue(0);
  ASSERT_TRUE(wait_until([&] { return views[4]->is_discarded() && views[5]->is_discarded(); }, 30000));
  EXPECT_FALSE(stack->is_resting(views[0]));
  EXPECT_EQ(stack->height(), document_height);
}

#pragma once
// Waiting on a web view in the tests: the engine works in processes of its
// own, so a test turns Qt's loop until what it waits for has happened, within
// a bound. Main thread.
#include <web/web_view.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEnginePage>

#include <functional>

namespace ks::test::web {

// True when `condition` held within `milliseconds`.
inline bool wait_for(std::function<bool()> const& condition, int milliseconds)
{
  QElapsedTimer timer;
  timer.start();
  while(!condition() && timer.elapsed() < milliseconds)
    QTest::qWait(20);
  return condition();
}

// Loads `html` into the view: true when the load ended within the bound. A
// page of megabytes under the sanitizers on a loaded machine takes far longer
// than the second it takes alone; the wait ends as soon as it loads.
inline bool load_and_wait(vez::web::VezWebView& view, QString const& html)
{
  bool finished = false;
  auto const connection = QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  view.load_html(html);
  bool const ended = wait_for([&] { return finished; }, 60000);
  QObject::disconnect(connection);
  return ended;
}

} // namespace ks::test::web

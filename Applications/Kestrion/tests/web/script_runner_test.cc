// The hidden script runner in a real page: scripts answer at once or later,
// in order; failures complete every request once; a renderer crash fails the
// request in flight and the next one runs in a new page; the page fetches
// only what the filter names.
#include <rules/scripts_manager.h>
#include <web/script_runner.h>
#include <web/syntax_highlight.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

QString write_script(QTemporaryDir const& dir, QString const& name, QByteArray const& text)
{
  QString const path = dir.filePath(name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
  return path;
}

struct answers_t {
  QStringList list;
  vez::web::script_completion_t note()
  {
    return [this](bool ok, QString const& text) { list << QStringLiteral("%1:%2").arg(ok ? "ok" : "fail", text); };
  }
  // Returns as soon as the answers are in; the long limit is for a renderer
  // started anew on a loaded machine, which has taken over 15 s.
  bool wait(int count, int milliseconds = 60000)
  {
    QElapsedTimer timer;
    timer.start();
    while(list.size() < count && timer.elapsed() < milliseconds)
      QTest::qWait(20);
    return list.size() >= count;
  }
};

} // namespace

TEST(script_runner, answers_in_order_at_once_or_later)
{
  QTemporaryDir dir;
  QString const path = write_script(dir, "upper.js",
    "var n = 0;\n"
    "globalThis.ks_perform_action = function(x) {\n"
    "  if(typeof x === 'object') return x.env.CODE_LANGUAGE + ':' + x.input;\n"
    "  if(x === 'later') { setTimeout(function() { window.webkit.messageHandlers.stateHandler.postMessage({ result: 'LATER' + (++n) }); }, 50); return null; }\n"
    "  if(x === 'throw') throw new Error('bad input');\n"
    "  return x.toUpperCase() + (++n);\n"
    "};\n"
    "window.webkit.messageHandlers.stateHandler.postMessage({ type: 'initialized' });\n");
  answers_t answers;
  vez::web::run_javascript("Upper", path, {}, QStringLiteral("a'\\\n\"b"), answers.note());
  vez::web::run_javascript("Upper", path, {}, QStringLiteral("later"), answers.note());
  vez::web::run_javascript("Upper", "/nonexistent/other.js", {}, QStringLiteral("throw"), answers.note());
  vez::web::run_javascript("Upper", path, {}, QVariantMap{ { "env", QVariantMap{ { "CODE_LANGUAGE", "c" } } }, { "input", "int x;" } }, answers.note());
  EXPECT_TRUE(answers.list.isEmpty()); // never inside the call
  ASSERT_TRUE(answers.wait(4)) << answers.list.join(" | ").toStdString();
  EXPECT_EQ(answers.list, QStringList({ "ok:A'\\\n\"B1", "ok:LATER2", "fail:Error: bad input", "ok:c:int x;" }));
}

TEST(script_runner, failures_complete_each_request_once)
{
  QTemporaryDir dir;
  QString const broken = write_script(dir, "broken.js", "this is not javascript (");
  QString const refusing = write_script(dir, "refusing.js", "window.webkit.messageHandlers.stateHandler.postMessage({ type: 'error', message: 'no model' });");
  answers_t answers;
  vez::web::run_javascript("Missing", dir.filePath("missing.js"), {}, QStringLiteral("x"), answers.note());
  vez::web::run_javascript("Broken", broken, {}, QStringLiteral("x"), answers.note());
  vez::web::run_javascript("Broken", broken, {}, QStringLiteral("y"), answers.note());
  vez::web::run_javascript("Refusing", refusing, {}, QStringLiteral("x"), answers.note());
  ASSERT_TRUE(answers.wait(4));
  // Failed, a script waits for nothing: its page is asked no more.
  quint64 const broken_asked = vez::web::script_collections_for_testing("Broken").started;
  quint64 const refusing_asked = vez::web::script_collections_for_testing("Refusing").started;
  QTest::qWait(200);
  EXPECT_EQ(vez::web::script_collections_for_testing("Broken").started, broken_asked);
  EXPECT_EQ(vez::web::script_collections_for_testing("Refusing").started, refusing_asked);
  ASSERT_EQ(answers.list.size(), 4);
  for(QString const& answer : answers.list)
    EXPECT_TRUE(answer.startsWith("fail:")) << answer.toStdString();
  EXPECT_TRUE(answers.list.contains("fail:no model"));
}

TEST(script_runner, a_busy_page_is_asked_for_its_messages_once_at_a_time)
{
  // The script holds its renderer for a while on each request: asked on a
  // fixed beat instead, the page would find a pile of asks in front of the
  // next request (and so would every page sharing its renderer).
  QTemporaryDir dir;
  QString const path = write_script(dir, "busy.js",
    "globalThis.ks_perform_action = function(x) { var end = Date.now() + 500; while(Date.now() < end) {} return 'done ' + x; };\n"
    "window.webkit.messageHandlers.stateHandler.postMessage('ready');\n");
  answers_t answers;
  vez::web::run_javascript("Busy", path, {}, QStringLiteral("a"), answers.note());
  vez::web::run_javascript("Busy", path, {}, QStringLiteral("b"), answers.note());
  int most_waiting = 0;
  QElapsedTimer timer;
  timer.start();
  while(answers.list.size() < 2 && timer.elapsed() < 60000) {
    most_waiting = std::max(most_waiting, vez::web::script_collections_for_testing("Busy").waiting);
    QTest::qWait(5);
  }
  EXPECT_EQ(answers.list, QStringList({ "ok:done a", "ok:done b" }));
  EXPECT_EQ(most_waiting, 1);
  // Answered, it waits for nothing and is left alone.
  quint64 const asked = vez::web::script_collections_for_testing("Busy").started;
  QTest::qWait(200);
  EXPECT_EQ(vez::web::script_collections_for_testing("Busy").started, asked);
}

TEST(script_runner, a_renderer_crash_fails_the_request_and_the_next_runs_anew)
{
  QTemporaryDir dir;
  QString const path = write_script(dir, "slow.js",
    "globalThis.ks_perform_action = function(x) { if(x === 'hang') return null; return 'done ' + x; };\n"
    "window.webkit.messageHandlers.stateHandler.postMessage('ready');\n");
  answers_t answers;
  vez::web::run_javascript("Crashing", path, {}, QStringLiteral("hang"), answers.note());
  vez::web::run_javascript("Crashing", path, {}, QStringLiteral("after"), answers.note());
  // The crash must come while "hang" runs: a page still starting when it
  // ends (a loaded machine takes seconds to start one) runs both requests
  // on the next page, where "hang" never answers.
  ASSERT_TRUE(QTest::qWaitFor([] { return vez::web::script_request_running_for_testing("Crashing"); }, 60000));
  QTest::qWait(300);
  ASSERT_TRUE(answers.list.isEmpty());
  ASSERT_TRUE(vez::web::kill_script_renderer_for_testing("Crashing"));
  ASSERT_TRUE(answers.wait(2)) << answers.list.join(" | ").toStdString();
  EXPECT_TRUE(answers.list[0].startsWith("fail:"));
  EXPECT_EQ(answers.list[1], QStringLiteral("ok:done after"));
}

TEST(script_runner, the_page_loads_only_what_its_filter_names)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QStringList requests;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while(QTcpSocket* socket = server.nextPendingConnection())
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&requests, socket] {
        requests << QString::fromLatin1(socket->readAll().split('\r').value(0));
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nok");
        socket->disconnectFromHost();
      });
  });
  QString const base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
  QTemporaryDir dir;
  QString const path = write_script(dir, "fetching.js",
    "globalThis.ks_perform_action = async function(x) {\n"
    "  try { await fetch(x); return 'fetched'; } catch(e) { return 'refused'; }\n"
    "};\n"
    "window.webkit.messageHandlers.stateHandler.postMessage({ type: 'initialized' });\n");
  // Identifiers run independently: each keeps its own order.
  answers_t unfiltered, filtered;
  vez::web::run_javascript("NoFilter", path, {}, base + "/denied", unfiltered.note());
  vez::web::run_javascript("Filtered", path, QRegularExpression::escape(base) + "/allowed.*", base + "/allowed/1", filtered.note());
  vez::web::run_javascript("Filtered", path, {}, base + "/other", filtered.note());
  ASSERT_TRUE(unfiltered.wait(1));
  ASSERT_TRUE(filtered.wait(2));
  EXPECT_EQ(unfiltered.list, QStringList({ "ok:refused" }));
  EXPECT_EQ(filtered.list, QStringList({ "ok:fetched", "ok:refused" }));
  EXPECT_EQ(requests, QStringList({ "GET /allowed/1 HTTP/1.1" }));
}

TEST(script_runner, is_the_runner_of_the_rules_script_filters)
{
  QTemporaryDir dir;
  QString const path = write_script(dir, "lang.js",
    "globalThis.ks_perform_action = function(x) { return x.env.CODE_LANGUAGE + '|' + x.input; };\n"
    "window.webkit.messageHandlers.stateHandler.postMessage({ type: 'initialized' });\n");
  vez::web::install_script_runner();
  javascript::runner_t const runner = javascript::set_runner({});
  ASSERT_TRUE(bool(runner));
  javascript::set_runner(runner);
  QStringList answers;
  plist::dictionary_t input{ { "env", plist::dictionary_t{ { "CODE_LANGUAGE", "rust" } } }, { "input", "fn main() {}" } };
  runner("0F3A-filter", path.toStdString(), "", input, [&](bool ok, std::string const& text) { answers << QStringLiteral("%1:%2").arg(ok).arg(QString::fromStdString(text)); });
  QElapsedTimer timer;
  timer.start();
  while(answers.isEmpty() && timer.elapsed() < 15000)
    QTest::qWait(20);
  EXPECT_EQ(answers, QStringList({ "1:rust|fn main() {}" }));
  javascript::set_runner({});
}

TEST(script_runner, highlights_code_with_the_shipped_highlighter)
{
  // Debian's highlight.js with our entry point; the code's markup stays text.
  // The answers are shared with the callbacks: a callback that comes after a
  // failed wait must not write into this test's finished frame. Each wait is
  // long for what it covers on a loaded machine: the page's start and its
  // reading of the highlighter, then the answers, the second of which tries
  // every language the highlighter knows in a hidden page's renderer (which
  // the engine runs at a lower priority): over 10 s under load.
  auto const shared = std::make_shared<QStringList>();
  QStringList const& answers = *shared;
  vez::web::syntax_highlight(QStringLiteral("int main() { return 0; } // <b>x</b>"), QStringLiteral("cpp"), [shared](QString const& html) { *shared << html; });
  vez::web::syntax_highlight(QStringLiteral("def f():\n    return 'x'"), QStringLiteral("no-such-language"), [shared](QString const& html) { *shared << html; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return vez::web::script_request_running_for_testing("SyntaxHighlight") || answers.size() == 2; }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 60000)) << answers.size();
  EXPECT_TRUE(answers[0].contains(QStringLiteral("<span class=\"hljs-keyword\">int</span>"))) << answers[0].toStdString();
  EXPECT_TRUE(answers[0].contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;"))) << answers[0].toStdString();
  EXPECT_FALSE(answers[0].contains(QStringLiteral("<b>")));
  EXPECT_TRUE(answers[1].contains(QStringLiteral("hljs-"))) << answers[1].toStdString(); // detected by itself
}

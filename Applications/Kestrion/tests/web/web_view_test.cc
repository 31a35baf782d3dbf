// The message web view as the boundary for remote content: a loopback HTTP
// listener must see no request from any page, whatever the markup names, while
// our own schemes still serve the page and its "cid" parts.
#include "web_waits.h"

#include <web/page_delivery.h>
#include <web/request_policy.h>
#include <web/script_text.h>
#include <web/web_view.h>
#include <toolkit/command_router.h>
#include <toolkit/find_pasteboard.h>
#include <shell/main_window.h>

#include <foundation/user_defaults.h>

#include <QtCore/QMimeData>
#include <QtCore/QRegularExpression>
#include <QtCore/QtEndian>
#include <QtGui/QColor>
#include <QtGui/QDropEvent>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>

#include <gmock/gmock.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Counts connections on 127.0.0.1 and answers each with a small image, so a
// page that did reach it would also get something worth rendering.
struct listener_t {
  // Sockets from nextPendingConnection() are children of this server, so they go when it does. The
  // handlers below capture "this", which stays valid because a QTcpServer member makes the struct
  // impossible to copy or move.
  QTcpServer server;
  // Raised when a connection is accepted, before a byte of it is read. A bare preconnect or a TLS
  // handshake therefore counts too, although it leaves no readable line in "requests".
  int connections = 0;
  // Kept for the failure messages of the tests: it tells which row of the markup got through, by
  // its path.
  QStringList requests;
  // Port 0 lets the system choose a free port, so test programs running side by side do not
  // collide. The port is known only after listen(), which is why base() asks the server for it. A
  // failed listen is recorded as a test failure but does not stop the constructor.
  listener_t()
  {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied until it
      // gives null.
      while(QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        // The socket is the context object as well as the sender, so the handler is dropped
        // together with it.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // Keeps the request line alone: "GET /img.png HTTP/1.1\r\nHost: ..." is cut at the first
          // '\r' and leaves "GET /img.png HTTP/1.1".
          requests << QString::fromLatin1(socket->readAll().split('\r').value(0));
          // A complete response with an empty body: the client sees its request end at once and
          // has no reason to hold the connection open.
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          // Closes after the bytes just written have gone out. abort() in its place could drop
          // them.
          socket->disconnectFromHost();
        });
      }
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

using ks::test::web::wait_for;
using ks::test::web::load_and_wait;

// Runs a script and waits for its answer, turning the engine's callback into a plain return value.
// The script runs in the application's own JavaScript world, which shares the document with the
// page but not its variables, and which still works when scripts of the page are switched off.
// With no answer in the given time the result is an invalid QVariant.
QVariant run_in_view(vez::web::VezWebView& view, QString const& script)
{
  QVariant out;
  bool done = false;
  view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](QVariant const& r) { out = r; done = true; });
  wait_for([&] { return done; }, 30000);
  return out;
}

// Each row names a way a message could make the engine fetch something; "R"
// stands for the listener's base URL.
struct remote_case_t { char const* name; char const* html; };
// The tests fill in the rows by plain text replacement: "R/" becomes the listener's base URL with
// its slash, "PORT" its port number. A new row must therefore not contain those letters with
// another meaning, as in a path that ends in a capital R. Rows that need a special spelling of the
// scheme write the address out and take just the port. The rows are loaded one by one and later
// joined into a single page.
remote_case_t const remote_cases[] = {
  { "img", "<img src='R/img.png'>" },
  { "srcset", "<img srcset='R/a.png 1x, R/b.png 2x'>" },
  { "picture source", "<picture><source srcset='R/p.png'><img></picture>" },
  { "stylesheet", "<link rel='stylesheet' href='R/s.css'>" },
  { "style @import", "<style>@import 'R/i.css';</style>" },
  { "css url()", "<div style=\"background:url('R/bg.png');width:10px;height:10px\"></div>" },
  { "css after data url", "<div style=\"background:url(data:,x), url(R/bg2.png);width:9px;height:9px\"></div>" },
  { "image-set", "<div style=\"background-image:image-set('R/is.png' 1x);width:9px;height:9px\"></div>" },
  { "font-face", "<style>@font-face{font-family:x;src:url(R/f.woff)} body{font-family:x}</style>x" },
  { "iframe", "<iframe src='R/frame.html'></iframe>" },
  { "frame srcdoc img", "<iframe srcdoc=\"<img src='R/inner.png'>\"></iframe>" },
  { "object", "<object data='R/o.swf'></object>" },
  { "embed", "<embed src='R/e.swf'>" },
  { "video poster", "<video poster='R/poster.png' src='R/v.mp4' preload='auto'></video>" },
  { "audio", "<audio src='R/a.mp3' preload='auto' autoplay></audio>" },
  { "track", "<video><track src='R/t.vtt' default></video>" },
  { "input image", "<form><input type='image' src='R/in.png'></form>" },
  { "svg image", "<svg><image href='R/svg.png' width='9' height='9'/></svg>" },
  { "svg use", "<svg><use href='R/u.svg#a'/></svg>" },
  { "meta refresh", "<meta http-equiv='refresh' content='0;url=R/refresh'>" },
  { "prefetch", "<link rel='prefetch' href='R/prefetch'><link rel='dns-prefetch' href='R/'><link rel='preconnect' href='R/'>" },
  { "preload", "<link rel='preload' as='image' href='R/preload.png'><link rel='modulepreload' href='R/m.js'>" },
  { "icon", "<link rel='icon' href='R/favicon.ico'>" },
  { "base relative", "<base href='R/'><img src='rel.png'>" },
  { "scheme relative", "<img src='//127.0.0.1:PORT/sr.png'>" },
  { "script", "<script src='R/s.js'></script><script>fetch('R/fetch'); new Image().src='R/js.png';</script>" },
  { "form autosubmit", "<form id=f action='R/form' method=post><input name=a value=b></form><script>document.getElementById('f').submit()</script>" },
  { "ping", "<a href='R/link' ping='R/ping'>x</a>" },
  { "background attribute", "<table background='R/tb.png'><tr><td>x</td></tr></table><body background='R/body.png'>" },
  { "css cursor and list", "<ul style=\"list-style-image:url(R/li.png);cursor:url(R/c.cur),auto\"><li>x</li></ul>" },
  { "prerender", "<link rel='prerender' href='R/prerender'><link rel='next' href='R/next'>" },
  { "link header", "<meta http-equiv='Link' content='<R/mh>; rel=preconnect'><meta http-equiv='Link' content='<R/mh2.css>; rel=stylesheet'>" },
  { "preconnect https", "<link rel='preconnect' href='https://127.0.0.1:PORT/' crossorigin>" },
  { "svg feImage", "<svg width=9 height=9><filter id=f><feImage href='R/fe.png'/></filter><rect width=9 height=9 filter='url(#f)'/></svg>" },
  { "css mask and content", "<p style=\"-webkit-mask-image:url(R/mask.png);mask:url(R/m2.svg#x)\">x</p><style>p::before{content:url(R/content.png)} p{border-image:url(R/bi.png) 30}</style>" },
  { "style element with <", "<style>/* < */ p{background:url(R/lt.png)}</style><p>x</p>" },
  { "data url frame", "<iframe src=\"data:text/html,<img src='R/dataframe.png'><link rel=stylesheet href='R/dataframe.css'>\"></iframe>" },
  { "data url svg object", "<object type='image/svg+xml' data=\"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'><image href='R/dataobject.png' width='9' height='9'/></svg>\"></object>" },
  { "data url svg image", "<img src=\"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'><image href='R/dataimg.png' width='9' height='9'/><style>@import url(R/dataimg.css);</style></svg>\">" },
  { "svg style and script", "<svg><style>@import url(R/svgstyle.css); rect{fill:url(R/fill.svg#p)}</style><rect width=9 height=9/><script href='R/svg.js'></script></svg>" },
  { "svg external use and link", "<svg xmlns:xlink='http://www.w3.org/1999/xlink'><use xlink:href='R/xlink.svg#a'/><a xlink:href='R/svglink'><text y='9'>x</text></a></svg>" },
  { "mathml", "<math><mi href='R/math'>x</mi><mglyph src='R/glyph.png'/></math>" },
  { "import in style attribute", "<p style=\"@import url(R/attr.css); background-image:url(R/attrbg.png)\">x</p>" },
  { "sizes and media sources", "<img sizes='50vw' srcset='R/s100.png 100w, R/s900.png 900w' src='R/sfallback.png'><picture><source media='(min-width:1px)' srcset='R/media.png'><img src='R/pfallback.png'></picture>" },
  { "video sources", "<video preload='auto' autoplay muted><source src='R/v1.webm' type='video/webm'><source src='R/v2.mp4'></video>" },
  { "javascript urls", "<iframe src=\"javascript:location='R/jsframe'\"></iframe><img src=x onerror=\"this.src='R/onerror.png'\"><svg onload=\"fetch('R/svgonload')\"></svg>" },
  { "meta refresh in a frame", "<iframe srcdoc=\"<meta http-equiv=refresh content='0;url=R/framerefresh'>\"></iframe>" },
  { "base then stylesheet and background", "<base href='R/base/'><link rel=stylesheet href='b.css'><table background='b.png'><tr><td>x</td></tr></table>" },
  // Spellings of the same references that a reader of the markup might miss.
  { "lowsrc", "<img lowsrc='R/low.png' src='cid:none@example.com'>" },
  { "prefixed image-set", "<div style=\"background-image:-webkit-image-set(url(R/wis.png) 1x);width:9px;height:9px\"></div>" },
  { "css escapes", "<div style=\"background:u\\72l(R/esc1.png);width:9px;height:9px\"></div><div style=\"background:\\75rl(R/esc2.png);width:9px;height:9px\"></div>"
                   "<style>p{background:\\000075rl('R/esc3.png')}</style><p>x</p>" },
  { "comments around url", "<style>p{background:/**/url(R/cm.png)/**/} q{background:url(/**/R/cm2.png)}</style><p>x</p><q>y</q>" },
  { "scheme in references", "<img src='&#104;ttp://127.0.0.1:PORT/ent.png'><img src='h&#x74;tp&colon;//127.0.0.1:PORT/ent2.png'>" },
  { "scheme in capitals", "<img src='HTTP://127.0.0.1:PORT/upper.png'><div style=\"background:URL(HtTp://127.0.0.1:PORT/upper2.png);width:9px;height:9px\"></div>" },
  { "controls in the scheme", "<img src='ht&#9;tp://127.0.0.1:PORT/ctl.png'><img src=' &#1;http://127.0.0.1:PORT/ctl2.png'><img src='h&#10;ttp://127.0.0.1:PORT/ctl3.png'>" },
  { "escaped svg data url", "<img src=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'%3E%3Cimage href='R/dsvg.png'/%3E%3C/svg%3E\">" },
};

} // namespace

// Calls the decision function directly, with no engine running. "cid" and "kstn-internal" pass
// whatever they name. The two "kstn-remote" schemes pass only when the view's identity comes first
// and a slash follows it. Other schemes are refused, as is the empty URL.
TEST(web_request_policy, allows_only_internal_schemes_and_own_private_urls)
{
  // The identity of the view that asks. The rows below repeat it, change its first group, leave
  // out what follows it, or make it one digit longer.
  QString const me = QStringLiteral("0b5c8f1e-1111-4222-8333-944445555666");
  // The row that ends in "...5556660/3/x" is there for the slash: it begins with the right
  // identity, so a comparison of the beginning alone would let it through. The row with the bare
  // identity fails because no slash follows.
  struct row_t { char const* url; bool allowed; } const rows[] = {
    { "cid:part1@example.com", true },
    { "kstn-internal://web-view/x/1", true },
    { "kstn-remote:0b5c8f1e-1111-4222-8333-944445555666/3/http://example.com/a.png", true },
    { "block-kstn-remote:0b5c8f1e-1111-4222-8333-944445555666/3/http://example.com/a.png", true },
    { "kstn-remote:aaaaaaaa-1111-4222-8333-944445555666/3/http://example.com/a.png", false },
    { "kstn-remote:0b5c8f1e-1111-4222-8333-944445555666", false },
    { "kstn-remote:0b5c8f1e-1111-4222-8333-9444455556660/3/x", false },
    { "http://127.0.0.1/a.png", false },
    { "https://example.com/", false },
    { "data:image/png;base64,AAAA", false },
    { "file:///etc/passwd", false },
    { "ftp://example.com/", false },
    { "about:blank", false },
    { "blob:null/1", false },
    { "", false },
  };
  for(auto const& row : rows)
    EXPECT_EQ(vez::web::is_request_allowed(QUrl(QString::fromLatin1(row.url)), me), row.allowed) << row.url;
  // A view with no identity is refused everything, even a "cid" URL that passes for any view with
  // one. Without this rule an empty identity could match a private URL that begins with a slash.
  EXPECT_FALSE(vez::web::is_request_allowed(QUrl(QStringLiteral("cid:x")), QString()));
}

// Checks how the program's switches are merged with those the user gave. The user's text comes
// first with outer spaces removed, then the process model, the renderer limit and the feature,
// each left out where the user's own switch already settles it.
TEST(web_engine_flags, the_process_model_and_renderer_limit_join_the_users_switches)
{
  // Built from the constant, so that changing the limit does not break the expectations below.
  QByteArray const limit = "--renderer-process-limit=" + QByteArray::number(vez::web::renderer_process_limit);
  QByteArray const model = "--process-per-site";
  QByteArray const cache = "--enable-features=ScopeMemoryCachePerContext";
  // Two rows traced: " --disable-gpu " is trimmed and gets the model, the limit and the cache
  // switch, in that order. "--process-per-tab --renderer-process-limit=2" already names a model
  // and a limit, so it gets the cache switch alone. Where the user has a feature list, the
  // expected text still holds a single --enable-features, because a second one would take the
  // place of the first in Chromium.
  struct row_t { QByteArray given, expected; } const rows[] = {
    { QByteArray(), model + ' ' + limit + ' ' + cache },
    { " --disable-gpu ", "--disable-gpu " + model + ' ' + limit + ' ' + cache },
    // A limit or a process model the user chose stays theirs.
    { "--renderer-process-limit=9", "--renderer-process-limit=9 " + model + ' ' + cache },
    { "--single-process", "--single-process " + limit + ' ' + cache },
    { "--process-per-tab --renderer-process-limit=2", "--process-per-tab --renderer-process-limit=2 " + cache },
    { "--site-per-process", "--site-per-process " + limit + ' ' + cache },
    // The cache's scope joins the user's feature list, wherever it stands.
    { "--enable-features=A,B --disable-gpu", "--enable-features=A,B,ScopeMemoryCachePerContext --disable-gpu " + model + ' ' + limit },
    { "--disable-gpu --enable-features=A", "--disable-gpu --enable-features=A,ScopeMemoryCachePerContext " + model + ' ' + limit },
    { "--enable-features=ScopeMemoryCachePerContext", "--enable-features=ScopeMemoryCachePerContext " + model + ' ' + limit },
  };
  // The comparison is of the whole string, so order and single spaces count as well as the
  // switches themselves.
  for(auto const& row : rows)
    EXPECT_EQ(vez::web::chromium_flags_with_renderer_limit(row.given), row.expected) << row.given.constData();
}

TEST(web_script_text, escapes_what_could_end_a_literal)
{
  // One family name with everything that could leave a string literal or a script element: both
  // quotes, a backslash, angle brackets, a newline, and U+2028, which older JavaScript treats as a
  // line end inside a literal.
  QString const family = QStringLiteral("Evil'; alert(1); '\\\"</script>\n\u2028");
  QString const escaped = vez::web::escaped_for_javascript(family);
  // None of these characters may remain as itself. For the backslash the condition is false
  // whatever the text holds, since an escape sequence is itself written with one.
  for(QChar c : { QChar('\''), QChar('"'), QChar('\\'), QChar('<'), QChar('>'), QChar('\n'), QChar(0x2028) })
    EXPECT_FALSE(escaped.contains(c) && c != QChar('\\')) << int(c.unicode());
  // An ordinary name passes through unchanged, spaces included, so escaping does not disturb the
  // fonts people really use.
  EXPECT_EQ(vez::web::escaped_for_javascript(QStringLiteral("DejaVu Sans")), QStringLiteral("DejaVu Sans"));
  // The script is found by its bare file name. Empty text here would mean that it is not available
  // to the program.
  EXPECT_FALSE(vez::web::script_text(QStringLiteral("updateHeight.js")).isEmpty());
}

TEST(web_view, loads_nothing_from_the_network)
{
  // Declared before the view, so it is destroyed after it: the listener still counts whatever the
  // view does up to its end.
  listener_t listener;
  QString const base = listener.base();
  vez::web::VezWebView view;
  view.resize(600, 400);
  view.show();
  // One view takes the rows in turn, and the count is checked once at the end. A request that
  // comes late from an earlier row is thus caught as well, and the listed path tells which row it
  // belongs to.
  for(auto const& row : remote_cases) {
    // The row goes in with the one and only arg(). The later steps use replace(), because one row
    // contains "%3C" and a second arg() would take "%3" for a place marker.
    QString html = QStringLiteral("<!DOCTYPE html><html><head></head><body><p>case</p>%1</body></html>").arg(QString::fromLatin1(row.html));
    html.replace(QStringLiteral("R/"), base + QStringLiteral("/"));
    html.replace(QStringLiteral("PORT"), QString::number(listener.server.serverPort()));
    // Stops the test on a failed load, since what follows would then look at the previous row's
    // page.
    ASSERT_TRUE(load_and_wait(view, html)) << row.name;
    // The page is ours and showing: the load itself was not refused.
    EXPECT_EQ(run_in_view(view, QStringLiteral("document.body ? document.body.firstChild.textContent : ''")).toString(), QStringLiteral("case")) << row.name;
  }
  // Selecting and searching a page that names all of them at once (copies of
  // the selection are converted, matches wrapped) fetches nothing either.
  QString all = QStringLiteral("<p id=all>case</p>");
  // The same two replacements for each row, joined in one document. The "R/" step comes first, and
  // the address it puts in contains no "PORT" for the second step to find.
  for(auto const& row : remote_cases)
    all += QString::fromLatin1(row.html).replace(QStringLiteral("R/"), base + QStringLiteral("/")).replace(QStringLiteral("PORT"), QString::number(listener.server.serverPort()));
  ASSERT_TRUE(load_and_wait(view, all));
  // The page is new and has no selection yet, so the range can be added without removing an older
  // one.
  run_in_view(view, QStringLiteral("(function(){ var r = document.createRange(); r.selectNodeContents(document.body); window.getSelection().addRange(r); })()"));
  // The report comes back from the renderer later, hence the wait below for HTML that is both
  // present and not empty.
  view.update_selected_html();
  EXPECT_TRUE(wait_for([&] { return view.selected_html() && !view.selected_html()->isEmpty(); }, 30000));
  bool searched = false;
  // Connected before the search starts, so that a quick answer cannot be missed.
  QObject::connect(&view, &vez::web::VezWebView::did_highlight, [&] { searched = true; });
  view.highlight_all_occurrences(QStringLiteral("x"), QStringLiteral("privacy"));
  EXPECT_TRUE(wait_for([&] { return searched; }, 30000));
  QTest::qWait(1500); // late fetches (preloads, media, refresh timers) get their chance
  EXPECT_EQ(listener.connections, 0) << listener.requests.join(QLatin1Char('\n')).toStdString();
  // Shows that the markup did ask: requests reached the interceptor and were turned down. Without
  // this, zero connections could also mean that the pages had asked for nothing.
  EXPECT_GT(view.web_page()->interceptor()->refused_count(), 0);
}

TEST(web_view, the_listener_does_see_an_unguarded_page)
{
  // The same listener and markup in a page of the engine's defaults reach the
  // network: the test above would notice a view that stopped refusing.
  listener_t listener;
  // The profile stands before the page so that it is destroyed after it. Qt requires a profile to
  // outlive its pages.
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  bool finished = false;
  // Takes the end of the load with either result. Whether the image was asked for is judged by the
  // listener alone.
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  // The base URL gives the page an http address on the same host as the listener, so that the
  // image is an ordinary web request.
  page.setHtml(QStringLiteral("<img src='%1/img.png'>").arg(listener.base()), QUrl(QStringLiteral("http://127.0.0.1/")));
  ASSERT_TRUE(wait_for([&] { return finished; }, 30000));
  EXPECT_TRUE(wait_for([&] { return listener.connections > 0; }, 30000));
}

// Three ways in which the page's interceptor can be the wrong one: none at all, that of another
// view, and a page that was not made by the view. Each must end the process on load with the same
// message, before the markup can be fetched.
TEST(web_view_death, a_load_without_the_interceptor_is_fatal)
{
  // In this style the child starts the test program anew and runs up to the statement, where the
  // fast style would fork a process whose other threads do not come along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's output is long (the engine's start-up notes): a substring
  // matcher, not the platform's regular expressions.
  QString const html = QStringLiteral("<img src='http://127.0.0.1:9/x.png'>");
  // The views are made inside the statement and so exist in the child alone. The parent compares
  // the matcher with what the child wrote to stderr.
  EXPECT_DEATH({
    vez::web::VezWebView view;
    view.web_page()->setUrlRequestInterceptor(nullptr);
    view.load_html(html);
  }, testing::HasSubstr("Fatal: Using the web view with no request interceptor"));
  EXPECT_DEATH({
    // Another view's interceptor judges by another identity.
    vez::web::VezWebView view;
    vez::web::VezWebView other;
    view.web_page()->setUrlRequestInterceptor(other.web_page()->interceptor());
    view.load_html(html);
  }, testing::HasSubstr("Fatal: Using the web view with no request interceptor"));
  EXPECT_DEATH({
    // A page of the engine's defaults put in our page's place.
    vez::web::VezWebView view;
    view.setPage(new QWebEnginePage(&view));
    view.load_html(html);
  }, testing::HasSubstr("Fatal: Using the web view with no request interceptor"));
}

TEST(web_view, serves_cid_parts_and_hands_clicked_links_to_the_owner)
{
  // Covers both directions of the boundary in one page: content coming in through the resolver,
  // and a click going out through link_clicked.
  vez::web::VezWebView view;
  view.resize(600, 400);
  view.show();
  // A 1x1 PNG answered for the message's "cid" part.
  QByteArray const png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
  // The resolver's contract: return true with the bytes and MIME type filled in, or false for a
  // URL it does not know. It is called for each resource the view lets it answer, so it must
  // compare the whole URL.
  view.set_resource_resolver([&](QUrl const& url, QByteArray& data, QByteArray& mime) {
    if(url.toString() != QStringLiteral("cid:logo@example.com"))
      return false;
    data = png;
    mime = "image/png";
    return true;
  });
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p id=top>hi</p><img id=i src='cid:logo@example.com'><a id=l href='https://example.com/x'>link</a><a id=a href='#top'>up</a>")));
  // naturalWidth stays 0 until the picture is decoded and is 1 for this 1x1 PNG, so the value 1
  // proves that the resolver's bytes arrived and were usable. Each try is a full round trip to the
  // renderer.
  EXPECT_TRUE(wait_for([&] { return run_in_view(view, QStringLiteral("document.getElementById('i').naturalWidth")).toInt() == 1; }, 30000));

  QList<QPair<QUrl, bool>> clicked;
  QObject::connect(&view, &vez::web::VezWebView::link_clicked, [&](QUrl const& u, bool from_content) { clicked.append({ u, from_content }); });
  // Taken after the load, as the address the view must still have once both links have been
  // clicked.
  QUrl const page_url = view.page()->url();
  run_in_view(view, QStringLiteral("document.getElementById('l').click()"));
  ASSERT_TRUE(wait_for([&] { return !clicked.isEmpty(); }, 30000));
  EXPECT_EQ(clicked[0].first, QUrl(QStringLiteral("https://example.com/x")));
  EXPECT_TRUE(clicked[0].second);
  // An anchor of the page itself stays in the page; nothing else navigated.
  run_in_view(view, QStringLiteral("document.getElementById('a').click()"));
  // There is no signal for "nothing happened", so the test allows a fixed time for a second report
  // to turn up.
  QTest::qWait(300);
  EXPECT_EQ(clicked.size(), 1);
  // Following "#top" adds a fragment to the address. A null string removes it together with its
  // "#", so the rest can be compared with the address before the clicks.
  QUrl now = view.page()->url();
  now.setFragment(QString());
  EXPECT_EQ(now, page_url);
}

TEST(web_view, a_link_clicked_into_a_new_window_goes_to_the_owner_and_nothing_loads)
{
  // Mail links often name a window of their own ("_blank"), and a middle or
  // Ctrl click asks for one: each must reach the owner, as a plain click
  // does, with nothing loaded (no ping either) and no window opened. A form
  // is never sent.
  listener_t listener;
  vez::web::VezWebView view;
  view.resize(600, 400);
  view.show();
  // The layout fixes where the clicks below land. With no margin and blocks of 50 pixels, the
  // links cover y 0 to 50, 50 to 100 and 100 to 150. The form begins at 150 and its button is 40
  // high, so y 175 falls on the button. Changing a height means changing the table of clicks.
  QString const page = QStringLiteral(
    "<body style='margin:0'>"
    "<a href='R/plain' ping='R/ping' style='display:block;height:50px'>plain</a>"
    "<a href='R/blank' target='_blank' style='display:block;height:50px'>blank</a>"
    "<a href='R/named' target='other' rel=opener style='display:block;height:50px'>named</a>"
    "<form action='R/form' target='_blank' style='margin:0;height:50px'><input name=q value=v type=submit style='height:40px;width:200px'></form>"
    "</body>").replace(QStringLiteral("R/"), listener.base() + QStringLiteral("/"));
  ASSERT_TRUE(load_and_wait(view, page));
  QUrl const page_url = view.page()->url();
  // Shared by the rows: each clears it before its click and looks at what came in afterwards.
  QList<QUrl> clicked;
  QObject::connect(&view, &vez::web::VezWebView::link_clicked, [&](QUrl const& url, bool from_content) {
    EXPECT_TRUE(from_content);
    clicked << url;
  });
  // The web view hands its focus to an inner widget that takes the input events. Events sent to
  // the view itself would not reach the page, so they go to the proxy, or to the view if there is
  // none.
  QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
  // "expected" is the path the owner must be told of, or null where the click must lead to no
  // report.
  struct click_t { char const* name; int y; Qt::MouseButton button; Qt::KeyboardModifiers modifiers; char const* expected; };
  click_t const clicks[] = {
    { "plain", 25, Qt::LeftButton, {}, "/plain" },
    { "target _blank", 75, Qt::LeftButton, {}, "/blank" },
    { "named target", 125, Qt::LeftButton, {}, "/named" },
    { "middle click", 25, Qt::MiddleButton, {}, "/plain" },
    { "ctrl click", 25, Qt::LeftButton, Qt::ControlModifier, "/plain" },
    { "form into a new window", 175, Qt::LeftButton, {}, nullptr },
  };
  for(click_t const& click : clicks) {
    clicked.clear();
    // The pointer comes to rest on the element before the button goes down, as it would under a
    // hand, and the engine gets time to see it there.
    QTest::mouseMove(target, QPoint(20, click.y));
    QTest::qWait(50);
    QTest::mouseClick(target, click.button, click.modifiers, QPoint(24, click.y));
    if(click.expected) {
      EXPECT_TRUE(wait_for([&] { return !clicked.isEmpty(); }, 10000)) << click.name;
      // Waits beyond the first report: a click answered both as a navigation and as a new window
      // would give two, and the size check would then fail.
      QTest::qWait(200);
      ASSERT_EQ(clicked.size(), 1) << click.name;
      EXPECT_EQ(clicked[0].toString(), listener.base() + QLatin1String(click.expected)) << click.name;
    } else {
      // For the form there is no event to wait for, so the silence is given a longer fixed time.
      QTest::qWait(800);
      EXPECT_TRUE(clicked.isEmpty()) << click.name;
    }
    // Checked after each click, since a row that navigated would leave the later rows clicking on
    // another page.
    EXPECT_EQ(view.page()->url(), page_url) << click.name;
  }
  // Late requests, such as the ping of the first link, get their time before the count is read.
  QTest::qWait(500);
  EXPECT_EQ(listener.connections, 0) << listener.requests.join(QLatin1Char('\n')).toStdString();
  // A window asked for without the user, even by our own world, is none.
  EXPECT_EQ(run_in_view(view, QStringLiteral("window.open('%1/opened') === null").arg(listener.base())).toBool(), true);
  QTest::qWait(300);
  // The list is still empty from the form row, which is the last one. A row with an expected link
  // placed after it would leave that link here and make this check fail.
  EXPECT_TRUE(clicked.isEmpty());
}

TEST(web_view, a_cid_part_is_served_only_to_the_view_whose_owner_answers_it)
{
  // Content-IDs are the sender's to choose: a message that names the
  // Content-ID of a part of another shown message (a printout, a thread)
  // must not get that part through the other view's owner.
  QByteArray const png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
  // Three cases side by side: an owner that knows the part, a view with no resolver at all, and a
  // view whose resolver knows nothing.
  vez::web::VezWebView owner, stranger, other_owner;
  for(auto* view : { &owner, &stranger, &other_owner }) {
    view->resize(400, 200);
    view->show();
  }
  // The first counts the times the real part was handed out; the second shows that a URL named in
  // CSS came to the resolver too.
  int answered_for_owner = 0, asked_for_background = 0;
  owner.set_resource_resolver([&](QUrl const& url, QByteArray& data, QByteArray& mime) {
    // Style sheets' references come through the same interceptor.
    if(url.toString() == QStringLiteral("cid:bg@example.com"))
      ++asked_for_background;
    if(url.toString() != QStringLiteral("cid:part1@example.com"))
      return false;
    ++answered_for_owner;
    data = png;
    mime = "image/png";
    return true;
  });
  // An owner that knows no such part: the answer is its own, not the first view's.
  other_owner.set_resource_resolver([](QUrl const&, QByteArray&, QByteArray&) { return false; });
  // The views load the very same markup, so the difference in what they show can come only from
  // their own resolvers.
  QString const page = QStringLiteral("<img id=i src='cid:part1@example.com'><img id=p src='kstn-internal://bodypart?id=1'>"
                                       "<div style=\"background:url(cid:bg@example.com);width:9px;height:9px\"></div>");
  ASSERT_TRUE(load_and_wait(owner, page));
  EXPECT_TRUE(wait_for([&] { return run_in_view(owner, QStringLiteral("document.getElementById('i').naturalWidth")).toInt() == 1; }, 30000));
  EXPECT_TRUE(wait_for([&] { return asked_for_background > 0; }, 30000));
  // A snapshot instead of a fixed number: how often the owner is asked for one picture is the
  // engine's business. What matters is that the number does not grow while the other views load.
  int const answered_before = answered_for_owner;
  for(auto* view : { &stranger, &other_owner }) {
    ASSERT_TRUE(load_and_wait(*view, page));
    // "complete" becomes true for a picture that failed as well as for one that loaded. Waiting
    // for it makes the width of 0 below a final result and not merely an early one.
    EXPECT_TRUE(wait_for([&] { return run_in_view(*view, QStringLiteral("document.getElementById('i').complete")).toBool(); }, 30000));
    QTest::qWait(300);
    EXPECT_EQ(run_in_view(*view, QStringLiteral("document.getElementById('i').naturalWidth")).toInt(), 0) << view->view_id().toStdString();
  }
  // The owner's resolver was not consulted for the other two views, not even to be overruled
  // afterwards.
  EXPECT_EQ(answered_for_owner, answered_before);
}

TEST(web_view, views_share_one_renderer_and_each_loads_only_its_own_private_urls)
{
  // The program's process model (one renderer for the message site): a
  // view's next document stays in its renderer with our scripts, a second
  // view joins the same renderer, and still neither can load the other's
  // private URLs, although one resolver would answer them all.
  ASSERT_TRUE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--process-per-site"));
  QByteArray const png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
  // Answers both "kstn-remote" and "block-kstn-remote", since the second ends in the first, and
  // does not look at the identity in the URL. If a picture stays away below, it is the view that
  // refused it and not the resolver.
  auto const answer_every_private_url = [&](QUrl const& url, QByteArray& data, QByteArray& mime) {
    if(!url.scheme().endsWith(QLatin1String("kstn-remote")))
      return false;
    data = png;
    mime = "image/png";
    return true;
  };
  vez::web::VezWebView first, second;
  for(auto* view : { &first, &second }) {
    view->resize(400, 200);
    view->show();
    view->set_resource_resolver(answer_every_private_url);
  }
  // The first document brings the renderer up; its process number is known only from then on and
  // would be 0 before.
  ASSERT_TRUE(load_and_wait(first, QStringLiteral("<p>first</p>")));
  qint64 const renderer = first.page()->renderProcessPid();
  ASSERT_GT(renderer, 0);
  // Builds three pictures for one view: one with its own identity, and two with the other view's,
  // under either scheme. The two-argument arg() fills in both values in one pass, and "%2" in both
  // of its places.
  auto const images = [](QString const& owner, QString const& other) {
    return QStringLiteral("<img id=own src='kstn-remote:%1/1/http://example.com/a.png'><img id=other src='kstn-remote:%2/1/http://example.com/a.png'>"
                          "<img id=blocked src='block-kstn-remote:%2/2/http://example.com/b.png'>").arg(owner, other);
  };
  int heights = 0;
  QObject::connect(&first, &vez::web::VezWebView::finished_loading, [&] { ++heights; });
  ASSERT_TRUE(load_and_wait(first, images(first.view_id(), second.view_id())));
  ASSERT_TRUE(load_and_wait(second, images(second.view_id(), first.view_id())));
  // A new process for the second document or for the second view would show here as another
  // number.
  EXPECT_EQ(first.page()->renderProcessPid(), renderer);
  EXPECT_EQ(second.page()->renderProcessPid(), renderer);
  // Our scripts came along to the next document: it was measured.
  EXPECT_TRUE(wait_for([&] { return heights > 0; }, 30000));
  for(auto* view : { &first, &second }) {
    // The answer is 0 both for a picture that was refused and for one that has not arrived yet, so
    // the test waits for "own" first and then reads the others.
    auto const width = [&](char const* id) { return run_in_view(*view, QStringLiteral("document.getElementById('%1').naturalWidth").arg(QLatin1String(id))).toInt(); };
    EXPECT_TRUE(wait_for([&] { return width("own") == 1; }, 30000)) << view->view_id().toStdString();
    EXPECT_EQ(width("other"), 0) << view->view_id().toStdString();
    EXPECT_EQ(width("blocked"), 0) << view->view_id().toStdString();
    // Two refusals belong to each view: "other" and "blocked". The count is kept by the view's own
    // interceptor, so one view's refusals cannot stand in for the other's.
    EXPECT_GE(view->web_page()->interceptor()->refused_count(), 2);
  }
}

TEST(web_view, views_come_back_when_their_shared_renderer_dies)
{
  vez::web::VezWebView first, second;
  // One counter for both views: 2 after the first loads, 4 once each has loaded and been measured
  // again.
  int finished = 0;
  for(auto* view : { &first, &second }) {
    view->resize(400, 200);
    view->show();
    QObject::connect(view, &vez::web::VezWebView::finished_loading, [&] { ++finished; });
  }
  ASSERT_TRUE(load_and_wait(first, QStringLiteral("<p id=t>first</p>")));
  ASSERT_TRUE(load_and_wait(second, QStringLiteral("<p id=t>second</p>")));
  // Both must be through with their first load before the process is killed. Otherwise a late
  // first report would be mistaken for a return.
  ASSERT_TRUE(wait_for([&] { return finished == 2; }, 30000));
  // The same number for both views, checked next, means that a single kill takes the renderer away
  // from both.
  qint64 const renderer = first.page()->renderProcessPid();
  ASSERT_EQ(second.page()->renderProcessPid(), renderer);
  ASSERT_EQ(::kill(pid_t(renderer), SIGKILL), 0);
  // Both load their message again, measured and behind the same boundary.
  EXPECT_TRUE(wait_for([&] { return finished == 4; }, 30000)) << finished;
  // Each view gets its own message back, not the one its neighbour showed.
  EXPECT_EQ(run_in_view(first, QStringLiteral("document.getElementById('t').textContent")).toString(), QStringLiteral("first"));
  EXPECT_EQ(run_in_view(second, QStringLiteral("document.getElementById('t').textContent")).toString(), QStringLiteral("second"));
  // A different number proves that the old process is gone; the equal numbers on the next line,
  // that the views share one renderer again.
  EXPECT_NE(first.page()->renderProcessPid(), renderer);
  EXPECT_EQ(first.page()->renderProcessPid(), second.page()->renderProcessPid());
  EXPECT_TRUE(first.web_page()->interceptor() && second.web_page()->interceptor());
}

TEST(web_view, reports_height_and_skips_unchanged_html)
{
  vez::web::VezWebView view;
  view.resize(400, 100);
  view.show();
  int finished = 0;
  QObject::connect(&view, &vez::web::VezWebView::finished_loading, [&] { ++finished; });
  // A fractional height is rounded up: 412.2 becomes 413, as 412 would cut off the last line of
  // pixels.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<body style='margin:0'><div style='height:412.2px'></div></body>")));
  ASSERT_TRUE(wait_for([&] { return finished == 1; }, 30000));
  EXPECT_EQ(view.content_height(), 413);
  // The content is now 5 pixels high, far below the smallest height the view reports, so 40 is
  // expected. It also shows that the height can shrink again after a tall page.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<body style='margin:0'><div style='height:5px'></div></body>")));
  ASSERT_TRUE(wait_for([&] { return finished == 2; }, 30000));
  EXPECT_EQ(view.content_height(), 40); // never below the minimum
  // The same HTML again does not load again.
  bool started = false;
  // Connected after the second load, so "started" can be set by nothing but a load that follows.
  QObject::connect(view.page(), &QWebEnginePage::loadStarted, [&] { started = true; });
  // The text must match the HTML loaded last to the letter, for it is the repetition that is being
  // tested.
  view.load_html(QStringLiteral("<body style='margin:0'><div style='height:5px'></div></body>"));
  QTest::qWait(300);
  EXPECT_FALSE(started);
}

TEST(web_view, page_scripts_do_not_run_and_ours_do)
{
  vez::web::VezWebView view;
  // Two ways for a page to run code: a script element, and an event attribute on a picture that
  // cannot load. Either one would leave a mark in the document for our own script to find.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p id=p>x</p><script>document.getElementById('p').textContent='ran'</script><img src=x onerror=\"document.body.dataset.e='1'\">")));
  EXPECT_EQ(run_in_view(view, QStringLiteral("document.getElementById('p').textContent")).toString(), QStringLiteral("x"));
  // The script yields an empty string when the attribute is missing, so an unmarked page gives a
  // definite answer instead of undefined.
  EXPECT_FALSE(run_in_view(view, QStringLiteral("document.body.dataset.e || ''")).toString() == QStringLiteral("1"));
}

TEST(web_view, large_html_loads_beyond_the_data_url_limit)
{
  vez::web::VezWebView view;
  // Markers at both ends with 3 MiB of text between them. Qt's setHtml() turns content into a data
  // URL and does not display it beyond 2 MB, so a page of this size must take another way in. The
  // last marker proves that the end arrived and not just the beginning.
  QString html = QStringLiteral("<p id=first>start</p>");
  html += QString(3 * 1024 * 1024, QLatin1Char('a'));
  html += QStringLiteral("<p id=last>end</p>");
  ASSERT_TRUE(load_and_wait(view, html));
  EXPECT_EQ(run_in_view(view, QStringLiteral("document.getElementById('last').textContent")).toString(), QStringLiteral("end"));
}

TEST(web_page_delivery, a_large_page_goes_first_as_its_head_and_the_beginning_of_its_body)
{
  using vez::web::first_part_size;
  // The program's own constants. The rows are written in terms of them, so that tuning the sizes
  // does not change what is being tested.
  qsizetype const minimum = vez::web::paced_page_minimum, body_part = vez::web::paced_page_first_body_bytes;
  // Makes a page of exactly "size" bytes with the tag written over the filler at "body_at"; a
  // negative position leaves the tag out. As many bytes are replaced as the tag has, so the size
  // stays as asked.
  auto const page = [](qsizetype size, qsizetype body_at, char const* tag = "<body>") {
    QByteArray out(size, 'x');
    if(body_at >= 0)
      out.replace(body_at, qsizetype(std::strlen(tag)), tag);
    return out;
  };
  struct row_t { char const* name; QByteArray page; qsizetype first; };
  // The first part runs from the start of the page to a fixed number of bytes past the place where
  // the body tag begins, whatever the tag's length: 5000 plus that number in the second row. In
  // the last row the tag begins at minimum - 2 * body_part + 200, so the cut would fall at minimum
  // - body_part + 200 and leave body_part - 100 bytes. That is less than another part, so the page
  // goes whole.
  row_t const rows[] = {
    { "small page: one part", page(minimum - 1, 10), minimum - 1 },
    { "large page: head and the body's start", page(4 * minimum, 5000), 5000 + body_part },
    { "upper-case tag with attributes", page(4 * minimum, 300, "<BODY class=m>"), 300 + body_part },
    { "no body tag: the page's start", page(4 * minimum, -1), body_part },
    { "body tag past where it is looked for", page(4 * minimum, minimum + 10), body_part },
    { "a small rest goes with the first part", page(minimum + 100, minimum - 2 * body_part + 200), minimum + 100 },
  };
  for(row_t const& row : rows)
    EXPECT_EQ(first_part_size(row.page), row.first) << row.name;
}

TEST(web_page_delivery, the_device_gives_the_first_part_then_waits_for_the_rest)
{
  // 100 bytes, of which the device may give the first 25 before it is released. The two reads
  // below must return 25 and then 75.
  QByteArray const bytes = QByteArray("0123456789").repeated(10);
  QObject owner;
  // The device belongs to "owner", which deletes it at the end of the test.
  auto* device = new vez::web::paced_page_device_t(bytes, 25, &owner);
  // Unbuffered, so that QIODevice keeps no buffer of its own and each read shows what the device
  // itself is ready to give.
  ASSERT_TRUE(device->open(QIODevice::ReadOnly | QIODevice::Unbuffered));
  int ready = 0;
  QObject::connect(device, &QIODevice::readyRead, [&] { ++ready; });
  // The size is that of the whole page from the start, although just a part can be read so far.
  EXPECT_EQ(device->size(), bytes.size());
  // More is asked for than is free: the read stops at byte 25 instead of running into the held
  // part.
  EXPECT_EQ(device->read(64), bytes.first(25));
  // Nothing more yet, and not the end: the engine waits for readyRead.
  EXPECT_EQ(device->read(64), QByteArray());
  EXPECT_FALSE(device->atEnd());
  // Announces the rest within the call itself: the counter is checked on the next line with no
  // event loop in between.
  device->release_rest();
  EXPECT_EQ(ready, 1);
  // Reading goes on exactly at byte 25, with nothing lost or repeated, and reaches the end of the
  // data.
  EXPECT_EQ(device->read(1000), bytes.mid(25));
  EXPECT_TRUE(device->atEnd());
  device->release_rest(); // nothing new to announce
  EXPECT_EQ(ready, 1);
}

TEST(web_view, a_large_page_arrives_whole_across_its_two_parts)
{
  // The cut falls inside a paragraph and inside a character of several
  // UTF-8 bytes (a few letters before the first paragraph move it until it
  // does): the renderer must join the two parts exactly.
  QString const unit = QStringLiteral("Gr\u00fc\u00dfe \u2013 \u2713 \U0001F600 ");
  // Repeats the mixed unit until it is at least 4096 UTF-16 units long, so that a cut inside a
  // paragraph is likely and one paragraph is still small beside the page.
  QString paragraph;
  while(paragraph.size() < 4096)
    paragraph += unit;
  QString html;
  int count = 0;
  bool splits_a_character = false;
  // Each round puts one more letter in front of the paragraphs and so moves the text by one byte
  // against the cut. The search ends at the first fitting page, and that page, still in "html", is
  // the one loaded below.
  for(int pad = 0; pad < 8 && !splits_a_character; ++pad) {
    // Hidden: the test is about the text, and laying out half a MB of
    // emoji would take seconds.
    html = QStringLiteral("<!DOCTYPE html><html><head><title>t</title></head><body>%1<div hidden>").arg(QString(pad, QLatin1Char('x')));
    QString const element = QStringLiteral("<p class=u>%1</p>").arg(paragraph);
    // The size is counted in UTF-8 bytes, as the delivery counts it. The division rounds down, and
    // the added one brings the paragraphs above twice the minimum, enough for two parts.
    count = int(2 * vez::web::paced_page_minimum / element.toUtf8().size()) + 1;
    html += element.repeated(count);
    html += QStringLiteral("</div><p id=last>end</p></body></html>");
    QByteArray const bytes = html.toUtf8();
    qsizetype const first = vez::web::first_part_size(bytes);
    // Also guards the next line: with the whole page in one part, bytes[first] would lie past the
    // end.
    ASSERT_LT(first, bytes.size()); // it does go in two parts
    // bytes[first] opens the second part. UTF-8 continuation bytes have the form 10xxxxxx, so
    // finding one there means that a character was cut in two. For "ü", bytes C3 BC, a cut before
    // BC gives BC & C0 = 80 and is accepted, while a cut before C3 gives C0 and the search goes
    // on.
    splits_a_character = (uchar(bytes[first]) & 0xC0) == 0x80;
  }
  ASSERT_TRUE(splits_a_character);

  vez::web::VezWebView view;
  ASSERT_TRUE(load_and_wait(view, html));
  // Compares inside the page, so that half a megabyte of text need not be sent back. The answer is
  // [paragraphs, paragraphs equal to the first, text of the first, text of the last element]. One
  // damaged paragraph lowers the second number; a damaged first one shows in the third value.
  QVariantList const found = run_in_view(view, QStringLiteral(
    "var ps = document.querySelectorAll('p.u'); var same = 0;"
    " for(var i = 0; i < ps.length; ++i) if(ps[i].textContent === ps[0].textContent) ++same;"
    " [ps.length, same, ps[0].textContent, (document.getElementById('last') || {}).textContent]")).toList();
  ASSERT_EQ(found.size(), 4);
  EXPECT_EQ(found[0].toInt(), count);
  EXPECT_EQ(found[1].toInt(), count);
  EXPECT_EQ(found[2].toString(), paragraph);
  EXPECT_EQ(found[3].toString(), QStringLiteral("end"));
}

TEST(web_view, a_large_page_in_two_parts_gives_way_to_the_next_and_comes_back_whole_after_resting)
{
  // Paging through messages: the next large page is asked for while the
  // first still waits for its rest. The view ends with the second whole and
  // nothing of the first; hidden, it rests, and shown again it comes back
  // whole through the same two parts.
  auto const page = [](QString const& word) {
    // Each paragraph carries its word and number, so the page script can tell a missing, misplaced
    // or foreign paragraph from a right one. The text is plain ASCII, so its length in characters
    // is its length in bytes.
    QString html = QStringLiteral("<!DOCTYPE html><html><body>");
    for(int i = 0; html.size() < 2 * vez::web::paced_page_minimum; ++i)
      html += QStringLiteral("<p class=w>%1 %2</p>").arg(word).arg(i);
    return html + QStringLiteral("<p id=last>%1</p></body></html>").arg(word);
  };
  QString const first = page(QStringLiteral("first")), second = page(QStringLiteral("second"));
  // Makes sure that the page really goes in two parts, without which there would be no wait to
  // interrupt.
  ASSERT_LT(vez::web::first_part_size(first.toUtf8()), first.toUtf8().size());
  QWidget window;
  window.resize(500, 300);
  auto* view = new vez::web::VezWebView(&window);
  view->resize(500, 300);
  window.show();
  int measured = 0;
  QObject::connect(view, &vez::web::VezWebView::finished_loading, [&] { ++measured; });
  // The order matters: first load, a short turn of the event loop so that delivery begins, then
  // the second load. Without the pause the first page might not have started at all.
  view->load_html(first);
  QTest::qWait(10); // the first part of the first page is on its way
  view->load_html(second);
  // Paragraph i must read "second i". Anything left of the first page, or out of order, raises
  // "other".
  QString const check = QStringLiteral(
    "var ps = document.querySelectorAll('p.w'); var other = 0;"
    " for(var i = 0; i < ps.length; ++i) if(ps[i].textContent !== 'second ' + i) ++other;"
    " [ps.length, other, (document.getElementById('last') || {}).textContent]");
  QVariantList const expected { second.count(QStringLiteral("<p class=w>")), 0, QStringLiteral("second") };
  // Numbers from JavaScript may come back as doubles. Turning the first two values into ints lets
  // the list be compared with the expected one; the size check keeps an empty answer from being
  // indexed.
  auto const as_ints = [](QVariantList list) {
    for(int i = 0; i < 2 && i < list.size(); ++i)
      list[i] = list[i].toInt();
    return list;
  };
  // The interrupted load may end with a report of its own: what counts is
  // what the page settles on.
  QVariantList found;
  // The predicate stores each answer in "found", so a failure prints the last counts seen. value()
  // gives a default if there was no list.
  EXPECT_TRUE(wait_for([&] { return (found = as_ints(run_in_view(*view, check).toList())) == expected; }, 30000)) << found.value(0).toInt() << " " << found.value(1).toInt();
  // The view must be at rest before it is hidden; a measurement alone may still belong to the
  // interrupted load.
  ASSERT_TRUE(wait_for([&] { return measured >= 1 && !view->is_currently_loading(); }, 30000));
  view->hide();
  // Hidden, the view gives up its page after a while, which is the state it has to return from.
  ASSERT_TRUE(wait_for([&] { return view->is_discarded(); }, 30000));
  // How many measurements there have been by now is not fixed, so the return is recognised by any
  // increase.
  int const before = measured;
  view->show();
  ASSERT_TRUE(wait_for([&] { return measured > before; }, 30000));
  // No load_html() was called since the view was hidden: the view kept the message itself and
  // brought it back.
  EXPECT_EQ(as_ints(run_in_view(*view, check).toList()), expected);
}

TEST(web_view, a_spare_view_joins_the_renderer_once_the_shown_views_have_loaded)
{
  // A page joining the renderer makes it work again on every shown
  // document: the spare's empty page waits while a shown view loads (up to
  // its few seconds at most), then starts. A message given to a spare that
  // has not started yet stays, with no empty page after it.
  QString big = QStringLiteral("<!DOCTYPE html><html><body>");
  // Long enough to go in two parts, which keeps the shown view loading while the spare waits.
  for(int i = 0; big.size() < 2 * vez::web::paced_page_minimum; ++i)
    big += QStringLiteral("<p>Paragraph %1 of a long message.</p>").arg(i);
  big += QStringLiteral("</body></html>");
  QWidget window;
  window.resize(500, 300);
  auto* shown = new vez::web::VezWebView(&window);
  shown->resize(500, 300);
  window.show();
  vez::web::VezWebView spare; // never shown, as in the pool
  bool finished = false;
  QObject::connect(shown->page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  // The shown view begins first; only then does the spare have a reason to wait.
  shown->load_html(big);
  spare.load_empty_page_when_quiet();
  QElapsedTimer clock;
  clock.start();
  bool early = false;
  // The predicate watches while it waits: a spare that has an address although the shown view is
  // still loading, within the first 2.5 seconds, has started too soon. A later start does not
  // count, since the spare waits for a limited time only.
  ASSERT_TRUE(wait_for([&] {
    if(clock.elapsed() < 2500 && shown->is_currently_loading() && !spare.page()->url().isEmpty())
      early = true;
    return finished && !shown->is_currently_loading();
  }, 30000));
  EXPECT_FALSE(early);
  // The other half of the rule: the spare is put off, not forgotten.
  EXPECT_TRUE(wait_for([&] { return !spare.page()->url().isEmpty(); }, 30000));

  // Here the message arrives while the empty page is still pending, or just after it. In both
  // cases the message has to be what remains.
  vez::web::VezWebView given;
  given.load_empty_page_when_quiet();
  ASSERT_TRUE(load_and_wait(given, QStringLiteral("<p id=m>message</p>")));
  QTest::qWait(300);
  // If an empty page had replaced the message, "|| {}" would make the answer undefined instead of
  // ending the script with an error, and the comparison would fail plainly.
  EXPECT_EQ(run_in_view(given, QStringLiteral("(document.getElementById('m') || {}).textContent")).toString(), QStringLiteral("message"));
}

TEST(web_view, context_menu_keeps_no_window_reload_download_or_blocked_image_entries)
{
  using page_t = QWebEnginePage;
  // A message's own part: its picture can be copied, but entries that load, save or open something
  // are dropped for it all the same.
  QUrl const image(QStringLiteral("cid:logo@example.com"));
  // The address of a picture that was held back. There is no image behind it to copy, so it is
  // treated like an empty URL further down.
  QUrl const blocked(QStringLiteral("block-kstn-remote:0b5c8f1e-1111-4222-8333-944445555666/1/http://example.com/a.png"));
  for(auto action : { page_t::OpenLinkInNewWindow, page_t::OpenLinkInNewTab, page_t::OpenLinkInThisWindow, page_t::Reload, page_t::Back, page_t::ViewSource, page_t::SavePage, page_t::DownloadLinkToDisk, page_t::DownloadImageToDisk, page_t::InspectElement })
    EXPECT_FALSE(vez::web::VezWebView::keeps_menu_action(action, image)) << action;
  // Entries that put text or an address on the clipboard stay, whatever kind of image is under the
  // pointer.
  for(auto action : { page_t::Copy, page_t::SelectAll, page_t::CopyLinkToClipboard })
    EXPECT_TRUE(vez::web::VezWebView::keeps_menu_action(action, image)) << action;
  EXPECT_TRUE(vez::web::VezWebView::keeps_menu_action(page_t::CopyImageToClipboard, image));
  EXPECT_FALSE(vez::web::VezWebView::keeps_menu_action(page_t::CopyImageToClipboard, blocked));
  EXPECT_FALSE(vez::web::VezWebView::keeps_menu_action(page_t::CopyImageToClipboard, QUrl()));
}

TEST(web_view_search, code_prefix_colours_and_markdown)
{
  QString const& prefix = vez::web::search_prefix();
  // The five characters of "UUID_" and 36 more, the length of a UUID in its dashed form. No dash
  // may be among them, because the prefix goes into JavaScript names, and a dash would end such a
  // name.
  EXPECT_EQ(prefix.size(), 41);
  EXPECT_TRUE(prefix.startsWith(QStringLiteral("UUID_")));
  EXPECT_FALSE(prefix.contains(QLatin1Char('-')));
  QString const& code = vez::web::search_code();
  for(char const* name : { "_DarkModeEnabled", "_HighlightAllOccurencesOfString", "_RemoveAllHighlights", "_HighlightIndex", "-highlight-active", "-dark-highlight-inactive" })
    EXPECT_TRUE(code.contains(prefix + QLatin1String(name)) || code.contains(QStringLiteral("--") + prefix + QLatin1String(name))) << name;
  // Every token was replaced: no "UUID" stands without the prefix's tail.
  EXPECT_EQ(code.count(QStringLiteral("UUID")), code.count(prefix));

  // The alpha is written with two decimals on a scale of 0 to 1: 255 gives 1.00, and 128 / 255 =
  // 0.502 gives 0.50. An invalid colour becomes "black", so the style sheet still gets a usable
  // value.
  EXPECT_EQ(vez::web::css_color(QColor(255, 255, 0)), QStringLiteral("rgba(255, 255, 0, 1.00)"));
  EXPECT_EQ(vez::web::css_color(QColor(0, 0, 255, 128)), QStringLiteral("rgba(0, 0, 255, 0.50)"));
  EXPECT_EQ(vez::web::css_color(QColor()), QStringLiteral("black"));

  // The conversion answers after the caller returned.
  QString markdown;
  bool done = false;
  // The callback must not run inside the call: "done" is checked straight away on the next line.
  // Callers may therefore finish their own work first, but whatever the callback refers to has to
  // live until it comes.
  vez::web::turn_down(QStringLiteral("<p>Hello <b>there</b></p><blockquote>quoted</blockquote>"), [&](QString const& text) { markdown = text; done = true; });
  EXPECT_FALSE(done);
  ASSERT_TRUE(wait_for([&] { return done; }, 30000));
  EXPECT_TRUE(markdown.contains(QStringLiteral("Hello"))) << markdown.toStdString();
  EXPECT_TRUE(markdown.contains(QStringLiteral("> quoted"))) << markdown.toStdString();
}

namespace {

// Selects the whole content of one element. The old ranges go first, because addRange() does
// nothing while the selection still has one. The id is placed in the script as it stands, so it
// must be a plain word without quotes.
void select_in_view(vez::web::VezWebView& view, QString const& element_id)
{
  run_in_view(view, QStringLiteral("(function(){ var r = document.createRange(); r.selectNodeContents(document.getElementById('%1'));"
                                   " var s = window.getSelection(); s.removeAllRanges(); s.addRange(r); })()").arg(element_id));
}

} // namespace

TEST(web_view_selection, reports_html_markdown_and_text_and_copies_them)
{
  vez::web::VezWebView view;
  view.resize(500, 300);
  view.show();
  // The selected text is the message's own: markup and quotes in it stay text.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p id=p>Hello <b>bold</b> &lt;/script&gt;'\" world</p><pre id=pre>a  b\n c</pre><p id=empty></p>")));
  int changes = 0;
  QObject::connect(&view, &vez::web::VezWebView::selection_changed, [&] { ++changes; });

  select_in_view(view, QStringLiteral("p"));
  // No update is asked for here: the selection change alone must bring the report. The optional is
  // empty until the first one, hence the check before it is read.
  ASSERT_TRUE(wait_for([&] { return view.selected_html() && view.selected_html()->contains(QStringLiteral("<b>bold</b>")); }, 30000));
  ASSERT_TRUE(view.selected_markdown());
  // The entities of the page come out as the characters they stand for. They are the sender's text
  // and must appear in the Markdown as text.
  EXPECT_TRUE(view.selected_markdown()->contains(QStringLiteral("</script>'\" world"))) << view.selected_markdown()->toStdString();
  std::optional<QString> plain = view.selected_plain_text();
  ASSERT_TRUE(plain);
  // The line break that ends a paragraph is not part of what the user selected, and would spoil a
  // search made from it.
  EXPECT_FALSE(plain->endsWith(QLatin1Char('\n')));
  EXPECT_TRUE(plain->contains(QStringLiteral("Hello"))) << plain->toStdString();
  EXPECT_FALSE(plain->contains(QStringLiteral("<b>")));
  EXPECT_GT(changes, 0);

  // These two are shared by the whole program, so text and connections left on them are seen by
  // later tests.
  auto& find = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find);
  auto& replace = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::replace);
  int find_signals = 0;
  // The pasteboard outlives this test: the connection must not.
  std::unique_ptr<QObject> guard = std::make_unique<QObject>();
  QObject::connect(&find, &vez::toolkit::pasteboard_t::did_change_find, guard.get(), [&](QWidget*) { ++find_signals; });
  // Copies at once from the last report, without asking the page again; both the text and the
  // signal can be checked right after the call.
  EXPECT_TRUE(view.copy_selection_to_find_pasteboard());
  EXPECT_EQ(find.text(), *plain);
  EXPECT_EQ(find_signals, 1);

  // Preformatted text keeps its spaces and line breaks exactly.
  select_in_view(view, QStringLiteral("pre"));
  ASSERT_TRUE(wait_for([&] { return view.selected_plain_text() == QStringLiteral("a  b\n c"); }, 30000)) << view.selected_plain_text().value_or(QStringLiteral("(none)")).toStdString();
  // The signal count stays at 1 afterwards: the replace text does not announce itself as a change
  // of the find text.
  EXPECT_TRUE(view.copy_selection_to_replace_pasteboard());
  EXPECT_EQ(replace.text(), QStringLiteral("a  b\n c"));
  EXPECT_EQ(find_signals, 1);

  // An empty selection: empty HTML and Markdown, nothing to copy, the
  // pasteboard keeps its text.
  run_in_view(view, QStringLiteral("window.getSelection().removeAllRanges()"));
  view.update_selected_html();
  ASSERT_TRUE(wait_for([&] { return view.selected_html() && view.selected_html()->isEmpty(); }, 30000));
  EXPECT_EQ(view.selected_markdown(), QString());
  // No value at all, unlike the Markdown above, which is present but empty. That difference is
  // what makes the copy below return false and leave the pasteboard as it was.
  EXPECT_FALSE(view.selected_plain_text());
  EXPECT_FALSE(view.copy_selection_to_find_pasteboard());
  EXPECT_EQ(find.text(), *plain);

  // Anything but a report dictionary is ignored; a reset forgets the selection.
  view.handle_selection_report(QStringLiteral("<b>not a report</b>"));
  EXPECT_EQ(view.selected_html(), QString());
  // After the malformed report the HTML was an empty string; after a reset it has no value. The
  // two states differ: "nothing is selected" against "nothing has been reported yet".
  view.reset_view();
  EXPECT_FALSE(view.selected_html());
  EXPECT_FALSE(view.selected_markdown());
}

TEST(web_view_search, highlights_counts_and_navigates_matches)
{
  vez::web::VezWebView view;
  view.resize(500, 300);
  view.show();
  // Four matches regardless of case: "alpha" and "Alpha" in the first paragraph, "ALPHA" and
  // "alpha" side by side in the second. "gAMMA" is no match, and the style element must stay out
  // of the count.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p>alpha beta Alpha</p><p style='margin-top:200px'>gAMMA ALPHAalpha</p><style>p{color:#333}</style>")));
  QStringList highlighted;
  QList<QList<QVariant>> indexes;
  QObject::connect(&view, &vez::web::VezWebView::did_highlight, [&](QString const& id) { highlighted << id; });
  QObject::connect(&view, &vez::web::VezWebView::did_highlight_index, [&](int i, double position, double height, QString const& id) { indexes.append({ i, position, height, id }); });

  view.highlight_all_occurrences(QStringLiteral("alpha"), QStringLiteral("s1"));
  ASSERT_TRUE(wait_for([&] { return highlighted.size() == 1; }, 30000));
  EXPECT_EQ(highlighted[0], QStringLiteral("s1"));
  EXPECT_EQ(view.number_of_search_results(), 4);

  // Indexes start at 0, so 3 is the last of the four matches. Its paragraph has a top margin of
  // 200 pixels, which is why the reported position must be above 200.
  view.highlight_index(3, QStringLiteral("s1"));
  ASSERT_TRUE(wait_for([&] { return indexes.size() == 1; }, 30000));
  EXPECT_EQ(indexes[0][0].toInt(), 3);
  EXPECT_GT(indexes[0][1].toDouble(), 200.0); // the second paragraph
  EXPECT_GT(indexes[0][2].toDouble(), 0.0);
  EXPECT_EQ(indexes[0][3].toString(), QStringLiteral("s1"));
  view.dehighlight_index(QStringLiteral("s1"));
  QTest::qWait(200);
  EXPECT_EQ(indexes.size(), 1); // nobody is told about "none"

  // Quotes and markup in the search text are text, not script.
  view.highlight_all_occurrences(QStringLiteral("\");document.body.dataset.x='1';(\"</script>"), QStringLiteral("s2"));
  ASSERT_TRUE(wait_for([&] { return highlighted.size() == 2; }, 30000));
  // A finished search with no match gives 0. The page did not run the quoted text either, as the
  // next check shows.
  EXPECT_EQ(view.number_of_search_results(), 0);
  EXPECT_NE(run_in_view(view, QStringLiteral("document.body.dataset.x || ''")).toString(), QStringLiteral("1"));

  // Removing restores the text as it was.
  view.highlight_all_occurrences(QStringLiteral("alpha"), QStringLiteral("s3"));
  ASSERT_TRUE(wait_for([&] { return highlighted.size() == 3; }, 30000));
  view.remove_all_highlights();
  // Cleared at once, before the page has taken the marks out; the document itself is checked with
  // a wait.
  EXPECT_FALSE(view.number_of_search_results());
  EXPECT_TRUE(wait_for([&] { return run_in_view(view, QStringLiteral("document.body.innerHTML")).toString().startsWith(QStringLiteral("<p>alpha beta Alpha</p>")); }, 30000));
  // The marks are span elements around the matches. The page had none of its own, so zero means
  // that every wrapper is gone.
  EXPECT_EQ(run_in_view(view, QStringLiteral("document.querySelectorAll('span').length")).toInt(), 0);

  // A new page needs the search code again; the view loads it by itself.
  // Two searches begun at once both answer, and both load the code; three
  // more once it is loaded all answer too (none replaces another). The marks
  // still come off.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p>one alpha</p>")));
  view.highlight_all_occurrences(QStringLiteral("alpha"), QStringLiteral("s4"));
  view.highlight_all_occurrences(QStringLiteral("one"), QStringLiteral("s5"));
  ASSERT_TRUE(wait_for([&] { return highlighted.size() == 5; }, 30000));
  EXPECT_TRUE(highlighted.contains(QStringLiteral("s4")) && highlighted.contains(QStringLiteral("s5")));
  // The answers of s4 and s5 may arrive in either order, but "alpha" and "one" each occur once in
  // this page, so the count is 1 whichever was last.
  EXPECT_EQ(view.number_of_search_results(), 1);
  for(char const* id : { "s6", "s7", "s8" })
    view.highlight_all_occurrences(QStringLiteral("alpha"), QString::fromLatin1(id));
  EXPECT_TRUE(wait_for([&] { return highlighted.size() == 8; }, 30000)) << highlighted.join(QLatin1Char(' ')).toStdString();
  // The five ids before came from s1 to s5. With the code already loaded, the answers must now
  // come in the order of the searches.
  EXPECT_EQ(highlighted.mid(5), (QStringList { QStringLiteral("s6"), QStringLiteral("s7"), QStringLiteral("s8") }));
  view.remove_all_highlights();
  EXPECT_TRUE(wait_for([&] { return run_in_view(view, QStringLiteral("document.querySelectorAll('span').length")).toInt() == 0; }, 30000));
}

TEST(web_view, coalesced_heights_wait_for_the_container_and_references_are_counted)
{
  vez::web::VezWebView view;
  // Both fields are set before the load, so that the first measured height is already handled
  // under them.
  view.always_full_size = true;
  view.coalesce_height_changes = true;
  view.resize(400, 100);
  view.show();
  int layouts = 0;
  QObject::connect(&view, &vez::web::VezWebView::did_update_layout, [&] { ++layouts; });
  // The count takes in the link, the "link" element and the "area", three in all. The fixed height
  // of 300 makes the expected measurement exact.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<body style='margin:0'><div style='height:300px'><a href='#a'>a</a><link href='x.css'><area href='y'></div></body>")));
  ASSERT_TRUE(wait_for([&] { return view.content_height() == 300 && view.number_of_references() == 3; }, 30000));
  EXPECT_EQ(layouts, 1);
  EXPECT_LT(view.sizeHint().height(), 300); // announced, not applied
  // The container decides when the height takes effect: until this call the size hint keeps its
  // old value, and a list of many views can be laid out once.
  view.submit_height_change();
  EXPECT_EQ(view.sizeHint().height(), 300);
  view.coalesce_height_changes = false;
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<body style='margin:0'><div style='height:120px'>no links</div></body>")));
  // With coalescing off there is no submit: the new height of 120 reaches the size hint by itself.
  ASSERT_TRUE(wait_for([&] { return view.sizeHint().height() == 120; }, 30000)); // at once
  EXPECT_TRUE(wait_for([&] { return view.number_of_references() == 0; }, 30000));
  // One announcement for each of the two loads, in either mode.
  EXPECT_EQ(layouts, 2);
}

TEST(web_view, follows_the_minimum_font_size_and_the_users_font)
{
  // Stored before the view is made, so that the view has to pick it up at its start. The later
  // change to 14 tests the other way in, while the page is already showing.
  vez::defaults::set("KsMessagesWebViewMinimumFontSize", plist::any_t(int32_t(8)));
  vez::web::VezWebView view;
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p id=p style='font-size:2px'>tiny</p>")));
  // The page asks for 2 pixels; what the engine computes is the smallest size allowed, first 8 and
  // then 14, with no new load between them.
  auto const rendered_size = [&] { return run_in_view(view, QStringLiteral("parseFloat(getComputedStyle(document.getElementById('p')).fontSize)")).toDouble(); };
  EXPECT_TRUE(wait_for([&] { return rendered_size() == 8; }, 30000)) << rendered_size();
  vez::defaults::set("KsMessagesWebViewMinimumFontSize", plist::any_t(int32_t(14)));
  EXPECT_TRUE(wait_for([&] { return rendered_size() == 14; }, 30000)) << rendered_size();

  // A stored font reaches the page, its family as text, never as script.
  view.set_font_defaults_identifier("KsMessageViewFont");
  // The default holds the font in the text form of QFont::toString(), with family and size in one
  // string.
  vez::defaults::set("KsMessageViewFont", plist::any_t(QFont(QStringLiteral("DejaVu Serif"), 18).toString().toStdString()));
  EXPECT_TRUE(wait_for([&] { return run_in_view(view, QStringLiteral("document.body.style.fontFamily")).toString().contains(QStringLiteral("DejaVu Serif")); }, 30000));
  // The family closes a single-quoted literal and goes on with a statement. If it were put into
  // the script unescaped, it would leave a mark on the body.
  vez::defaults::set("KsMessageViewFont", plist::any_t(QFont(QStringLiteral("Evil'; document.body.dataset.x='1'; '"), 18).toString().toStdString()));
  QTest::qWait(500);
  EXPECT_NE(run_in_view(view, QStringLiteral("document.body.dataset.x || ''")).toString(), QStringLiteral("1"));
  // The defaults are shared with the tests that follow, so both keys are removed again.
  vez::defaults::remove("KsMessagesWebViewMinimumFontSize");
  vez::defaults::remove("KsMessageViewFont");
}

TEST(web_view, opens_no_windows_grants_no_permissions_and_ignores_drops)
{
  vez::web::VezWebView view;
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p>x</p>")));
  QWebEngineSettings* settings = view.page()->settings();
  // These are settings of the page's own world. Our scripts run in spite of JavascriptEnabled
  // being off, because Qt applies that attribute to the page's world only.
  for(auto attribute : { QWebEngineSettings::JavascriptEnabled, QWebEngineSettings::JavascriptCanOpenWindows, QWebEngineSettings::NavigateOnDropEnabled,
                         QWebEngineSettings::PluginsEnabled, QWebEngineSettings::DnsPrefetchEnabled, QWebEngineSettings::HyperlinkAuditingEnabled })
    EXPECT_FALSE(settings->testAttribute(attribute)) << attribute;
  // Even our own world gets no window and no permission.
  EXPECT_EQ(run_in_view(view, QStringLiteral("window.open('kstn-internal://web-view/x') === null")).toBool(), true);
  bool asked = false;
  QObject::connect(view.page(), &QWebEnginePage::featurePermissionRequested, [&] { asked = true; });
  // The answer comes later through one of the two callbacks, which note it in the document for the
  // polling below. The closing 0 gives the script itself a simple result.
  run_in_view(view, QStringLiteral("navigator.geolocation.getCurrentPosition(function(){ document.body.dataset.g='granted'; }, function(){ document.body.dataset.g='denied'; }); 0"));
  EXPECT_TRUE(wait_for([&] { return !run_in_view(view, QStringLiteral("document.body.dataset.g || ''")).toString().isEmpty(); }, 30000));
  EXPECT_EQ(run_in_view(view, QStringLiteral("document.body.dataset.g")).toString(), QStringLiteral("denied"));

  // A dropped link does not navigate: the page stays ours.
  QUrl const page_url = view.page()->url();
  QMimeData mime;
  mime.setUrls({ QUrl(QStringLiteral("https://example.com/dropped")) });
  QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
  // A drag enters before it drops. The engine takes a drop only as the end of a drag it knows
  // about, so without this event the test would show nothing.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // Sent directly to the widget that takes the page's input. sendEvent() returns after handling,
  // so the event and its data may live on the stack.
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QTest::qWait(500);
  EXPECT_EQ(view.page()->url(), page_url);
}

TEST(web_view, a_link_hovered_pressed_or_clicked_makes_no_connection)
{
  // Pointing at a link, pressing on it and letting go elsewhere, and clicking
  // it (the owner decides what a click opens) reach no listener: no
  // preconnect, prefetch or name lookup for its host on the user's way there.
  listener_t listener;
  vez::web::VezWebView view;
  view.resize(400, 300);
  view.show();
  // Two links of 100 pixels each, one above the other: the first leads to the listener over http,
  // the second to the same port over https. The second could never complete a handshake, but even
  // the attempt would open a connection and be counted.
  QString const html = QStringLiteral("<body style='margin:0'><a href='%1/hovered' style='display:block;height:100px;font-size:40px'>hover me</a>"
                                      "<a href='https://127.0.0.1:%2/secure' style='display:block;height:100px;font-size:40px'>and me</a></body>")
                         .arg(listener.base())
                         .arg(listener.server.serverPort());
  ASSERT_TRUE(load_and_wait(view, html));
  QStringList hovered;
  QObject::connect(&view, &vez::web::VezWebView::hovered_link_changed, [&](QString const& url) { hovered << url; });
  QList<QUrl> clicked;
  QObject::connect(&view, &vez::web::VezWebView::link_clicked, [&](QUrl const& url, bool) { clicked << url; });
  QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
  // 40 lies within the first link and 140 within the second.
  for(int const y : { 40, 140 }) {
    // Repeats until the hover is reported, 20 times at most. Each try moves one pixel further,
    // because a move to the same place might not count as one.
    for(int attempt = 0; attempt < 20 && !hovered.join(QLatin1Char(' ')).contains(y < 100 ? QStringLiteral("/hovered") : QStringLiteral("/secure")); ++attempt) {
      QTest::mouseMove(target, QPoint(30 + attempt, y));
      QTest::qWait(100);
    }
    QTest::qWait(500);
    // Press on the link, move away, let go at (380, 280). Both links end at y 200, so the button
    // comes up on neither and no click results.
    QTest::mousePress(target, Qt::LeftButton, {}, QPoint(40, y));
    QTest::qWait(300);
    QTest::mouseMove(target, QPoint(380, 280));
    QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(380, 280));
    QTest::qWait(300);
    // A real click follows, and the owner is told of it. That makes the two reports expected
    // below, one for each link.
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(40, y));
  }
  EXPECT_TRUE(hovered.join(QLatin1Char(' ')).contains(QStringLiteral("/hovered"))) << hovered.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(hovered.join(QLatin1Char(' ')).contains(QStringLiteral("/secure"))) << hovered.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(wait_for([&] { return clicked.size() >= 2; }, 30000));
  // A connection prepared in the background may come after the click has been reported, so the
  // count is read later.
  QTest::qWait(1500);
  EXPECT_EQ(listener.connections, 0) << listener.requests.join(QLatin1Char('\n')).toStdString();
}

TEST(web_view, hovered_link_is_reported_as_plain_text)
{
  vez::web::VezWebView view;
  view.resize(400, 200);
  view.show();
  // The address mixes three kinds of spelling: percent escapes, an HTML entity for "&", and both
  // quotes. It would betray any step that decoded it or treated it as markup.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<body style='margin:0'><a id=l href=\"https://example.com/a?q=%3Cb%3E&amp;x='&quot;\" style='display:block;height:100px;font-size:40px'>hover me</a></body>")));
  QStringList hovered;
  QObject::connect(&view, &vez::web::VezWebView::hovered_link_changed, [&](QString const& url) { hovered << url; });
  QString title;
  QObject::connect(&view, &vez::web::VezWebView::did_update_url, [&](QUrl const&, QString const& t) { title = t; });
  QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
  // A hover is reported once the page has been drawn under the pointer, so the pointer is moved a
  // little at a time until the first report comes.
  for(int attempt = 0; attempt < 20 && hovered.isEmpty(); ++attempt) {
    QTest::mouseMove(target, QPoint(30 + attempt, 30));
    QTest::qWait(100);
  }
  ASSERT_FALSE(hovered.isEmpty());
  EXPECT_EQ(hovered.last().toStdString(), "https://example.com/a?q=%3Cb%3E&x=%27%22"); // as the engine resolved it, unchanged by us
  // The same link, with its text, for the delegate; leaving the view clears it.
  QTest::mouseMove(target, QPoint(60, 40));
  // The signal above does not show that hovered_url() is set as well, so it is waited for
  // separately.
  ASSERT_TRUE(wait_for([&] { return !view.hovered_url().isEmpty(); }, 30000));
  EXPECT_EQ(view.hovered_url().host(), QStringLiteral("example.com"));
  EXPECT_EQ(title, QStringLiteral("hover me"));
  // The event is handled within sendEvent(), so the address must be gone by the next line, without
  // word from the page.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(target, &leave);
  EXPECT_TRUE(view.hovered_url().isEmpty());
}

TEST(web_view, reports_the_focused_link_and_image_with_the_links_text)
{
  vez::web::VezWebView view;
  view.resize(400, 300);
  view.show();
  ASSERT_TRUE(load_and_wait(view, QStringLiteral(
    "<body style='margin:0'><a href='https://example.com/a'><img src='cid:logo@example.com' width=10 height=10></a>"
    "<p>text</p><a id=b href='https://example.com/b'>second</a></body>")));
  QList<QPair<QUrl, QString>> links;
  QList<QUrl> images;
  QObject::connect(&view, &vez::web::VezWebView::did_update_url, [&](QUrl const& u, QString const& t) { links.append({ u, t }); });
  QObject::connect(&view, &vez::web::VezWebView::did_update_image_url, [&](QUrl const& u) { images.append(u); });

  // The focused link: its address and its text.
  run_in_view(view, QStringLiteral("document.getElementById('b').focus()"));
  // Asks the page what has the focus; the answer arrives through the same signals that report a
  // link under the pointer.
  view.update_focused_url();
  ASSERT_TRUE(wait_for([&] { return !links.isEmpty(); }, 30000));
  EXPECT_EQ(links.last().first, QUrl(QStringLiteral("https://example.com/b")));
  EXPECT_EQ(links.last().second, QStringLiteral("second"));
  // The focused link takes the place of the hovered one, so whatever uses hovered_url() works from
  // the keyboard too.
  EXPECT_EQ(view.hovered_url(), QUrl(QStringLiteral("https://example.com/b")));
  EXPECT_TRUE(images.isEmpty());
  // A link around an image reports the image as well.
  run_in_view(view, QStringLiteral("document.querySelector('a').focus()"));
  view.update_focused_url();
  ASSERT_TRUE(wait_for([&] { return !images.isEmpty(); }, 30000));
  EXPECT_EQ(images.last(), QUrl(QStringLiteral("cid:logo@example.com")));
  EXPECT_EQ(view.src_url(), images.last());
  EXPECT_EQ(view.hovered_url(), QUrl(QStringLiteral("https://example.com/a")));

  // A report that is not [link, image, title] clears both; the same link
  // with another title is not news; text that is no URL is no link.
  view.handle_hovered_values(QStringLiteral("not a list"));
  EXPECT_TRUE(view.hovered_url().isEmpty());
  EXPECT_TRUE(view.src_url().isEmpty());
  // Taken after the malformed report, which may itself have been announced as a change to no link.
  qsizetype const reports = links.size();
  // Reports are handed over directly here, so the effect can be checked without waiting. The first
  // names a new link and is announced; the second differs only in its title and is not, which
  // leaves one more report than before.
  view.handle_hovered_values(QVariantList { QStringLiteral("https://example.com/c"), QVariant(), QStringLiteral("c") });
  view.handle_hovered_values(QVariantList { QStringLiteral("https://example.com/c"), QVariant(), QStringLiteral("other title") });
  EXPECT_EQ(links.size(), reports + 1);
  // A space in the host makes the address invalid, and 42 is not a string at all. Both places must
  // end up empty, with no attempt to repair them.
  view.handle_hovered_values(QVariantList { QStringLiteral("http://exa mple.com/%zz"), 42, QVariant() });
  EXPECT_TRUE(view.hovered_url().isEmpty());
  EXPECT_TRUE(view.src_url().isEmpty());
}

TEST(web_view, tab_moves_into_the_links_and_reports_them)
{
  vez::web::VezWebView view;
  view.resize(400, 200);
  view.show();
  // Keyboard focus needs an active window; without it the Tab key would go nowhere.
  view.activateWindow();
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p>text</p><a href='https://example.com/1'>one</a> <a href='https://example.com/2'>two</a>")));
  QList<QUrl> links;
  QObject::connect(&view, &vez::web::VezWebView::did_update_url, [&](QUrl const& u, QString const&) { links.append(u); });
  QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
  target->setFocus();
  // The first Tab need not land on a link, so the key is sent again until one is reported, ten
  // times at most with half a second each.
  for(int attempt = 0; attempt < 10 && links.isEmpty(); ++attempt) {
    QTest::keyClick(target, Qt::Key_Tab);
    wait_for([&] { return !links.isEmpty(); }, 500);
  }
  ASSERT_FALSE(links.isEmpty());
  // Only the host is compared, since the number of Tab presses needed decides which of the two
  // links comes last.
  EXPECT_EQ(links.last().host(), QStringLiteral("example.com"));
}

namespace {

// The text a PDF shows: its compressed streams opened, each font's glyph
// codes mapped through its ToUnicode table. Enough for the engine's output.
QString pdf_text(QByteArray const& pdf)
{
  QList<QByteArray> streams;
  // Looks for the keyword "stream", which is also the tail of "endstream". After a stream has been
  // read, "at" stands on its "endstream", and the step of 6 lands beyond the inner "stream" at
  // offset 3, so the end is not taken for a new beginning.
  for(qsizetype at = pdf.indexOf("stream"); at >= 0; at = pdf.indexOf("stream", at + 6)) {
    qsizetype begin = at + 6;
    // In a PDF the keyword is followed by CRLF or LF before the data starts. Where neither
    // follows, the word is something else and is skipped.
    if(pdf.mid(begin, 2) == "\r\n")
      begin += 2;
    else if(pdf.mid(begin, 1) == "\n")
      begin += 1;
    else
      continue;
    qsizetype const end = pdf.indexOf("endstream", begin);
    if(end < 0)
      break;
    QByteArray compressed = pdf.mid(begin, end - begin);
    // qUncompress() expects the unpacked size as four big-endian bytes in front of the zlib data,
    // which a PDF stream does not have. A roomy estimate is put there instead: 1000 packed bytes
    // give 1000 * 40 + 1024 = 41024.
    QByteArray sized(4, '\0');
    qToBigEndian<quint32>(quint32(compressed.size() * 40 + 1024), sized.data());
    QByteArray const plain = qUncompress(sized + compressed);
    // An empty result means that the stream was not zlib data, such as one stored plainly. Its
    // bytes are then kept as they are.
    streams << (plain.isEmpty() ? compressed : plain);
    at = end;
  }
  // From glyph code to character, filled from the tables of every stream before any text is read,
  // since a font's table may stand after the page that uses it. One map serves the fonts together;
  // a later entry for the same code replaces the earlier one.
  QHash<uint, QString> glyphs;
  QRegularExpression const bfchar(QStringLiteral("<([0-9A-Fa-f]+)>\\s*<([0-9A-Fa-f]+)>"));
  for(QByteArray const& s : std::as_const(streams)) {
    QString const text = QString::fromLatin1(s);
    for(qsizetype at = text.indexOf(QStringLiteral("beginbfchar")); at >= 0; at = text.indexOf(QStringLiteral("beginbfchar"), at + 1)) {
      QString const block = text.mid(at, text.indexOf(QStringLiteral("endbfchar"), at) - at);
      // Single entries come in pairs: "<0024> <0041>" maps glyph 0x24 to "A".
      for(auto it = bfchar.globalMatch(block); it.hasNext();) {
        auto const m = it.next();
        glyphs.insert(m.captured(1).toUInt(nullptr, 16), QString(QChar(m.captured(2).toUInt(nullptr, 16))));
      }
    }
    // A range has three numbers, first code, last code and the character of the first: "<0003>
    // <0005> <0041>" maps 3 to "A", 4 to "B" and 5 to "C".
    QRegularExpression const range(QStringLiteral("<([0-9A-Fa-f]+)>\\s*<([0-9A-Fa-f]+)>\\s*<([0-9A-Fa-f]+)>"));
    for(qsizetype at = text.indexOf(QStringLiteral("beginbfrange")); at >= 0; at = text.indexOf(QStringLiteral("beginbfrange"), at + 1)) {
      QString const block = text.mid(at, text.indexOf(QStringLiteral("endbfrange"), at) - at);
      for(auto it = range.globalMatch(block); it.hasNext();) {
        auto const m = it.next();
        uint const low = m.captured(1).toUInt(nullptr, 16), high = m.captured(2).toUInt(nullptr, 16), first = m.captured(3).toUInt(nullptr, 16);
        // The second condition ends the loop after 4096 codes, however wide a range the numbers
        // claim.
        for(uint g = low; g <= high && g - low < 4096; ++g)
          glyphs.insert(g, QString(QChar(first + (g - low))));
      }
    }
  }
  QString out;
  QRegularExpression const shown(QStringLiteral("<([0-9A-Fa-f]+)>"));
  for(QByteArray const& s : std::as_const(streams)) {
    QString const text = QString::fromLatin1(s);
    // Tj and TJ are the PDF operators that show text. Streams without either hold fonts, pictures
    // or tables, whose hex strings are not text.
    if(!text.contains(QStringLiteral("Tj")) && !text.contains(QStringLiteral("TJ")))
      continue;
    for(auto it = shown.globalMatch(text); it.hasNext();) {
      QString const hex = it.next().captured(1);
      // Four hex digits make one glyph code: "00240025" gives 0x24 and 0x25. A shorter remainder
      // is left out, and a code with no entry adds nothing. The pieces are joined in stream order
      // with no spaces put in, so look for a single word in the result.
      for(qsizetype i = 0; i + 4 <= hex.size(); i += 4)
        out += glyphs.value(hex.mid(i, 4).toUInt(nullptr, 16));
    }
  }
  return out;
}

} // namespace

TEST(web_view, prints_the_message_to_pdf)
{
  vez::web::VezWebView view;
  view.resize(400, 200);
  view.show();
  // An invented word without spaces is easy to find in the extracted text and cannot come from
  // anywhere else. The remote picture is refused as on screen and must not keep the page from
  // printing.
  ASSERT_TRUE(load_and_wait(view, QStringLiteral("<p>Quarterly figures: Kestrionprintcheck</p><img src='http://127.0.0.1:9/remote.png'>")));
  QByteArray pdf;
  bool done = false;
  // The document comes back through the callback once the engine has finished it, so the test
  // waits for "done" before it looks at the bytes.
  view.print_to_pdf(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10)), [&](QByteArray const& bytes) {
    pdf = bytes;
    done = true;
  });
  ASSERT_TRUE(wait_for([&] { return done; }, 20000));
  // Checked first, with the opening bytes in the message, since extracting text makes sense only
  // from a real PDF.
  ASSERT_TRUE(pdf.startsWith("%PDF-")) << pdf.left(20).toStdString();
  EXPECT_TRUE(pdf_text(pdf).contains(QStringLiteral("Kestrionprintcheck"))) << pdf_text(pdf).left(200).toStdString();
}

TEST(web_view_selection, the_edit_menu_fills_the_find_and_replace_pasteboards)
{
  // The program's window and router: the focused web view answers the Edit
  // menu's two commands, with Ctrl for Command.
  VezCommandTarget application;
  // The list of targets is made anew for each lookup, focused widget first and the application
  // last, so a change of focus takes effect without telling the router. "application" is captured
  // by reference and must outlive it.
  VezCommandRouter router([&]() -> std::vector<VezCommandTarget*> { return { VezFocusedCommandTarget(), &application }; });
  KsMainWindow window(&router);
  auto* view = new vez::web::VezWebView;
  // The window takes ownership of the view, which is therefore created with new and not deleted
  // here.
  window.setCentralWidget(view);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(load_and_wait(*view, QStringLiteral("<p id=p>needle text</p>")));
  select_in_view(*view, QStringLiteral("p"));
  ASSERT_TRUE(wait_for([&] { return view->selected_plain_text() == QStringLiteral("needle text"); }, 30000));

  QMenu* edit = nullptr;
  // Menu titles carry "&" for their keyboard mnemonic. It is removed from the copy that text()
  // returns, and the menu itself stays as it is.
  for(QAction* action : window.menuBar()->actions())
    if(action->text().remove(QLatin1Char('&')) == QStringLiteral("Edit"))
      edit = action->menu();
  ASSERT_TRUE(edit);
  QAction* use_for_find = nullptr;
  QAction* use_for_replace = nullptr;
  for(QAction* action : edit->actions()) {
    if(action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Use Selection for Find")))
      use_for_find = action;
    if(action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Use Selection for Replace")))
      use_for_replace = action;
  }
  ASSERT_TRUE(use_for_find && use_for_replace);
  // On this platform Qt::CTRL is the Ctrl key, which stands in for Command in both shortcuts.
  EXPECT_EQ(use_for_find->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
  EXPECT_EQ(use_for_replace->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));

  // Without the view in focus nobody answers.
  if(QWidget* focused = QApplication::focusWidget())
    focused->clearFocus();
  // The application target does not know the command, so the router finds nobody and returns null.
  EXPECT_FALSE(router.target_for("copySelectionToFindPboard:"));
  view->setFocus();
  // Focus may arrive with a later event, so the router is asked until it names the view.
  ASSERT_TRUE(wait_for([&] { return router.target_for("copySelectionToFindPboard:") == view; }, 30000));

  auto& find = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find);
  auto& replace = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::replace);
  // The pasteboard is shared and may still hold text from an earlier test. Emptying it before the
  // connection is made means that the text found below can come only from the menu command.
  find.set_find_text_quietly(QString());
  QWidget* told = nullptr;
  // No context object is given and the pasteboard outlives the test, so the connection, which
  // refers to a local, has to be cut by hand at the end. No ASSERT may stand in between, as it
  // would return before that.
  auto connection = QObject::connect(&find, &vez::toolkit::pasteboard_t::did_change_find, [&](QWidget* w) { told = w; });
  // trigger() runs the command at once, from the menu through the router to the view, so the
  // results can be checked right away.
  use_for_find->trigger();
  EXPECT_EQ(find.text(), QStringLiteral("needle text"));
  // The signal names the window in which the command was given, not the web view inside it.
  EXPECT_EQ(told, &window);
  use_for_replace->trigger();
  EXPECT_EQ(replace.text(), QStringLiteral("needle text"));
  QObject::disconnect(connection);
}

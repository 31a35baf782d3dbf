// Name lookups the web engine makes for a message. A host name looked up is
// as good as a request to the sender who owns its domain: a name made for
// one reader tells that the message was opened, even where every load is
// refused. The page may not turn lookups on for the links it names.
//
// The engine looks names up through the C library in this process, so this
// binary's getaddrinfo stands in front of the library's: it records every
// name, answers the test names (under ".invalid") itself with "not found", so
// that no lookup of a test leaves the machine, and passes any other on.
#include "web_waits.h"

#include <web/web_view.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEngineProfile>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::mutex looked_up_mutex;
std::set<std::string> looked_up_names;

constexpr std::string_view test_domain = ".invalid";

bool is_test_name(std::string_view name)
{
  return name.size() > test_domain.size() && name.substr(name.size() - test_domain.size()) == test_domain;
}

// The test names looked up since the last call.
std::set<std::string> take_looked_up_names()
{
  std::lock_guard const lock(looked_up_mutex);
  return std::exchange(looked_up_names, {});
}

using ks::test::web::load_and_wait;
using ks::test::web::wait_for;

// Fails the test, naming them, when test names were looked up since the
// last look.
void expect_no_names_looked_up()
{
  std::set<std::string> const names = take_looked_up_names();
  std::string listed;
  for(std::string const& name : names)
    listed += name + " ";
  EXPECT_TRUE(names.empty()) << listed;
}

} // namespace

extern "C" int getaddrinfo(char const* node, char const* service, struct addrinfo const* hints, struct addrinfo** result)
{
  if(node && is_test_name(node)) {
    std::lock_guard const lock(looked_up_mutex);
    looked_up_names.insert(node);
    return EAI_NONAME;
  }
  using getaddrinfo_t = int (*)(char const*, char const*, struct addrinfo const*, struct addrinfo**);
  static auto const next = reinterpret_cast<getaddrinfo_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next ? next(node, service, hints, result) : EAI_FAIL;
}

TEST(web_view_names, the_message_cannot_turn_name_lookups_on)
{
  // Each case turns lookups on with the header the engine honours in a
  // page, and names hosts where the engine would look them up in advance.
  struct case_t {
    char const* name;
    char const* html;
  } const cases[] = {
    { "in the head", "<!DOCTYPE html><html><head><meta http-equiv='x-dns-prefetch-control' content='on'></head>"
                     "<body><a href='http://head.invalid/'>a</a></body></html>" },
    { "in the body, in capitals", "<p>x</p><META HTTP-EQUIV='X-DNS-Prefetch-Control' CONTENT='ON'>"
                                  "<a href='https://body.invalid/'>a</a><map><area href='//area.invalid/'></map>" },
    { "a pointed-at link", "<meta http-equiv='x-dns-prefetch-control' content='on'>"
                           "<a href='http://pointed.invalid/' style='display:block;height:100px;font-size:40px'>point at me</a>" },
    { "hints", "<meta http-equiv='x-dns-prefetch-control' content='on'><link rel='dns-prefetch' href='//hint.invalid'>"
               "<link rel='preconnect' href='http://preconnect.invalid/'><link rel='prefetch' href='http://prefetch.invalid/x'>" },
    { "hints as headers", "<meta http-equiv='x-dns-prefetch-control' content='on'>"
                          "<meta http-equiv='Link' content='<http://header-hint.invalid/>; rel=dns-prefetch'>"
                          "<meta http-equiv='Link' content='<http://header-preconnect.invalid/>; rel=preconnect'>" },
    { "a frame", "<iframe srcdoc=\"<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://frame.invalid/'>f</a>\"></iframe>" },
    { "a frame in a frame", "<iframe srcdoc=\"<iframe srcdoc='&lt;meta http-equiv=x-dns-prefetch-control content=on&gt;"
                            "&lt;a href=http://nested.invalid/&gt;n&lt;/a&gt;'></iframe>\"></iframe>" },
    { "a part in a frame", "<iframe src='cid:page@example.com'></iframe>" },
  };
  vez::web::VezWebView view;
  view.resize(400, 300);
  view.show();
  view.set_resource_resolver([](QUrl const& url, QByteArray& data, QByteArray& mime) {
    if(url.scheme() != QLatin1String("cid"))
      return false;
    data = "<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://part.invalid/'>p</a>";
    mime = "text/html";
    return true;
  });
  QWidget* const target = view.focusProxy() ? view.focusProxy() : &view;
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    take_looked_up_names();
    ASSERT_TRUE(load_and_wait(view, QString::fromLatin1(c.html)));
    // On the way to a link, the engine would look its host up too.
    for(int step = 0; step < 5; ++step) {
      QTest::mouseMove(target, QPoint(30 + step * 10, 40));
      QTest::qWait(100);
    }
    QTest::qWait(1000);
    expect_no_names_looked_up();
  }
}

TEST(web_view_names, refused_loads_look_no_name_up)
{
  // A load the view refuses ends before its host is looked up, whichever
  // way the engine would have started it; "HOST" stands for the case's host.
  struct case_t {
    char const* name;
    char const* html;
  } const cases[] = {
    { "img", "<img src='http://HOST/a.png'><img srcset='https://HOST/b.png 2x'>" },
    { "stylesheet and import", "<link rel='stylesheet' href='http://HOST/s.css'><style>@import 'https://HOST/i.css'; p{background:url(http://HOST/bg.png)}</style><p>x</p>" },
    { "font", "<style>@font-face{font-family:f;src:url(http://HOST/f.woff)} body{font-family:f}</style>x" },
    { "frame", "<iframe src='http://HOST/frame.html'></iframe>" },
    { "media", "<video poster='http://HOST/p.png' src='http://HOST/v.mp4' preload='auto'></video><audio src='http://HOST/a.mp3' autoplay></audio>" },
    { "hints", "<link rel='preconnect' href='http://HOST/'><link rel='dns-prefetch' href='//HOST'><link rel='prefetch' href='http://HOST/x'>"
               "<link rel='preload' as='image' href='http://HOST/p.png'>" },
    { "hints as headers", "<meta http-equiv='Link' content='<http://HOST/>; rel=preconnect'><meta http-equiv='Link' content='<http://HOST/s.css>; rel=stylesheet'>" },
    { "refresh", "<meta http-equiv='refresh' content='0;url=http://HOST/refresh'>" },
    { "base", "<base href='http://HOST/'><img src='rel.png'>" },
    { "svg", "<svg><image href='http://HOST/i.png' width='9' height='9'/><use href='http://HOST/u.svg#a'/></svg>" },
    { "object and embed", "<object data='http://HOST/o.swf'></object><embed src='http://HOST/e.swf'>" },
    { "ping and form", "<a href='http://HOST/link' ping='http://HOST/ping'>x</a><form action='http://HOST/form'><input type='image' src='http://HOST/in.png'></form>" },
  };
  vez::web::VezWebView view;
  view.resize(400, 300);
  view.show();
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    QString const host = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) + QLatin1String(".invalid");
    take_looked_up_names();
    ASSERT_TRUE(load_and_wait(view, QString::fromLatin1(c.html).replace(QStringLiteral("HOST"), host)));
    QTest::qWait(1000);
    expect_no_names_looked_up();
  }
}

TEST(web_view_names, an_unguarded_page_does_look_the_names_up)
{
  // Such markup in a page of the engine's own: the stand-in sees the
  // engine's lookups, for a link and for a load, so the tests above would
  // notice a view that made them.
  take_looked_up_names();
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  bool finished = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  page.setHtml(QStringLiteral("<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://unguarded.invalid/'>a</a>"
                              "<img src='http://unguarded-load.invalid/a.png'>"),
    QUrl(QStringLiteral("http://127.0.0.1/")));
  ASSERT_TRUE(wait_for([&] { return finished; }, 30000));
  std::set<std::string> names;
  EXPECT_TRUE(wait_for([&] {
    names.merge(take_looked_up_names());
    return names.count("unguarded.invalid") > 0 && names.count("unguarded-load.invalid") > 0;
  }, 30000));
}

TEST(web_view_names, views_loading_at_once_in_a_shared_renderer_make_no_lookups_either)
{
  // Pages joining one renderer together are where the engine has been seen
  // to leave out scripts it should have run; this one must not be left out.
  constexpr int view_count = 8;
  std::vector<std::unique_ptr<vez::web::VezWebView>> views;
  int finished = 0;
  for(int i = 0; i < view_count; ++i) {
    views.push_back(std::make_unique<vez::web::VezWebView>());
    views.back()->resize(300, 200);
    views.back()->show();
    QObject::connect(views.back()->page(), &QWebEnginePage::loadFinished, [&](bool) { ++finished; });
  }
  take_looked_up_names();
  for(int round = 0; round < 3; ++round) {
    finished = 0;
    for(int i = 0; i < view_count; ++i)
      views[i]->load_html(QStringLiteral("<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://view%1-%2.invalid/'>a</a>"
                                         "<iframe srcdoc=\"<meta http-equiv='x-dns-prefetch-control' content='on'><a href='http://frame%1-%2.invalid/'>f</a>\"></iframe>")
                            .arg(i)
                            .arg(round));
    ASSERT_TRUE(wait_for([&] { return finished >= view_count; }, 120000));
  }
  QTest::qWait(1000);
  expect_no_names_looked_up();
}

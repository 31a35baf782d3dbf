// Renders the multi-view with its find bar to a PNG offscreen, for looking at
// it: three message parts the display generator made from stored messages,
// the bar open with a search and its count, the current match centred.
//   kestrion_multi_view_grab OUT.png [dark]      (QT_SCALE_FACTOR=2 for HiDPI)
#include "grab_style.h"

#include <web/message_web_view.h>

#include <toolkit/find_bar.h>
#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <platform/main_loop.h>
#include <test_support/test_data.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <fstream>
#include <sstream>

namespace {

// Parses one message file, given by its path in the source tree, and returns the generator's HTML
// for it, one document per body part. Parts of another type or with empty HTML are left out, so
// one message can yield none, one or several documents.
std::vector<QString> documents_of(std::string const& relative_path)
{
  std::ifstream in(ks::test::source_path(relative_path), std::ios::binary);
  std::stringstream stream;
  stream << in.rdbuf();
  std::string const text = stream.str();
  byte_vector_t bytes(text.begin(), text.end());
  auto root = create_body_part(bytes, true);
  int32_t id = 1;
  // The parts are numbered from 1 in the order of the walk, before the generator runs over the
  // tree.
  foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });
  html::generator_t generator;
  generator.details_mask = ~0xd00u;
  std::vector<QString> result;
  for(auto const& part : generator.run(*root))
    if(!part->html.empty() && part->type == html::type_t::body)
      result.push_back(QString::fromStdString(part->html));
  return result;
}

// Drives both the Qt event queue and the main loop in turn until `done` holds or the time is up.
// Without a condition it runs for the whole time. A timeout is not reported: the caller simply
// goes on.
void pump(int milliseconds, std::function<bool()> const& done = {})
{
  QElapsedTimer timer;
  timer.start();
  while((!done || !done()) && timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
  }
}

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT.png [dark]"))
    return 2;
  bool const dark = argc > 2 && std::strcmp(argv[2], "dark") == 0;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", dark ? "--disable-gpu --force-dark-mode" : "--disable-gpu", 1);
  // Must come before the QApplication: Qt WebEngine wants custom URL schemes registered before the
  // application object exists. The environment variables above are likewise set before the engine
  // starts and reads them.
  vez::web::prepare_engine(); // the program's schemes and process model
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);

  std::vector<QString> documents;
  for(char const* path : { "Frameworks/display/tests/data/messages/html_fragment.eml", "Frameworks/VezMIME/tests/data/mime/qp_html.eml",
                           "Frameworks/display/tests/data/messages/enriched.eml" })
    for(QString const& document : documents_of(path))
      documents.push_back(document);
  // At most three documents are kept: five become three, while two stay two, since the minimum
  // keeps the resize from adding empty ones.
  documents.resize(std::min<std::size_t>(documents.size(), 3));

  VezFindMultiScrollView view;
  view.multi_view()->set_margin_width(0);
  std::vector<vez::web::VezMessageWebView*> parts;
  std::vector<QWidget*> widgets;
  for(std::size_t i = 0; i < documents.size(); ++i) {
    parts.push_back(new vez::web::VezMessageWebView);
    widgets.push_back(parts.back());
  }
  view.multi_view()->set_views(widgets);
  view.resize(640, 420);
  view.show();
  std::size_t finished = 0;
  // Connected before any load starts, so that no finish is missed by the count the wait below
  // relies on.
  for(auto* part : parts)
    QObject::connect(part, &vez::web::VezWebView::finished_loading, [&] { ++finished; });
  for(std::size_t i = 0; i < parts.size(); ++i) {
    parts[i]->dark_mode_used_for_html = dark;
    parts[i]->load_html(documents[i]);
  }
  pump(20000, [&] { return finished == parts.size(); });
  pump(300);
  view.perform_find_panel_action();
  QTest::keyClicks(view.find_view()->search_field(), QStringLiteral("line"));
  // The count is optional, and the test is for its presence: a search that found 0 matches ends
  // the wait too.
  pump(5000, [&] { return view.multi_view()->finished_highlighting() && view.multi_view()->number_of_search_results(); });
  QTest::keyClick(view.find_view()->search_field(), Qt::Key_Return);
  QTest::keyClick(view.find_view()->search_field(), Qt::Key_Return);
  pump(1500);
  bool const saved = view.grab().save(QString::fromLocal8Bit(argv[1]));
  std::fprintf(stderr, "%s %s (parts: %zu, matches: %d, current: %lld, scrolled to %d)\n", saved ? "Wrote" : "Error: could not write", argv[1], parts.size(),
    view.multi_view()->number_of_search_results().value_or(-1), view.multi_view()->current_occurrence_index(), view.scroll_view()->verticalScrollBar()->value());
  for(auto* part : parts)
    std::fprintf(stderr, "part: height %d, content %.1f, hint %d\n", part->height(), part->content_height(), part->sizeHint().height());
  std::fprintf(stderr, "stack %d, viewport %d\n", view.multi_view()->height(), view.scroll_view()->viewport()->height());
  // The parts are taken out of the view before they are deleted here, so the view keeps no
  // pointers to them. Deleting them now also drops the connections that refer to `finished`, which
  // goes out of scope before `view`.
  view.multi_view()->set_views({});
  for(auto* part : parts)
    delete part;
  // Only a failed save gives 1; a wait that timed out still leads to a picture and 0.
  return saved ? 0 : 1;
}

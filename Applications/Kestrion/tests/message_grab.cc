// Renders a message file as the viewer stacks it (the display generator's
// parts, one message web view each, the parser's details shown too) to a PNG
// offscreen, for looking at hard messages; the text of every part goes to
// stdout, so what a part lost can be read as well as seen.
//   kestrion_message_grab OUT.png MESSAGE.eml [WIDTH [HEIGHT]]
#include "grab_style.h"

#include <web/message_web_view.h>

#include <toolkit/find_bar.h>
#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <platform/main_loop.h>
#include <test_support/no_scripts.h>

#include <QtCore/QElapsedTimer>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWidgets/QApplication>

#include <fstream>
#include <sstream>

namespace {

// Turns Qt's event loop and the vez main loop by turns until done returns true or the time is up.
// The condition is tested before each round, so one that already holds returns at once; without a
// condition the full time is spent. Nothing is returned, so a caller goes on with whatever has
// arrived by then.
void pump(int milliseconds, std::function<bool()> const& done = {})
{
  QElapsedTimer timer;
  timer.start();
  while((!done || !done()) && timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
  }
}

char const* kind_name(html::type_t type)
{
  // Indexed by the enum's numeric value, so the order has to follow html::type_t; a type added
  // there needs its name at the same position here.
  static char const* const names[] = { "?", "headers", "body", "details", "raw", "attachments" };
  return names[static_cast<int>(type)];
}

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT.png MESSAGE.eml [WIDTH [HEIGHT]]") || argc < 3)
    return 2;
  int const width = argc > 3 ? std::atoi(argv[3]) : 720;
  int const height = argc > 4 ? std::atoi(argv[4]) : 900;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  // Comes after the two variables above, because Qt WebEngine reads its flags from the environment
  // when it starts, and before the QApplication is made.
  vez::web::prepare_engine();
  QApplication app(argc, argv);
  ks::grab::use_style(nullptr);

  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream stream;
  stream << in.rdbuf();
  std::string const text = stream.str();
  byte_vector_t bytes(text.begin(), text.end());
  auto root = create_body_part(bytes, true);
  int32_t id = 1;
  foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });

  ks::test::no_scripts_t scripts;
  body_part_values_data_source_generator_t values(*root, 0);
  html::generator_t generator;
  // Only the variable's presence counts, even with an empty value: set, the mask is 0; unset, it
  // has every bit except 8, 10 and 11, the ones in 0xd00.
  generator.details_mask = std::getenv("KS_GRAB_ALL_DETAILS") ? 0 : ~0xd00u; // the parser's own details only when asked
  generator.event_callback = &scripts;
  generator.values_generator = &values;
  mime::parts_t const parts = generator.run(*root);

  // Attachment parts are shown as one table per run of them, as the viewer does.
  std::vector<QString> documents;
  mime::parts_t group;
  // Turns the attachments gathered so far into one document and starts a new group; an empty group
  // adds no document.
  auto const flush = [&] {
    if(!group.empty())
      documents.push_back(QString::fromStdString(generator.generate_attachments_html(group)));
    group.clear();
  };
  // For body, attachments, attachments, body this gives three documents: the group is flushed when
  // the second body arrives, which keeps the message's order.
  for(auto const& part : parts) {
    std::fprintf(stdout, "=== %s id=%d%s\n", kind_name(part->type), part->id, part->plain_text ? " plain_text" : "");
    if(part->type == html::type_t::attachments) {
      group.push_back(part);
      continue;
    }
    flush();
    if(part->plain_text) {
      QString escaped = QString::fromStdString(part->html).toHtmlEscaped();
      documents.push_back(QStringLiteral("<pre>") + escaped + QStringLiteral("</pre>"));
    } else
      documents.push_back(QString::fromStdString(part->html));
  }
  // Attachments at the end of the message have no later part to flush them.
  flush();

  VezFindMultiScrollView view;
  view.multi_view()->set_margin_width(0);
  std::vector<vez::web::VezMessageWebView*> views;
  std::vector<QWidget*> widgets;
  for(std::size_t i = 0; i < documents.size(); ++i) {
    views.push_back(new vez::web::VezMessageWebView);
    widgets.push_back(views.back());
  }
  view.multi_view()->set_views(widgets);
  view.resize(width, height);
  view.show();
  std::size_t finished = 0;
  // Connected before any page is loaded, so that no finished signal is missed in the count.
  for(auto* part : views)
    QObject::connect(part, &vez::web::VezWebView::finished_loading, [&] { ++finished; });
  for(std::size_t i = 0; i < views.size(); ++i)
    views[i]->load_html(documents[i]);
  pump(20000, [&] { return finished == views.size(); });
  pump(500);

  std::size_t answered = 0;
  std::vector<QString> texts(views.size());
  // The answers come later, through the event loop, so the index is captured by value; a page
  // without a body answers with an empty string.
  for(std::size_t i = 0; i < views.size(); ++i)
    views[i]->page()->runJavaScript(QStringLiteral("document.body ? document.body.innerText : ''"), QWebEngineScript::ApplicationWorld,
      [&, i](QVariant const& value) {
        texts[i] = value.toString();
        ++answered;
      });
  // A view that has not answered in five seconds is printed with an empty text.
  pump(5000, [&] { return answered == views.size(); });
  for(std::size_t i = 0; i < views.size(); ++i)
    std::fprintf(stdout, "--- view %zu\n%s\n", i, texts[i].toUtf8().constData());

  bool const saved = view.grab().save(QString::fromLocal8Bit(argv[1]));
  std::fprintf(stderr, "%s %s (%zu views)\n", saved ? "Wrote" : "Error: could not write", argv[1], views.size());
  // The stack lets go of the views before they are deleted.
  view.multi_view()->set_views({});
  for(auto* part : views)
    delete part;
  return saved ? 0 : 1;
}

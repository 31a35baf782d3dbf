// Renders a message in the message web view to a PNG offscreen, for looking
// at it: kestrion_web_grab OUT.png [dark|light] [select|search|hover|large].
// QT_SCALE_FACTOR=2 for HiDPI.
#include <toolkit/minimal_status_bar.h>
#include <web/web_view.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Exits with 2 when no output path is given, 1 when the picture could not be written and 0
// otherwise. A load that runs out of time or a search without matches still ends with 0; it shows
// in the picture or in the line on stderr.
int main(int argc, char** argv)
{
  if(argc < 2) {
    std::fprintf(stderr, "usage: kestrion_web_grab OUT.png [dark|light] [select|search|hover|large]\n");
    return 2;
  }
  bool const dark = argc > 2 && std::strcmp(argv[2], "dark") == 0;
  // Arguments go by position, so a mode needs a theme before it: "out.png select" reads "select"
  // as the theme, which gives the light look and no mode. An unknown mode renders the plain
  // message.
  char const* const mode = argc > 3 ? argv[3] : "";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  vez::web::register_schemes();
  // The platform plugin is picked in this constructor, so the environment has to be set before it.
  // The variables set with a last argument of 0 keep a value the caller already gave.
  QApplication app(argc, argv);
  QString const fg = dark ? "#e6e6e6" : "#1d1d1f", bg = dark ? "#1e1e1e" : "#ffffff", quote = dark ? "#8a8a8a" : "#6e6e73";
  // The colours go in through one arg() call, which fills %1 to %4 in a single pass. The image
  // points at the loopback host, so the request stays on this machine whatever the view does with
  // it.
  QString html = QStringLiteral(
    "<!DOCTYPE html><html><head><style>body{font-family:'DejaVu Sans',sans-serif;font-size:13px;line-height:1.45;color:%1;background:%2;margin:16px 20px}"
    "blockquote{border-left:3px solid %3;margin:0;padding-left:10px;color:%3} a{color:%4} code{font-family:'DejaVu Sans Mono',monospace}"
    ".blocked{display:inline-block;width:120px;height:60px;border:1px dashed %3;text-align:center;line-height:60px;color:%3;font-size:11px}</style></head>"
    "<body><p>Hi Ada,</p><p>The build on <code>wt/c-tk3</code> is green again; the report is "
    "<a href='https://example.com/report'>on the dashboard</a>. The remote image below stays blocked:</p>"
    "<p><img src='http://127.0.0.1:9/tracker.png' alt='' width=1 height=1><span class=blocked>remote image</span></p>"
    "<blockquote>On Thursday, Grace wrote:<br>Can we ship the viewer this week?</blockquote>"
    "<p>Yes — see you at the review.<br>— Lin</p></body></html>")
    .arg(fg, bg, quote, dark ? "#6cb4ff" : "#0a63c9");
  // "large": a long thread quoted below the message (about 600 KB), which the
  // view hands over in two parts; the top must look as with a short message.
  if(std::strcmp(mode, "large") == 0) {
    QString quoted;
    // size() counts UTF-16 units, so the loop stops past 614,400 of them, after roughly 4,800
    // blocks.
    for(int n = 1; quoted.size() < 600 * 1024; ++n)
      quoted += QStringLiteral("<blockquote>Earlier message %1: the numbers for the quarter, the review notes and the plan for the next release.</blockquote>").arg(n);
    html.replace(QStringLiteral("</body>"), quoted + QStringLiteral("</body>"));
  }
  // The view as the viewer holds it, with the hovered-link overlay above it.
  QWidget frame;
  if(dark) {
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, QColor(bg));
    frame.setPalette(palette);
  }
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(0, 0, 0, 0);
  // The view and the overlay live on the stack although the frame becomes their parent. Declared
  // after the frame, they are destroyed before it and leave its child list, so it does not delete
  // them.
  vez::web::VezWebView view;
  layout->addWidget(&view);
  // Not in the layout, and made after the view joined the frame, so it is stacked above the view
  // instead of taking space from it.
  VezMinimalStatusBar overlay(&frame);
  QObject::connect(&view, &vez::web::VezWebView::hovered_link_changed, &overlay, [&](QString const& url) { overlay.set_string_value(url.isEmpty() ? QString() : url); });
  frame.resize(560, 320);
  frame.show();
  bool finished = false;
  // Connected before the load starts, so that its end cannot be missed. The success flag is
  // ignored: a failed load ends the wait too.
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
  view.load_html(html);
  QElapsedTimer timer;
  timer.start();
  while(!finished && timer.elapsed() < 20000)
    app.processEvents(QEventLoop::AllEvents, 50);
  // A selection across the first paragraph, or a search with one current match.
  if(std::strcmp(mode, "select") == 0) {
    // Index 1 is the paragraph after the greeting. The range starts at "build" (offset 4 of "The
    // build on ") and ends nine characters into the text after the link. The script runs
    // asynchronously, so its effect appears during the settling loop below.
    view.page()->runJavaScript(QStringLiteral("(function(){ var r = document.createRange(); var p = document.getElementsByTagName('p')[1];"
                                              " r.setStart(p.firstChild, 4); r.setEnd(p.lastChild, 9); window.getSelection().addRange(r); })()"),
                               QWebEngineScript::ApplicationWorld);
  } else if(std::strcmp(mode, "search") == 0) {
    view.dark_mode_used_for_html = dark;
    // Connected before the search starts, so that its signal finds the handler; both calls pass
    // the same "grab" string.
    QObject::connect(&view, &vez::web::VezWebView::did_highlight, [&] { view.highlight_index(1, QStringLiteral("grab")); });
    view.highlight_all_occurrences(QStringLiteral("the"), QStringLiteral("grab"));
  }
  if(std::strcmp(mode, "hover") == 0)
    overlay.set_string_value(QStringLiteral("https://example.com/report?campaign=spring&utm_source=newsletter&id=4f1c9a"));
  // Let the compositor produce a frame.
  QElapsedTimer settle;
  settle.start();
  // Runs for the full time, since no signal is awaited here; the script or search started above
  // also gets its events handled in this loop.
  while(settle.elapsed() < 1200)
    app.processEvents(QEventLoop::AllEvents, 50);
  // save() takes the image format from the file name's suffix, so a name without a known one fails
  // and gives exit status 1.
  bool const saved = frame.grab().save(QString::fromLocal8Bit(argv[1]));
  // Matches read -1 when the view has no result count, which differs from a search that found 0.
  // The selection is cut to 60 characters.
  std::fprintf(stderr, "%s %s (refused requests: %d, matches: %d, selection: %s)\n", saved ? "Wrote" : "Error: could not write", argv[1], view.web_page()->interceptor()->refused_count(),
               view.number_of_search_results().value_or(-1), qPrintable(view.selected_plain_text().value_or(QStringLiteral("(none)")).left(60)));
  return saved ? 0 : 1;
}

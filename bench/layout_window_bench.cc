// Opening a window from a three-level layout (a split holding a box, a
// split with tabs and a border, and a row box) to its first frame, then
// switching it between two layouts to the next frame, beside the peer: the
// same widget tree built by hand in Qt (QSplitter, QTabWidget, QLabel ...)
// with no layout file, registry, identifiers or state.
// Not a test; run from build/release/bench: layout_window_bench [rounds].
#include <viewers/layout_files.h>
#include <viewers/window_controller.h>

#include <toolkit/application_window.h>

#include <foundation/application.h>
#include <foundation/plist_writer.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QTabWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using plist::array_t;
using plist::dictionary_t;

dictionary_t label(std::string const& text)
{
  return { { "viewerType", "KsLabelView" }, { "label", text } };
}

// Both variants hold the same widgets; `stacked` turns only the inner split and changes the name.
// The tree must stay in step with peer_tree(), or the printed ratios compare unlike windows.
dictionary_t layout(bool stacked)
{
  // The filler after the three labels has its counterpart in the stretch that ends the peer's
  // column.
  dictionary_t const sidebar{ { "viewerType", "KsBoxView" }, { "children", array_t{ label("Inbox"), label("Sent"), label("Drafts"), dictionary_t{ { "viewerType", "KsFillerView" } } } } };
  dictionary_t const tabs{ { "viewerType", "KsTabView" }, { "children", array_t{ label("Messages"), label("Threads"), label("Senders") } } };
  dictionary_t const border{ { "viewerType", "KsBorderView" }, { "child", label("The message") } };
  dictionary_t const content{ { "viewerType", "KsSplitView" }, { "orientation", stacked ? "vertical" : "horizontal" }, { "children", array_t{ tabs, border } } };
  dictionary_t const row{ { "viewerType", "KsBoxView" }, { "orientation", "horizontal" }, { "children", array_t{ label("Status"), label("Activity") } } };
  return { { "name", stacked ? "Stacked" : "Wide" },
    { "rootViewer", dictionary_t{ { "viewerType", "KsSplitView" }, { "children", array_t{ sidebar, content, row } } } } };
}

// The folders are made first because an ofstream creates none. The stream is a temporary, so the
// file is flushed and closed by the time this returns.
void write(std::string const& path, dictionary_t const& value)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<char> const bytes = plist::create_vector(value, plist::plist_format_xml);
  std::ofstream(path).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Counts paint events of one widget.
struct paint_counter_t : QObject {
  int paints = 0;
  // Sees only events sent to the object it is installed on, so paints of child widgets don't
  // count. Returning false lets the event go on to the widget, which then paints as usual.
  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() == QEvent::Paint)
      ++paints;
    return false;
  }
};

// Turns Qt's loop until the widget has painted once more than `before`.
void wait_for_paint(paint_counter_t const& counter, int before)
{
  // A window that never paints ends the wait after 5 s, and its sample then reads about 5000 ms
  // instead of the run hanging.
  QElapsedTimer limit;
  limit.start();
  while(counter.paints <= before && limit.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The root comes back without a parent and belongs to the caller until setCentralWidget() takes
// it. Everything below is parented through the splitters, tabs and layouts, so deleting the root
// frees the whole tree.
QWidget* peer_tree(bool stacked)
{
  auto labelled = [](char const* text) { auto* l = new QLabel(QString::fromLatin1(text)); l->setAlignment(Qt::AlignCenter); return l; };
  auto* root = new QSplitter(Qt::Horizontal);
  auto* sidebar = new QWidget;
  auto* column = new QVBoxLayout(sidebar);
  for(char const* text : { "Inbox", "Sent", "Drafts" })
    column->addWidget(labelled(text));
  column->addStretch();
  auto* content = new QSplitter(stacked ? Qt::Vertical : Qt::Horizontal);
  auto* tabs = new QTabWidget;
  for(char const* text : { "Messages", "Threads", "Senders" })
    tabs->addTab(labelled(text), QString::fromLatin1(text));
  content->addWidget(tabs);
  content->addWidget(labelled("The message"));
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->addWidget(labelled("Status"));
  line->addWidget(labelled("Activity"));
  root->addWidget(sidebar);
  root->addWidget(content);
  root->addWidget(row);
  return root;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: of 20 samples, the eleventh smallest.
double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Text that is no number reads as 0 and is raised to 1, so there is at least one sample of each
  // kind for max() and the ratios below.
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  QApplication app(argc, argv);
  QTemporaryDir support;
  vez::application_t::set_support_path(support.path().toStdString() + "/");
  ks::layouts::sources_t sources;
  sources.shipped_root = support.path().toStdString() + "/Layouts";
  // These two file names are the ones change_layout() is given in the rounds.
  write(sources.shipped_root + "/Mailboxes/default.plist", layout(false));
  write(sources.shipped_root + "/Mailboxes/stacked.plist", layout(true));
  // An empty presenter: a layout failure handed to it puts up nothing that would wait for a user.
  KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});

  std::vector<double> open_ms, switch_ms, peer_open_ms, peer_switch_ms;
  for(int round = 0; round < rounds; ++round) {
    QElapsedTimer timer;
    timer.start();
    auto* controller = new KsWindowController({}, KsViewerRegistry::standard(), sources);
    paint_counter_t painted;
    // Installed before the window is shown, so that the first paint can't slip by uncounted and
    // leave the wait to run into its limit.
    controller->window()->installEventFilter(&painted);
    controller->show_window();
    wait_for_paint(painted, 0);
    open_ms.push_back(timer.nsecsElapsed() / 1e6);
    for(char const* name : { "stacked.plist", "default.plist" }) {
      // Read before the switch starts, so a paint during change_layout() itself counts too: with 3
      // paints so far, the wait ends at the fourth.
      int const before = painted.paints;
      timer.restart();
      controller->change_layout(name);
      wait_for_paint(painted, before);
      switch_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    controller->window()->removeEventFilter(&painted);
    controller->window()->close();
    // processEvents() leaves deleteLater() requests pending when no exec() is running, so they are
    // carried out here, before the peer's clock starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    timer.restart();
    auto* window = new QMainWindow;
    window->resize(800, 600);
    paint_counter_t peer_painted;
    window->installEventFilter(&peer_painted);
    window->setCentralWidget(peer_tree(false));
    window->show();
    wait_for_paint(peer_painted, 0);
    peer_open_ms.push_back(timer.nsecsElapsed() / 1e6);
    for(bool stacked : { true, false }) {
      int const before = peer_painted.paints;
      timer.restart();
      // takeCentralWidget() hands the old tree back to the caller, who must delete it. This
      // happens inside the timed span, so the peer's switch includes tearing down the old tree.
      delete window->takeCentralWidget();
      window->setCentralWidget(peer_tree(stacked));
      wait_for_paint(peer_painted, before);
      peer_switch_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    window->removeEventFilter(&peer_painted);
    delete window;
  }
  auto max = [](std::vector<double> const& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("rounds: %d\n", rounds);
  // The ratio divides the two medians, not round by round: 30 ms against the peer's 10 ms prints
  // 3.00.
  std::printf("open to first frame: median %.1f ms, max %.1f ms (goal 200); peer median %.1f ms, max %.1f ms; ratio %.2f\n",
    median(open_ms), max(open_ms), median(peer_open_ms), max(peer_open_ms), median(open_ms) / median(peer_open_ms));
  std::printf("layout switch to next frame: median %.1f ms, max %.1f ms (goal 100); peer median %.1f ms, max %.1f ms; ratio %.2f\n",
    median(switch_ms), max(switch_ms), median(peer_switch_ms), max(peer_switch_ms), median(switch_ms) / median(peer_switch_ms));
  // The goals are only printed; missing them doesn't change the exit status.
  return 0;
}

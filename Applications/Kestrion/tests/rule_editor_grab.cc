// Renders the rule editor and thread arcs to PNGs on Qt's offscreen
// platform, so that their look can be checked without a display:
//   kestrion_rule_editor_grab OUT_FOLDER [dark]
// writes rule-editor.png (conditions with a group of subrows, a disabled
// row, a selected row), rule-editor-empty.png (the placeholder),
// thread-arcs.png, thread-arcs-vertical.png and thread-arcs-low.png (a view
// 14 pixels high), each with the pointer over its fourth node;
// QT_SCALE_FACTOR=2 renders them at twice the size.
#include "grab_style.h"
#include "rule_editor_driver.h"

#include <toolkit/animation.h>
#include <toolkit/thread_arcs_view.h>

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct shot_t {
  char const* name;
  std::function<QWidget*()> make;
};

VezThreadArcsNodes grab_thread()
{
  // A discussion of 14 messages: replies to the first, to each other, one
  // reply listed before its parent, and two with a style colour.
  std::vector<VezThreadArcsNode> nodes = {
    {1, std::nullopt, {}}, {2, 1, {}}, {3, 1, QColor(220, 60, 60)}, {4, 2, {}}, {5, 3, {}}, {6, 1, {}}, {7, 5, {}},
    {8, 4, {}}, {9, 12, {}}, {10, 6, QColor(60, 160, 80)}, {11, 10, {}}, {12, 2, {}}, {13, 11, {}}, {14, 1, {}}};
  return std::make_shared<std::vector<VezThreadArcsNode> const>(std::move(nodes));
}

QWidget* arcs_window(QSize size, bool vertical)
{
  auto* view = new VezThreadArcsView;
  view->set_is_vertical(vertical);
  view->set_threading_nodes(grab_thread());
  view->set_selected_nodes({6});
  view->resize(size);
  // The pointer over the fourth node, so that the hovered look shows too.
  vez::thread_arcs::layout_t const& layout = view->current_layout();
  if(layout.positions.size() > 3) {
    QPointF const at = view->from_line({ layout.positions[3], layout.center_y });
    QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
  }
  return view;
}

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT_FOLDER [dark]"))
    return 2;
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  vez::toolkit::set_animation_scale(0);
  QString const folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);

  std::vector<std::unique_ptr<ks::test::conditions_driver_t>> drivers;
  auto editor_window = [&drivers](bool empty) {
    auto* window = new QWidget;
    window->setAccessibleName(QStringLiteral("Smart Mailbox"));
    auto* column = new QVBoxLayout(window);
    column->addWidget(new QLabel(QStringLiteral("Messages that match:")));
    auto& driver = *drivers.emplace_back(std::make_unique<ks::test::conditions_driver_t>());
    column->addWidget(driver.view());
    if(empty) {
      driver.show_placeholder();
      window->resize(560, 120);
      return window;
    }
    using row_type_t = VezRuleEditor::row_type_t;
    driver.add_row({{QStringLiteral("field"), QStringLiteral("From")}, {QStringLiteral("text"), QStringLiteral("ann@example.org")}});
    driver.add_row({{QStringLiteral("any"), true}}, row_type_t::compound);
    driver.add_row({{QStringLiteral("field"), QStringLiteral("Subject")}, {QStringLiteral("text"), QStringLiteral("quarterly report")}}, row_type_t::simple, 1);
    driver.add_row({{QStringLiteral("field"), QStringLiteral("Body")}, {QStringLiteral("text"), QStringLiteral("budget")}, {QStringLiteral("disabled"), true}}, row_type_t::simple, 1);
    driver.add_row({{QStringLiteral("field"), QStringLiteral("Any Recipient")}, {QStringLiteral("text"), QString()}});
    window->resize(560, 220);
    window->show();
    driver.rule_editor()->select_row_indexes({4});
    return window;
  };

  std::vector<shot_t> const shots = {
    {"rule-editor", [&] { return editor_window(false); }},
    {"rule-editor-empty", [&] { return editor_window(true); }},
    {"thread-arcs", [] { return arcs_window({520, 90}, false); }},
    {"thread-arcs-vertical", [] { return arcs_window({90, 420}, true); }},
    {"thread-arcs-low", [] { return arcs_window({520, 14}, false); }},
  };

  bool saved = true;
  for(shot_t const& shot : shots) {
    QWidget* widget = shot.make();
    widget->show();
    QEventLoop loop;
    QTimer::singleShot(150, &loop, &QEventLoop::quit);
    loop.exec();
    QString const path = folder + QLatin1Char('/') + QLatin1String(shot.name) + QStringLiteral(".png");
    if(!widget->grab().save(path)) {
      std::fprintf(stderr, "Error: Could not write %s\n", path.toLocal8Bit().constData());
      saved = false;
    }
    widget->hide();
  }
  return saved ? 0 : 1;
}

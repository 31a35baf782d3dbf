// Thread arcs for a thread of 1,000 messages: the layout a new thread needs
// (parents resolved, positions, and every arc's geometry and path), and a
// whole paint of the view, against a bare Qt drawing of as many plain
// half-ellipse arcs and circles into the same image (the peer). Goal: the
// layout within one 16 ms frame.
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/thread_arcs_bench
#include <toolkit/thread_arcs_layout.h>
#include <toolkit/thread_arcs_view.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr std::size_t thread_size = 1000;
constexpr int view_width = 1200, view_height = 120;

// A long discussion: most messages answer one of the last few, some the
// first, a few a message listed later.
VezThreadArcsNodes make_thread()
{
  std::mt19937 random(1000);
  std::vector<VezThreadArcsNode> nodes;
  nodes.reserve(thread_size);
  for(std::size_t i = 0; i < thread_size; ++i) {
    VezThreadArcsNode node{1000000 + i, std::nullopt, {}};
    if(i > 0) {
      std::size_t parent = random() % 10 == 0 ? 0 : i - 1 - random() % std::min<std::size_t>(i, 8);
      if(random() % 50 == 0 && i + 3 < thread_size)
        parent = i + 1 + random() % 3;
      node.parent_node = 1000000 + parent;
    }
    if(random() % 40 == 0)
      node.color = QColor(200, 60, 60);
    nodes.push_back(node);
  }
  return std::make_shared<std::vector<VezThreadArcsNode> const>(std::move(nodes));
}

QApplication& application()
{
  static int argc = 1;
  static char name[] = "thread_arcs_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication app(argc, argv);
  return app;
}

// What a new thread costs before anything is drawn: the view's own work
// when handed a new list (parents resolved), then positions, then every
// arc's geometry and the path it is stroked along.
void BM_LayoutThousand(benchmark::State& state)
{
  application();
  VezThreadArcsView view;
  view.resize(view_width, view_height);
  VezThreadArcsNodes const thread = make_thread();
  for(auto _ : state) {
    VezThreadArcsNodes copy = std::make_shared<std::vector<VezThreadArcsNode> const>(*thread);
    view.set_threading_nodes(copy);
    vez::thread_arcs::layout_t const& layout = view.current_layout();
    std::size_t elements = 0;
    for(std::size_t i = 0; i < thread_size; ++i) {
      if(std::optional<std::size_t> parent = view.ref_index(i))
        elements += VezThreadArcsView::arc_path(vez::thread_arcs::arc(layout, i, *parent), layout.angle).elementCount();
    }
    benchmark::DoNotOptimize(elements);
  }
}
BENCHMARK(BM_LayoutThousand)->Unit(benchmark::kMillisecond);

// A whole paint of the laid-out view: background, three passes of arcs,
// circles and rings.
void BM_PaintThousand(benchmark::State& state)
{
  application();
  VezThreadArcsView view;
  view.resize(view_width, view_height);
  view.set_threading_nodes(make_thread());
  view.set_selected_nodes({1000500});
  QImage image(view_width, view_height, QImage::Format_ARGB32_Premultiplied);
  for(auto _ : state)
    view.render(&image);
}
BENCHMARK(BM_PaintThousand)->Unit(benchmark::kMillisecond);

// The peer: as many antialiased half-ellipse arcs and circles, drawn
// straight with QPainter, at the same places.
void BM_PeerPlainArcsThousand(benchmark::State& state)
{
  application();
  VezThreadArcsNodes const thread = make_thread();
  std::vector<std::uint64_t> ids;
  std::vector<std::optional<std::uint64_t>> parents;
  for(VezThreadArcsNode const& node : *thread) {
    ids.push_back(node.node);
    parents.push_back(node.parent_node);
  }
  auto const refs = vez::thread_arcs::ref_indexes(ids, parents);
  vez::thread_arcs::layout_t const layout = vez::thread_arcs::layout(thread_size, {0, 0, view_width, view_height}, 60, 5);
  QImage image(view_width, view_height, QImage::Format_ARGB32_Premultiplied);
  for(auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(153, 153, 153), 1.5));
    for(std::size_t i = 0; i < thread_size; ++i) {
      if(!refs[i])
        continue;
      double const left = std::min(layout.positions[i], layout.positions[*refs[i]]);
      double const right = std::max(layout.positions[i], layout.positions[*refs[i]]);
      double const depth = std::min((right - left) / 2, layout.depth_limit);
      QRectF const box(left, layout.center_y - depth, right - left, 2 * depth);
      painter.drawArc(box, i % 2 ? 0 : 180 * 16, 180 * 16);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(153, 153, 153));
    for(double x : layout.positions)
      painter.drawEllipse(QPointF(x, layout.center_y), 5, 5);
  }
}
BENCHMARK(BM_PeerPlainArcsThousand)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

/*
 * Draws a reply thread along one line and turns pointer and key input into a current node and
 * delegate calls. Setters and settings changes store state, mark the layout stale where geometry
 * depends on it and ask for a repaint; current_layout then recomputes once, when painting, hit
 * testing or a key press needs it. Layout and hit testing work in horizontal line coordinates, and
 * a vertical view is mapped to and from them at its edges. The hovered node and the resolved
 * parents are indexes into the list held, while the selection is kept by id.
 */
#include "thread_arcs_view.h"

#include "colors.h"
#include "defaults_signals.h"
#include "outside_text.h"

#include <foundation/user_defaults.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QToolTip>

#include <cmath>

namespace ta = vez::thread_arcs;

namespace {

constexpr char angle_key[] = "VezThreadArcsAngle";
constexpr char parent_color_key[] = "VezThreadArcsParentArcColor";
constexpr char children_color_key[] = "VezThreadArcsChildrenArcsColor";
constexpr char other_color_key[] = "VezThreadArcsOtherArcsColor";
constexpr char ring_width_key[] = "VezThreadArcsCircleLineWidth";

void register_thread_arcs_defaults()
{
  static bool const registered = [] {
    vez::defaults::register_defaults({{angle_key, plist::any_t(int32_t(60))}});
    return true;
  }();
  (void)registered;
}

// Missing text, text that is no number, and "inf" or "nan" all give the fallback, so no non-finite
// value reaches the geometry.
double default_number(char const* key, double fallback)
{
  std::optional<std::string> const text = vez::defaults::get_string(key);
  bool ok = false;
  double const value = text ? QString::fromStdString(*text).toDouble(&ok) : 0;
  return ok && std::isfinite(value) ? value : fallback;
}

std::optional<QColor> default_color(char const* key)
{
  std::optional<std::string> const text = vez::defaults::get_string(key);
  return text ? vez::toolkit::color_with_string(*text, vez::toolkit::is_dark_palette()) : std::nullopt;
}

// Read once per process, on the first ring drawn.
double ring_width()
{
  static double const width = [] {
    // A fallback of 0 lets one test send absent, unreadable, zero and negative widths alike to
    // 1.5.
    double const value = default_number(ring_width_key, 0);
    return value > 0 ? value : 1.5;
  }();
  return width;
}

} // namespace

QPainterPath VezThreadArcsView::arc_path(ta::arc_t const& arc, double angle_radians)
{
  QPainterPath path;
  double const a = angle_radians * 180 / M_PI;
  double const r = arc.half_span, R = arc.radius;
  // Distance of the circle centres from the line, on the side away from the bulge. With 60 degrees
  // and a half_span of 10 it is 5.77, so a radius of 11.55 makes the circle pass exactly through
  // the arc's end on the line.
  double const c = r * std::cos(angle_radians) / std::sin(angle_radians);
  QPointF const left_center(arc.left + r, arc.below ? arc.center_y - c : arc.center_y + c);
  QPointF const right_center(arc.right - r, left_center.y());
  QRectF const left_box(left_center.x() - R, left_center.y() - R, 2 * R, 2 * R);
  QRectF const right_box(right_center.x() - R, right_center.y() - R, 2 * R, 2 * R);
  path.moveTo(arc.left, arc.center_y);
  if(arc.below) {
    // Qt counts angles counterclockwise from three o'clock, so 270 is the lowest point. At 60
    // degrees the curve runs from 210 to 270, goes straight to the second circle's lowest point,
    // then climbs from 270 to 330. An arc exactly two half_spans wide has both centres in one
    // place and no straight part.
    path.arcTo(left_box, 270 - a, a);
    path.lineTo(right_center.x(), arc.extreme_y());
    path.arcTo(right_box, 270, a);
  } else {
    path.arcTo(left_box, 90 + a, -a);
    path.lineTo(right_center.x(), arc.extreme_y());
    path.arcTo(right_box, 90, -a);
  }
  return path;
}

VezThreadArcsView::VezThreadArcsView(QWidget* parent) : QWidget(parent), _defaults(new VezUserDefaults(this))
{
  register_thread_arcs_defaults();
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("Thread arcs"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The ring width key is left out because ring_width keeps its first value for the whole process.
  for(char const* key : {angle_key, parent_color_key, children_color_key, other_color_key})
    _defaults->observe(key);
  connect(_defaults, &VezUserDefaults::changed, this, [this] { read_defaults(); });
  read_defaults();
}

VezThreadArcsView::~VezThreadArcsView() = default;

// Runs at construction and on each change of an observed key. It rereads all four settings, so an
// angle or colour given through a setter is replaced then.
void VezThreadArcsView::read_defaults()
{
  set_angle(default_number(angle_key, 60));
  QColor const selection = palette().color(QPalette::Highlight);
  _parent_arc_color = default_color(parent_color_key).value_or(selection);
  _children_arcs_color = default_color(children_color_key).value_or(selection);
  _other_arcs_color = default_color(other_color_key).value_or(QColor::fromRgbF(0.6f, 0.6f, 0.6f, 1.0f));
  update();
}

void VezThreadArcsView::set_threading_nodes(VezThreadArcsNodes nodes)
{
  // Compares the shared pointers, not the contents: a new list with equal nodes still counts as
  // new.
  if(nodes == _nodes)
    return;
  _nodes = std::move(nodes);
  std::vector<std::uint64_t> ids;
  std::vector<std::optional<std::uint64_t>> parents;
  if(_nodes) {
    ids.reserve(_nodes->size());
    parents.reserve(_nodes->size());
    for(VezThreadArcsNode const& node : *_nodes) {
      ids.push_back(node.node);
      parents.push_back(node.parent_node);
    }
  }
  // Must stay parallel to the node list, since painting reads one entry per node without a range
  // check.
  _ref_indexes = ta::ref_indexes(ids, parents);
  // The old index could point past the end of the new list, or at another message.
  _hovered.reset();
  setToolTip(QString());
  _needs_layout = true;
  update();
}

bool VezThreadArcsView::set_selected_nodes(std::vector<std::uint64_t> const& nodes)
{
  // As sets, order and duplicates do not matter: 3, 5, 5 equals 5, 3. Ids absent from the list do
  // no harm and take effect if a later list contains them.
  std::unordered_set<std::uint64_t> selected(nodes.begin(), nodes.end());
  if(selected == _selected)
    return false;
  _selected = std::move(selected);
  update();
  return true;
}

void VezThreadArcsView::set_angle(double degrees)
{
  _angle = degrees;
  _needs_layout = true;
  update();
}

void VezThreadArcsView::set_is_vertical(bool vertical)
{
  if(vertical == _vertical)
    return;
  _vertical = vertical;
  _needs_layout = true;
  // The size hints swap width and height with the orientation, so the parent layout has to ask
  // again.
  updateGeometry();
  update();
}

void VezThreadArcsView::set_parent_arc_color(QColor const& color)
{
  _parent_arc_color = color;
  update();
}

void VezThreadArcsView::set_children_arcs_color(QColor const& color)
{
  _children_arcs_color = color;
  update();
}

void VezThreadArcsView::set_other_arcs_color(QColor const& color)
{
  _other_arcs_color = color;
  update();
}

QSizeF VezThreadArcsView::line_size() const
{
  return _vertical ? QSizeF(height(), width()) : QSizeF(width(), height());
}

QPointF VezThreadArcsView::to_line(QPointF point) const
{
  // Vertical: the line runs from the top down, its "below" to the left.
  return _vertical ? QPointF(point.y(), width() - point.x()) : point;
}

QPointF VezThreadArcsView::from_line(QPointF point) const
{
  // Inverse of to_line, and the same mapping as the painter's rotation. In a view 60 wide, widget
  // point (10, 25) is (25, 50) on the line, and comes back as (60 - 50, 25).
  return _vertical ? QPointF(width() - point.y(), point.x()) : point;
}

// The reference is to the cached member, so a later relayout changes what it shows.
ta::layout_t const& VezThreadArcsView::current_layout()
{
  if(_needs_layout) {
    QSizeF const size = line_size();
    _layout = ta::layout(_nodes ? _nodes->size() : 0, {0, 0, size.width(), size.height()}, _angle, _node_radius);
    _needs_layout = false;
  }
  return _layout;
}

std::optional<std::size_t> VezThreadArcsView::ref_index(std::size_t index) const
{
  return index < _ref_indexes.size() ? _ref_indexes[index] : std::nullopt;
}

QSize VezThreadArcsView::sizeHint() const
{
  return _vertical ? QSize(60, 240) : QSize(240, 60);
}

QSize VezThreadArcsView::minimumSizeHint() const
{
  return _vertical ? QSize(20, 40) : QSize(40, 20);
}

void VezThreadArcsView::resizeEvent(QResizeEvent* event)
{
  _needs_layout = true;
  QWidget::resizeEvent(event);
}

void VezThreadArcsView::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  // Comes before the return for an empty list, so that clearing the nodes also wipes the old
  // drawing.
  painter.fillRect(rect(), palette().color(QPalette::Base));
  ta::layout_t const& layout = current_layout();
  if(!_nodes || _nodes->empty())
    return;
  painter.setRenderHint(QPainter::Antialiasing);
  if(_vertical) {
    painter.translate(width(), 0);
    painter.rotate(90);
  }
  std::vector<VezThreadArcsNode> const& nodes = *_nodes;

  // Grey arcs first, then the arcs touching a selected node over them.
  enum class pass_t { other, node, parent_node };
  // The first pass draws every arc; the second repaints those from a selected node up to its
  // parent, the third those from a selected node down to its replies. When both ends are selected,
  // the third pass wins and the arc has the children colour.
  for(pass_t pass : {pass_t::other, pass_t::node, pass_t::parent_node}) {
    QColor const color = pass == pass_t::other ? _other_arcs_color : pass == pass_t::node ? _parent_arc_color : _children_arcs_color;
    painter.setPen(QPen(color, 1.5));
    painter.setBrush(Qt::NoBrush);
    for(std::size_t i = 0; i < nodes.size(); ++i) {
      std::optional<std::size_t> const parent = _ref_indexes[i];
      if(!parent)
        continue;
      if(pass == pass_t::node && !_selected.contains(nodes[i].node))
        continue;
      if(pass == pass_t::parent_node && !(nodes[i].parent_node && _selected.contains(*nodes[i].parent_node)))
        continue;
      ta::arc_t const arc = ta::arc(layout, i, *parent);
      if(arc.half_span > 0.01)
        painter.drawPath(arc_path(arc, layout.angle));
    }
  }

  double const radius = layout.node_radius;
  QColor const selected = palette().color(QPalette::Highlight);
  // The hovered node moves away from the background, past the other nodes'
  // grey: darker on a light view, lighter on a dark one.
  QColor const hovered = palette().color(QPalette::Base).lightness() < 128 ? QColor(Qt::lightGray) : QColor(Qt::darkGray);
  for(std::size_t i = 0; i < nodes.size(); ++i) {
    QPointF const center(layout.positions[i], layout.center_y);
    if(nodes[i].color.isValid()) {
      double const w = ring_width();
      painter.setPen(QPen(nodes[i].color, w));
      painter.setBrush(Qt::NoBrush);
      // With a radius of 5 and a width of 1.5 the ring is centred at 7 and covers 6.25 to 7.75,
      // which leaves a gap around the disc.
      painter.drawEllipse(center, radius + w + 0.5, radius + w + 0.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(_selected.contains(nodes[i].node) ? selected : _hovered == i ? hovered : _other_arcs_color);
    painter.drawEllipse(center, radius, radius);
  }
  // The keyboard's current node, while the view has the focus.
  if(hasFocus() && _hovered && *_hovered < nodes.size()) {
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    // For a radius of 5 this stroke begins at 7.75, just where a colour ring of the default width
    // ends.
    double const ring = radius + 3.5;
    painter.drawEllipse(QPointF(layout.positions[*_hovered], layout.center_y), ring, ring);
  }
}

void VezThreadArcsView::hover(std::optional<std::size_t> index)
{
  // Stops repeated moves over one node from asking the delegate again. An index passed in must be
  // valid for the current list, as it is used unchecked below.
  if(index == _hovered)
    return;
  _hovered = index;
  QString tip;
  if(_hovered && _delegate) {
    if(std::optional<QString> answer = _delegate->tool_tip_for_node(this, (*_nodes)[*_hovered].node))
      tip = *answer;
  }
  setToolTip(vez::toolkit::tool_tip_text(tip));
  setAccessibleDescription(tip);
  update();
}

void VezThreadArcsView::mouseMoveEvent(QMouseEvent* event)
{
  QPointF const at = to_line(event->position());
  hover(ta::hit_test(current_layout(), at.x(), at.y()));
  QWidget::mouseMoveEvent(event);
}

void VezThreadArcsView::leaveEvent(QEvent* event)
{
  hover(std::nullopt);
  QWidget::leaveEvent(event);
}

void VezThreadArcsView::mouseReleaseEvent(QMouseEvent* event)
{
  // Reports the node already held as hovered, without a new hit test.
  if(event->button() == Qt::LeftButton && _hovered && _delegate)
    _delegate->selected_node(this, (*_nodes)[*_hovered].node);
  QWidget::mouseReleaseEvent(event);
}

void VezThreadArcsView::keyPressEvent(QKeyEvent* event)
{
  std::size_t const count = _nodes ? _nodes->size() : 0;
  if(count == 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  int const back = _vertical ? Qt::Key_Up : Qt::Key_Left;
  int const forward = _vertical ? Qt::Key_Down : Qt::Key_Right;
  // With no current node, back starts at the last and forward at the first. The ends do not wrap:
  // among 5 nodes, forward from 4 stays at 4. The count is at least 1 here, so count - 1 cannot
  // underflow.
  std::optional<std::size_t> next;
  if(event->key() == back)
    next = _hovered ? (*_hovered == 0 ? 0 : *_hovered - 1) : count - 1;
  else if(event->key() == forward)
    next = _hovered ? std::min(*_hovered + 1, count - 1) : 0;
  else if(event->key() == Qt::Key_Home)
    next = 0;
  else if(event->key() == Qt::Key_End)
    next = count - 1;
  else if((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _hovered) {
    if(_delegate)
      _delegate->selected_node(this, (*_nodes)[*_hovered].node);
    // The key counts as handled even without a delegate; with no current node it goes to the base
    // class instead.
    return;
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  hover(next);
  ta::layout_t const& layout = current_layout();
  // Key presses bring no tool tip event, so the text hover has just set is shown by hand, at the
  // edge of the node's hover band.
  if(!toolTip().isEmpty())
    QToolTip::showText(mapToGlobal(from_line({layout.positions[*next], layout.center_y + layout.hover_half}).toPoint()), toolTip(), this);
}

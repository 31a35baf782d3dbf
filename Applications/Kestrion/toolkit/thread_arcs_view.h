#pragma once
// One message thread drawn as thread arcs: every message a small circle on
// one line, in the order the caller lists them, and every reply joined to
// the message it replies to by an arc that leaves the line at a fixed angle,
// alternately below and above it. The arcs of selected messages stand out in
// their own colours; a hovered message shows its tool tip; a click reports
// the message to the delegate.
//
// The view knows nothing of messages: a node is an opaque 64-bit identity
// (the caller's message id), compared by value. Geometry is
// vez::thread_arcs (thread_arcs_layout.h), which also settles how views
// lower than 20 pixels and replies listed before their parent draw.
//
// Keyboard: Left and Right (Up and Down when vertical), Home and End move
// through the messages as hovering does; Return or Space reports the
// current one as a click does.
//
// Settings (user defaults): "VezThreadArcsAngle" (60), the colour texts
// "VezThreadArcsParentArcColor", "VezThreadArcsChildrenArcsColor" and
// "VezThreadArcsOtherArcsColor" (toolkit/colors.h; the selection colour and
// a mid grey without them), and "VezThreadArcsCircleLineWidth" (1.5 for 0
// or none), read once per process. Changes reach every view at once.
//
// Main thread only.
#include "thread_arcs_layout.h"

#include <QtGui/QColor>
#include <QtGui/QPainterPath>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class VezUserDefaults;

struct VezThreadArcsNode {
  std::uint64_t node = 0;
  std::optional<std::uint64_t> parent_node;
  QColor color; // a ring around the circle when valid
};
using VezThreadArcsNodes = std::shared_ptr<std::vector<VezThreadArcsNode> const>;

class VezThreadArcsView;

// Each answer is optional: a delegate that gives no tool tip leaves none.
class VezThreadArcsDelegate {
public:
  virtual ~VezThreadArcsDelegate() = default;
  virtual std::optional<QString> tool_tip_for_node(VezThreadArcsView*, std::uint64_t) { return std::nullopt; }
  virtual void selected_node(VezThreadArcsView*, std::uint64_t) { }
};

class VezThreadArcsView final : public QWidget {
  Q_OBJECT
public:
  explicit VezThreadArcsView(QWidget* parent = nullptr);
  ~VezThreadArcsView() override;

  void set_delegate(VezThreadArcsDelegate* delegate) { _delegate = delegate; }

  // The very list already held changes nothing; another is laid out anew.
  void set_threading_nodes(VezThreadArcsNodes nodes);
  VezThreadArcsNodes const& threading_nodes() const { return _nodes; }
  // False when the selection equals the one held (nothing is redrawn).
  bool set_selected_nodes(std::vector<std::uint64_t> const& nodes);

  double angle() const { return _angle; }
  void set_angle(double degrees);
  double node_radius() const { return _node_radius; }
  void set_node_radius(double radius) { _node_radius = radius; }
  bool is_vertical() const { return _vertical; }
  void set_is_vertical(bool vertical);

  QColor parent_arc_color() const { return _parent_arc_color; }
  QColor children_arcs_color() const { return _children_arcs_color; }
  QColor other_arcs_color() const { return _other_arcs_color; }
  void set_parent_arc_color(QColor const& color);
  void set_children_arcs_color(QColor const& color);
  void set_other_arcs_color(QColor const& color);

  // The laid-out geometry, in the view's own (unrotated) coordinates.
  vez::thread_arcs::layout_t const& current_layout();
  std::optional<std::size_t> ref_index(std::size_t index) const;
  // The node under the pointer (or the keyboard's current node).
  std::optional<std::size_t> hovered_index() const { return _hovered; }
  // A point of the widget in the line's coordinates (rotated when vertical).
  QPointF to_line(QPointF point) const;
  QPointF from_line(QPointF point) const;

  // The path an arc is stroked along, in the line's coordinates.
  static QPainterPath arc_path(vez::thread_arcs::arc_t const& arc, double angle_radians);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void read_defaults();
  void hover(std::optional<std::size_t> index);
  QSizeF line_size() const;

  VezThreadArcsDelegate* _delegate = nullptr;
  VezThreadArcsNodes _nodes;
  std::vector<std::optional<std::size_t>> _ref_indexes;
  std::unordered_set<std::uint64_t> _selected;
  std::optional<std::size_t> _hovered;
  vez::thread_arcs::layout_t _layout;
  bool _needs_layout = true;
  double _angle = 60;
  double _node_radius = 5;
  bool _vertical = false;
  QColor _parent_arc_color, _children_arcs_color, _other_arcs_color;
  VezUserDefaults* _defaults;
};

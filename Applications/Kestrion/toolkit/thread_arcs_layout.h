#pragma once
// The geometry of thread arcs (VezThreadArcsView), without widgets: where
// each message of a thread sits on the line, the arc that joins a reply to
// the message it replies to, and which message a point is over. All pure
// functions of their inputs, in the view's own coordinates with y growing
// downward; the view rotates them for its vertical form.
//
// Two cases the drawing leaves open are settled here so that every arc stays
// inside the view:
// - A view lower than 20 pixels has no room for the usual 10-pixel margin:
//   its arcs then reach at most half way from the line to the edge (less
//   the half pixel a stroke needs), and its circles shrink to a third of
//   the half-height. (A view of at least 20 pixels keeps the 10-pixel
//   margin; its circles shrink only where they would not fit.)
// - A reply listed before the message it replies to is joined by the same
//   arc as if the two were in order (the arc spans between them either way).
//
// Any thread (values only).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vez::thread_arcs {

struct rect_t {
  double x = 0, y = 0, width = 0, height = 0;
};

struct layout_t {
  double center_y = 0;     // the line
  double step = 0;         // distance between neighbouring messages
  double hover_half = 0;   // half the side of each message's hover square
  double depth_limit = 0;  // how far an arc may leave the line
  double angle = 0;        // the angle an arc leaves the line at, radians
  double node_radius = 0;  // the circle's radius, made to fit the height
  std::vector<double> positions; // x of each message's centre
};

// For each node, the index of the first node whose identity is its parent's,
// or nothing (no parent, or a parent outside the thread).
std::vector<std::optional<std::size_t>> ref_indexes(std::vector<std::uint64_t> const& nodes, std::vector<std::optional<std::uint64_t>> const& parents);

// Lays `count` messages out in `bounds`, arcs leaving the line at
// `angle_degrees` (clamped to 1..179), circles of `node_radius`.
layout_t layout(std::size_t count, rect_t bounds, double angle_degrees, double node_radius);

// One arc: from the left end down (or up) along a circle of `radius` to the
// depth, straight at that depth when the arc is flattened, and up (or down)
// along a second circle to the right end.
struct arc_t {
  double left = 0, right = 0; // x of the two ends, on the line
  double center_y = 0;        // the line
  double radius = 0;          // of the two circular ends
  double half_span = 0;       // horizontal extent of each circular end
  double depth = 0;           // how far the arc leaves the line (>= 0)
  bool below = true;          // below the line (even index) or above (odd)
  // The extreme y the arc reaches.
  double extreme_y() const { return below ? center_y + depth : center_y - depth; }
  bool flattened() const { return right - left > 2 * half_span + 1e-9; }
};

// The arc joining the node at `index` to the one at `ref_index`.
arc_t arc(layout_t const& layout, std::size_t index, std::size_t ref_index);

// The message whose hover square holds the point, the first in list order
// when squares overlap; nothing over empty space.
std::optional<std::size_t> hit_test(layout_t const& layout, double x, double y);

} // namespace vez::thread_arcs

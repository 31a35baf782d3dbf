#include "thread_arcs_layout.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

namespace vez::thread_arcs {

namespace {

// The margin an arc keeps from the edge of the view, and the height below
// which that margin no longer fits.
constexpr double edge_margin = 10;
constexpr double low_view_height = 2 * edge_margin;

// The width of a colour ring and its gap, which must fit with the circle.
constexpr double ring_extent = 2.75;

double longest_half_span(layout_t const& layout)
{
  return layout.depth_limit * std::cos(layout.angle / 2) / std::sin(layout.angle / 2);
}

} // namespace

std::vector<std::optional<std::size_t>> ref_indexes(std::vector<std::uint64_t> const& nodes, std::vector<std::optional<std::uint64_t>> const& parents)
{
  std::unordered_map<std::uint64_t, std::size_t> first;
  first.reserve(nodes.size());
  for(std::size_t i = 0; i < nodes.size(); ++i)
    first.emplace(nodes[i], i);
  std::vector<std::optional<std::size_t>> result(nodes.size());
  for(std::size_t i = 0; i < nodes.size() && i < parents.size(); ++i) {
    if(!parents[i])
      continue;
    if(auto found = first.find(*parents[i]); found != first.end())
      result[i] = found->second;
  }
  return result;
}

layout_t layout(std::size_t count, rect_t bounds, double angle_degrees, double node_radius)
{
  layout_t result;
  double const h = bounds.height / 2;
  result.center_y = bounds.y + h;
  result.angle = std::clamp(angle_degrees, 1.0, 179.0) * std::numbers::pi / 180;
  if(bounds.height >= low_view_height) {
    result.depth_limit = h - edge_margin;
    result.node_radius = std::min(node_radius, std::max(h - ring_extent, 0.5));
  } else {
    // A low view: arcs reach half way to the edge, less the half pixel of
    // their stroke, and circles shrink to a third of the half-height so the
    // arcs still show beside them.
    result.depth_limit = std::max(h - 1, 0.0) / 2;
    result.node_radius = std::min(node_radius, std::max((h - 1) / 3, 0.5));
  }
  if(count == 0)
    return result;
  double const spacing = count >= 2 ? bounds.width / static_cast<double>(count) : 0;
  result.step = std::max(std::min(2 * longest_half_span(result), spacing), 0.0);
  result.hover_half = node_radius + 4;
  if(result.step != 0 && result.step < 2.5 * result.hover_half)
    result.hover_half = result.step / 2.5;
  double x = bounds.x + bounds.width / 2 - 0.5 * result.step * static_cast<double>(count - 1);
  result.positions.reserve(count);
  for(std::size_t i = 0; i < count; ++i, x += result.step)
    result.positions.push_back(x);
  return result;
}

arc_t arc(layout_t const& layout, std::size_t index, std::size_t ref_index)
{
  arc_t result;
  double const x1 = layout.positions[index], x2 = layout.positions[ref_index];
  result.left = std::min(x1, x2);
  result.right = std::max(x1, x2);
  result.center_y = layout.center_y;
  result.below = index % 2 == 0;
  double const theta = layout.angle;
  result.half_span = std::min((result.right - result.left) / 2, longest_half_span(layout));
  result.radius = result.half_span / std::sin(theta);
  result.depth = result.half_span * std::tan(theta / 2);
  return result;
}

std::optional<std::size_t> hit_test(layout_t const& layout, double x, double y)
{
  double const s = layout.hover_half;
  if(y < layout.center_y - s || y >= layout.center_y + s)
    return std::nullopt;
  for(std::size_t i = 0; i < layout.positions.size(); ++i) {
    if(x >= layout.positions[i] - s && x < layout.positions[i] + s)
      return i;
  }
  return std::nullopt;
}

} // namespace vez::thread_arcs

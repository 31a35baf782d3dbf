/*
 * Tests which marker headers the tree has; "#dummy-message" decides alone, before the sender's
 * mark is looked at.
 */
#include "placeholder_marker.h"

#include "body_part.h"

#include <foundation/no_header_value.h>

namespace placeholder {

bool is_placeholder_tree(body_part_t const& tree)
{
  auto const has = [&](char const* name) { return has_header_value(tree.get_header(name, no_header_value)); };
  return has("#dummy-message") || (has(marker_header) && !has(sender_mark));
}

} // namespace placeholder

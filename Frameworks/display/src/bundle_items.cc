/*
 * Holds one process-wide lookup function in a function-local static, created at first use, and
 * answers null while that function is empty.
 */
#include "bundle_items.h"

namespace bundles {
namespace {

lookup_function_t& installed_lookup()
{
  static lookup_function_t lookup;
  return lookup;
}

} // namespace

void install_lookup(lookup_function_t lookup)
{
  installed_lookup() = std::move(lookup);
}

std::shared_ptr<item_t const> lookup(vez::uuid_t const& uuid)
{
  lookup_function_t const& function = installed_lookup();
  return function ? function(uuid) : nullptr;
}

} // namespace bundles

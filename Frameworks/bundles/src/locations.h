#pragma once
// Where bundles are installed, in priority order (the first copy of an item
// wins). On this platform:
//   1. the support folder (application_t::support), the user's own: the only
//      one written to (item_t::save)
//   2. its "Pristine Copy"
//   3. its "Managed" (where the shipped bundles are unpacked)
//   4. the system-wide data folder "/usr/local/share/<name>"
//   5. its "Pristine Copy"
//   6. the shipped resources: the resource folder that holds "Bundles"
//      (this framework's resources/ in the build tree)
// Each is a root; the bundle folders the index reads are the roots joined
// with "Bundles".
//
// Thread: any; computed once per process.
#include <string>
#include <vector>

namespace bundles {

std::vector<std::string> const& locations_vector();

// The six roots joined with "Bundles", in the same order.
std::vector<std::string> bundle_folders();

} // namespace bundles

/*
 * Works out the six bundle roots once per process, in a function-local static whose initialisation
 * C++ makes thread-safe, and derives the bundle folders from that list on request.
 */
#include "locations.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>

namespace bundles {

std::vector<std::string> const& locations_vector()
{
  static std::vector<std::string> const locations = [] {
    std::string const user = vez::application_t::support(".");
    std::string const system = path::join("/usr/local/share", vez::application_t::name());
    std::string const shipped_bundles = vez::application_t::resources("Bundles");
    return std::vector<std::string>{
      user,
      path::join(user, "Pristine Copy"),
      path::join(user, "Managed"),
      system,
      path::join(system, "Pristine Copy"),
      is_no_header_value(shipped_bundles) ? std::string(no_header_value) : path::parent(shipped_bundles),
    };
  }();
  return locations;
}

std::vector<std::string> bundle_folders()
{
  std::vector<std::string> folders;
  // A root without a value is passed on as it is, not joined, so the result keeps six entries in
  // the order of the roots.
  for(std::string const& location : locations_vector())
    folders.push_back(is_no_header_value(location) ? location : path::join(location, "Bundles"));
  return folders;
}

} // namespace bundles

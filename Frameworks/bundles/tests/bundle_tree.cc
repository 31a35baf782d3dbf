/*
 * Makes bundle folders on disk for a test and builds the index from them. A tree_t empties and
 * creates the folders, the test fills them through write_plist, and build reads what is there at
 * that moment. The folders are the same for each tree_t, so two of them must not be alive at once.
 */
#include "bundle_tree.h"

#include <bundles/locations.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <cstdlib>

namespace bundles::test {

std::string const& support_folder()
{
  // The test binary's main() gives the whole run a private home, so the
  // support folder lies inside it.
  static std::string const folder = vez::application_t::support(".");
  return folder;
}

std::string write_plist(std::string const& folder, std::string const& relative, plist::dictionary_t const& plist)
{
  std::string const file = path::join(folder, relative);
  path::make_dir(path::parent(file));
  // A failed write marks the test as failed but does not stop it, and the path is returned all the
  // same.
  EXPECT_TRUE(plist::save(file, plist, plist::plist_format_xml)) << file;
  return file;
}

tree_t::tree_t()
{
  support_folder(); // fixed before the locations are computed
  std::vector<std::string> const& locations = locations_vector();
  for(size_t i = 0; i < 3; ++i)
  {
    std::string const folder = path::join(locations[i], "Bundles");
    // Clears what an earlier run that did not reach the destructor may have left.
    ks::test::remove_tree(folder);
    path::make_dir(folder);
    _folders.push_back(folder);
  }
}

tree_t::~tree_t()
{
  for(std::string const& folder : _folders)
    ks::test::remove_tree(folder);
}

std::pair<std::vector<item_ptr>, menu_map_t> tree_t::build()
{
  // This cache lasts for one call, so nothing read by an earlier build is reused.
  plist::cache_t cache(prune_dictionary);
  return build(cache);
}

std::pair<std::vector<item_ptr>, menu_map_t> tree_t::build(plist::cache_t& cache)
{
  return create_bundle_index(_folders, cache);
}

std::vector<std::string> names(std::vector<item_ptr> const& items)
{
  std::vector<std::string> result;
  for(item_ptr const& item : items)
    result.push_back(item->name());
  return result;
}

} // namespace bundles::test

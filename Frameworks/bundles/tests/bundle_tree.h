#pragma once
// Bundle trees for the tests: a folder per location under the support
// folder of the run's private home (the user's own, "Pristine Copy",
// "Managed"), filled with property-list files.
#include <bundles/index.h>
#include <foundation/plist.h>

#include <string>
#include <vector>

namespace bundles::test {

// The support folder of the test binary (the first location).
std::string const& support_folder();

// Writes `plist` (XML) at `folder`/`relative`, making the folders; the path.
std::string write_plist(std::string const& folder, std::string const& relative, plist::dictionary_t const& plist);

// A fresh tree of bundle folders: the user's, "Pristine Copy", "Managed";
// removed with the object.
class tree_t {
public:
  tree_t();
  ~tree_t();
  tree_t(tree_t const&) = delete;
  tree_t& operator=(tree_t const&) = delete;

  std::vector<std::string> const& folders() const { return _folders; }
  std::string const& user() const { return _folders[0]; }
  std::string const& managed() const { return _folders[2]; }

  // The index of the folders through a fresh cache (or `cache`).
  std::pair<std::vector<item_ptr>, menu_map_t> build();
  std::pair<std::vector<item_ptr>, menu_map_t> build(plist::cache_t& cache);

private:
  std::vector<std::string> _folders;
};

std::vector<std::string> names(std::vector<item_ptr> const& items);

} // namespace bundles::test

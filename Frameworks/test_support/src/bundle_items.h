#pragma once
// Installed bundle items for tests of their readers (themes of the display
// and the composer): each item's property list is written to a file of its
// own, as the index builder would have found it, and the items become the
// process-wide index while the object lives. Header only, so the support
// library itself does not depend on the bundle framework.
#include <bundles/index.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <string>
#include <vector>

namespace ks::test {

class installed_items_t {
public:
  struct entry_t {
    std::string uuid;
    bundles::kind_t kind;
    plist::dictionary_t plist;
  };

  explicit installed_items_t(std::vector<entry_t> const& entries) : _folder(make_temp_dir("ks-items"))
  {
    std::vector<bundles::item_ptr> items{ bundles::item_t::menu_item_separator() };
    for(size_t i = 0; i < entries.size(); ++i)
    {
      auto item = std::make_shared<bundles::item_t>(vez::uuid_t(entries[i].uuid), nullptr, entries[i].kind);
      std::string const file = path::join(_folder, std::to_string(i) + ".plist");
      plist::save(file, entries[i].plist, plist::plist_format_xml);
      item->add_path(file);
      item->initialize(entries[i].plist);
      items.push_back(item);
    }
    bundles::set_index(items, {});
  }

  ~installed_items_t()
  {
    bundles::set_index({ bundles::item_t::menu_item_separator() }, {});
    remove_tree(_folder);
  }

  installed_items_t(installed_items_t const&) = delete;
  installed_items_t& operator=(installed_items_t const&) = delete;

private:
  std::string _folder;
};

} // namespace ks::test

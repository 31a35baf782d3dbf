#pragma once
// The real controller over a temporary store with Anna's account, and
// bundle command items made from property lists for the commands on
// messages and the actions that run them.
#include "moving_fixture.h"

#include <bundles/item.h>
#include <foundation/uuid.h>

#include <memory>
#include <string>

namespace ks::test {

class rules_test_t : public moving_test_t {
protected:
  void SetUp() override { start_with_account(); }
  // The store's writes of command files finish on the main queue: let them
  // run while the store is still there.
  void TearDown() override { pump(); }

  // A command item whose script is `script` (a POSIX sh body).
  // The property list is read from its file, as for an installed item.
  std::shared_ptr<bundles::item_t> command_item(plist::dictionary_t plist, std::string const& script)
  {
    plist["command"] = "#!/bin/sh\n" + script;
    if(!plist.contains("uuid"))
      plist["uuid"] = vez::to_s(vez::uuid_t::random());
    if(!plist.contains("name"))
      plist["name"] = "Test command";
    auto item = std::make_shared<bundles::item_t>(vez::uuid_t(std::get<std::string>(plist["uuid"])), nullptr,
      bundles::kItemTypeCommand);
    std::string const file = path::join(home.path(), "item-" + std::to_string(++_items) + ".plist");
    plist::save(file, plist, plist::plist_format_xml);
    item->add_path(file);
    item->initialize(plist);
    return item;
  }

private:
  int _items = 0;
};

} // namespace ks::test

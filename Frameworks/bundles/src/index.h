#pragma once
// The installed bundle items: the index built from the bundle folders
// (index_builder.h) becomes the process-wide item list through `set_index`,
// which tells every listener before and after. Everything else finds items
// here: by UUID, by a field value in a scope context with a rank, as the
// children of a bundle's menu, and by key equivalent. The most asked fields
// are answered from tables built on first use and dropped at every new index.
//
// Thread: `set_index`, `query`, `lookup` and `menu` on the main thread (no
// query may run on another thread while `set_index` does); the query cache,
// the settings cache and the listener list each have their own mutex.
// Failure: none; a missing item, field or menu gives an empty result, the
// missing-value marker or false.
#include "callbacks.h"
#include "index_builder.h"
#include "item.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bundles {

class callback_t {
public:
  virtual ~callback_t() = default;
  virtual void bundles_will_change() {}
  virtual void bundles_did_change() = 0;
};

// Ranks to items; among equal ranks the one inserted last comes first when
// read from the highest rank down.
using ranked_t = std::multimap<double, item_ptr>;

// Replaces the item list (the separator first) and the menu map, empties the
// query caches and tells the listeners.
void set_index(std::vector<item_ptr> const& items, menu_map_t const& menus);
std::vector<item_ptr> const& all_items();

void add_callback(callback_t* callback);
void remove_callback(callback_t* callback);

// `field` kFieldAny matches any item; a null `bundle` any bundle; a context of
// two scope::wildcard scopes ranks every match 1.0.
std::vector<item_ptr> query(std::string const& field, std::string const& value, scope::context_t const& context,
  int32_t kind_mask = kItemTypeAny, vez::uuid_t const& bundle = vez::uuid_t(), bool best_only = true,
  bool include_disabled = false, bool resolve_proxies = true);

void search(std::string const& field, std::string const& value, scope::context_t const& context, int32_t kind_mask,
  vez::uuid_t const& bundle, bool include_disabled, bool resolve_proxies, ranked_t& out);

// Deleted and disabled items are found too.
item_ptr lookup(vez::uuid_t const& uuid);

// The item's own flag or its bundle's (one level).
bool is_deleted(item_ptr const& item);
bool is_disabled(item_ptr const& item);

// The item's key equivalent (an event string), or the missing-value marker.
std::string key_equivalent(item_ptr const& item);

std::vector<item_ptr> items_for_proxy(item_ptr const& proxy, scope::context_t const& context, int32_t kind_mask,
  vez::uuid_t const& bundle, bool best_only, bool include_disabled);
void resolve_proxy(item_ptr const& proxy, scope::context_t const& context, int32_t kind_mask, vez::uuid_t const& bundle,
  bool include_disabled, ranked_t& out);

// The value of "settings.<name>" of the best settings item for the context;
// the boolean false when there is none. `out_item` receives the item.
plist::any_t value_for_setting(std::string const& name, scope::context_t const& context, item_ptr* out_item = nullptr);

} // namespace bundles

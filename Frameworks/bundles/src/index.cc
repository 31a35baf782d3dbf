/*
 * Holds the process-wide item list and menu map and answers searches on them. `set_index` replaces
 * both, clears the tables derived from them and tells the listeners. `query` collects matches
 * through `search` into a multimap ordered by rank and reads it from the top; a proxy item found
 * on the way is replaced by the items its content names, by way of a nested search. Field tables,
 * menus and the UUID map are built on first use under one recursive mutex, while settings have a
 * cache of their own that listens for index changes.
 */
#include "index.h"

#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <platform/log.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <unordered_map>

namespace bundles {

namespace {

std::vector<item_ptr>& items_storage()
{
  // The separator is in the list even before the first `set_index`. Function-local statics make
  // these lists usable from whichever initializer asks first.
  static std::vector<item_ptr> items{ item_t::menu_item_separator() };
  return items;
}

menu_map_t& menus_storage()
{
  static menu_map_t menus;
  return menus;
}

vez::callbacks_t<callback_t>& callbacks()
{
  static vez::callbacks_t<callback_t> list;
  return list;
}

// Tables built on first use from the current index and dropped with it.
struct cache_t {
  // Recursive because `search` keeps it locked while it tests items, and a proxy among them starts
  // another `search` on the same thread.
  std::recursive_mutex mutex;
  std::map<std::string, std::multimap<std::string, item_ptr>> fields;
  std::map<vez::uuid_t, std::vector<item_ptr>> menus;
  bool menus_built = false;
  std::map<vez::uuid_t, item_ptr> uuids;

  void clear()
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fields.clear();
    menus.clear();
    menus_built = false;
    uuids.clear();
  }

  std::multimap<std::string, item_ptr> const& field_table(std::string const& field)
  {
    auto it = fields.find(field);
    if(it != fields.end())
      return it->second;
    // References into a `std::map` survive later insertions, so a nested search may add the table
    // of another field while a caller still walks this one.
    std::multimap<std::string, item_ptr>& table = fields[field];
    for(item_ptr const& item : items_storage())
    {
      // These items are missing from the tables for good, which is why `search` must not use a
      // table when disabled items are wanted.
      if(is_deleted(item) || is_disabled(item))
        continue;
      for(std::string const& value : item->values_for_field(field))
        table.emplace(value, item);
    }
    return table;
  }

  void build_menus()
  {
    std::map<vez::uuid_t, std::map<vez::uuid_t, item_ptr>> by_bundle;
    std::vector<vez::uuid_t> bundle_order;
    for(item_ptr const& item : items_storage())
    {
      // Gives a bundle without any items a group too. `try_emplace` reports whether the group is
      // new, so each bundle enters the order once, whether the bundle itself or one of its items
      // comes first in the list.
      if(item->kind() == kItemTypeBundle && !item->bundle() && by_bundle.try_emplace(item->uuid()).second)
        bundle_order.push_back(item->uuid());
      if(!item->bundle())
        continue;
      auto [group, inserted] = by_bundle.try_emplace(item->bundle()->uuid());
      if(inserted)
        bundle_order.push_back(item->bundle()->uuid());
      group->second.emplace(item->uuid(), item);
    }

    for(vez::uuid_t const& bundle : bundle_order)
    {
      std::map<vez::uuid_t, item_ptr> const& group = by_bundle[bundle];
      std::set<vez::uuid_t> placed;
      setup_menu(bundle, group, placed);

      std::vector<item_ptr> unplaced;
      for(auto const& [uuid, item] : group)
      {
        // Items that no menu mentions are not lost: they go to the end of the bundle's top menu,
        // sorted by name without regard to ASCII case. The stable sort leaves equal names in UUID
        // order, the order of `group`.
        if((item->kind() & kItemTypeMenuTypes) && !item->hide_from_user() && !placed.count(uuid))
          unplaced.push_back(item);
      }
      std::stable_sort(unplaced.begin(), unplaced.end(), [](item_ptr const& a, item_ptr const& b) {
        return text::ascii_casecmp(a->name(), b->name()) < 0;
      });
      std::vector<item_ptr>& list = menus[bundle];
      list.insert(list.end(), unplaced.begin(), unplaced.end());
    }
    menus_built = true;
  }

  void setup_menu(vez::uuid_t const& menu, std::map<vez::uuid_t, item_ptr> const& group, std::set<vez::uuid_t>& placed)
  {
    auto children = menus_storage().find(menu);
    if(children == menus_storage().end())
      return;
    // This reference stays valid while the recursion below adds the lists of submenus to the same
    // map.
    std::vector<item_ptr>& list = menus[menu];
    for(vez::uuid_t const& child : children->second)
    {
      // Only items of the same bundle can be placed. A UUID that is neither in the group nor the
      // separator is skipped silently.
      if(auto it = group.find(child); it != group.end())
      {
        placed.insert(child);
        if(it->second->hide_from_user())
          continue;
        list.push_back(it->second);
        if(it->second->kind() == kItemTypeMenu)
          setup_menu(child, group, placed);
      }
      else if(child == vez::uuid_t(kSeparatorUUID))
      {
        list.push_back(item_t::menu_item_separator());
      }
    }
  }
};

cache_t& cache()
{
  static cache_t instance;
  return instance;
}

bool is_cached_field(std::string const& field)
{
  return field == kFieldKeyEquivalent || field == kFieldTabTrigger || field == kFieldSemanticClass
    || field == kFieldGrammarScope || field == kFieldSettingName;
}

std::vector<std::string> proxy_alternatives(item_ptr const& proxy)
{
  std::string content;
  std::vector<std::string> alternatives;
  auto it = proxy->plist().find("content");
  if(it == proxy->plist().end() || !plist::convert_to(it->second, content) || !std::holds_alternative<std::string>(it->second))
    return alternatives;
  // The content "a || b" gives the alternatives "a" and "b", in order of preference.
  for(std::string const& piece : text::split(content, "||"))
    alternatives.push_back(text::trim(piece, " \t\r\n"));
  return alternatives;
}

// The settings cache: name and context to the best settings item (or none).
class settings_cache_t : public callback_t {
public:
  // Registers itself when `value_for_setting` first creates it; from then on each new index
  // empties it.
  settings_cache_t() { add_callback(this); }

  void bundles_did_change() override
  {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
  }

  std::mutex mutex;
  // A null item is a valid entry and records that no settings item matched, so the query is not
  // repeated.
  std::map<std::string, item_ptr> entries;
};

} // namespace

void set_index(std::vector<item_ptr> const& items, menu_map_t const& menus)
{
  // Listeners told here can still read the old index. The caches are cleared after both lists are
  // replaced and before the second call, so that listeners asking again then get tables built from
  // the new items.
  callbacks()(&callback_t::bundles_will_change);
  items_storage() = items;
  menus_storage() = menus;
  cache().clear();
  callbacks()(&callback_t::bundles_did_change);
}

std::vector<item_ptr> const& all_items()
{
  return items_storage();
}

void add_callback(callback_t* callback)
{
  callbacks().add(callback);
}

void remove_callback(callback_t* callback)
{
  callbacks().remove(callback);
}

bool is_deleted(item_ptr const& item)
{
  return item->is_deleted_flag() || (item->bundle() && item->bundle()->is_deleted_flag());
}

bool is_disabled(item_ptr const& item)
{
  return item->is_disabled_flag() || (item->bundle() && item->bundle()->is_disabled_flag());
}

void search(std::string const& field, std::string const& value, scope::context_t const& context, int32_t kind_mask,
  vez::uuid_t const& bundle, bool include_disabled, bool resolve_proxies, ranked_t& out)
{
  auto test = [&](item_ptr const& item) {
    std::optional<double> const rank = item->does_match(field, value, context, kind_mask, bundle);
    if(!rank)
      return;
    // The proxy's own rank is discarded; its targets enter `out` with the ranks of their own
    // matches.
    if(item->kind() == kItemTypeProxy && resolve_proxies)
      resolve_proxy(item, context, kind_mask, bundle, include_disabled, out);
    else
      out.emplace(*rank, item);
  };

  if(!include_disabled && bundle.is_null() && is_cached_field(field))
  {
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    auto const& table = cache().field_table(field);
    if(field == kFieldSemanticClass)
    {
      // The class and every class that continues it with ".": the keys from
      // the value up to the value followed by "/" ("." + 1).
      for(auto it = table.lower_bound(value), last = table.lower_bound(value + "/"); it != last; ++it)
        test(it->second);
    }
    else
    {
      auto range = table.equal_range(value);
      for(auto it = range.first; it != range.second; ++it)
        test(it->second);
    }
    return;
  }

  for(item_ptr const& item : items_storage())
  {
    // Deleted items stay out even when disabled ones are asked for.
    if(is_deleted(item) || (!include_disabled && is_disabled(item)))
      continue;
    test(item);
  }
}

std::vector<item_ptr> query(std::string const& field, std::string const& value, scope::context_t const& context,
  int32_t kind_mask, vez::uuid_t const& bundle, bool best_only, bool include_disabled, bool resolve_proxies)
{
  ranked_t ranked;
  search(field, value, context, kind_mask, bundle, include_disabled, resolve_proxies, ranked);
  std::vector<item_ptr> result;
  for(auto it = ranked.rbegin(); it != ranked.rend(); ++it)
  {
    // With ranks 0.5, 1.0 and 1.0 the loop takes both items ranked 1.0 and stops at 0.5, so "best
    // only" can return several items.
    if(best_only && it->first != ranked.rbegin()->first)
      break;
    result.push_back(it->second);
  }
  return result;
}

item_ptr lookup(vez::uuid_t const& uuid)
{
  std::lock_guard<std::recursive_mutex> lock(cache().mutex);
  auto& uuids = cache().uuids;
  // Emptiness serves as the "not built" mark. `emplace` keeps the first item when a UUID occurs
  // twice.
  if(uuids.empty())
  {
    for(item_ptr const& item : items_storage())
      uuids.emplace(item->uuid(), item);
  }
  auto it = uuids.find(uuid);
  return it == uuids.end() ? nullptr : it->second;
}

std::vector<item_ptr> item_t::menu(bool include_disabled) const
{
  std::lock_guard<std::recursive_mutex> lock(cache().mutex);
  if(!cache().menus_built)
    cache().build_menus();
  std::vector<item_ptr> result;
  auto it = cache().menus.find(_uuid);
  if(it == cache().menus.end())
    return result;
  for(item_ptr const& child : it->second)
  {
    // The cached lists still contain deleted and disabled items; filtering on each call lets one
    // list serve both values of `include_disabled`.
    if(!is_deleted(child) && (include_disabled || !is_disabled(child)))
      result.push_back(child);
  }
  return result;
}

std::string key_equivalent(item_ptr const& item)
{
  std::string const own = item->value_for_field(kFieldKeyEquivalent);
  // A proxy returns here even without a key of its own, so the recursive call below goes only one
  // level deep.
  if(!is_no_header_value(own) || item->kind() == kItemTypeProxy)
    return own;
  std::string const semantic_class = item->value_for_field(kFieldSemanticClass);
  if(is_no_header_value(semantic_class))
    return no_header_value;
  for(item_ptr const& candidate : items_storage())
  {
    if(candidate->kind() != kItemTypeProxy)
      continue;
    auto content = candidate->plist().find("content");
    auto const* text = content == candidate->plist().end() ? nullptr : std::get_if<std::string>(&content->second);
    // A proxy with the content "a.b" lends its key to an item of class "a.b.c". The first proxy
    // that fits ends the search, even if it has no key itself.
    if(text && semantic_class.starts_with(*text))
      return key_equivalent(candidate);
  }
  return no_header_value;
}

std::vector<item_ptr> items_for_proxy(item_ptr const& proxy, scope::context_t const& context, int32_t kind_mask,
  vez::uuid_t const& bundle, bool best_only, bool include_disabled)
{
  for(std::string const& alternative : proxy_alternatives(proxy))
  {
    // Alternatives are not merged: the first one that finds anything supplies the whole result.
    std::vector<item_ptr> items = query(kFieldSemanticClass, alternative, context, kind_mask, bundle, best_only, include_disabled, true);
    if(!items.empty())
      return items;
  }
  return {};
}

void resolve_proxy(item_ptr const& proxy, scope::context_t const& context, int32_t kind_mask, vez::uuid_t const& bundle,
  bool include_disabled, ranked_t& out)
{
  for(std::string const& alternative : proxy_alternatives(proxy))
  {
    // `out` may already hold matches of the caller, so success shows as growth, not as being
    // non-empty: from 3 to 5 entries ends the loop, 3 to 3 tries the next alternative.
    size_t const before = out.size();
    search(kFieldSemanticClass, alternative, context, kind_mask, bundle, include_disabled, true, out);
    if(out.size() != before)
      break;
  }
}

plist::any_t value_for_setting(std::string const& name, scope::context_t const& context, item_ptr* out_item)
{
  static settings_cache_t settings;
  // The control character keeps name and context apart, so that different pairs do not run
  // together into the same key.
  std::string const key = name + '\x1F' + scope::to_s(context);
  item_ptr item;
  {
    // Held during the query, which takes the index cache's mutex as well. `set_index` releases
    // that mutex before its listeners lock this one, so the two are not taken in the opposite
    // order there.
    std::lock_guard<std::mutex> lock(settings.mutex);
    auto it = settings.entries.find(key);
    if(it != settings.entries.end())
    {
      item = it->second;
    }
    else
    {
      // A plain bound instead of an eviction order: the map grows to 1001 entries, and the next
      // new key empties it first.
      if(settings.entries.size() > 1000)
        settings.entries.clear();
      std::vector<item_ptr> const found = query(kFieldSettingName, name, context, kItemTypeSettings);
      item = found.empty() ? nullptr : found.front();
      settings.entries.emplace(key, item);
    }
  }

  plist::any_t result = false;
  if(item)
  {
    // Only the item is cached; the value is read from its property list on every call. `out_item`
    // is written only when the value is found, so a caller must initialize it.
    if(plist::get_key_path(item->plist(), "settings." + name, result))
    {
      if(out_item)
        *out_item = item;
    }
    else
    {
      vez::log::error("Missing setting ‘%s’ in %s", name.c_str(), item->name_with_bundle().c_str());
    }
  }
  return result;
}

} // namespace bundles

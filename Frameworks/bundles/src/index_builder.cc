/*
 * Builds one item list and a map of menus from a list of bundle folders, earlier folders taking
 * precedence over later ones. In each bundle the description is read first, since it sets the
 * current bundle that the items point to and the UUIDs its menu excludes; the command, filter and
 * theme files follow. A delta waits in a pending map until a full copy with the same UUID turns
 * up, and the two are then merged into the item made for the delta. At the end, whatever belongs
 * to a bundle still pending is taken out again.
 */
#include "index_builder.h"

#include <foundation/path.h>
#include <foundation/plist_delta.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <platform/log.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace bundles {

namespace {

char const* const bundle_pattern = "*.ks[Bb]undle";
char const* const bundle_entries_pattern = "{[Ii]nfo.plist,Commands,Filters,DragCommands,Themes}";
// An item that was shipped once and must never load again.
vez::uuid_t const retired_item("615998FE-A13B-4199-A670-E5A892A1C43A");

struct item_folder_t {
  char const* name;
  char const* pattern;
  kind_t kind;
};

item_folder_t const item_folders[] = {
  { "Commands", "*.{plist,ksDelta,ksCommand}", kItemTypeCommand },
  { "Filters", "*.{plist,ksDelta,ksFilter}", kItemTypeFilter },
  { "Themes", "*.{plist,ksDelta,ksTheme}", kItemTypeTheme },
};

// A delta that waits for its full copy. The item has no fields yet, so the dictionary is kept
// beside it for the merge.
struct delta_item_t {
  item_ptr item;
  plist::dictionary_t plist;
};

// The user or root owns it and not everyone may write it. A file that cannot
// be examined is left to the cache, which then has no content for it.
bool is_trusted_file(std::string const& file)
{
  struct stat st;
  if(::stat(file.c_str(), &st) != 0)
    return true;
  if(st.st_uid != ::geteuid() && st.st_uid != 0)
  {
    std::fprintf(stderr, "Warning: Skip ‘%s’, owned by another user (%u)\n", file.c_str(), unsigned(st.st_uid));
    return false;
  }
  // Only the write bit for others counts: mode 0664 passes, 0666 is refused.
  if(st.st_mode & S_IWOTH)
  {
    std::fprintf(stderr, "Warning: Skip ‘%s’, writable by everyone\n", file.c_str());
    return false;
  }
  return true;
}

// The file's "uuid"; nothing (after a log line) when it has none.
std::optional<vez::uuid_t> read_uuid(plist::dictionary_t const& plist, std::string const& file)
{
  vez::uuid_t uuid;
  if(plist::get_key_path(plist, kFieldUUID, uuid))
    return uuid;
  std::string text;
  if(plist::get_key_path(plist, kFieldUUID, text))
    vez::log::error("Skip ‘%s’, invalid UUID ‘%s’", file.c_str(), text.c_str());
  else
    vez::log::error("Skip ‘%s’, no UUID", file.c_str());
  return std::nullopt;
}

class builder_t {
public:
  explicit builder_t(plist::cache_t& cache) : _cache(cache) {}

  // Moves the collected members out at the end, so a builder serves a single call;
  // create_bundle_index makes a new one each time.
  std::pair<std::vector<item_ptr>, menu_map_t> build(std::vector<std::string> const& folders)
  {
    _items.push_back(item_t::menu_item_separator());
    for(size_t i = 0; i < folders.size(); ++i)
    {
      // An unset folder is passed over but still uses up its index, so when the first one is unset
      // the second does not become the local folder.
      if(is_no_header_value(folders[i]))
        continue;
      for(std::string const& bundle : _cache.entries(folders[i], bundle_pattern))
        read_bundle(bundle, i == 0);
    }
    remove_orphans();
    return { std::move(_items), std::move(_menus) };
  }

private:
  void read_bundle(std::string const& folder, bool local)
  {
    std::vector<std::string> const entries = _cache.entries(folder, bundle_entries_pattern);
    // A pointer left from the previous bundle would pass the check below and adopt this folder's
    // items.
    _bundle = nullptr;
    _excluded.clear();

    bool silently_skipped = false;
    for(std::string const& entry : entries)
    {
      std::string const name = path::name(entry);
      if(name != "info.plist" && name != "Info.plist")
        continue;
      if(is_trusted_file(entry))
        silently_skipped = read_description(entry, local);
      // Only the first description counts, even when it was refused; the bundle then stays unset
      // and the folder is reported as not a bundle.
      break;
    }
    if(silently_skipped)
      return;
    if(!_bundle)
    {
      vez::log::error("Not a bundle at ‘%s’", folder.c_str());
      return;
    }

    for(std::string const& entry : entries)
    {
      std::string const name = path::name(entry);
      for(item_folder_t const& item_folder : item_folders)
      {
        if(name != item_folder.name)
          continue;
        for(std::string const& file : _cache.entries(entry, item_folder.pattern))
          read_item(file, item_folder.kind, local);
      }
    }

    if(_pending.find(_bundle->uuid()) == _pending.end())
      _loaded.emplace(_bundle->uuid(), _bundle);
  }

  // Sets the current bundle; true when the bundle is already loaded and the
  // whole folder is to be skipped without a word.
  bool read_description(std::string const& file, bool local)
  {
    plist::dictionary_t plist = _cache.content(file);
    std::optional<vez::uuid_t> const uuid = read_uuid(plist, file);
    if(!uuid)
      return false;

    auto bundle = std::make_shared<item_t>(*uuid, nullptr, kItemTypeBundle, local);
    bundle->add_path(file);
    if(plist::get_boolean(plist, kFieldIsDelta, false))
    {
      // The items beside a delta are read at once and point to this bundle object, which has no
      // name or fields until the full copy arrives.
      _pending.emplace(*uuid, delta_item_t{ bundle, std::move(plist) });
      _bundle = bundle;
      return false;
    }

    if(auto pending = _pending.find(*uuid); pending != _pending.end())
    {
      // Go on with the object made for the delta, because items already read hold a pointer to it.
      // Its paths then run delta first, full file second, the order in which item_t::plist merges
      // them again.
      bundle = pending->second.item;
      bundle->add_path(file);
      plist = plist::merge_delta({ pending->second.plist, plist });
      _pending.erase(pending);
    }
    else if(_loaded.count(*uuid))
    {
      // An earlier folder supplied this bundle, so this copy is dropped with all its files, even
      // items the first copy lacks.
      return true;
    }

    bundle->initialize(plist);
    _items.push_back(bundle);
    _bundle = bundle;
    read_menus(plist, file);
    return false;
  }

  void read_item(std::string const& file, kind_t kind, bool local)
  {
    if(!is_trusted_file(file))
      return;
    plist::dictionary_t plist = _cache.content(file);
    std::optional<vez::uuid_t> const uuid = read_uuid(plist, file);
    if(!uuid)
      return;
    // The first full copy wins. A later file with that UUID is refused, delta or not, since this
    // test comes before the delta flag is looked at.
    if(auto loaded = _loaded.find(*uuid); loaded != _loaded.end())
    {
      std::string const paths = text::join(loaded->second->paths(), "’, ‘");
      vez::log::error("Skip ‘%s’, item with same UUID loaded from ‘%s’", file.c_str(), paths.c_str());
      return;
    }
    if(*uuid == retired_item)
      return;

    auto item = std::make_shared<item_t>(*uuid, _bundle, kind, local);
    item->add_path(file);
    if(plist::get_boolean(plist, kFieldIsDelta, false))
    {
      _pending.emplace(*uuid, delta_item_t{ item, std::move(plist) });
      return;
    }

    if(auto pending = _pending.find(*uuid); pending != _pending.end())
    {
      item = pending->second.item;
      item->add_path(file);
      plist = plist::merge_delta({ pending->second.plist, plist });
      _pending.erase(pending);
    }
    // An item excluded by its bundle's menu is hidden from the user unless its dictionary already
    // states the flag, be it true or false.
    if(_excluded.count(*uuid) && plist.find(kFieldHideFromUser) == plist.end())
      plist[kFieldHideFromUser] = true;
    item->initialize(plist);
    _items.push_back(item);
    _loaded.emplace(*uuid, item);
  }

  void read_menus(plist::dictionary_t const& plist, std::string const& file)
  {
    plist::array_t items;
    plist::get_key_path(plist, "mainMenu.items", items);
    _menus.emplace(_bundle->uuid(), to_menu(items, file));

    plist::dictionary_t submenus;
    plist::get_key_path(plist, "mainMenu.submenus", submenus);
    for(auto const& [key, value] : submenus)
    {
      std::string name;
      plist::array_t submenu_items;
      auto const* submenu = std::get_if<plist::dictionary_t>(&value);
      // The name must be held as a string, not just be convertible to one. Its look-up has to
      // succeed before at() runs, which throws for a missing key.
      bool const sound = vez::uuid_t::is_valid(key) && submenu && plist::get_key_path(*submenu, kFieldName, name)
        && std::holds_alternative<std::string>(submenu->at(kFieldName)) && plist::get_key_path(*submenu, "items", submenu_items);
      if(!sound)
      {
        vez::log::error("Invalid uuid (\"%s\") in ‘%s’", key.c_str(), file.c_str());
        continue;
      }
      auto item = std::make_shared<item_t>(vez::uuid_t(key), _bundle, kItemTypeMenu, false);
      item->set_name(name);
      _items.push_back(item);
      _menus.emplace(item->uuid(), to_menu(submenu_items, file));
    }

    // Runs after the submenus are in the map, since the walk finds nested menus there.
    remove_cycles(_bundle->uuid(), _menus, {});

    plist::array_t excluded;
    plist::get_key_path(plist, "mainMenu.excludedItems", excluded);
    for(auto const& element : excluded)
    {
      auto const* text = std::get_if<std::string>(&element);
      if(text && vez::uuid_t::is_valid(*text))
        _excluded.insert(vez::uuid_t(*text));
    }
  }

  void remove_orphans()
  {
    // Going backwards, an erase shifts only entries that were already checked.
    for(size_t i = _items.size(); i-- > 0;)
    {
      item_ptr const& item = _items[i];
      if(_pending.find(item->bundle_uuid()) == _pending.end())
        continue;
      vez::log::error("Orphaned delta (‘%s’) at: %s", item->name().c_str(), text::join(item->paths(), ", ").c_str());
      _items.erase(_items.begin() + i);
    }
  }

  plist::cache_t& _cache;
  std::vector<item_ptr> _items;
  menu_map_t _menus;
  std::map<vez::uuid_t, delta_item_t> _pending;
  std::map<vez::uuid_t, item_ptr> _loaded;
  item_ptr _bundle;
  std::set<vez::uuid_t> _excluded;
};

} // namespace

std::pair<std::vector<item_ptr>, menu_map_t> create_bundle_index(std::vector<std::string> const& folders, plist::cache_t& cache)
{
  return builder_t(cache).build(folders);
}

plist::dictionary_t prune_dictionary(plist::dictionary_t const& plist)
{
  // A key that item_t::initialize or the builder reads must be listed here, or the filter drops it
  // before they see it. Values are kept whole, so everything below "mainMenu" survives.
  static char const* const kept[] = {
    kFieldUUID, kFieldIsDelta, "changed", "deleted", "mainMenu", kFieldScopeSelector, kFieldName, kFieldKeyEquivalent,
    kFieldTabTrigger, kFieldConditions, kFieldSemanticClass, kFieldContentMatch, kFieldGrammarFirstLineMatch,
    kFieldGrammarScope, kFieldGrammarInjectionSelector, kFieldDropExtension, kFieldGrammarExtension, kFieldSettingName,
    kFieldRequiredItems, kFieldIsDeleted, kFieldIsDisabled, kFieldHideFromUser,
  };
  plist::dictionary_t result;
  for(char const* key : kept)
  {
    if(auto it = plist.find(key); it != plist.end())
      result.emplace(*it);
  }
  return result;
}

std::vector<vez::uuid_t> to_menu(plist::array_t const& items, std::string const& path)
{
  std::vector<vez::uuid_t> menu;
  for(auto const& element : items)
  {
    auto const* text = std::get_if<std::string>(&element);
    // The separator text has to pass the validity test as well before it is replaced by the
    // separator's UUID. Order and duplicates are kept.
    if(text && vez::uuid_t::is_valid(*text))
      menu.push_back(*text == kSeparatorString ? vez::uuid_t(kSeparatorUUID) : vez::uuid_t(*text));
    else
      vez::log::error("Invalid uuid (%s) in ‘%s’", plist::to_s(element).c_str(), path.c_str());
  }
  return menu;
}

// Each call has its own copy of the seen set, which therefore holds just the ancestors on the
// current path: a submenu used in two places stays in both. If A holds B, and B holds A and C, the
// walk reaches B with A seen and removes A there, leaving C.
void remove_cycles(vez::uuid_t const& uuid, menu_map_t& menus, std::set<vez::uuid_t> seen)
{
  auto it = menus.find(uuid);
  if(it == menus.end())
    return;
  seen.insert(uuid);
  std::erase_if(it->second, [&](vez::uuid_t const& child) { return seen.count(child) != 0; });
  std::vector<vez::uuid_t> const children = it->second;
  for(vez::uuid_t const& child : children)
    remove_cycles(child, menus, seen);
}

} // namespace bundles

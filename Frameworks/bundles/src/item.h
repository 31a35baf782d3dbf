#pragma once
// A bundle item: a bundle itself, one of its commands, filters or themes, a
// submenu of its menu, or the one menu separator. Items are made only by the
// index builder (index_builder.h) and are shared, immutable after building
// (except `paths` and `local` when `save` writes the item), between the index,
// its caches and every caller.
//
// Thread: main thread, except `plist`, which any thread may call (its cache is
// guarded by the item's mutex).
// Failure: `initialize` skips values of the wrong type; `save` reports
// failure through its result and an error-level log line.
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/process_spawn.h>
#include <foundation/scope.h>
#include <foundation/uuid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bundles {

// One bit per kind; masks combine them.
enum kind_t : int32_t {
  kItemTypeCommand = 1,
  kItemTypeDragCommand = 2,
  // Grammars: never placed in a menu (not among kItemTypeMenuTypes) and made
  // by no folder of the index builder; the grammar engine asks for them.
  kItemTypeGrammar = 4,
  kItemTypeSettings = 16,
  kItemTypeProxy = 64,
  kItemTypeTheme = 128,
  kItemTypeBundle = 256,
  kItemTypeMenu = 512,
  kItemTypeMenuItemSeparator = 1024,
  kItemTypeFilter = 4096,
};

inline constexpr int32_t kItemTypeAny = -1;
// Every kind but settings, bundles, menus, separators and 2048.
inline constexpr int32_t kItemTypeMost = -3857;
// The kinds appended to a bundle's menu when its "mainMenu" does not place them.
inline constexpr int32_t kItemTypeMenuTypes = 105;

inline constexpr char kFieldName[] = "name";
inline constexpr char kFieldUUID[] = "uuid";
inline constexpr char kFieldIsDelta[] = "isDelta";
inline constexpr char kFieldIsDisabled[] = "isDisabled";
inline constexpr char kFieldIsDeleted[] = "isDeleted";
inline constexpr char kFieldHideFromUser[] = "hideFromUser";
inline constexpr char kFieldScopeSelector[] = "scope";
inline constexpr char kFieldConditions[] = "conditions";
inline constexpr char kFieldContentMatch[] = "contentMatch";
inline constexpr char kFieldDropExtension[] = "draggedFileExtensions";
inline constexpr char kFieldGrammarExtension[] = "fileTypes";
inline constexpr char kFieldGrammarFirstLineMatch[] = "firstLineMatch";
inline constexpr char kFieldGrammarInjectionSelector[] = "injectionSelector";
inline constexpr char kFieldRequiredItems[] = "require";
inline constexpr char kFieldSemanticClass[] = "semanticClass";
inline constexpr char kFieldKeyEquivalent[] = "keyEquivalent";
inline constexpr char kFieldTabTrigger[] = "tabTrigger";
inline constexpr char kFieldGrammarScope[] = "scopeName";
inline constexpr char kFieldSettingName[] = "settings";
// As a field name: any field.
inline constexpr char const* kFieldAny = no_header_value;

// The menu separator's fixed identity, and its text in "mainMenu" arrays.
inline constexpr char kSeparatorUUID[] = "AB21B655-D3BE-4EAD-82C9-E8CFF02B2913";
inline constexpr char kSeparatorString[] = "------------------------------------";

class item_t;
using item_ptr = std::shared_ptr<item_t>;

class item_t {
public:
  struct required_bundle_t {
    std::string name;
    vez::uuid_t uuid;
  };

  item_t(vez::uuid_t const& uuid, item_ptr bundle, kind_t kind, bool local = false);

  // The one process-wide separator item (kind 1024, no bundle, no paths).
  static item_ptr menu_item_separator();

  void add_path(std::string const& path) { _paths.push_back(path); }

  // Fills flags, selector, fields and required bundles from the dictionary;
  // false (nothing changed) for a delta.
  bool initialize(plist::dictionary_t const& plist);

  void set_name(std::string const& name);
  // "~" for the separator, else the first "name" field or "untitled".
  std::string name() const;
  // The name, then " — " and the bundle's name when there is a bundle.
  std::string name_with_bundle() const;
  // The bundle's UUID; a bundle without a bundle gives its own; else null.
  vez::uuid_t bundle_uuid() const;
  // The first existing "../Support" beside the bundle's description files.
  std::string support_path() const;
  // The map with the KS_ variables that describe the item to a command.
  process::environment_t bundle_variables(process::environment_t map = {}) const;

  // The full property list: the files' dictionaries with the deltas applied,
  // read once from the item's own files (so every key, also those the index
  // leaves out) and kept.
  plist::dictionary_t const& plist() const;

  std::string value_for_field(std::string const& field) const;
  std::vector<std::string> values_for_field(std::string const& field) const;
  std::multimap<std::string, std::string> const& fields() const { return _fields; }

  // The rank when the item matches, nothing otherwise (see index.h for how
  // the arguments are read).
  std::optional<double> does_match(std::string const& field, std::string const& value,
    scope::context_t const& context, int32_t kind_mask, vez::uuid_t const& bundle) const;

  // The children of a bundle or submenu item as its menu shows them (see
  // index.h); empty for other items.
  std::vector<item_ptr> menu(bool include_disabled = false) const;

  // Writes the item into the user's own bundle folder: in full, or as a delta
  // of its pristine file. True when written (or nothing needed writing).
  bool save(bool as_delta);

  bool is_deleted_flag() const { return _is_deleted; }
  bool is_disabled_flag() const { return _is_disabled; }
  bool hide_from_user() const { return _hide_from_user; }
  bool local() const { return _local; }
  vez::uuid_t const& uuid() const { return _uuid; }
  item_ptr const& bundle() const { return _bundle; }
  kind_t kind() const { return _kind; }
  scope::selector_t const& scope_selector() const { return _scope_selector; }
  std::vector<std::string> const& paths() const { return _paths; }
  std::vector<required_bundle_t> const& required_bundles() const { return _required; }

private:
  bool _is_deleted = false;
  bool _is_disabled = false;
  bool _hide_from_user = false;
  bool _local = false;
  vez::uuid_t _uuid;
  item_ptr _bundle;
  kind_t _kind;
  scope::selector_t _scope_selector;
  std::vector<std::string> _paths;
  std::multimap<std::string, std::string> _fields;
  mutable std::shared_ptr<plist::dictionary_t> _plist;
  mutable std::mutex _plist_mutex;
  std::vector<required_bundle_t> _required;
};

// A copy without the entries whose value is the boolean false.
plist::dictionary_t erase_false_values(plist::dictionary_t const& plist);

} // namespace bundles

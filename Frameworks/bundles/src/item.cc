/*
 * Holds what the index knows of one item and writes the item back to disk. The initialize step
 * turns a dictionary into flags, a scope selector and a multimap of text fields, and does_match
 * and the field look-ups answer from those without reading files. The full dictionary comes from
 * the item's own files through plist, and save compares it with the shipped file to decide what to
 * write. Both rely on the order of the paths: the user's own file comes first and the file it
 * modifies follows.
 */
#include "item.h"

#include "index.h"
#include "locations.h"

#include <foundation/application.h>
#include <foundation/format_string.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_delta.h>
#include <foundation/text.h>
#include <platform/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace bundles {

namespace {

// Keys whose string value becomes a searchable field.
char const* const string_fields[] = {
  kFieldName, kFieldKeyEquivalent, kFieldTabTrigger, kFieldConditions, kFieldSemanticClass,
  kFieldContentMatch, kFieldGrammarFirstLineMatch, kFieldGrammarScope, kFieldGrammarInjectionSelector,
};

bool is_string_field(std::string const& key)
{
  return std::any_of(std::begin(string_fields), std::end(string_fields), [&](char const* name) { return key == name; });
}

bool as_flag(plist::any_t const& value)
{
  bool flag = false;
  return plist::convert_to(value, flag) && flag;
}

// The file name pattern of `save` per kind; null for kinds that are not saved.
char const* save_pattern(kind_t kind)
{
  switch(kind)
  {
    case kItemTypeCommand:     return "Commands/%s.ksCommand";
    case kItemTypeDragCommand: return "DragCommands/%s.ksDragCommand";
    case kItemTypeTheme:       return "Themes/%s.ksTheme";
    case kItemTypeBundle:      return "%s.ksbundle";
    case kItemTypeFilter:      return "Filters/%s.ksFilter";
    default:                   return nullptr;
  }
}

// A slash would split the name into folders and a dot would look like the start of an extension,
// so "a/b.c" becomes "a:b_c".
std::string file_name_for(std::string name)
{
  std::replace(name.begin(), name.end(), '/', ':');
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

} // namespace

item_t::item_t(vez::uuid_t const& uuid, item_ptr bundle, kind_t kind, bool local)
  : _local(local), _uuid(uuid), _bundle(std::move(bundle)), _kind(kind)
{
}

item_ptr item_t::menu_item_separator()
{
  static item_ptr const separator = std::make_shared<item_t>(vez::uuid_t(kSeparatorUUID), nullptr, kItemTypeMenuItemSeparator);
  return separator;
}

bool item_t::initialize(plist::dictionary_t const& plist)
{
  // Tested before anything is reset, so a delta leaves the item as it was.
  if(plist::get_boolean(plist, kFieldIsDelta, false))
    return false;

  _is_deleted = _is_disabled = _hide_from_user = false;
  _scope_selector = scope::selector_t();
  _fields.clear();
  _required.clear();

  // A field given as an array keeps each of its texts; other values are ignored.
  auto const add_texts_of = [this](std::string const& key, plist::any_t const& value) {
    if(auto const* array = std::get_if<plist::array_t>(&value))
    {
      for(auto const& element : *array)
      {
        if(auto const* text = std::get_if<std::string>(&element))
          _fields.emplace(key, *text);
      }
    }
  };
  for(auto const& [key, value] : plist)
  {
    if(key == kFieldScopeSelector)
    {
      if(auto const* text = std::get_if<std::string>(&value))
        _scope_selector = scope::selector_t(*text);
    }
    else if(is_string_field(key))
    {
      auto const* text = std::get_if<std::string>(&value);
      if(!text)
        continue;
      if(key == kFieldSemanticClass)
      {
        // The text "a.b, c" gives two entries, "a.b" and "c", so each class can be matched by
        // itself.
        for(std::string const& piece : text::split(*text, ","))
          _fields.emplace(key, text::trim(piece, " \t\r\n"));
      }
      else
      {
        _fields.emplace(key, *text);
      }
    }
    else if(key == kFieldDropExtension || key == kFieldGrammarExtension)
    {
      add_texts_of(key, value);
    }
    else if(key == kFieldSettingName)
    {
      if(auto const* settings = std::get_if<plist::dictionary_t>(&value))
      {
        for(auto const& entry : *settings)
          _fields.emplace(key, entry.first);
      }
      else
      {
        add_texts_of(key, value);
      }
    }
    else if(key == kFieldRequiredItems)
    {
      if(auto const* array = std::get_if<plist::array_t>(&value))
      {
        for(auto const& element : *array)
        {
          required_bundle_t required;
          // An entry lacking either the name or the UUID is dropped, as bundle_variables looks the
          // bundle up by both.
          if(plist::get_key_path(element, "name", required.name) && plist::get_key_path(element, "uuid", required.uuid))
            _required.push_back(required);
        }
      }
    }
    else if(key == kFieldIsDeleted)
    {
      _is_deleted = as_flag(value);
    }
    else if(key == kFieldIsDisabled)
    {
      _is_disabled = as_flag(value);
    }
    else if(key == kFieldHideFromUser)
    {
      _hide_from_user = as_flag(value);
    }
  }
  return true;
}

void item_t::set_name(std::string const& name)
{
  // Without the erase the multimap would hold both names.
  _fields.erase(kFieldName);
  _fields.emplace(kFieldName, name);
}

std::string item_t::name() const
{
  if(_kind == kItemTypeMenuItemSeparator)
    return "~";
  auto it = _fields.find(kFieldName);
  return it == _fields.end() ? "untitled" : it->second;
}

std::string item_t::name_with_bundle() const
{
  return _bundle ? name() + " — " + _bundle->name() : name();
}

vez::uuid_t item_t::bundle_uuid() const
{
  if(_bundle)
    return _bundle->uuid();
  return _kind == kItemTypeBundle ? _uuid : vez::uuid_t();
}

std::string item_t::support_path() const
{
  if(_kind != kItemTypeBundle)
    return _bundle ? _bundle->support_path() : std::string(no_header_value);
  // The paths are tried in order, so a Support folder beside the user's own delta is preferred to
  // the one in the shipped bundle.
  for(std::string const& path : _paths)
  {
    std::string const support = path::join(path, "../Support");
    if(path::exists(support))
      return support;
  }
  return no_header_value;
}

process::environment_t item_t::bundle_variables(process::environment_t map) const
{
  if(_kind == kItemTypeBundle)
  {
    std::string const support = support_path();
    if(!is_no_header_value(support))
      map["KS_BUNDLE_SUPPORT"] = support;
    std::string const shared = vez::application_t::path("Contents/SharedSupport");
    if(!is_no_header_value(shared))
      map["KS_SUPPORT_PATH"] = shared;
  }
  else if(_bundle)
  {
    // An insert does not replace, so a variable the caller passed in keeps its value over the
    // bundle's. The item's name and UUID below are assigned and do replace.
    for(auto& entry : _bundle->bundle_variables())
      map.insert(entry);
    map["KS_BUNDLE_ITEM_NAME"] = name();
    map["KS_BUNDLE_ITEM_UUID"] = vez::to_s(_uuid);
  }

  for(required_bundle_t const& required : _required)
  {
    std::vector<item_ptr> const found = query(kFieldName, required.name, scope::context_t(scope::wildcard, scope::wildcard),
      kItemTypeBundle, required.uuid, true, false, true);
    if(found.size() == 1)
    {
      // The name is put in capitals and each run of characters other than letters becomes one
      // underscore: "Shell Script" gives KS_SHELL_SCRIPT_BUNDLE_SUPPORT.
      std::string const variable = format_string::expand("KS_${name/.*/\\U${0/[^a-zA-Z]+/_/g}/}_BUNDLE_SUPPORT", { { "name", required.name } });
      map[variable] = found.front()->support_path();
    }
    else
    {
      vez::log::error("%s: unable to find required bundle: %s / %s", name_with_bundle().c_str(), required.name.c_str(), vez::to_s(required.uuid).c_str());
    }
  }
  return map;
}

plist::dictionary_t const& item_t::plist() const
{
  static plist::dictionary_t const empty;
  // The lock is held while loading, so two threads asking at once read the files only once. The
  // returned reference outlives the lock because the dictionary, once set, is not replaced while
  // the item lives.
  std::lock_guard<std::mutex> lock(_plist_mutex);
  if(!_plist)
  {
    if(_paths.empty())
      return empty;
    if(_paths.size() == 1)
    {
      _plist = std::make_shared<plist::dictionary_t>(plist::load(_paths.front()));
    }
    else
    {
      std::vector<plist::dictionary_t> plists;
      for(std::string const& path : _paths)
        plists.push_back(plist::load(path));
      _plist = std::make_shared<plist::dictionary_t>(plist::merge_delta(plists));
    }
  }
  return *_plist;
}

std::string item_t::value_for_field(std::string const& field) const
{
  auto it = _fields.find(field);
  return it == _fields.end() ? std::string(no_header_value) : it->second;
}

std::vector<std::string> item_t::values_for_field(std::string const& field) const
{
  std::vector<std::string> values;
  auto range = _fields.equal_range(field);
  for(auto it = range.first; it != range.second; ++it)
    values.push_back(it->second);
  return values;
}

std::optional<double> item_t::does_match(std::string const& field, std::string const& value,
  scope::context_t const& context, int32_t kind_mask, vez::uuid_t const& bundle) const
{
  if(!is_no_header_value(field))
  {
    auto range = _fields.equal_range(field);
    bool const semantic = field == kFieldSemanticClass;
    // A semantic class also matches by whole leading parts: "callback.document" finds
    // "callback.document.open" but not "callback.documents". The size test comes first so that the
    // index stays inside the candidate.
    bool const found = std::any_of(range.first, range.second, [&](auto const& entry) {
      std::string const& candidate = entry.second;
      return candidate == value
        || (semantic && candidate.size() > value.size() && candidate.starts_with(value) && candidate[value.size()] == '.');
    });
    if(!found)
      return std::nullopt;
  }
  if((_kind & kind_mask) == 0)
    return std::nullopt;
  if(!bundle.is_null() && bundle != bundle_uuid())
    return std::nullopt;
  // With wildcards on both sides the selector is not asked, so items of every scope match with
  // rank 1.
  if(context.left == scope::wildcard && context.right == scope::wildcard)
    return 1.0;
  return _scope_selector.does_match(context);
}

bool item_t::save(bool as_delta)
{
  char const* pattern = save_pattern(_kind);
  if(!pattern)
    return false;

  std::string destination;
  if(_local)
  {
    destination = _paths.front();
  }
  else
  {
    std::string folder;
    if(_kind == kItemTypeBundle)
    {
      folder = path::join(locations_vector().front(), "Bundles");
    }
    else
    {
      // The file goes inside the bundle's folder in the user's location. When the bundle has none
      // yet, it is saved first as a delta, after which its first path lies there.
      if(!_bundle || (!_bundle->local() && !_bundle->save(true)))
        return false;
      folder = path::parent(_bundle->paths().front());
    }
    std::string file = pattern;
    file.replace(file.find("%s"), 2, file_name_for(name()));
    destination = path::unique(path::join(folder, file));
    if(_kind == kItemTypeBundle)
      destination = path::join(destination, "info.plist");
  }

  // An absent flag and a false one mean the same, so both dictionaries are stripped of false
  // values before they are compared.
  plist::dictionary_t const content = erase_false_values(plist());
  std::optional<plist::dictionary_t> pristine;
  if(as_delta)
  {
    // The place of the file to compare with: given the paths user file, shipped file, a local item
    // takes index 1, while an item not yet saved has the shipped file at index 0. Without such a
    // file the item is written in full.
    size_t const index = _local ? 1 : 0;
    if(_paths.size() > index)
      pristine = erase_false_values(plist::load(_paths[index]));
  }

  plist::dictionary_t to_write = content;
  if(pristine)
  {
    // Nothing differs, so the user's file is removed instead of holding an empty delta, and a file
    // that was not there counts as success. A bundle is left out because its folder needs a
    // description for the items saved inside it.
    if(content == *pristine && _kind != kItemTypeBundle)
    {
      if(::unlink(destination.c_str()) == 0 || errno == ENOENT)
      {
        if(_local)
        {
          // The shipped file becomes the first path again, and the next save picks a new
          // destination.
          _local = false;
          if(_paths.size() > 1)
            _paths.erase(_paths.begin());
        }
        return true;
      }
    }
    to_write = plist::create_delta(*pristine, content);
  }

  // A bundle folder that was just made has no Commands or Themes subfolder yet.
  path::make_dir(path::parent(destination));
  if(!plist::save(destination, to_write, plist::plist_format_xml))
  {
    vez::log::error("Failed to save ‘%s’", destination.c_str());
    return false;
  }
  if(!_local)
  {
    // Changed only after the write succeeded, so a failed write leaves this item's paths as they
    // were.
    _local = true;
    std::string const resolved = path::resolve(destination);
    // A delta goes in front of the files it modifies; a full copy stands alone and replaces them.
    if(pristine)
      _paths.insert(_paths.begin(), resolved);
    else
      _paths = { resolved };
  }
  return true;
}

plist::dictionary_t erase_false_values(plist::dictionary_t const& plist)
{
  plist::dictionary_t result;
  for(auto const& [key, value] : plist)
  {
    // Only booleans at the top level are dropped; a number 0, an empty text and nested values are
    // kept.
    auto const* flag = std::get_if<bool>(&value);
    if(!flag || *flag)
      result.emplace(key, value);
  }
  return result;
}

} // namespace bundles

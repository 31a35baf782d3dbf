// Named option sets (options_manager.h).
#include "options_manager.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>

#include <memory>

namespace rules {

options_manager_t::options_manager_t(std::string const& name) : _name(name)
{
  std::string const file = name + ".plist";
  std::string const shipped = vez::application_t::resources(file);
  if(!is_no_header_value(shipped))
    load(shipped);
  // Loaded last because `load` overwrites by UUID, and loaded even when no shipped file was found.
  load(vez::application_t::support(path::join("Resources", file)));
}

options_manager_t::options_manager_t(std::string const& name, std::vector<std::string> const& folders) : _name(name)
{
  for(std::string const& folder : folders)
    load(path::join(folder, name + ".plist"));
}

void options_manager_t::load(std::string const& file)
{
  plist::dictionary_t const content = plist::load(file);
  plist::array_t const* const entries = plist::get_array(content, _name);
  if(!entries)
    return;
  for(plist::any_t const& element : *entries)
  {
    auto const* const entry = std::get_if<plist::dictionary_t>(&element);
    if(!entry)
      continue;
    auto const found = entry->find("uuid");
    // A missing key and a value of another type both become null, so one test below skips them
    // together with an empty text.
    auto const* const uuid = found == entry->end() ? nullptr : std::get_if<std::string>(&found->second);
    if(!uuid || uuid->empty())
      continue;
    _uuids.push_back(*uuid);
    // Replaces the whole dictionary without merging keys: if the earlier entry has keys a and b
    // and the later one only a, b then reads as empty. Both listings of the UUID lead to the later
    // entry.
    _entries[*uuid] = *entry;
  }
}

std::string const& options_manager_t::get_value(std::string const& uuid, std::string const& key) const
{
  // Static because a reference to it is returned and must outlive the call. Callers cannot tell a
  // missing entry, a missing key, a value of another type and a stored empty text apart.
  static std::string const empty;
  auto const entry = _entries.find(uuid);
  if(entry == _entries.end())
    return empty;
  auto const value = entry->second.find(key);
  if(value == entry->second.end())
    return empty;
  auto const* const text = std::get_if<std::string>(&value->second);
  return text ? *text : empty;
}

void options_manager_t::for_each_uuid(std::function<void(options_manager_t const&, std::string const&)> const& function) const
{
  for(std::string const& uuid : _uuids)
    function(*this, uuid);
}

namespace {

std::map<std::string, std::unique_ptr<options_manager_t>>& managers()
{
  static std::map<std::string, std::unique_ptr<options_manager_t>> all;
  return all;
}

} // namespace

void forget_options_managers()
{
  managers().clear();
}

options_manager_t& get_options_manager(std::string const& name)
{
  // Looking up a new name inserts a null pointer, so null means not read yet. Should the
  // constructor throw, the null stays and the next request tries again.
  std::unique_ptr<options_manager_t>& manager = managers()[name];
  if(!manager)
    manager = std::make_unique<options_manager_t>(name);
  return *manager;
}

} // namespace rules

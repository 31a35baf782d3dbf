#include "atomic_saving_markers.h"
#include "atomic_saving_steps.h"
#include "atomic_saving_alerts.h"
#include "dummy_message.h"
#include "path.h"
#include "path_attributes.h"
#include "path_tags.h"
#include "plist_writer.h"
#include "safe_write.h"
#include "strict_io.h"

#include <foundation/abort_log.h>

#include <cstdio>
#include <map>

namespace atomic_saving {
namespace {

std::map<std::string, std::string> attribute_map(std::string const& path, plist::any_t const& value)
{
  std::map<std::string, std::string> result;
  plist::dictionary_t dictionary;
  if(!plist::convert_to(value, dictionary))
  {
    std::fprintf(stderr, "Warning: Ignoring attributes of '%s': not a dictionary\n", path.c_str());
    return result;
  }
  for(auto const& [name, item] : dictionary)
  {
    std::string text;
    if(item.index() == plist::kind_string && plist::convert_to(item, text))
      result.emplace(name, text);
    else
      std::fprintf(stderr, "Warning: Ignoring attribute '%s' of '%s': not a string\n", name.c_str(), path.c_str());
  }
  return result;
}

std::vector<std::string> tag_list(std::string const& path, plist::any_t const& value)
{
  std::vector<std::string> result;
  plist::array_t array;
  if(!plist::convert_to(value, array))
  {
    std::fprintf(stderr, "Warning: Ignoring tags of '%s': not an array\n", path.c_str());
    return result;
  }
  for(auto const& item : array)
  {
    std::string text;
    if(item.index() == plist::kind_string && plist::convert_to(item, text))
      result.push_back(text);
  }
  return result;
}

} // namespace

void save_marker(std::string const& path, std::string const& key, plist::any_t const& value)
{
  plist::dictionary_t marker;
  marker.emplace("version", "1.0");
  marker.emplace(key, value);
  std::string const text = plist::to_s(marker);
  std::string const backup = path + marker::backup_suffix;

  detail::step("write marker", backup);
  path::_safe_set_content(backup, text.data(), text.data() + text.size(), true);
  detail::step("rename marker", path);
  vez::strict_io::rename_file(backup, path);
}

void save_files_marker(std::string const& path, std::vector<std::string> const& files)
{
  save_marker(path, "files", plist::array_t(files.begin(), files.end()));
}

bool load_marker(std::string const& path, plist::dictionary_t& out)
{
  if(!vez::strict_io::exists(path))
    return false;
  out = plist::load(path);
  std::string version;
  plist::get_key_path(out, "version", version);
  if(version != "1.0")
    log_abort("This version of Kestrion cannot handle the following file: '%s' (version %s)", path.c_str(), version.c_str());
  return true;
}

bool load_files_marker(std::string const& path, std::vector<std::string>& out)
{
  plist::dictionary_t marker;
  if(!load_marker(path, marker))
    return false;
  if(plist::array_t const* files = plist::get_array(marker, "files"))
  {
    for(auto const& item : *files)
    {
      if(item.index() != plist::kind_string)
        log_abort("Damaged marker file: '%s' lists something other than a path", path.c_str());
      out.push_back(std::get<std::string>(item));
    }
  }
  return true;
}

void set_attributes(plist::dictionary_t const& attributes)
{
  for(auto const& [path, value] : attributes)
  {
    std::map<std::string, std::string> const map = attribute_map(path, value);
    while(!path::set_attributes(path, map))
    {
      std::fprintf(stderr, "Warning: Unable to set attributes for file: '%s'\n", path.c_str());
      if(detail::ask_retry_for_existing_file(path))
        continue;
      if(!recreate_file(path, reason::attributes_of_file) || !path::set_attributes(path, map))
        log_abort("Unable to set attributes for file: '%s'", path.c_str());
      break;
    }
  }
}

void set_tags(plist::dictionary_t const& tags)
{
  for(auto const& [path, value] : tags)
  {
    std::vector<std::string> const list = tag_list(path, value);
    while(!path::set_tags(path, list))
    {
      std::fprintf(stderr, "Warning: Unable to set tag for file: '%s'. Retrying.\n", path.c_str());
      if(detail::ask_retry_for_existing_file(path))
        continue;
      if(!recreate_file(path, reason::tags_of_file) || !path::set_tags(path, list))
        log_abort("Unable to set tag for file: '%s'.", path.c_str());
      break;
    }
  }
}

} // namespace atomic_saving

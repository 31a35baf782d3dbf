// Names of exported files (export_naming.h).
#include "export_naming.h"

#include <store/export_names.h>

#include <foundation/path.h>

#include <string_view>

namespace ks::exporting {

std::string relative_folder(std::string const& expanded)
{
  std::string kept;
  for(std::string const& component : path::split(path::normalize(expanded)))
  {
    if(component.empty() || component == "." || component == "..")
      continue;
    // The slash goes in only between kept components, so the result never starts with one and
    // stays relative to the chosen folder.
    if(!kept.empty())
      kept += '/';
    kept += component;
  }
  return database::safe_folder_path(kept);
}

namespace {

std::string with_extension(std::string const& name, char const* extension)
{
  // "report.v2" becomes "report.eml", and "report.eml" stays as it is.
  if(path::extension(name) == extension)
    return name;
  return path::strip_extension(name) + extension;
}

} // namespace

std::string file_name(std::string const& expanded, int32_t id, database::save_options_t options)
{
  std::string name = expanded;
  for(char& c : name)
  {
    // One pass with an else: "a:b/c" becomes "a;b:c", and a colon made from a slash is not turned
    // into a semicolon.
    if(c == ':')
      c = ';';
    else if(c == '/')
      c = ':';
  }
  if(name.empty() || name == "." || name == "..")
    name = std::to_string(id) + ".eml";

  // With several options set the first test wins; the name "42.eml" made from an id becomes
  // "42.pdf" under save_print alone.
  if(options & database::save_message)
    return with_extension(name, ".eml");
  if(options & database::save_print)
    return with_extension(name, ".pdf");
  if(options & database::save_print_view_width)
    return with_extension(name, ".png");
  return name;
}

} // namespace ks::exporting

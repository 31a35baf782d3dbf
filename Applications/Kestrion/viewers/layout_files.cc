/*
 * Turns layout types and names into paths in the user's and the shipped folder, reads the files
 * there, and merges fragments into a layout before it is built. Layout and fragment names must
 * pass is_contained_name before they are joined to a folder. An empty string means no path: join
 * hands an empty root on as an empty result, and callers test for it. resolve_injections works on
 * the node in place, using read_fragment for each name listed, and stops at the first unknown
 * type.
 */
#include "layout_files.h"

#include "viewer_registry.h"

#include <foundation/text.h>
#include <toolkit/resources.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/application.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace ks::layouts {
namespace {

std::string const marker = "\xEF\xBF\xBF";

// Both "/a" and "/a/" joined with "b" give "/a/b". An empty root must not give "/b", which would
// be an absolute path, so it gives an empty string.
std::string join(std::string const& root, std::string const& relative)
{
  if(root.empty())
    return {};
  return root.back() == '/' ? root + relative : root + "/" + relative;
}

std::string shipped(std::string const& relative)
{
  std::string const path = vez::application_t::resources(relative);
  // The marker is turned into an empty path here, so callers have one value to test for.
  return path == marker ? std::string() : path;
}

} // namespace

sources_t default_sources()
{
  // toolbar_root stays empty, which makes read_toolbar look in the shipped resources.
  sources_t sources;
  sources.user_root = vez::application_t::support("Resources/Layouts");
  sources.shipped_root = shipped("Layouts");
  return sources;
}

std::string capitalized(std::string const& layout_type)
{
  std::string result = layout_type;
  bool word_start = true;
  for(char& c : result) {
    // Only white space starts a word: "MAILBOX editor" becomes "Mailbox Editor", but "my-list"
    // becomes "My-list". The cast is needed because isspace is undefined for negative char values.
    if(std::isspace(static_cast<unsigned char>(c))) {
      word_start = true;
      continue;
    }
    c = word_start ? text::ascii_upper(c) : text::ascii_lower(c);
    word_start = false;
  }
  return result;
}

std::string toolbar_name(std::string const& layout_type)
{
  std::string name = layout_type;
  // Only spaces go and the case stays, unlike in capitalized: "mailboxes" gives
  // "mailboxesToolbar".
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return name + "Toolbar";
}

bool is_contained_name(std::string const& name)
{
  if(name.empty() || name.front() == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  // The test includes start == size so that a trailing slash is caught: for "a/" the second round
  // starts at 2 and finds an empty component. For "a/b" the rounds see "a" and "b", then start is
  // 4 and the loop ends.
  while(start <= name.size()) {
    std::size_t const end = std::min(name.find('/', start), name.size());
    std::string const component = name.substr(start, end - start);
    if(component.empty() || component == "." || component == "..")
      return false;
    start = end + 1;
  }
  return true;
}

std::string layout_path(std::string const& root, std::string const& layout_type, std::string const& name)
{
  if(root.empty() || !is_contained_name(name))
    return {};
  return join(join(root, capitalized(layout_type)), name);
}

std::optional<plist::dictionary_t> read_dictionary(std::string const& path)
{
  return vez::toolkit::resources::read_dictionary(path);
}

std::optional<plist::dictionary_t> read_fragment(sources_t const& sources, std::string const& name)
{
  if(!is_contained_name(name))
    return std::nullopt;
  std::optional<plist::dictionary_t> result = read_dictionary(join(sources.shipped_root, name));
  if(auto user = read_dictionary(join(sources.user_root, name))) {
    if(!result)
      return user;
    // Whole top-level values are replaced, with no merging inside them: shipped keys a and b with
    // user keys b and c give a from the shipped copy, b and c from the user's.
    for(auto& [key, value] : *user)
      (*result)[key] = std::move(value);
  }
  return result;
}

std::optional<plist::dictionary_t> read_toolbar(sources_t const& sources, std::string const& layout_type)
{
  std::string const name = toolbar_name(layout_type);
  std::string const path = sources.toolbar_root.empty() ? shipped(name + ".plist") : join(sources.toolbar_root, name + ".plist");
  std::error_code error;
  if(path.empty() || !std::filesystem::exists(path, error)) {
    std::fprintf(stderr, "Error: Unable to find resource '%s.plist'\n", name.c_str());
    return std::nullopt;
  }
  std::optional<plist::dictionary_t> settings = read_dictionary(path);
  if(!settings)
    std::fprintf(stderr, "Error: Unable to parse file at '%s'\n", path.c_str());
  return settings;
}

bool resolve_injections(plist::dictionary_t& node, sources_t const& sources, KsViewerRegistry const& registry,
  std::string& missing_type)
{
  QString const type = vez::toolkit::dict::string_for_key(node, "viewerType");
  // A node without a type string is not refused here; KsCreateViewController reports it when the
  // tree is made.
  if(!type.isNull()) {
    std::string viewer_type = type.toStdString();
    // Old names are replaced before the registry is asked, so it needs to know only the new ones.
    // The new name is written back because the viewer is created from this node.
    if(KsLegacyViewerType const* legacy = KsLegacyViewerTypeFor(viewer_type)) {
      std::fprintf(stderr, "Warning: Replaced the use of %s with %s. Consider updating the layout to make this change explicit.\n",
        legacy->old_type, legacy->new_type);
      viewer_type = legacy->new_type;
      node["viewerType"] = viewer_type;
    }
    if(!registry.knows(viewer_type)) {
      std::fprintf(stderr, "Warning: Class type does not exist: %s\n", viewer_type.c_str());
      missing_type = viewer_type;
      return false;
    }
  }
  if(auto inject = vez::toolkit::dict::array_for_key(node, "inject")) {
    for(plist::any_t const& entry : *inject) {
      if(entry.index() != plist::kind_string)
        continue;
      if(auto fragment = read_fragment(sources, std::get<std::string>(entry))) {
        // A fragment's keys replace the node's own, and a later fragment's replace an earlier
        // one's.
        for(auto& [key, value] : *fragment)
          node[key] = std::move(value);
      }
    }
  }
  // Looked up after the merge, so children brought in by a fragment are resolved as well.
  auto children = node.find("children");
  if(children != node.end() && children->second.index() == plist::kind_array) {
    for(plist::any_t& child : std::get<plist::array_t>(children->second)) {
      if(child.index() != plist::kind_dictionary)
        continue;
      if(!resolve_injections(std::get<plist::dictionary_t>(child), sources, registry, missing_type))
        return false;
    }
  }
  return true;
}

plist::dictionary_t builtin_layout()
{
  // Needs no file or fragment, but still passes through build_from_layout, so the registry must
  // know its viewer type.
  return {
    { "name", "Minimal" },
    { "rootViewer", plist::dictionary_t{
      { "viewerType", "KsLabelView" },
      { "identifier", "fallbackLabel" },
      { "label", "This window’s layout could not be loaded." },
    } },
  };
}

std::vector<std::pair<std::string, std::string>> list_layouts(std::string const& root, std::string const& layout_type)
{
  std::vector<std::pair<std::string, std::string>> found;
  if(root.empty())
    return found;
  std::filesystem::path const folder = join(root, capitalized(layout_type));
  std::error_code error;
  if(!std::filesystem::is_directory(folder, error))
    return found;
  auto options = std::filesystem::directory_options::skip_permission_denied;
  // An error while opening or advancing ends the walk, and the files found so far are still
  // returned.
  for(auto it = std::filesystem::recursive_directory_iterator(folder, options, error);
      !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if(!it->is_regular_file(error) || it->path().extension() != ".plist")
      continue;
    // The first part is relative to the type's folder, such as "Sub/x.plist", the form that
    // layout_path accepts as a name.
    found.emplace_back(std::filesystem::relative(it->path(), folder, error).string(), it->path().string());
  }
  // Directory order is unspecified; sorting makes it predictable which of two equally named
  // layouts comes last and wins in the menu.
  std::sort(found.begin(), found.end());
  return found;
}

} // namespace ks::layouts

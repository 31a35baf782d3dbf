/*
 * Turns a layout dictionary into a tree of viewers, going through candidate files until one
 * builds. KsLayoutBuilder::build orders the candidates, build_from reads one, and
 * build_from_layout merges its fragments, creates and names the viewers, fills the result and
 * connects them. A node with an unusable type is reported through the shared build_damaged flag,
 * because a null viewer can also mean a disabled node. That flag serves one build at a time.
 */
#include "layout_build.h"

#include "viewer_registry.h"

#include <toolkit/typed_dictionary.h>

#include <cstdio>
#include <filesystem>
#include <set>

namespace {

// KsCreateViewController sets this and does not clear it, so one bad node marks the build even if
// the caller ignores its null result.
bool build_damaged = false;

// Logs the value itself for a boolean or an integer and just the kind for the rest; a null pointer
// stands for a missing entry.
void report_type(plist::any_t const* value)
{
  std::string text = "(missing)";
  if(value) {
    switch(value->index()) {
      case plist::kind_boolean: text = std::get<bool>(*value) ? "true" : "false"; break;
      case plist::kind_integer: text = std::to_string(std::get<int32_t>(*value)); break;
      case plist::kind_array: text = "(array)"; break;
      case plist::kind_dictionary: text = "(dictionary)"; break;
      default: text = "(value)"; break;
    }
  }
  std::fprintf(stderr, "Fatal: Unexpected type for viewerType (%s)\n", text.c_str());
}

// A limit of 0 counts as not given and leaves the view's own limit alone. Fractions are cut off,
// so 120.7 becomes 120.
void apply_size_limits(QWidget* view, plist::dictionary_t const& node)
{
  using vez::toolkit::dict::float_for_key;
  double const min_width = float_for_key(node, "minWidth");
  double const min_height = float_for_key(node, "minHeight");
  double const max_width = float_for_key(node, "maxWidth");
  double const max_height = float_for_key(node, "maxHeight");
  if(min_width != 0)
    view->setMinimumWidth(static_cast<int>(min_width));
  if(min_height != 0)
    view->setMinimumHeight(static_cast<int>(min_height));
  // A maximum below the minimum is ignored: minWidth 200 with maxWidth 150 sets only the minimum.
  if(max_width != 0 && min_width <= max_width)
    view->setMaximumWidth(static_cast<int>(max_width));
  if(max_height != 0 && min_height <= max_height)
    view->setMaximumHeight(static_cast<int>(max_height));
}

} // namespace

struct KsViewerBuildAccess {
  static void adopt(KsViewController* viewer, KsViewController* parent, KsViewerRegistry const* registry)
  {
    viewer->_parent = parent;
    viewer->_registry = registry;
  }
};

std::unique_ptr<KsViewController> KsCreateViewController(plist::dictionary_t const& node, KsViewController* parent,
  KsViewerRegistry const& registry)
{
  // A boolean is read as such and other kinds as an integer, so both false and 0 switch the node
  // off; without the entry it is on. This comes before the type check, so a disabled node does not
  // mark the build as damaged.
  if(auto const enabled = node.find("enabled"); enabled != node.end()) {
    bool const off = enabled->second.index() == plist::kind_boolean ? !std::get<bool>(enabled->second)
                                                                    : vez::toolkit::dict::integer_for_key(node, "enabled") == 0;
    if(off)
      return nullptr;
  }
  auto const type_entry = node.find("viewerType");
  if(type_entry == node.end() || type_entry->second.index() != plist::kind_string) {
    report_type(type_entry == node.end() ? nullptr : &type_entry->second);
    build_damaged = true;
    return nullptr;
  }
  std::string const type = std::get<std::string>(type_entry->second);
  std::unique_ptr<KsViewController> viewer = registry.make(type, node);
  // Unlike an unusable type entry above, a type the registry cannot make leaves build_damaged
  // alone; only a null root then fails the build.
  if(!viewer) {
    std::fprintf(stderr, "Warning: Could not create class of type %sController\n", type.c_str());
    return nullptr;
  }
  // The parent and registry are set before load_view so that it can already use both.
  KsViewerBuildAccess::adopt(viewer.get(), parent, &registry);
  viewer->load_view();
  QString const identifier = vez::toolkit::dict::string_for_key(node, "identifier");
  // An identifier from the layout is kept later on, because KsSetupIdentifiers fills in only an
  // empty one.
  if(!identifier.isNull())
    viewer->set_identifier(identifier.toStdString());
  if(QWidget* view = viewer->view()) {
    apply_size_limits(view, node);
    // A margin insets the viewer inside its container (the window insets
    // the root itself).
    int const margin = static_cast<int>(vez::toolkit::dict::float_for_key(node, "margin"));
    if(parent && margin != 0)
      view->setContentsMargins(margin, margin, margin, margin);
  }
  return viewer;
}

// build_from_layout clears the flag right after creating the tree, so this does not tell how a
// finished build went; KsLayoutBuild::failures does.
bool KsLayoutBuildDamaged()
{
  return build_damaged;
}

std::int64_t KsNextLayoutBuildNumber()
{
  static std::int64_t counter = 0;
  // Counting up before returning leaves 0, the default in KsLayoutBuild, to mean a result without
  // a number.
  return ++counter;
}

// Builds a name from the viewer's default name, its child count when above two, and the suffix
// from its parent. A root "Split" with three children becomes "Split3"; children with the default
// name "List" become "ListSplit3", "List2Split3" and "List3Split3".
void KsSetupIdentifiers(KsViewController* viewer, std::string const& suffix, std::string const& layout_type)
{
  std::string base = viewer->default_identifier();
  std::vector<KsViewController*> const children = viewer->children();
  if(children.size() > 2)
    base += std::to_string(children.size());
  std::string const full_name = base + suffix;
  if(viewer->takes_autosave_name())
    viewer->set_autosave_name(ks::layouts::capitalized(layout_type) + ":" + full_name);
  // The suffix comes from the parent's computed name, not its identifier, so an identifier given
  // in the layout does not change the names below it.
  for(std::size_t i = 0; i < children.size(); ++i)
    KsSetupIdentifiers(children[i], (i == 0 ? std::string() : std::to_string(i + 1)) + full_name, layout_type);
  if(viewer->identifier().empty())
    viewer->set_identifier(full_name);
}

QWidget* KsGetInitialFirstResponder(KsViewController* viewer)
{
  if(!viewer)
    return nullptr;
  if(QWidget* view = viewer->initial_first_responder())
    return view;
  std::vector<KsViewController*> const children = viewer->children();
  // The viewer's own answer goes first, then the subtrees from last child to first, so of two
  // siblings that offer a view the later one wins.
  for(auto it = children.rbegin(); it != children.rend(); ++it) {
    if(QWidget* view = KsGetInitialFirstResponder(*it))
      return view;
  }
  return nullptr;
}

KsLayoutBuilder::KsLayoutBuilder(KsViewerRegistry const& registry, ks::layouts::sources_t sources)
  : _registry(registry), _sources(std::move(sources))
{
}

KsLayoutBuild KsLayoutBuilder::build(std::string const& layout_type, std::string const& filename, KsWindowController* window) const
{
  using namespace ks::layouts;
  KsLayoutBuild result;
  // Each path is tried once: the file asked for, then the default layout's
  // user copy and shipped copy.
  std::vector<std::pair<std::string, std::string>> candidates; // name, path
  std::set<std::string> tried;
  // A refused name adds a failure but no candidate, which leaves the default layouts to try.
  if(!is_contained_name(filename)) {
    std::fprintf(stderr, "Warning: The layout name “%s” lies outside the Layouts folder\n", filename.c_str());
    result.failures.push_back({ filename, {}, "outside" });
  } else {
    // The user's copy replaces the shipped one when it reads; one that
    // exists and does not read is reported, and the shipped copy is used.
    std::string path = layout_path(_sources.user_root, layout_type, filename);
    std::error_code error;
    // This read only chooses between the two copies; build_from reads the chosen path again.
    if(!read_dictionary(path)) {
      if(!path.empty() && std::filesystem::exists(path, error)) {
        std::fprintf(stderr, "Warning: Unable to read the window layout at '%s'\n", path.c_str());
        result.failures.push_back({ filename, {}, "damaged" });
        // When the name asked for is "default.plist", the same path is queued again below; marking
        // it here keeps it from being read and reported twice.
        tried.insert(path);
      }
      path = layout_path(_sources.shipped_root, layout_type, filename);
    }
    candidates.emplace_back(filename, path);
  }
  candidates.emplace_back("default.plist", layout_path(_sources.user_root, layout_type, "default.plist"));
  candidates.emplace_back("default.plist", layout_path(_sources.shipped_root, layout_type, "default.plist"));

  for(auto const& [name, path] : candidates) {
    // A failed insert means the path was already tried, as when "default.plist" is both the file
    // asked for and a fallback.
    if(path.empty() || !tried.insert(path).second)
      continue;
    KsLayoutFailure failure{ name, {}, {} };
    // The result's tree fields are written only once a tree exists, so a failed candidate leaves
    // nothing in them for the next one to undo.
    if(build_from(path, layout_type, window, result, failure)) {
      result.filename = name;
      return result;
    }
    // A default layout that is simply absent is no failure of its own.
    if(failure.reason != "missing" || name == filename)
      result.failures.push_back(failure);
  }
  // The built-in layout has no file, so the name stays empty and no entry joins the failures.
  KsLayoutFailure failure{ {}, {}, {} };
  if(!build_from_layout(builtin_layout(), layout_type, window, result, failure))
    std::fprintf(stderr, "Fatal: The built-in window layout did not build\n");
  result.filename.clear();
  return result;
}

bool KsLayoutBuilder::build_from(std::string const& path, std::string const& layout_type, KsWindowController* window,
  KsLayoutBuild& result, KsLayoutFailure& failure) const
{
  std::error_code error;
  // Given an error code, the check answers false instead of throwing, so a path that cannot be
  // examined counts as missing.
  if(!std::filesystem::exists(path, error)) {
    failure.reason = "missing";
    return false;
  }
  std::optional<plist::dictionary_t> layout = ks::layouts::read_dictionary(path);
  if(!layout) {
    std::fprintf(stderr, "Warning: Unable to read the window layout at '%s'\n", path.c_str());
    failure.reason = "damaged";
    return false;
  }
  return build_from_layout(std::move(*layout), layout_type, window, result, failure);
}

bool KsLayoutBuilder::build_from_layout(plist::dictionary_t layout, std::string const& layout_type, KsWindowController* window,
  KsLayoutBuild& result, KsLayoutFailure& failure) const
{
  auto root_node = layout.find("rootViewer");
  if(root_node == layout.end() || root_node->second.index() != plist::kind_dictionary) {
    report_type(nullptr);
    failure.reason = "damaged";
    return false;
  }
  // This refers into `layout`, so the merged fragments and rewritten types end up in result.layout
  // too.
  auto& node = std::get<plist::dictionary_t>(root_node->second);
  // Runs before creation because the viewers are made from the merged node, and an unknown type is
  // caught here before any viewer exists.
  if(!ks::layouts::resolve_injections(node, _sources, _registry, failure.missing_type)) {
    failure.reason = "type";
    return false;
  }
  // Cleared before creation and again after it is read, so the value taken concerns this tree
  // alone.
  build_damaged = false;
  std::unique_ptr<KsViewController> root = KsCreateViewController(node, nullptr, _registry);
  bool const damaged = build_damaged;
  build_damaged = false;
  // A damaged node rejects the whole tree even if a root was made; the root is destroyed on
  // return.
  if(!root || damaged) {
    failure.reason = "damaged";
    return false;
  }
  // Names come first because the table below is keyed by them.
  KsSetupIdentifiers(root.get(), {}, layout_type);
  result.sorted.clear();
  GetAllViewControllers(root.get(), result.sorted);
  result.table.clear();
  // If two viewers share an identifier, the later one takes the table entry; both stay in
  // `sorted`.
  for(KsViewController* viewer : result.sorted) {
    viewer->set_window_controller(window);
    if(!viewer->identifier().empty())
      result.table[viewer->identifier()] = viewer;
  }
  result.build_number = KsNextLayoutBuildNumber();
  // Separate passes give every viewer its number before the first query is set up, and finish the
  // queries before the first observer update looks into the table.
  for(KsViewController* viewer : result.sorted)
    viewer->set_unique_id(result.build_number);
  for(KsViewController* viewer : result.sorted)
    viewer->setup_special_queries();
  for(KsViewController* viewer : result.sorted)
    viewer->update_observers(result.table);
  // `sorted` and `table` hold plain pointers into the tree. Moving the owner does not move the
  // viewers, so they stay valid as long as result.root keeps the tree.
  result.root = std::move(root);
  result.layout = std::move(layout);
  return true;
}

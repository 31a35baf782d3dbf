/*
 * Fills a window's layout menu with one checkable item per named layout, shipped ones first and
 * the user's after them. The menu's own action stores the identity of the window it was last
 * filled for, and a call with the same identity returns without rebuilding. Layout files that
 * parsed are kept in memory, so a rebuild reads only the others from disk.
 */
#include "layout_menu.h"

#include "window_controller.h"

#include <toolkit/menu_item.h>
#include <toolkit/typed_dictionary.h>

#include <QtWidgets/QMenu>

#include <algorithm>
#include <map>
#include <optional>

namespace {

// Every layout file the menu has read, by full path, for the whole run.
std::map<std::string, plist::dictionary_t>& cache()
{
  static std::map<std::string, plist::dictionary_t> parsed;
  return parsed;
}

std::optional<plist::dictionary_t> cached_layout(std::string const& path)
{
  auto& parsed = cache();
  if(auto const it = parsed.find(path); it != parsed.end())
    return it->second;
  std::optional<plist::dictionary_t> layout = ks::layouts::read_dictionary(path);
  // A file that did not parse is not kept, so the next rebuild tries it again.
  if(layout)
    parsed.emplace(path, *layout);
  return layout;
}

} // namespace

void KsViewerLayoutMenuDelegate::menu_needs_update(QMenu* menu, KsWindowController* controller)
{
  QAction* parent_item = menu->menuAction();
  if(!controller || controller->layout_type().empty()) {
    menu->clear();
    // Forgetting the identity makes the next window with a layout type rebuild the emptied menu.
    parent_item->setData(QVariant());
    return;
  }
  QString const identity = QString::fromStdString(controller->unique_identity());
  // An empty identity never counts as a match, so such a window gets a new menu on each call.
  if(parent_item->data().toString() == identity && !identity.isEmpty())
    return;
  parent_item->setData(identity);
  menu->clear();
  controller->menu_needs_update(menu);

  ks::layouts::sources_t const sources = controller->sources();
  // Runs on across both folders: with three shipped layouts on "@1" to "@3", the first of the
  // user's gets "@4". Items after the ninth get no key.
  int counter = 1;
  for(std::string const& root : { sources.shipped_root, sources.user_root }) {
    // Name to relative path; a later file of the same name replaces one.
    std::map<QString, std::string> names;
    for(auto const& [relative, path] : ks::layouts::list_layouts(root, controller->layout_type())) {
      std::optional<plist::dictionary_t> layout = cached_layout(path);
      if(!layout)
        continue;
      // A layout without the entry counts as enabled.
      if(layout->count("enabled") && !vez::toolkit::dict::bool_for_key(*layout, "enabled"))
        continue;
      QString const name = vez::toolkit::dict::string_for_key(*layout, "name");
      if(!name.isEmpty())
        names[name] = relative;
    }
    if(names.empty())
      continue;
    if(!menu->actions().isEmpty())
      menu->addSeparator();
    std::vector<std::pair<QString, std::string>> sorted(names.begin(), names.end());
    // The map orders names by case, so they are sorted again without regard to it.
    std::sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a.first.compare(b.first, Qt::CaseInsensitive) < 0; });
    for(auto const& [name, relative] : sorted) {
      QAction* item = menu->addAction(name);
      item->setData(QString::fromStdString(relative));
      item->setCheckable(true);
      item->setChecked(relative == controller->layout_filename());
      if(counter < 10)
        vez::toolkit::set_key_equivalent(item, "@" + std::to_string(counter++));
      QPointer<KsWindowController> guard(controller);
      // The lambda keeps its own copy of the path because `names` and `sorted` are gone by the
      // time an item is chosen. With the controller as context, Qt drops the connection when it is
      // destroyed.
      QObject::connect(item, &QAction::triggered, controller, [guard, relative = relative] {
        if(guard)
          guard->change_layout(relative);
      });
    }
  }
}

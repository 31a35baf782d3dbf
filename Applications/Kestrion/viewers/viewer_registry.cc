/*
 * Maps viewer type names to the factories that make them and fills the application-wide registry
 * on first use. make() runs the factory found under exactly the given name and passes on its
 * result, null included.
 */
#include "viewer_registry.h"

#include "containers.h"
#include "message_list_view_controller.h"
#include "message_flag_commands.h"
#include "message_viewers.h"
#include "tags_editor.h"

#include "high_score_view_controller.h"
#include "message_viewers.h"
#include "messages_search_view_controller.h"
#include "path_control_view_controller.h"
#include "viewer_controller.h"

void KsViewerRegistry::add(std::string const& viewer_type, factory_t factory)
{
  _factories[viewer_type] = std::move(factory);
}

bool KsViewerRegistry::knows(std::string const& viewer_type) const
{
  return _factories.count(viewer_type) != 0;
}

std::unique_ptr<KsViewController> KsViewerRegistry::make(std::string const& viewer_type, plist::dictionary_t const& node) const
{
  auto const it = _factories.find(viewer_type);
  if(it == _factories.end())
    return nullptr;
  return it->second(node);
}

KsViewerRegistry& KsViewerRegistry::standard()
{
  // The registering functions run once, at the first call. The registry is never deleted, so
  // references to it, such as those window controllers keep, hold until the program ends.
  static KsViewerRegistry* registry = [] {
    auto* made = new KsViewerRegistry;
    KsRegisterContainerViewers(*made);
    KsRegisterMessageViewers(*made);
    KsRegisterMessageListViewer(*made);
    KsRegisterTagsEditor(*made);
    KsRegisterFlagToolbarHelpers();

    KsRegisterPathControlViewer(*made);
    KsRegisterHighScoreViewer(*made);
    KsRegisterMessagesSearchField();
    return made;
  }();
  return *registry;
}

KsLegacyViewerType const* KsLegacyViewerTypeFor(std::string const& viewer_type)
{
  // The rows live as long as the program, so callers may keep the pointer returned. The comparison
  // is by content and needs the whole name to match.
  static KsLegacyViewerType const table[] = {
    { "KsMessagesOutlineView", "KsMessageListView" },
    { "KsMultiView", "KsTabView" },
  };
  for(auto const& row : table) {
    if(viewer_type == row.old_type)
      return &row;
  }
  return nullptr;
}

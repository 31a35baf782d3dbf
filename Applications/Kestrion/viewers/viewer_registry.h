#pragma once
// The viewer types a layout file may name, each with the code that makes it.
//
// A layout node names its viewer by `viewerType` ("KsSplitView"); only the
// types registered here can be made. A name that no code registered is a
// missing viewer type, never a class looked up from the file's text, so a
// layout file or a fragment cannot make the program run code it did not ship.
// Main thread only.
#include <foundation/plist.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class KsViewController;

class KsViewerRegistry {
public:
  using factory_t = std::function<std::unique_ptr<KsViewController>(plist::dictionary_t const& node)>;

  // Registers (or replaces) the code behind a viewer type.
  void add(std::string const& viewer_type, factory_t factory);
  bool knows(std::string const& viewer_type) const;
  // A new viewer for the node, or null when the type is unknown or its code
  // refused the node.
  std::unique_ptr<KsViewController> make(std::string const& viewer_type, plist::dictionary_t const& node) const;

  // The application's registry: the containers, the label and every viewer
  // the application's parts add at start.
  static KsViewerRegistry& standard();

private:
  std::map<std::string, factory_t> _factories;
};

// The two old type names that are rewritten to their new ones, with the
// warning to log; nothing for any other name.
struct KsLegacyViewerType {
  char const* old_type;
  char const* new_type;
};
KsLegacyViewerType const* KsLegacyViewerTypeFor(std::string const& viewer_type);

#pragma once
// Building a window's tree of viewers from its layout file.
//
// One build reads the file, merges its fragments, creates the viewers depth
// first from the registry, names them, numbers the build and lets the viewers
// set up their queries and find each other. A file that is missing, damaged,
// outdated (a viewer type no code knows) or named outside the Layouts folder
// does not stop the window: the build falls back to "default.plist" (the
// user's copy first, then the shipped one) and last to a built-in layout,
// trying each file once, so a broken default can never start a loop. The
// first failure is reported to the caller once per build, for its alert.
//
// Main thread only.
#include "layout_files.h"
#include "viewer_controller.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KsViewerRegistry;

// Creates one viewer from its node, with its children; null when the node is
// disabled or its type cannot be made. A node whose `viewerType` is not text
// marks the build as damaged (`damaged`) and yields nothing. `parent` is the
// container that will hold it, or null for the root.
std::unique_ptr<KsViewController> KsCreateViewController(plist::dictionary_t const& node, KsViewController* parent,
  KsViewerRegistry const& registry);

// Whether the current build met a node it cannot take (see above).
bool KsLayoutBuildDamaged();

// The next value of the process-wide build counter (the first build is 1).
std::int64_t KsNextLayoutBuildNumber();

// Names a tree: computed names and autosave names from the layout type.
void KsSetupIdentifiers(KsViewController* viewer, std::string const& suffix, std::string const& layout_type);

// The view that should take focus first in a subtree, or null.
QWidget* KsGetInitialFirstResponder(KsViewController* viewer);

struct KsLayoutFailure {
  std::string filename;     // the file that did not build
  std::string missing_type; // a viewer type no code knows, or empty
  std::string reason;       // "missing", "damaged", "outside" or "type"
};

struct KsLayoutBuild {
  std::unique_ptr<KsViewController> root;
  std::vector<KsViewController*> sorted;
  KsViewerTable table;
  // The file the tree was built from; "default.plist" after a fallback, and
  // empty for the built-in layout.
  std::string filename;
  plist::dictionary_t layout; // the file's top level
  std::int64_t build_number = 0;
  std::vector<KsLayoutFailure> failures; // in the order met
};

class KsLayoutBuilder {
public:
  KsLayoutBuilder(KsViewerRegistry const& registry, ks::layouts::sources_t sources);

  // Builds `filename` of `layout_type` (or its fallbacks). `window` becomes
  // every viewer's window controller. Always answers a tree.
  KsLayoutBuild build(std::string const& layout_type, std::string const& filename, KsWindowController* window) const;

  ks::layouts::sources_t const& sources() const { return _sources; }

private:
  bool build_from(std::string const& path, std::string const& layout_type, KsWindowController* window,
    KsLayoutBuild& result, KsLayoutFailure& failure) const;
  bool build_from_layout(plist::dictionary_t layout, std::string const& layout_type, KsWindowController* window,
    KsLayoutBuild& result, KsLayoutFailure& failure) const;

  KsViewerRegistry const& _registry;
  ks::layouts::sources_t _sources;
};

#pragma once
// The base of every viewer a window layout creates: it keeps the layout node
// it was made from and the build that made it, owns its child viewers and
// offers the hooks through which the window controller wires viewers to each
// other, saves and restores their state and routes commands to them.
//
// A viewer's widget is made by `load_view()`, which the layout build calls
// once right after construction; containers create their children there.
// Viewers made for tests of the build may make no widget at all (view() stays
// null) and the build still works: identifiers, build numbers and set-up
// order do not depend on widgets.
//
// Ownership: a viewer owns its children; the window controller owns the root.
// The widgets belong to Qt's parent chain once placed. Main thread only.
#include <toolkit/command_router.h>

#include <foundation/plist.h>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KsViewController;
class KsViewerRegistry;
struct KsSelectedMailbox;
class KsWindowController;

// Identifier to viewer, for every viewer of a window that has an identifier.
using KsViewerTable = std::map<std::string, KsViewController*>;

class KsViewController : public VezCommandTarget {
public:
  explicit KsViewController(plist::dictionary_t settings);
  ~KsViewController() override;
  KsViewController(KsViewController const&) = delete;
  KsViewController& operator=(KsViewController const&) = delete;

  plist::dictionary_t const& settings() const { return _settings; }
  std::string viewer_type() const;

  std::int64_t unique_id() const { return _unique_id; }
  void set_unique_id(std::int64_t id) { _unique_id = id; }

  // Empty until the build gives one (from the node or computed).
  std::string const& identifier() const { return _identifier; }
  void set_identifier(std::string identifier) { _identifier = std::move(identifier); }
  std::string description() const { return _identifier; }

  // The base of computed names: the viewer type; containers answer their own
  // ("SplitV", "BoxH") and wrappers none.
  virtual std::string default_identifier() const;
  // Only viewers that save something under a name take one (the split).
  virtual bool takes_autosave_name() const { return false; }
  virtual void set_autosave_name(std::string const&) {}

  // Makes the widget; called once by the build. Containers build their
  // children here with `create_child`.
  virtual void load_view() {}
  QWidget* view() const { return _view; }

  KsViewController* parent() const { return _parent; }
  std::vector<KsViewController*> children() const;

  // The window controller of the window that shows this viewer; set by the
  // build for every viewer of the tree.
  KsWindowController* window_controller() const { return _window_controller; }
  void set_window_controller(KsWindowController* controller) { _window_controller = controller; }

  // Hooks, empty here.
  virtual void update_observers(KsViewerTable const&) {}
  virtual void setup_special_queries() {}
  virtual void add_key_views(std::vector<QWidget*>&) {}
  virtual void cleanup() {}
  virtual plist::dictionary_t current_state_for_history(bool) { return {}; }
  virtual void restore_state(plist::dictionary_t const&, bool) {}
  // The object that performs a command: this viewer when it registered it.
  virtual VezCommandTarget* target_for(std::string const& command);
  virtual bool display_for_current_collection() const { return true; }
  // The mailbox a container that follows the selection shows now.
  virtual void set_represented_mailbox(KsSelectedMailbox const&) {}
  // A key equivalent (an event string, "@r") this viewer takes itself.
  virtual bool perform_key_equivalent(std::string const&) { return false; }
  // The widget that should take focus first in this subtree, or null.
  virtual QWidget* initial_first_responder() const { return nullptr; }
  // The widget that takes focus when the window focuses this viewer.
  virtual QWidget* main_responder() const { return _view; }
  bool show_hide_resizes_window() const;

  // Showing and hiding, in a split pane through its collapsed state, else
  // through the widget's hidden flag.
  bool collapsed() const;
  void enable_view();
  void disable_view();
  void toggle_view();

  // Whether a child of this container is out of sight; nothing when this
  // container does not collapse its children (the child's hidden flag rules).
  virtual std::optional<bool> child_collapsed(KsViewController const*) const { return std::nullopt; }
  virtual void set_child_collapsed(KsViewController*, bool) {}

protected:
  void set_view(QWidget* view) { _view = view; }
  // Creates a child from its node with the registry of this build and keeps
  // it; null when the node yields no viewer (skipped by the caller).
  KsViewController* create_child(plist::dictionary_t const& node);

private:
  friend struct KsViewerBuildAccess;
  plist::dictionary_t _settings;
  std::int64_t _unique_id = 0;
  std::string _identifier;
  QPointer<QWidget> _view;
  KsViewController* _parent = nullptr;
  KsViewerRegistry const* _registry = nullptr;
  KsWindowController* _window_controller = nullptr;
  std::vector<std::unique_ptr<KsViewController>> _children;
};

// The viewer that owns a widget or the nearest of its ancestors: the viewer
// whose view is the widget reached walking up; null when none.
KsViewController* KsViewControllerForWidget(QWidget* widget, KsViewController* root);

// Every viewer of a tree, a parent before its children, children in order.
void GetAllViewControllers(KsViewController* root, std::vector<KsViewController*>& out);

#pragma once
// Commands by name, routed from the focused viewer to its window to the
// application.
//
// A command is an action name ending in a colon ("reply:", "deleteMailbox:").
// A target registers the commands it answers, each with its optional
// companions, named as the menus of the desktop platform name them: for
// "deleteMailbox:" the enabling question `canDeleteMailbox`, the title
// `deleteMailboxMenuTitle` and the state `deleteMailboxState`. Only commands
// registered in code ever run: a name read from a settings file or a menu
// table that no target registered does nothing, and nothing is looked up
// from text by reflection.
//
// Routing: the router asks its chain (the focused viewer, then its window,
// then the application) and the first target that registered the name
// answers. Main thread only.
#include <QtCore/QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;

class VezCommandTarget {
public:
  struct command_t {
    std::function<void()> perform;
    // Not given: always enabled.
    std::function<bool()> can;
    // Not given, or a null string: the title stays.
    std::function<QString()> menu_title;
    // Not given: the item shows no state; else 0 off, 1 on, -1 mixed.
    std::function<int()> state;
  };

  virtual ~VezCommandTarget() = default;

  void register_command(std::string const& name, command_t command);
  command_t const* command(std::string const& name) const;

private:
  std::map<std::string, command_t> _commands;
};

// The stem of an action name ("deleteMailbox:" → "deleteMailbox") and the
// names of its companions, as the menus call them.
std::string command_stem(std::string const& name);
std::string can_selector(std::string const& name);
std::string menu_title_selector(std::string const& name);
std::string state_selector(std::string const& name);

class VezCommandRouter {
public:
  // The chain, most specific first; asked anew for every command, so it
  // follows focus. Null entries are skipped.
  using chain_t = std::function<std::vector<VezCommandTarget*>()>;

  explicit VezCommandRouter(chain_t chain);

  // A router whose target depends on the command: the window's rule of
  // which viewer performs what (toolbar, focused viewer, deepest viewer,
  // window) is one function of the name, not a fixed chain.
  using resolver_t = std::function<VezCommandTarget*(std::string const& name)>;
  static VezCommandRouter with_resolver(resolver_t resolver);

  // The target that answers the command now, or null.
  VezCommandTarget* target_for(std::string const& name) const;

  // Runs the command when a target answers it and it is enabled; true when
  // it ran.
  bool perform(std::string const& name) const;

  // Validates a menu item whose command name is its data: enabled when a
  // target answers it and does not refuse; then the title and the state the
  // target gives are set, even on a disabled item. An item without a command
  // name, or one of fewer than two characters, stays enabled and unchanged.
  bool validate(QAction* action) const;

private:
  chain_t _chain;
  resolver_t _resolver;
};

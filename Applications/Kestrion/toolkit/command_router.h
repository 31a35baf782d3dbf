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
// Some commands take an argument, as the other platform's actions take
// their sender: a key binding's text ("toggleTag:" with a keyword) or the
// menu item that sent it, whose represented object the command reads (a
// search, a mailbox). A command registered with an argument that is sent
// without one (a plain menu item or key equivalent of the name) runs with a
// nil argument and says so itself; a command without one ignores any
// argument it is sent.
//
// Routing: the router asks its chain (the focused viewer, then its window,
// then the application) and the first target that registered the name
// answers. Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QAction;

// What a command is sent with: nothing (nil), a text, an object, or the
// menu item that sent it.
class VezCommandArgument {
public:
  VezCommandArgument() = default;
  explicit VezCommandArgument(QString text) : _value(std::move(text)) { }
  explicit VezCommandArgument(QAction* item);
  static VezCommandArgument object(QVariant value);

  // Neither a value nor an item (an item that has gone counts as none).
  bool is_nil() const;
  // The text, when the argument is one (an empty text is a text).
  std::optional<QString> text() const;
  // The menu item that sent the command, or null.
  QAction* item() const { return _item.data(); }
  // The item's represented object, else the value; invalid when neither.
  QVariant represented_object() const;

private:
  QVariant _value;
  QPointer<QAction> _item;
};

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

  using argument_perform_t = std::function<void(VezCommandArgument const& argument)>;

  virtual ~VezCommandTarget() = default;

  void register_command(std::string const& name, command_t command);
  // A command that reads its argument; `command().perform` runs it with a
  // nil argument. Registering the name again either way replaces it.
  void register_command(std::string const& name, argument_perform_t perform, std::function<bool()> can = {});
  command_t const* command(std::string const& name) const;
  // Whether the command reads an argument.
  bool takes_argument(std::string const& name) const { return _argument_commands.count(name) != 0; }

  // Runs the command when this target registered it and it is enabled,
  // with the argument when it reads one; true when it ran.
  bool perform(std::string const& name, VezCommandArgument const& argument = {}) const;

private:
  std::map<std::string, command_t> _commands;
  std::map<std::string, argument_perform_t> _argument_commands;
};

// The stem of an action name ("deleteMailbox:" → "deleteMailbox") and the
// names of its companions, as the menus call them.
std::string command_stem(std::string const& name);
std::string can_selector(std::string const& name);
std::string menu_title_selector(std::string const& name);
std::string state_selector(std::string const& name);

// The command target nearest to the keyboard focus: the focused widget or
// the first of its parents that answers commands; null when none does.
VezCommandTarget* VezFocusedCommandTarget();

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
  // it ran. The argument goes to a command that reads one.
  bool perform(std::string const& name, VezCommandArgument const& argument = {}) const;

  // Validates a menu item whose command name is its data: enabled when a
  // target answers it and does not refuse; then the title and the state the
  // target gives are set, even on a disabled item. An item without a command
  // name, or one of fewer than two characters, stays enabled and unchanged.
  bool validate(QAction* action) const;

private:
  chain_t _chain;
  resolver_t _resolver;
};

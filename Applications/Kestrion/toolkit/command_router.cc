/*
 * Finds the object that handles a named command, runs the command there, and brings a menu
 * action's enabled state, title and check mark in line with it. A target maps names to commands; a
 * router picks the target through a resolver or as the first match in a chain, anew at each call.
 * Performing and validating both go through target_for, and a command's own can test gates both.
 */
#include "command_router.h"

#include "menu_item.h"

#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

VezCommandArgument::VezCommandArgument(QAction* item) : _item(item)
{
}

VezCommandArgument VezCommandArgument::object(QVariant value)
{
  VezCommandArgument argument;
  argument._value = std::move(value);
  return argument;
}

bool VezCommandArgument::is_nil() const
{
  return !_value.isValid() && !_item;
}

std::optional<QString> VezCommandArgument::text() const
{
  // Only a real QString counts: a number is not converted, while an empty string still comes back
  // as a text.
  if(_value.typeId() == QMetaType::QString)
    return _value.toString();
  return std::nullopt;
}

QVariant VezCommandArgument::represented_object() const
{
  if(_item)
    return vez::toolkit::represented_object(_item);
  return _value;
}

void VezCommandTarget::register_command(std::string const& name, command_t command)
{
  // Without this, an argument version registered earlier under the same name would still win in
  // perform().
  _argument_commands.erase(name);
  _commands[name] = std::move(command);
}

void VezCommandTarget::register_command(std::string const& name, argument_perform_t perform, std::function<bool()> can)
{
  // The lambda must copy perform before the next line moves it away. Running the command through
  // this entry passes a nil argument.
  _commands[name] = { [perform] { perform(VezCommandArgument()); }, std::move(can), {}, {} };
  _argument_commands[name] = std::move(perform);
}

bool VezCommandTarget::perform(std::string const& name, VezCommandArgument const& argument) const
{
  command_t const* const found = command(name);
  if(!found || !found->perform || (found->can && !found->can()))
    return false;
  if(auto const with = _argument_commands.find(name); with != _argument_commands.end())
    with->second(argument);
  else
    found->perform();
  return true;
}

VezCommandTarget::command_t const* VezCommandTarget::command(std::string const& name) const
{
  auto const it = _commands.find(name);
  return it == _commands.end() ? nullptr : &it->second;
}

std::string command_stem(std::string const& name)
{
  return name.size() < 2 ? name : name.substr(0, name.size() - 1);
}

std::string can_selector(std::string const& name)
{
  std::string const stem = command_stem(name);
  if(stem.empty())
    return "can";
  // "moveDown:" has the stem "moveDown" and gives "canMoveDown": 'm' is 109 and 'M' is 77, hence
  // the 32. A first character outside a to z stays as it is.
  char first = stem[0];
  if(first >= 'a' && first <= 'z')
    first = static_cast<char>(first - 32);
  return "can" + std::string(1, first) + stem.substr(1);
}

std::string menu_title_selector(std::string const& name)
{
  return command_stem(name) + "MenuTitle";
}

std::string state_selector(std::string const& name)
{
  return command_stem(name) + "State";
}

VezCommandRouter::VezCommandRouter(chain_t chain) : _chain(std::move(chain))
{
}

VezCommandRouter VezCommandRouter::with_resolver(resolver_t resolver)
{
  VezCommandRouter router(chain_t{});
  router._resolver = std::move(resolver);
  return router;
}

VezCommandTarget* VezCommandRouter::target_for(std::string const& name) const
{
  if(_resolver) {
    // The resolver's answer is final: when its target lacks the command, the chain is not tried.
    VezCommandTarget* const target = _resolver(name);
    return target && target->command(name) ? target : nullptr;
  }
  if(!_chain)
    return nullptr;
  for(VezCommandTarget* target : _chain())
    if(target && target->command(name))
      return target;
  return nullptr;
}

bool VezCommandRouter::perform(std::string const& name, VezCommandArgument const& argument) const
{
  VezCommandTarget* const target = target_for(name);
  return target && target->perform(name, argument);
}

bool VezCommandRouter::validate(QAction* action) const
{
  std::string const name = action->data().toString().toStdString();
  if(name.size() < 2) {
    action->setEnabled(true);
    return true;
  }
  VezCommandTarget* const target = target_for(name);
  if(!target) {
    action->setEnabled(false);
    return false;
  }
  // Not null here, because target_for answers only targets that have the command.
  auto const* command = target->command(name);
  bool const enabled = !command->can || command->can();
  if(command->menu_title) {
    QString const title = command->menu_title();
    // A null title leaves the action's text alone; an empty one that is not null is still applied.
    if(!title.isNull())
      vez::toolkit::update_title(action, title);
  }
  if(command->state) {
    int const state = command->state();
    action->setCheckable(true);
    // State 1 checks the action, -1 leaves it unchecked but marked as modified, and any other
    // value clears both.
    action->setChecked(state == 1);
    vez::toolkit::set_modified_state(action, state == -1);
  }
  action->setEnabled(enabled);
  return enabled;
}

VezCommandTarget* VezFocusedCommandTarget()
{
  // The walk starts at the focused widget itself, so the nearest target wins; without a focused
  // widget the answer is null.
  for(QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
    if(auto* target = dynamic_cast<VezCommandTarget*>(widget))
      return target;
  return nullptr;
}

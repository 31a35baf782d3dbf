#include "undo_stack.h"

#include <QtGui/QUndoCommand>
#include <QtGui/QUndoStack>

// One registered action. Pushing it must not run it (the edit is already
// done), so its first redo does nothing.
class KsWindowUndoStack::step_t : public QUndoCommand {
public:
  step_t(KsWindowUndoStack& owner, std::shared_ptr<KsMailbox> target, std::function<void()> action, QUndoCommand* parent)
    : QUndoCommand(parent), _owner(owner), _target(std::move(target)), _action(std::move(action))
  {
  }

  void undo() override { run(); }
  void redo() override
  {
    if(_pushed) {
      run();
      return;
    }
    _pushed = true;
  }

  void replace(std::shared_ptr<KsMailbox> target, std::function<void()> action)
  {
    _target = std::move(target);
    _replacement = std::move(action);
    _replaced = true;
  }

private:
  void run()
  {
    // The action registers its reverse, which becomes this step's next action.
    std::function<void()> const action = std::move(_action);
    _action = nullptr;
    _replaced = false;
    step_t* const outer = std::exchange(_owner._running, this);
    if(action)
      action();
    _owner._running = outer;
    if(_replaced)
      _action = std::move(_replacement);
  }

  KsWindowUndoStack& _owner;
  std::shared_ptr<KsMailbox> _target;
  std::function<void()> _action;
  std::function<void()> _replacement;
  bool _replaced = false;
  bool _pushed = false;
};

// A group: its children undo in reverse order and redo in order.
class KsWindowUndoStack::group_t : public QUndoCommand {
public:
  group_t() = default;
  void redo() override
  {
    if(_pushed) {
      QUndoCommand::redo();
      return;
    }
    _pushed = true;
  }

private:
  bool _pushed = false;
};

KsWindowUndoStack::KsWindowUndoStack() : _stack(std::make_unique<QUndoStack>()) { }

KsWindowUndoStack::~KsWindowUndoStack() = default;

void KsWindowUndoStack::registerUndo(std::shared_ptr<KsMailbox> const& target, std::function<void()> action)
{
  if(_running) {
    _running->replace(target, std::move(action));
    return;
  }
  if(_group_depth > 0) {
    if(!_last_group) {
      _last_group = new group_t;
      _stack->push(_last_group);
    }
    // Children of a group already on the stack: their first redo is skipped too.
    auto* step = new step_t(*this, target, std::move(action), _last_group);
    step->redo();
    return;
  }
  _last_group = nullptr;
  _stack->push(new step_t(*this, target, std::move(action), nullptr));
}

void KsWindowUndoStack::setActionName(QString const& name)
{
  if(_running || _stack->count() == 0 || _stack->index() == 0)
    return;
  // The step just made: the top of the stack.
  if(QUndoCommand const* top = _stack->command(_stack->index() - 1))
    const_cast<QUndoCommand*>(top)->setText(name);
}

void KsWindowUndoStack::beginUndoGrouping()
{
  if(_running)
    return;
  if(_group_depth++ == 0)
    _last_group = nullptr;
}

void KsWindowUndoStack::endUndoGrouping()
{
  if(_running || _group_depth == 0)
    return;
  --_group_depth;
}

bool KsWindowUndoStack::can_undo() const { return _stack->canUndo(); }
bool KsWindowUndoStack::can_redo() const { return _stack->canRedo(); }
QString KsWindowUndoStack::undo_text() const { return _stack->undoText(); }
QString KsWindowUndoStack::redo_text() const { return _stack->redoText(); }
void KsWindowUndoStack::undo() { _stack->undo(); }
void KsWindowUndoStack::redo() { _stack->redo(); }
int KsWindowUndoStack::count() const { return _stack->count(); }

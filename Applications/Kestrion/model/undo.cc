/*
 * Keeps two stacks of reversing actions. Running an entry sets the mode, and the mode decides
 * which stack receives whatever the action registers meanwhile.
 */
#include "undo.h"

#include <utility>

void KsRecordingUndoManager::registerUndo(std::shared_ptr<KsMailbox> const& target, std::function<void()> action)
{
  Entry entry{ target, std::move(action), QString() };
  if(_mode == Mode::undoing) {
    _redo.push_back(std::move(entry));
    return;
  }
  // A new edit (not a redo) makes the redo side meaningless.
  if(_mode == Mode::normal)
    _redo.clear();
  _undo.push_back(std::move(entry));
}

void KsRecordingUndoManager::setActionName(QString const& name)
{
  std::vector<Entry>& side = _mode == Mode::undoing ? _redo : _undo;
  if(!side.empty())
    side.back().name = name;
}

bool KsRecordingUndoManager::run(std::vector<Entry>& from, Mode mode)
{
  if(from.empty() || _mode != Mode::normal)
    return false;
  // With undo entries A and B, undo() takes B off before running it, so B's inverse lands on the
  // redo stack. A nested undo() or redo() returns false, because the mode is not normal until the
  // action returns.
  Entry entry = std::move(from.back());
  from.pop_back();
  _mode = mode;
  entry.action();
  _mode = Mode::normal;
  // The reversing action keeps the title of what it reverses.
  std::vector<Entry>& other = mode == Mode::undoing ? _redo : _undo;
  if(!other.empty() && other.back().name.isEmpty())
    other.back().name = entry.name;
  return true;
}

bool KsRecordingUndoManager::undo()
{
  return run(_undo, Mode::undoing);
}

bool KsRecordingUndoManager::redo()
{
  return run(_redo, Mode::redoing);
}

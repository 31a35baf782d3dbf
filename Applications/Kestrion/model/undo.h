#pragma once
// The undo interface undoable edits register with (rule edits, and the
// message commands of a window). A window's undo stack implements it
// (viewers/undo_stack.h); KsRecordingUndoManager is a complete stack that
// tests and headless callers use.
//
// An edit registers the action that reverses it. Like the desktop's undo
// stacks, an action registered while undoing goes to the redo side, and one
// registered while redoing goes back to the undo side, so an edit that
// registers its inverse every time gives undo and redo for free.
//
// Main thread only.
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <vector>

class KsMailbox;

class KsUndoManager {
public:
  virtual ~KsUndoManager() = default;
  // `target` is the object the action works on (kept alive by the stack).
  virtual void registerUndo(std::shared_ptr<KsMailbox> const& target, std::function<void()> action) = 0;
  // The title of the action registered last ("Create Rule", "Move Rules"),
  // or of the group just closed.
  virtual void setActionName(QString const& name) = 0;
  // Everything registered between the two undoes and redoes as one step.
  // Groups nest; only the outermost makes a step. Here: no grouping.
  virtual void beginUndoGrouping() { }
  virtual void endUndoGrouping() { }
};

class KsRecordingUndoManager : public KsUndoManager {
public:
  struct Entry {
    std::shared_ptr<KsMailbox> target;
    std::function<void()> action;
    QString name;
  };

  void registerUndo(std::shared_ptr<KsMailbox> const& target, std::function<void()> action) override;
  void setActionName(QString const& name) override;

  bool canUndo() const { return !_undo.empty(); }
  bool canRedo() const { return !_redo.empty(); }
  // Runs the newest action of its side; false when there is none.
  bool undo();
  bool redo();
  std::vector<Entry> const& undoStack() const { return _undo; }
  std::vector<Entry> const& redoStack() const { return _redo; }

private:
  enum class Mode { normal, undoing, redoing };
  bool run(std::vector<Entry>& from, Mode mode);

  std::vector<Entry> _undo;
  std::vector<Entry> _redo;
  Mode _mode = Mode::normal;
};

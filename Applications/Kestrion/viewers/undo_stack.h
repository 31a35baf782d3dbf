#pragma once
// A window's undo stack: the undo interface of the model over one
// QUndoStack. An edit registers the action that reverses it; when undo
// runs that action, the action registers its own reverse again, which
// becomes the redo of the same step (and on redo, the undo once more), so
// undo and redo always run the same code with the inverted request. Groups
// make one step of everything registered between their ends (a move of
// messages from several mailboxes undoes at once) and take the name set
// right after them.
//
// Main thread only.
#include <model/undo.h>

#include <QtCore/QString>

#include <functional>
#include <memory>

class QUndoStack;

class KsWindowUndoStack : public KsUndoManager {
public:
  KsWindowUndoStack();
  ~KsWindowUndoStack() override;

  void registerUndo(std::shared_ptr<KsMailbox> const& target, std::function<void()> action) override;
  void setActionName(QString const& name) override;
  void beginUndoGrouping() override;
  void endUndoGrouping() override;

  bool can_undo() const;
  bool can_redo() const;
  QString undo_text() const;
  QString redo_text() const;
  void undo();
  void redo();
  int count() const;
  // Whether an undo or a redo of this stack is running now.
  bool is_undoing_or_redoing() const { return _running != nullptr; }
  QUndoStack* stack() const { return _stack.get(); }

private:
  class step_t;
  friend class step_t;
  std::unique_ptr<QUndoStack> _stack;
  // The step whose action runs now: what it registers replaces its action.
  step_t* _running = nullptr;
  int _group_depth = 0;
  class group_t;
  group_t* _last_group = nullptr;
};

#pragma once
// A view controller that gives keyboard focus back to where it was when its
// view goes away: the base of every viewer and of the find bar's controller.
// Main thread.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class VezAutoResponderViewController : public QObject {
public:
  // The controller watches `view` (not owned) for being hidden.
  explicit VezAutoResponderViewController(QWidget* view, QObject* parent = nullptr);

  QWidget* view() const { return _view; }

  // Gives focus to `widget` and remembers (weakly) the widget that had it,
  // when the change took place. False when the window refused it.
  bool make_temporary_first_responder(QWidget* widget);
  QWidget* previous_first_responder() const { return _previous; }

  // When the view goes away while focus is inside it: focus returns to the
  // remembered widget, if it still lives inside the same window.
  virtual void view_will_disappear();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QPointer<QWidget> _view;
  QPointer<QWidget> _previous;
};

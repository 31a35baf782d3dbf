#pragma once
// A pane that shows one view at a time and replaces it with a cross-fade
// while its window grows or shrinks to the new view's size, keeping the
// window's top-left corner in place and the window on the screen (on
// Wayland the compositor places windows, so there only the size changes).
// An empty pane takes no room. Keyboard focus inside the outgoing view is
// let go before the new view shows; Tab then walks into the new view (Qt's
// focus chain follows the pane's children).
//
// The views stay their caller's: a view replaced is hidden and taken out of
// the pane (its parent cleared), never deleted.
//
// Main thread only.
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

#include <cstdint>

namespace vez::toolkit {

// The window frame after the pane of `pane_size` in a window of `frame`
// changes to show a view of `view_size` (an empty pane: the pane's width and
// height 0); the top-left corner stays.
QRect transition_window_frame(QRect frame, QSize pane_size, QSize view_size);
// The frame moved onto the visible area, then cut to it.
QRect keep_frame_on_screen(QRect frame, QRect visible);

} // namespace vez::toolkit

class VezTransitionView final : public QWidget {
  Q_OBJECT
public:
  explicit VezTransitionView(QWidget* parent = nullptr);

  QWidget* subview() const { return _subview; }
  // Starts a transition; the same view again does nothing.
  void set_subview(QWidget* view);
  // Every view in the pane: the outgoing ones too while a transition runs.
  QList<QWidget*> hosted_subviews() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

Q_SIGNALS:
  void transition_finished();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void apply(QWidget* view, QRect target_frame, bool animate);
  void finish(std::uint64_t transition);

  QPointer<QWidget> _subview;
  QList<QPointer<QWidget>> _hosted;
  std::uint64_t _transitions = 0;
  bool _pinned = false; // views keep their own sizes while a transition runs
};

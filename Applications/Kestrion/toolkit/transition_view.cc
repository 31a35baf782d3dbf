/*
 * Cross-fades a pane from one hosted view to the next while resizing the window around it.
 * `set_subview` works out the window's target frame, then either calls `apply` and `finish` at
 * once or runs an animation group whose end calls `finish`. Until then `_pinned` keeps
 * `resizeEvent` from stretching the new view, and `_hosted` holds the outgoing views too. Each
 * transition takes a number from `_transitions`, so only the latest one's `finish` takes out the
 * old views.
 */
#include "transition_view.h"

#include "animation.h"

#include <QtCore/QParallelAnimationGroup>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>

namespace vez::toolkit {

// What surrounds the pane in the window keeps its size: only the difference between view and pane
// is added. A 600x400 window with a 600x300 pane and a 500x200 view becomes 500x300.
QRect transition_window_frame(QRect frame, QSize pane_size, QSize view_size)
{
  return QRect(frame.x(), frame.y(),
    frame.width() + view_size.width() - pane_size.width(),
    frame.height() + view_size.height() - pane_size.height());
}

// An empty visible area leaves the frame alone. On an area 1000 wide at 0, a frame 300 wide at x
// 800 moves to 700; one 1200 wide at 0 moves to -200, and the intersection cuts it to 0..1000.
QRect keep_frame_on_screen(QRect frame, QRect visible)
{
  if(visible.isEmpty())
    return frame;
  int x = frame.x();
  int y = frame.y();
  int const right = visible.x() + visible.width();
  int const bottom = visible.y() + visible.height();
  if(visible.x() > x)
    x = visible.x();
  else if(x + frame.width() > right)
    x -= x + frame.width() - right;
  if(visible.y() > y)
    y = visible.y();
  else if(y + frame.height() > bottom)
    y -= y + frame.height() - bottom;
  return QRect(x, y, frame.width(), frame.height()).intersected(visible);
}

} // namespace vez::toolkit

namespace {

// Creates the effect on first use, at full opacity, so that a view without one starts its fade
// fully shown. The view owns the effect; setting it deletes an effect of another kind.
QGraphicsOpacityEffect* opacity_of(QWidget* view)
{
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
  if(!effect) {
    effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(1.0);
    view->setGraphicsEffect(effect);
  }
  return effect;
}

void set_opacity(QWidget* view, qreal opacity)
{
  opacity_of(view)->setOpacity(opacity);
}

} // namespace

VezTransitionView::VezTransitionView(QWidget* parent) : QWidget(parent)
{
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QList<QWidget*> VezTransitionView::hosted_subviews() const
{
  QList<QWidget*> views;
  for(QPointer<QWidget> const& view : _hosted)
    if(view)
      views.append(view);
  return views;
}

QSize VezTransitionView::sizeHint() const
{
  return _subview ? _subview->sizeHint() : QSize(0, 0);
}

QSize VezTransitionView::minimumSizeHint() const
{
  return _subview ? _subview->minimumSizeHint() : QSize(0, 0);
}

void VezTransitionView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  // After a transition the view fills the pane, so window resizes reach it.
  if(!_pinned && _subview)
    _subview->setGeometry(rect());
}

void VezTransitionView::set_subview(QWidget* view)
{
  if(view == _subview)
    return;
  QWidget* outgoing = _subview;
  QWidget* top = window();
  // Focus inside the outgoing view is let go first.
  if(outgoing && top) {
    QWidget* focused = top->focusWidget();
    if(focused && (focused == outgoing || outgoing->isAncestorOf(focused)))
      focused->clearFocus();
  }
  if(view) {
    // A view nobody has resized yet gets its preferred size here, because that size decides the
    // window's target below.
    if(view->size().isEmpty() || !view->testAttribute(Qt::WA_Resized))
      view->resize(view->sizeHint().expandedTo(view->minimumSizeHint()));
    view->setParent(this);
    // Made transparent before `show`, so the view doesn't flash at full opacity. Moving to a new
    // parent hides a widget, hence the explicit `show`.
    set_opacity(view, 0.0);
    view->move(0, 0);
    view->show();
    if(!_hosted.contains(view))
      _hosted.append(view);
  }
  QSize const pane = size();
  // With no view the width stays and the pane's height goes: a 600x400 window with a 300 high pane
  // ends 100 high.
  QSize const wanted = view ? view->size() : QSize(pane.width(), 0);
  QRect target;
  bool const is_window = top && top != this;
  if(is_window) {
    target = vez::toolkit::transition_window_frame(top->geometry(), pane, wanted);
    QScreen* screen = top->screen() ? top->screen() : QGuiApplication::primaryScreen();
    if(vez::toolkit::can_place_windows() && screen)
      target = vez::toolkit::keep_frame_on_screen(target, screen->availableGeometry());
  }
  // Old and new keep their own sizes, pinned at the top-left corner.
  _pinned = true;
  std::uint64_t const transition = ++_transitions;
  bool const animate = is_window && top->isVisible() && vez::toolkit::animation_duration(200) > 0;
  _subview = view;
  updateGeometry();
  if(!animate) {
    apply(view, is_window ? target : QRect(), false);
    finish(transition);
    return;
  }
  auto* group = new QParallelAnimationGroup(this);
  int const duration = vez::toolkit::animation_duration(200);
  for(QWidget* hosted : hosted_subviews()) {
    // No start value is set, so each fade starts at the view's present opacity: 0 for the new
    // view, 1 for a settled outgoing one.
    auto* fade = new QPropertyAnimation(opacity_of(hosted), "opacity", group);
    fade->setDuration(duration);
    fade->setEndValue(hosted == view ? 1.0 : 0.0);
    group->addAnimation(fade);
  }
  auto* resize = new QPropertyAnimation(top, vez::toolkit::can_place_windows() ? "geometry" : "size", group);
  resize->setDuration(duration);
  resize->setEasingCurve(QEasingCurve::InOutQuad);
  if(vez::toolkit::can_place_windows())
    resize->setEndValue(target);
  else
    resize->setEndValue(target.size());
  group->addAnimation(resize);
  connect(group, &QParallelAnimationGroup::finished, this, [this, transition] { finish(transition); });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void VezTransitionView::apply(QWidget* view, QRect target_frame, bool)
{
  for(QWidget* hosted : hosted_subviews())
    set_opacity(hosted, hosted == view ? 1.0 : 0.0);
  if(!target_frame.isNull()) {
    QWidget* top = window();
    if(vez::toolkit::can_place_windows())
      top->setGeometry(target_frame);
    else
      top->resize(target_frame.size());
  }
}

void VezTransitionView::finish(std::uint64_t transition)
{
  // A later transition took over: it cleans up.
  if(transition != _transitions)
    return;
  for(QWidget* hosted : hosted_subviews()) {
    if(hosted == _subview)
      continue;
    hosted->hide();
    // Without a parent the view is its caller's again, and destroying the pane no longer deletes
    // it.
    hosted->setParent(nullptr);
  }
  _hosted.clear();
  _pinned = false;
  if(_subview) {
    _hosted.append(_subview);
    set_opacity(_subview, 1.0);
    // No effect once shown: it would cost a pixmap per paint.
    _subview->setGraphicsEffect(nullptr);
    _subview->setGeometry(rect());
  }
  updateGeometry();
  Q_EMIT transition_finished();
}

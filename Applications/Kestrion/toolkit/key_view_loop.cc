#include "key_view_loop.h"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <set>

namespace {

// A view's place in its loop, owned by the view; the links go null by
// themselves when a linked view is deleted.
class VezKeyViewLink final : public QObject {
public:
  explicit VezKeyViewLink(QWidget* view) : QObject(view) { setObjectName(QStringLiteral("VezKeyViewLink")); }

  static VezKeyViewLink* of(QWidget const* view)
  {
    return view ? view->findChild<VezKeyViewLink*>(QStringLiteral("VezKeyViewLink"), Qt::FindDirectChildrenOnly) : nullptr;
  }
  static VezKeyViewLink* made_for(QWidget* view)
  {
    VezKeyViewLink* existing = of(view);
    return existing ? existing : new VezKeyViewLink(view);
  }

  QPointer<QWidget> next;
  QPointer<QWidget> previous;
};

QWidget* linked(QWidget const* view, bool forward)
{
  VezKeyViewLink const* link = VezKeyViewLink::of(view);
  if(!link)
    return nullptr;
  return forward ? link->next.data() : link->previous.data();
}

bool takes_tab_focus(QWidget const* view)
{
  return view->isVisible() && view->isEnabled() && (view->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

// Where a view's focus lands: a field's frame hands it to its editor.
QWidget const* focus_target(QWidget const* view)
{
  for(int depth = 0; view->focusProxy() && depth < 100; ++depth)
    view = view->focusProxy();
  return view;
}

// A text editor types its Tab, as it does outside a loop.
bool types_tab(QWidget const* view)
{
  if(auto const* text = qobject_cast<QTextEdit const*>(view))
    return !text->tabChangesFocus() && !text->isReadOnly();
  if(auto const* plain = qobject_cast<QPlainTextEdit const*>(view))
    return !plain->tabChangesFocus() && !plain->isReadOnly();
  return false;
}

// Moves focus along the loop of the widget that has it.
class VezKeyViewLoopFilter final : public QObject {
public:
  static VezKeyViewLoopFilter* shared()
  {
    static auto* filter = new VezKeyViewLoopFilter;
    return filter;
  }

  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if(event->type() != QEvent::KeyPress)
      return false;
    auto* key = static_cast<QKeyEvent*>(event);
    bool const forward = key->key() == Qt::Key_Tab && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    bool const backward = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ShiftModifier);
    auto* view = qobject_cast<QWidget*>(watched);
    if((!forward && !backward) || types_tab(view))
      return false;
    // The loop is finite: at most one round, whatever it holds.
    QWidget* candidate = linked(view, forward);
    for(int steps = 0; candidate && candidate != view && steps < 10000; ++steps) {
      // A view whose focus goes back to this one is no step: a loop left
      // with only it would hold Tab where it is.
      if(takes_tab_focus(candidate) && focus_target(candidate) != view) {
        candidate->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
      candidate = linked(candidate, forward);
    }
    return false;
  }
};

void link(QWidget* view, QWidget* next)
{
  VezKeyViewLink::made_for(view)->next = next;
  VezKeyViewLink::made_for(next)->previous = view;
  view->installEventFilter(VezKeyViewLoopFilter::shared());
}

} // namespace

namespace vez::toolkit {

std::vector<QWidget*> key_view_order(std::vector<QWidget*> const& views)
{
  std::set<QWidget const*> visited(views.begin(), views.end());
  std::vector<QWidget*> order;
  for(QWidget* view : views) {
    if(!view)
      continue;
    order.push_back(view);
    // Qt's focus chain is a ring over the whole window: the walk below a view
    // ends where the chain leaves it or comes back to a view already taken.
    for(QWidget* next = view->nextInFocusChain(); next && view->isAncestorOf(next) && visited.insert(next).second; next = next->nextInFocusChain())
      order.push_back(next);
  }
  return order;
}

QWidget* next_key_view(QWidget const* view)
{
  return linked(view, true);
}

QWidget* previous_key_view(QWidget const* view)
{
  return linked(view, false);
}

} // namespace vez::toolkit

void VezSetupKeyViewLoop(std::vector<QWidget*> const& views)
{
  std::vector<QWidget*> const order = vez::toolkit::key_view_order(views);
  if(order.size() == 1) {
    if(VezKeyViewLink* link = VezKeyViewLink::of(order.front()))
      link->next = link->previous = nullptr;
    return;
  }
  for(std::size_t i = 0; i < order.size(); ++i)
    link(order[i], order[(i + 1) % order.size()]);
}

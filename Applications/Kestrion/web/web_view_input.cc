#include "web_view_input.h"

#include "script_text.h"
#include "web_view.h"

#include <toolkit/named_timer.h>
#include <toolkit/scroll_view.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtGui/QKeyEvent>
#include <QtGui/QWheelEvent>
#include <QtWebEngineCore/QWebEngineLoadingInfo>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vez::web {

namespace {

qint64 event_counter = 0;

// The scroll-state functions: vertically only elements whose computed
// overflow is "scroll" or "auto" count, horizontally every element; the
// element and all its ancestors are examined. The page's own viewport counts
// too: a view capped in height scrolls its page inside.
QString const scroll_state_functions = QStringLiteral(
  "\t\t\tfunction verticallyScrollable(e)    { return [\"scroll\", \"auto\"].indexOf(getComputedStyle(e).overflowY) >= 0; }"
  "\t\t\tfunction canScrollUp(e)    { return e ? (verticallyScrollable(e) && e.scrollTop > 0) || canScrollUp(e.parentElement) : false; }"
  "\t\t\tfunction canScrollRight(e) { return e ? (e.scrollLeft < e.scrollWidth-e.clientWidth) || canScrollRight(e.parentElement) : false; }"
  "\t\t\tfunction canScrollDown(e)  { return e ? (verticallyScrollable(e) && e.scrollTop < e.scrollHeight-e.clientHeight) || canScrollDown(e.parentElement) : false; }"
  "\t\t\tfunction canScrollLeft(e)  { return e ? (e.scrollLeft > 0) || canScrollLeft(e.parentElement) : false; }"
  "\t\t\tfunction viewportScroll() { var s = document.scrollingElement; return s ? [s.scrollTop > 0, s.scrollTop < s.scrollHeight - s.clientHeight - 1] : [false, false]; }"
  "\t\t\tfunction scrollState(e, page) { var v = page ? viewportScroll() : [false, false]; return [ !canScrollUp(e) && !v[0], !canScrollRight(e), !canScrollDown(e) && !v[1], !canScrollLeft(e) ]; }\t\t");

// Reveals an element inside a page that scrolls (a capped view), then gives
// its top in the view and its height; null without an element.
QString const reveal_element = QStringLiteral(
  "if(elem) { var s = document.scrollingElement; if(s && s.scrollHeight > s.clientHeight + 1) { elem.scrollIntoView({block: 'nearest'}); }"
  " [ elem.getBoundingClientRect().top, elem.offsetHeight ] } else { null; };");

QString fragment_token()
{
  return search_prefix() + QStringLiteral("_Fragment");
}

// The hook: a click on a link to a fragment of this page is taken before the
// engine acts on it (in-page navigation never reaches the page's navigation
// requests), remembered, and announced through the title.
QString fragment_hook_source()
{
  QString const token = fragment_token();
  return QStringLiteral(
    "(function() {"
    "  if(window.%1_Hooked) return;"
    "  window.%1_Hooked = true;"
    "  document.addEventListener('click', function(event) {"
    "    if(event.button !== 0 || event.defaultPrevented) return;"
    "    var e = event.target;"
    "    while(e && !(e.nodeType === 1 && e.hasAttribute('href'))) e = e.parentNode;"
    "    if(!e) return;"
    "    var href = e.getAttribute('href');"
    "    if(!href || href.charAt(0) !== '#' || href.length < 2) return;"
    "    event.preventDefault();"
    "    var fragment = href.substring(1);"
    "    try { fragment = decodeURIComponent(fragment); } catch(x) {}"
    "    if(window.%1_Pending === undefined || window.%1_Pending === null) window.%1_Title = document.title;"
    "    window.%1_Pending = fragment;"
    "    document.title = '%1';"
    "  }, true);"
    "})();")
    .arg(token);
}

void install_fragment_hook(VezWebView* view)
{
  QString const name = QStringLiteral("fragmentHook");
  QWebEngineScriptCollection& scripts = view->page()->scripts();
  if(!scripts.find(name).isEmpty())
    return;
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(fragment_hook_source());
  script.setInjectionPoint(QWebEngineScript::DocumentReady);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(false);
  scripts.insert(script);
}

bool is_scroll_key(int key)
{
  switch(key) {
  case Qt::Key_Up:
  case Qt::Key_Down:
  case Qt::Key_Home:
  case Qt::Key_End:
  case Qt::Key_PageUp:
  case Qt::Key_PageDown:
    return true;
  default:
    return false;
  }
}

bool scrolls_down(int key)
{
  return key == Qt::Key_Down || key == Qt::Key_End || key == Qt::Key_PageDown;
}

} // namespace

VezWebViewInput::VezWebViewInput(VezWebView* view) : QObject(view), _view(view)
{
  view->installEventFilter(this);
  install_fragment_hook(view);
  attach_focus_proxy();
  connect(view->page(), &QWebEnginePage::loadingChanged, this, [this](QWebEngineLoadingInfo const& info) {
    if(info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
      _references = 0;
    if(info.status() != QWebEngineLoadingInfo::LoadSucceededStatus)
      return;
    // The links Tab may enter, counted once the page is there.
    QPointer<VezWebViewInput> self(this);
    _view->evaluate(QStringLiteral("countReferences"), QStringLiteral("document.querySelectorAll('[href]').length"), [self](QVariant const& result) {
      bool ok = false;
      qulonglong const count = result.toULongLong(&ok);
      if(self && ok)
        self->_references = count;
    });
  });
  connect(view->page(), &QWebEnginePage::loadFinished, this, [this] {
    attach_focus_proxy();
    if(track_scroll_state)
      update_scroll_state(QPointF(_view->width() / 2.0, _view->height() / 2.0));
  });
  connect(view->page(), &QWebEnginePage::titleChanged, this, [this](QString const& title) {
    if(title == fragment_token())
      take_fragment();
  });
  // Which widget had the focus before the page took it (for Tab): the
  // focus-in event comes before the application says the focus changed, so
  // the last widget outside the view to get it is remembered.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if(now && now != _view && now != _proxy && !_view->isAncestorOf(now))
      _focus_before = now;
  });
}

VezWebViewInput::~VezWebViewInput() = default;

qint64 VezWebViewInput::current_event_number()
{
  return event_counter;
}

void VezWebViewInput::attach_focus_proxy()
{
  QWidget* proxy = _view->focusProxy();
  if(proxy == _proxy)
    return;
  if(_proxy)
    _proxy->removeEventFilter(this);
  _proxy = proxy;
  if(_proxy) {
    _proxy->installEventFilter(this);
    // The engine makes its input widget after the widgets around the view,
    // and making it the focus proxy moves the view beside it, to the end of
    // the focus chain: Tab should reach it where the view stood.
    QWidget* before = _chain_before ? _chain_before.data() : chain_predecessor();
    if(before)
      QWidget::setTabOrder(before, _proxy);
  }
}

void VezWebViewInput::install_hook_in_page()
{
  _view->evaluate(QStringLiteral("injectFragmentHook"), fragment_hook_source(), {});
}

QWidget* VezWebViewInput::chain_predecessor() const
{
  QWidget* w = _view;
  for(int guard = 0; guard < 1000; ++guard) {
    w = w->previousInFocusChain();
    if(!w || w == _view)
      return nullptr;
    if(w != _proxy && !_view->isAncestorOf(w))
      return w;
  }
  return nullptr;
}

QScrollArea* VezWebViewInput::enclosing_scroll_area() const
{
  for(QWidget* w = _view->parentWidget(); w; w = w->parentWidget())
    if(auto* area = qobject_cast<QScrollArea*>(w))
      return area;
  return nullptr;
}

VezWebViewInput::route_t VezWebViewInput::route_wheel(scroll_state_t const& state, double dx, double dy, double zoom)
{
  bool const vertical_blocked = (state.at_top && dy > 0) || (state.at_bottom && dy < 0);
  bool const horizontal_blocked = (state.at_right && dx < 0) || (state.at_left && dx > 0);
  if(zoom > 1)
    return route_t::page;
  if(vertical_blocked && horizontal_blocked)
    return route_t::outer;
  if(horizontal_blocked)
    return std::fabs(dx) > std::fabs(dy) ? route_t::outer : route_t::page;
  if(vertical_blocked)
    return std::fabs(dy) > std::fabs(dx) ? route_t::outer : route_t::page;
  return route_t::page;
}

bool VezWebViewInput::accepts_tab_focus(quint64 references, bool allow, bool from_same_container, bool alt_held)
{
  if(references == 0 || !allow)
    return false;
  return from_same_container != alt_held;
}

bool VezWebViewInput::eventFilter(QObject* watched, QEvent* event)
{

  if(watched == _view) {
    if(event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) {
      if(!_chain_before)
        _chain_before = chain_predecessor();
      QMetaObject::invokeMethod(this, [this] {
        attach_focus_proxy();
        _chain_before = nullptr;
      }, Qt::QueuedConnection);
    }
    return false;
  }
  if(watched != _proxy)
    return false;
  switch(event->type()) {
  case QEvent::Wheel:
    return wheel(static_cast<QWheelEvent*>(event));
  case QEvent::KeyPress:
    return key_press(static_cast<QKeyEvent*>(event));
  case QEvent::KeyRelease:
    key_release(static_cast<QKeyEvent*>(event));
    return false;
  case QEvent::FocusIn:
    return focus_in(static_cast<QFocusEvent*>(event));
  case QEvent::MouseButtonPress: {
    ++event_counter;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if(mouse->button() == Qt::LeftButton)
      _left_down = true;
    _changed_first_responder = _become_first_responder_event == event_counter;
    return false;
  }
  case QEvent::MouseButtonRelease: {
    ++event_counter;
    if(static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      _left_down = false;
      stop_drag_scroll();
    }
    _mouse_up_event = event_counter;
    // A click may open or close something (a collapsed quote): measure anew
    // once the engine handled it (the page gets the click on its own channel).
    measure_after_input();
    return false;
  }
  case QEvent::MouseMove:
    mouse_move(static_cast<QMouseEvent*>(event));
    return false;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Scrolling

void VezWebViewInput::update_scroll_state(QPointF point)
{
  if(!track_scroll_state)
    return;
  double const zoom = _view->zoomFactor() > 0 ? _view->zoomFactor() : 1;
  // A view as tall as its page: the few pixels the page may still scroll
  // past its measured height are not a reason to keep the wheel from the
  // stack (the wheel would move nothing the user sees).
  QString const script = QStringLiteral("%1 scrollState(document.elementFromPoint(%2,%3), %4);")
    .arg(scroll_state_functions, QString::number(point.x() / zoom, 'f', 2), QString::number(point.y() / zoom, 'f', 2),
      page_scrolls ? QStringLiteral("true") : QStringLiteral("false"));
  QPointer<VezWebViewInput> self(this);
  _view->ordered_evaluate(QStringLiteral("updateScrollState"), script, [self](QVariant const& result) {
    QVariantList const list = result.toList();
    if(!self || list.size() < 4)
      return;
    auto flag = [&](int i) { return list[i].typeId() == QMetaType::Bool ? list[i].toBool() : false; };
    self->_state = { flag(0), flag(1), flag(2), flag(3) };
    Q_EMIT self->scroll_state_changed();
  });
}

bool VezWebViewInput::wheel(QWheelEvent* event)
{
  QScrollArea* area = enclosing_scroll_area();
  QPointF const delta = event->angleDelta();
  bool to_outer = false;
  if(track_scroll_state)
    to_outer = area && route_wheel(_state, delta.x(), delta.y(), _view->zoomFactor()) == route_t::outer;
  else
    to_outer = area != nullptr;
  if(to_outer) {
    // The area's scroll bars do what its viewport would do with the wheel.
    QScrollBar* bar = std::fabs(delta.x()) > std::fabs(delta.y()) ? area->horizontalScrollBar() : area->verticalScrollBar();
    QWheelEvent copy(event->position(), event->globalPosition(), event->pixelDelta(), event->angleDelta(), event->buttons(),
      event->modifiers(), event->phase(), event->inverted(), event->source());
    QCoreApplication::sendEvent(bar, &copy);
  }
  update_scroll_state(event->position());
  return to_outer;
}

bool VezWebViewInput::key_press(QKeyEvent* event)
{
  int const key = event->key();
  if(!is_scroll_key(key) || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
    return false;
  auto* area = qobject_cast<VezScrollView*>(enclosing_scroll_area());
  if(!area)
    return false;
  // The page scrolls while it can (a capped view); then the stack does.
  bool const page_can = track_scroll_state && (scrolls_down(key) ? !_state.at_bottom : !_state.at_top);
  if(page_can)
    return false;
  area->perform_scroll_key(key);
  return true;
}

void VezWebViewInput::measure_after_input()
{
  QPointer<VezWebView> view(_view);
  for(int delay : { 0, 200 })
    QTimer::singleShot(delay, _view, [view] {
      if(view)
        view->update_height();
    });
}

void VezWebViewInput::key_release(QKeyEvent* event)
{
  measure_after_input();
  if(is_scroll_key(event->key())) {
    update_scroll_state(QPointF(_view->width() / 2.0, _view->height() / 2.0));
    return;
  }
  if(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
    return;
  // Tab inside the page may have moved the focus to another link.
  QPointer<VezWebViewInput> self(this);
  _view->evaluate(QStringLiteral("moveFocus"), QStringLiteral("document.hasFocus() && document.activeElement.hasAttribute('href')"),
    [self](QVariant const& result) {
      if(!self || !result.isValid())
        return;
      bool const focused = result.toBool();
      if(focused)
        self->scroll_to_focused_element();
      self->_was_focused = focused;
    });
}

void VezWebViewInput::mouse_move(QMouseEvent* event)
{
  QPointF const point = event->position();
  QScrollArea* area = enclosing_scroll_area();
  if(!(_left_down && (event->buttons() & Qt::LeftButton)) || !area) {
    update_scroll_state(point);
    return;
  }
  // Where the pointer is in the area: it stays there while the stack moves
  // under it.
  _drag_point = QPointF(_view->mapTo(area->viewport(), point.toPoint()));
  if(_drag_timer)
    return;
  if(drag_scroll_step()) {
    QPointer<VezWebViewInput> self(this);
    _drag_timer = vez::toolkit::named_timer_t::schedule("dragScroll", 0.04, true, [self](vez::toolkit::named_timer_t&) {
      if(self && !self->drag_scroll_step())
        self->stop_drag_scroll();
    });
  }
}

bool VezWebViewInput::drag_scroll_step()
{
  QScrollArea* area = enclosing_scroll_area();
  if(!area || !_left_down)
    return false;
  // Near or beyond an edge: the further out, the faster, as autoscrolling
  // does; inside the area nothing moves.
  int const edge = 8, height = area->viewport()->height();
  int const y = int(_drag_point.y());
  int step = 0;
  if(y < edge)
    step = -std::min(40, edge - y);
  else if(y > height - edge)
    step = std::min(40, y - (height - edge));
  QScrollBar* bar = area->verticalScrollBar();
  int const before = bar->value();
  if(step != 0)
    bar->setValue(before + step);
  return bar->value() != before;
}

void VezWebViewInput::stop_drag_scroll()
{
  _drag_timer.reset();
}

// ---------------------------------------------------------------------------
// Focus

bool VezWebViewInput::focus_in(QFocusEvent* event)
{
  Qt::FocusReason const reason = event->reason();
  if(reason == Qt::MouseFocusReason)
    _become_first_responder_event = event_counter + 1; // the press being delivered
  else
    _become_first_responder_event = 0;
  if(reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason)
    return false;
  QWidget* container = _view->parentWidget();
  QWidget* before = _focus_before;
  bool const same_container = before && container && before != container && container->isAncestorOf(before);
  bool const alt = QGuiApplication::keyboardModifiers() & Qt::AltModifier;
  if(!accepts_tab_focus(std::max<quint64>(_view->number_of_references(), _references), allow_link_tabbing, same_container, alt)) {
    bool const forward = reason == Qt::TabFocusReason;
    QMetaObject::invokeMethod(this, [this, forward] { move_focus_past_view(forward); }, Qt::QueuedConnection);
    return false;
  }
  if(reason == Qt::TabFocusReason)
    focus_first_item();
  else
    focus_last_item();
  return false;
}

void VezWebViewInput::move_focus_past_view(bool forward)
{
  // The next (or previous) widget of the focus chain outside this view that
  // takes focus by Tab.
  QWidget* w = _view;
  for(int guard = 0; guard < 1000; ++guard) {
    w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
    if(!w || w == _view)
      return;
    if(w == _proxy || _view->isAncestorOf(w))
      continue;
    if((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && w->window() == _view->window() && !w->focusProxy()) {
      w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

void VezWebViewInput::focus_url_at_index(int index)
{
  QString const script = QStringLiteral("var elems = document.querySelectorAll('[href]'); var i = %1; if(i==-1) { i = elems.length-1 }; if(i >= 0 && i < elems.length) { elems[i].focus(); }; document.hasFocus()").arg(index);
  QPointer<VezWebViewInput> self(this);
  _view->evaluate(QStringLiteral("focusURLAtIndex"), script, [self](QVariant const& result) {
    if(!self)
      return;
    if(!result.toBool())
      std::fprintf(stderr, "Warning: Unable to set focus (%s)\n", result.isValid() ? "the page has no focus" : "no result");
    self->scroll_to_focused_element();
    self->_was_focused = true;
  });
}

void VezWebViewInput::report_position(QVariant const& result)
{
  QVariantList const list = result.toList();
  if(list.size() < 2)
    return;
  bool ok_top = false, ok_height = false;
  double const top = list[0].toDouble(&ok_top), height = list[1].toDouble(&ok_height);
  if(ok_top && ok_height)
    Q_EMIT update_scrolling_position(top * _view->zoomFactor(), height * _view->zoomFactor());
}

void VezWebViewInput::scroll_to_focused_element()
{
  QString const script = QStringLiteral("var elem = document.activeElement; if(elem && !elem.hasAttribute('href')) { elem = null; }; ") + reveal_element;
  QPointer<VezWebViewInput> self(this);
  _view->evaluate(QStringLiteral("scrollToFocusedElement"), script, [self](QVariant const& result) {
    if(self)
      self->report_position(result);
  });
}

void VezWebViewInput::scroll_to_fragment(QString const& fragment)
{
  QString const escaped = escaped_for_javascript(fragment);
  QString const script = QStringLiteral("var elem = document.getElementById(\"%1\"); if(elem == null) { for(let e of document.getElementsByName(\"%1\")) { if(document.body.contains(e)) { elem = e; break; } } }; ")
    .arg(escaped) + reveal_element;
  QPointer<VezWebViewInput> self(this);
  _view->evaluate(QStringLiteral("scrollToFragment"), script, [self](QVariant const& result) {
    if(self)
      self->report_position(result);
  });
}

void VezWebViewInput::take_fragment()
{
  QString const token = fragment_token();
  QString const script = QStringLiteral("var f = window.%1_Pending; window.%1_Pending = null; document.title = window.%1_Title || ''; f").arg(token);
  QPointer<VezWebViewInput> self(this);
  _view->evaluate(QStringLiteral("takeFragment"), script, [self](QVariant const& result) {
    if(self && result.typeId() == QMetaType::QString && !result.toString().isEmpty())
      self->scroll_to_fragment(result.toString());
  });
}

} // namespace vez::web

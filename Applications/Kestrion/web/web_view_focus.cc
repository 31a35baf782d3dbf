// The message web view's links and images under the pointer and in the
// keyboard focus, for its owner, and printing. The engine takes key and mouse
// events on a child widget of its own (its focus proxy), so the view watches
// that child. Moving the focus between links, and scrolling the stack to a
// focused link or a fragment's target, belong to the view's input handler.
#include "script_text.h"
#include "web_view.h"

#include <QtCore/QChildEvent>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>

#include <cstdio>

namespace vez::web {

namespace {

// From an element to its first ancestor (itself included) with an "href",
// noting the last image passed; for a link that holds an image the walk
// starts at that image.
QString const link_finder = QStringLiteral(
  "function kestrionLinkedElement(e) {"
  "  if(e && e['href']) { let images = e.getElementsByTagName('img'); if(images.length) e = images[0]; }"
  "  let i = null;"
  "  while(e) { if(e instanceof HTMLImageElement) i = e; if(e['href']) return [e, i]; e = e.parentNode; }"
  "  return [e, i];"
  "}");

QString link_report_script(QString const& element)
{
  return QStringLiteral("(function() { %1 let [e, i] = kestrionLinkedElement(%2); return [(e ? String(e.href) : null), (i ? String(i.src) : null), (e ? e.textContent : null)]; })()")
    .arg(link_finder, element);
}

QUrl url_of(QVariant const& value)
{
  if(value.typeId() != QMetaType::QString)
    return QUrl();
  QUrl const url(value.toString(), QUrl::StrictMode);
  return url.isValid() ? url : QUrl();
}

} // namespace

void VezWebView::handle_hovered_values(QVariant const& values)
{
  QVariantList const list = values.typeId() == QMetaType::QVariantList ? values.toList() : QVariantList();
  if(list.size() != 3) {
    did_update_url_and_title(QUrl(), QString());
    did_update_src_url(QUrl());
    return;
  }
  did_update_url_and_title(url_of(list[0]), list[2].typeId() == QMetaType::QString ? list[2].toString() : QString());
  did_update_src_url(url_of(list[1]));
}

void VezWebView::did_update_url_and_title(QUrl const& url, QString const& title)
{
  // A changed title alone is not news.
  if(url == _hovered_url)
    return;
  _hovered_url = url;
  Q_EMIT did_update_url(url, title);
}

void VezWebView::did_update_src_url(QUrl const& url)
{
  if(url == _src_url)
    return;
  _src_url = url;
  Q_EMIT did_update_image_url(url);
}

void VezWebView::update_hovered_url(QPointF point)
{
  // The page's coordinates are the view's divided by the zoom.
  qreal const zoom = zoomFactor() > 0 ? zoomFactor() : 1;
  QString const element = QStringLiteral("document.elementFromPoint(%1, %2)").arg(point.x() / zoom, 0, 'f', 1).arg(point.y() / zoom, 0, 'f', 1);
  ordered_evaluate(QStringLiteral("updateHoveredURL"), link_report_script(element), [this](QVariant const& result) { handle_hovered_values(result); });
}

void VezWebView::update_focused_url()
{
  ordered_evaluate(QStringLiteral("updateFocusedURL"), link_report_script(QStringLiteral("document.activeElement")), [this](QVariant const& result) { handle_hovered_values(result); });
}

void VezWebView::check_focus_after_key()
{
  // The focused element's link, told when a link has the focus or had it
  // before this key (so leaving the links clears the report).
  ordered_evaluate(QStringLiteral("updateFocusedURL"), link_report_script(QStringLiteral("document.activeElement")), [this](QVariant const& result) {
    QVariantList const list = result.toList();
    bool const focused = list.size() == 3 && list[0].typeId() == QMetaType::QString;
    if(focused || _was_focused)
      handle_hovered_values(result);
    _was_focused = focused;
  });
}

void VezWebView::print_to_pdf(QPageLayout const& layout, std::function<void(QByteArray const& pdf)> done)
{
  QPointer<VezWebView> self(this);
  _page->printToPdf([self, done = std::move(done)](QByteArray const& pdf) {
    if(self && done)
      done(pdf);
  }, layout);
}

void VezWebView::childEvent(QChildEvent* event)
{
  QWebEngineView::childEvent(event);
  // The engine's input widget arrives as a child; watch it for keys and the
  // pointer leaving.
  if(event->type() == QEvent::ChildAdded && event->child()->isWidgetType()) {
    event->child()->removeEventFilter(this);
    event->child()->installEventFilter(this);
  }
}

bool VezWebView::eventFilter(QObject* watched, QEvent* event)
{
  switch(event->type()) {
  case QEvent::KeyRelease: {
    // After the engine moved the focus (Tab, arrows): report the focused
    // link and bring it into view; modified keys are commands, not moves.
    auto const* key = static_cast<QKeyEvent*>(event);
    if(!key->isAutoRepeat() && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && _has_displayed)
      check_focus_after_key();
    break;
  }
  case QEvent::MouseMove:
    if(_has_displayed)
      update_hovered_url(static_cast<QMouseEvent*>(event)->position());
    break;
  case QEvent::Leave:
    did_update_url_and_title(QUrl(), QString());
    did_update_src_url(QUrl());
    break;
  default:
    break;
  }
  return QWebEngineView::eventFilter(watched, event);
}

} // namespace vez::web

#include "message_web_view.h"

#include "script_text.h"

#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEngineLoadingInfo>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineSettings>

#include <algorithm>

namespace vez::web {

VezMessageWebView::VezMessageWebView(QWidget* parent) : VezWebView(parent)
{
  always_full_size = true;
  coalesce_height_changes = true;
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _input = new VezWebViewInput(this);
  _input->page_scrolls = false; // as tall as its page until it is measured taller than the cap
  connect(_input, &VezWebViewInput::update_scrolling_position, this, [this](double position, double height) {
    if(VezMultiViewSubviewDelegate* delegate = content_delegate())
      delegate->view_update_scrolling_position(this, position, height);
  });
  connect(page(), &QWebEnginePage::loadStarted, this, [this] { _finished = false; });
  // A pooled view may still be loading its empty page when its message
  // comes; the engine then ends both loads with one report, and the view's
  // own measuring can run between the pages and get nothing. Once the page
  // has loaded, measure again unless the view already answered.
  connect(page(), &QWebEnginePage::loadingChanged, this, [this](QWebEngineLoadingInfo const& info) {
    if(info.status() != QWebEngineLoadingInfo::LoadSucceededStatus)
      return;
    QTimer::singleShot(0, this, [this] {
      if(!_finished)
        ensure_scripts_and_measure();
    });
  });
  connect(this, &VezWebView::finished_loading, this, [this] {
    _finished = true;
    if(VezMultiViewSubviewDelegate* delegate = content_delegate())
      delegate->did_finish_loading_for_view(this);
  });
  // A view as tall as its page needs no scroll bars of its own (a fraction
  // of a pixel of overflow would show them); a capped one scrolls inside.
  page()->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  connect(this, &VezWebView::height_changed, this, [this] {
    page()->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, is_capped());
    if(_input->page_scrolls != is_capped()) {
      // The answer the page gave at its load counted its own scrolling.
      _input->page_scrolls = is_capped();
      _input->update_scroll_state(QPointF(width() / 2.0, height() / 2.0));
    }
    // Only a multi-view batches heights; alone the view applies them at once.
    if(VezMultiViewSubviewDelegate* delegate = content_delegate())
      delegate->did_change_height_for_view(this);
    else
      submit_height_change();
  });
  connect(this, &VezWebView::did_update_layout, this, [this] {
    if(VezMultiViewSubviewDelegate* delegate = content_delegate())
      delegate->did_update_layout(this);
  });
  connect(this, &VezWebView::did_highlight, this, [this](QString const& identifier) {
    if(VezMultiViewSubviewDelegate* delegate = content_delegate())
      delegate->view_did_highlight(this, identifier);
  });
  connect(this, &VezWebView::did_highlight_index, this, [this](int index, double, double, QString const& identifier) { reveal_match(index, identifier); });
}

QSize VezMessageWebView::sizeHint() const
{
  QSize size = VezWebView::sizeHint();
  size.setHeight(std::min(size.height(), maximum_height));
  return size;
}

void VezMessageWebView::reveal_match(int index, QString const& identifier)
{
  // The match is current now; a capped page first scrolls it into its own
  // view, and the position handed on is the one inside the view.
  QString const script = QStringLiteral(
    "var elem = (%1_CurrentIndex >= 0 && %1_CurrentIndex < %1_Highlights.length) ? %1_Highlights[%1_CurrentIndex] : null;"
    " if(elem) { var s = document.scrollingElement; if(s && s.scrollHeight > s.clientHeight + 1) { elem.scrollIntoView({block: 'center'}); }"
    " var r = elem.getBoundingClientRect(); [ r.top, r.height ] } else { null; }")
    .arg(search_prefix());
  QPointer<VezMessageWebView> self(this);
  evaluate(QStringLiteral("revealMatch"), script, [self, index, identifier](QVariant const& result) {
    QVariantList const list = result.toList();
    if(!self || list.size() < 2)
      return;
    double const zoom = self->zoomFactor();
    if(VezMultiViewSubviewDelegate* delegate = self->content_delegate())
      delegate->view_did_highlight_index(self, index, list[0].toDouble() * zoom, list[1].toDouble() * zoom, identifier);
  });
}

void VezMessageWebView::ensure_scripts_and_measure()
{
  // With many views sharing a few renderers the engine now and then skips
  // the scripts it should have put into a page when its document was ready;
  // they are put in by hand then, before the page is measured.
  QPointer<VezMessageWebView> self(this);
  evaluate(QStringLiteral("checkScripts"), QStringLiteral("typeof updateHeight"), [self](QVariant const& result) {
    if(!self)
      return;
    if(result.toString() != QLatin1String("function")) {
      for(QString const name : { QStringLiteral("updateHeight.js"), QStringLiteral("selectionMessageHandler.js") })
        self->evaluate(QStringLiteral("injectScript"), script_text(name), {});
      self->_input->install_hook_in_page();
    }
    self->update_height();
  });
}

VezViewCache::view_class_t const& VezMessageWebView::view_class()
{
  static VezViewCache::view_class_t const kind {
    QStringLiteral("VezMessageWebView"),
    [] { return static_cast<QWidget*>(new VezMessageWebView); },
    // Waiting in the pool, the view has its page started, once the shown
    // views have loaded.
    [](QWidget* view) { static_cast<VezMessageWebView*>(view)->load_empty_page_when_quiet(); },
  };
  return kind;
}

} // namespace vez::web

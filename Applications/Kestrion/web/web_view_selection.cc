// The message web view's selection and search: what the page reports about
// the user's selection, copying it, and marking search matches.
#include "script_text.h"
#include "web_view.h"

#include <memory>

#include <foundation/html_to_markdown.h>
#include <toolkit/find_pasteboard.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QColor>
#include <QtWidgets/QApplication>

namespace vez::web {

// The completion runs exactly once, on a later turn of the event loop, and gets an empty string
// when the conversion fails. The timer hangs on the application and not on the caller, so a caller
// that may be destroyed first has to guard itself.
void turn_down(QString const& html, std::function<void(QString const& markdown)> completion)
{
  std::string markdown;
  if(!html_to_markdown(html.toStdString(), markdown))
    markdown.clear();
  // Callers expect the answer after they returned, as from any converter.
  QTimer::singleShot(0, qApp, [completion = std::move(completion), text = QString::fromStdString(markdown)] { completion(text); });
}

QString const& search_prefix()
{
  // The prefix becomes part of JavaScript function names and CSS property names, so hyphens, which
  // would read as minus signs in a script, turn into underscores. It is made once per run, and the
  // loaded scripts and the later calls must agree on it.
  static QString const prefix = QStringLiteral("UUID_") + QUuid::createUuid().toString(QUuid::WithoutBraces).replace(QLatin1Char('-'), QLatin1Char('_'));
  return prefix;
}

QString const& search_code()
{
  static QString const code = [] {
    QString text = script_text(QStringLiteral("highlightFunctions.js")) + script_text(QStringLiteral("searchFunctions.js"));
    return text.replace(QStringLiteral("UUID"), search_prefix());
  }();
  return code;
}

// Opaque yellow gives "rgba(255, 255, 0, 1.00)"; an invalid colour falls back to black.
QString css_color(QColor const& color)
{
  QColor const rgb = color.toRgb();
  if(!rgb.isValid())
    return QStringLiteral("black");
  return QStringLiteral("rgba(%1, %2, %3, %4)")
    .arg(QString::number(rgb.redF() * 255, 'f', 0), QString::number(rgb.greenF() * 255, 'f', 0), QString::number(rgb.blueF() * 255, 'f', 0), QString::number(rgb.alphaF(), 'f', 2));
}

void VezWebView::handle_selection_report(QVariant const& body)
{
  if(body.typeId() != QMetaType::QVariantMap)
    return;
  QVariantMap const report = body.toMap();
  _recently_selected_plain_text.reset();
  did_update_selected_html(report.value(QStringLiteral("html")).toString());
  QString const white_space = report.value(QStringLiteral("white-space")).toString();
  // Where white space is significant, as in "pre", the page's own text is kept and
  // selected_plain_text() prefers it to the converted Markdown.
  if(white_space != QLatin1String("normal"))
    _recently_selected_plain_text = report.value(QStringLiteral("text")).toString();
}

void VezWebView::did_update_selected_html(QString const& html)
{
  if(html.isEmpty()) {
    // Empty but set: the selection is known to be empty, unlike the unset values that
    // update_selected_html() leaves while it waits.
    _selected_html = QString();
    _selected_markdown = QString();
    Q_EMIT selection_changed();
    return;
  }
  // The view may be gone by the time the delayed completion runs.
  QPointer<VezWebView> self(this);
  turn_down(html, [self, html](QString const& markdown) {
    if(!self)
      return;
    // Both values change together before the signal, so a listener never sees the HTML of one
    // selection with the Markdown of another.
    self->_selected_html = html;
    self->_selected_markdown = markdown;
    Q_EMIT self->selection_changed();
  });
}

void VezWebView::update_selected_html()
{
  if(!_has_displayed)
    return;
  _selected_html.reset();
  _selected_markdown.reset();
  ordered_evaluate(QStringLiteral("updateSelectedHTML"), QStringLiteral("kestrionSelectionReport()"), [this](QVariant const& result) {
    // A result that is no map becomes an empty one, since handle_selection_report() ignores other
    // types and would leave the HTML and Markdown unset with no signal sent.
    handle_selection_report(result.typeId() == QMetaType::QVariantMap ? result : QVariant(QVariantMap()));
  });
}

std::optional<QString> VezWebView::selected_plain_text() const
{
  if(_recently_selected_plain_text)
    return _recently_selected_plain_text;
  if(!_selected_markdown)
    return std::nullopt;
  // The converter writes the text itself, with no Markdown escapes, so it is
  // already the plain text; a single closing line break is not part of it.
  QString text = *_selected_markdown;
  // "word\n" becomes "word", while "a\nb\n" holds two breaks and stays as it is.
  if(text.count(QLatin1Char('\n')) == 1 && text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  if(text.isEmpty())
    return std::nullopt;
  return text;
}

// The kind is a pasteboard_t::kind_t passed as an int and cast back unchecked. With no text to
// copy it beeps, leaves the pasteboard alone and returns false.
bool VezWebView::copy_selection_to(int kind)
{
  std::optional<QString> const text = selected_plain_text();
  if(!text) {
    QApplication::beep();
    return false;
  }
  vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t(kind)).copy_selection(*text, window());
  return true;
}

bool VezWebView::copy_selection_to_find_pasteboard()
{
  return copy_selection_to(int(vez::toolkit::pasteboard_t::kind_t::find));
}

bool VezWebView::copy_selection_to_replace_pasteboard()
{
  return copy_selection_to(int(vez::toolkit::pasteboard_t::kind_t::replace));
}

// Runs in up to three passes, calling itself again once the page has loaded and once the search
// scripts are in, so each pass rechecks the state.
void VezWebView::highlight_all_occurrences(QString const& text, QString const& identifier)
{
  _searching = true; // a searched page stays, hidden or not, until the search ends
  if(is_discarded() || _restoring) {
    // The page comes back first; the search runs on the document it loads.
    if(is_discarded())
      _page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    // Shared because the lambda needs the handle of its own connection, which exists only after
    // connect() returns. Disconnecting first makes it fire once; otherwise every later load would
    // repeat this search.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &VezWebView::finished_loading, this, [this, text, identifier, connection] {
      disconnect(*connection);
      highlight_all_occurrences(text, identifier);
    });
    return;
  }
  if(!_js_code_loaded) {
    // A reply that belongs to an earlier document must not mark the scripts as loaded in the
    // current one.
    quint64 const generation = _generation;
    evaluate(QStringLiteral("jsCodeLoading"), search_code(), [this, text, identifier, generation](QVariant const&) {
      // A failed load still counts: the search then reports its own error.
      if(generation != _generation)
        return;
      _js_code_loaded = true;
      highlight_all_occurrences(text, identifier);
    });
    return;
  }
  // The desktop has no find-highlight colour of its own: yellow, and light grey.
  QString const active = css_color(QColor(255, 255, 0)), inactive = css_color(QColor(211, 211, 211));
  QString const& prefix = search_prefix();
  QString properties;
  for(auto const& [name, value] : { std::pair { "highlight-active", active }, { "highlight-inactive", inactive }, { "dark-highlight-active", active }, { "dark-highlight-inactive", inactive } })
    properties += QStringLiteral("document.documentElement.style.setProperty('--%1-%2', '%3');").arg(prefix, QLatin1String(name), value);
  // All four values go in through a single arg() call, so a "%1" typed in the search text is not
  // taken for a placeholder.
  QString const script = QStringLiteral("%1; %2_DarkModeEnabled = %3; %2_HighlightAllOccurencesOfString(\"%4\")")
    .arg(properties, prefix, dark_mode_used_for_html ? QStringLiteral("true") : QStringLiteral("false"), escaped_for_javascript(text));
  evaluate(QStringLiteral("highlightAllOccurencesOfString"), script, [this, identifier](QVariant const& result) {
    bool ok = false;
    int const count = result.toInt(&ok);
    // Zero is a real count of no matches; unset means the script gave no number. The signal
    // follows in both cases.
    _number_of_search_results = ok && result.isValid() ? std::optional<int>(count) : std::nullopt;
    Q_EMIT did_highlight(identifier);
  });
}

void VezWebView::remove_all_highlights()
{
  _searching = false;
  if(!_js_code_loaded)
    return;
  evaluate(QStringLiteral("removeAllHighlights"), search_prefix() + QStringLiteral("_RemoveAllHighlights()"), {});
  _number_of_search_results.reset();
}

// The script function exists only after highlight_all_occurrences() has loaded the search code
// into the page.
void VezWebView::highlight_index(int index, QString const& identifier)
{
  QString const script = QStringLiteral("%1_HighlightIndex(%2)").arg(search_prefix()).arg(index);
  evaluate(QStringLiteral("highlightIndex"), script, [this, index, identifier](QVariant const& result) {
    QVariantList const list = result.toList();
    // Index -1 still runs the script but reports nothing. A result that is no list converts to an
    // empty one and stops here too.
    if(index == -1 || list.size() < 2)
      return;
    Q_EMIT did_highlight_index(index, list[0].toDouble(), list[1].toDouble(), identifier);
  });
}

} // namespace vez::web

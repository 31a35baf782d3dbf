#include "text_view.h"

#include <QtCore/QMimeData>
#include <QtGui/QFontDatabase>
#include <QtGui/QTextCursor>

VezTextView::VezTextView(QWidget* parent) : QPlainTextEdit(parent)
{
  setAccessibleName(tr("Text"));
  // Tab is text in an editor; Ctrl+Tab still leaves the view, as Qt has it.
  setTabChangesFocus(false);
}

void VezTextView::set_font_defaults_identifier(std::string key)
{
  delete _watcher;
  _watcher = nullptr;
  _font_defaults_identifier = std::move(key);
  if(_font_defaults_identifier.empty())
    return;
  _watcher = new VezFontTargetWatcher(*this, this, [this] { update_font(VezFontManager::font_for_target(*this)); });
  update_font(VezFontManager::font_for_target(*this));
}

std::optional<QFont> VezTextView::default_font() const
{
  return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void VezTextView::update_font(QFont const& font)
{
  if(VezEqualFonts(font, this->font()))
    return;
  setFont(font);
  Q_EMIT did_change_font();
}

bool VezTextView::insert_text_wrapper(QString const& text)
{
  QTextCursor cursor = textCursor();
  cursor.insertText(text);
  setTextCursor(cursor);
  return true;
}

void VezTextView::replace_with_string(QString const& text)
{
  QTextCursor cursor = textCursor();
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
  setTextCursor(cursor);
}

bool VezTextView::canInsertFromMimeData(QMimeData const* source) const
{
  return (allow_pasting_raw_html && source->hasHtml()) || QPlainTextEdit::canInsertFromMimeData(source);
}

void VezTextView::insertFromMimeData(QMimeData const* source)
{
  // Copied markup that is itself text ("<b>" typed in a page) is pasted as
  // that text; otherwise the page's HTML source is what the person wants.
  if(allow_pasting_raw_html && source->hasHtml() && !source->text().trimmed().startsWith(QLatin1Char('<'))) {
    QString const html = source->html();
    if(!html.isEmpty()) {
      textCursor().insertText(html);
      ensureCursorVisible();
      return;
    }
  }
  QPlainTextEdit::insertFromMimeData(source);
}
